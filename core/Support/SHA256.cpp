/*
 * Computes SHA-256 through OpenSSL's EVP digest interface and streams files through it. Context
 * owns the EVP context. Each SHA256 object is initialised once, fed by update and closed by a
 * single finish, and the static helpers make a fresh object for every call. hashFile opens the
 * path and passes the descriptor on; the first hashDescriptor allocates a chunk buffer, and the
 * buffer-taking overload does the reading.
 */
#include "Support/SHA256.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>

#include "Platform/FileDescriptor.h"
#include "Support/Error.h"

namespace stagora {

struct SHA256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : context_(std::make_unique<Context>()) {
    // A null context from EVP_MD_CTX_new and a failed initialisation both throw here, so every
    // later call finds a ready context.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

SHA256::~SHA256() = default;

void SHA256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

SHA256::Digest SHA256::finish() {
    Digest digest{};
    unsigned int length = 0;
    // The length is checked so that the whole array is known to be written.
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

std::string SHA256::hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        // The high nibble is written first: byte 0xa5 gives "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string SHA256::hexDigest(std::string_view bytes) {
    SHA256 hash;
    hash.update(bytes);
    return hex(hash.finish());
}

std::string SHA256::hashFile(const std::filesystem::path& path, std::stop_token cancellation) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::filesystem::filesystem_error("cannot open file for hashing", path, std::error_code(errno, std::generic_category()));
    return hashDescriptor(file.get(), path, cancellation);
}

std::string SHA256::hashDescriptor(int descriptor, const std::filesystem::path& path, std::stop_token cancellation) {
    // Every byte is read before it is used: no need to zero a megabyte first.
    const auto chunk = std::make_unique_for_overwrite<char[]>(fileChunkBytes);
    return hashDescriptor(descriptor, path, std::span<char>(chunk.get(), fileChunkBytes), std::move(cancellation));
}

std::string SHA256::hashDescriptor(int descriptor, const std::filesystem::path& path, std::span<char> chunk,
                                   std::stop_token cancellation) {
    if (chunk.empty()) throw std::invalid_argument("SHA-256 needs a buffer to read into");
    SHA256 hash;
    for (;;) {
        // Fill a whole chunk unless the file ends first, so that chunks match the
        // file's megabytes whatever the reads return.
        std::size_t filled = 0;
        while (filled < chunk.size()) {
            ssize_t n = ::read(descriptor, chunk.data() + filled, chunk.size() - filled);
            if (n < 0) {
                // A read cut short by a signal is retried rather than treated as a failure.
                if (errno == EINTR) continue;
                throw std::filesystem::filesystem_error("cannot read file for hashing", path, std::error_code(errno, std::generic_category()));
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // A chunk with nothing in it means the end fell on a chunk boundary; an empty file hashes
        // no bytes at all.
        if (filled == 0) break;
        // Checked only after a chunk was read, so cancellation lands between chunks and is never
        // raised once the last byte is hashed.
        if (cancellation.stop_requested()) throw CancellationError();
        hash.update(std::string_view(chunk.data(), filled));
        // A short chunk means the file ended, so no further read is made: a file of two and a half
        // chunks is read as two full chunks and one half chunk.
        if (filled < chunk.size()) break;
    }
    return hex(hash.finish());
}

}  // namespace stagora
