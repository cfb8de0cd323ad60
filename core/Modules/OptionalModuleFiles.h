#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace stagora {

// Operations on the system's private files and folders. Every failure they detect
// themselves is OptionalModuleError::unsafePath; failures of the platform's file layer
// (creating a folder, writing, flushing, reading) pass on as
// std::filesystem::filesystem_error.
class OptionalModuleFiles {
public:
    OptionalModuleFiles() = delete;

    static constexpr std::size_t hashChunkBytes = 1'048'576;

    // The path is absolute, has no "." or ".." component, and no existing component
    // of it is a symbolic link (a missing tail cannot be one yet).
    static void assertNoLinks(const std::filesystem::path& path);
    // The folder and its missing parents exist; the folder is the effective user's own
    // directory with mode 0700 (a wider existing mode is narrowed).
    static void prepareDirectory(const std::filesystem::path& folder);
    // The target holds exactly `bytes`, mode 0600, replaced atomically.
    static void writePrivate(std::string_view bytes, const std::filesystem::path& target);
    // The bytes of the effective user's regular file with no group or other bits and at
    // most `maximumBytes` bytes.
    static std::string privateData(const std::filesystem::path& file, std::int64_t maximumBytes);
    // SHA-256 of the file as 64 lower-case hexadecimal digits, streamed in 1 MiB chunks.
    // Follows links like any ordinary read; `cancellation` is honoured between chunks
    // (CancellationError).
    static std::string hash(const std::filesystem::path& file, std::stop_token cancellation = {});
};

}  // namespace stagora
