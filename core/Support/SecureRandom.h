#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace stagora {

// The system's cryptographically secure random source (the kernel's, through getrandom).
class SecureRandom {
public:
    // Fills every byte; returns 0, or the errno of the failure.
    static int fill(std::span<std::uint8_t> bytes) noexcept;
    // `count` random bytes; throws std::system_error when the source fails.
    static std::string bytes(std::size_t count);
    // A uniformly drawn integer in [lowest, highest]; throws std::system_error.
    static std::uint64_t uniform(std::uint64_t lowest, std::uint64_t highest);
    // 32 random bytes as unpadded base64url: the form of every token and nonce.
    static std::string token();
};

}  // namespace stagora
