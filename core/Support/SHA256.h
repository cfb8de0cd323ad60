#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace stagora {

// Incremental SHA-256 over the platform's cryptography library.
class SHA256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    static constexpr std::size_t fileChunkBytes = 1'048'576;

    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    void update(std::string_view bytes);
    Digest finish();

    // 64 lower-case hexadecimal digits.
    static std::string hex(const Digest& digest);
    static std::string hexDigest(std::string_view bytes);

    // Streams the file in chunks of fileChunkBytes, never holding more than one. Opening
    // follows links like any ordinary read. Throws std::filesystem::filesystem_error when
    // the file cannot be opened or read, and CancellationError when `cancellation` is
    // requested between chunks.
    static std::string hashFile(const std::filesystem::path& path, std::stop_token cancellation = {});
    // The same stream over an open descriptor, read from its current offset to its end, for
    // callers that checked the file through that descriptor. `path` only names it in errors.
    static std::string hashDescriptor(int descriptor, const std::filesystem::path& path, std::stop_token cancellation = {});
    // The same, reading through `buffer` (its size is the chunk), for callers that hash many
    // files and keep one buffer for all of them rather than a fresh megabyte per file.
    static std::string hashDescriptor(int descriptor, const std::filesystem::path& path, std::span<char> buffer,
                                      std::stop_token cancellation = {});

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace stagora
