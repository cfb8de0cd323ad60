/*
 * Draws bytes from the kernel through getrandom and builds byte strings, bounded integers and
 * tokens from them.
 */
#include "Support/SecureRandom.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

#include "Support/Base64URL.h"

namespace stagora {

int SecureRandom::fill(std::span<std::uint8_t> bytes) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // resumes from where it stopped.
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string SecureRandom::bytes(std::size_t count) {
    std::string out(count, '\0');
    if (int error = fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))) {
        throw std::system_error(error, std::generic_category(), "secure random generation failed");
    }
    return out;
}

std::uint64_t SecureRandom::uniform(std::uint64_t lowest, std::uint64_t highest) {
    // A reversed or single-value range gives lowest.
    if (highest <= lowest) return lowest;
    const std::uint64_t span = highest - lowest + 1;  // 0 means the whole 64-bit range
    for (;;) {
        std::uint64_t value = 0;
        if (int error = fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value))) {
            throw std::system_error(error, std::generic_category(), "secure random generation failed");
        }
        if (span == 0) return value;
        // Rejection keeps the draw free of modulo bias.
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
        if (value < limit) return lowest + value % span;
    }
}

// The 32 bytes encode to 43 characters.
std::string SecureRandom::token() { return Base64URL::encode(bytes(32)); }

}  // namespace stagora
