#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "Modules/OptionalModulePackage.h"

namespace asio {
class thread_pool;
}

namespace stagora {

// Operations on the system's private files and folders. Every failure they detect
// themselves is OptionalModuleError::unsafePath; failures of the platform's file layer
// (creating a folder, writing, flushing, reading) pass on as
// std::filesystem::filesystem_error.
class OptionalModuleFiles {
public:
    OptionalModuleFiles() = delete;

    static constexpr std::size_t hashChunkBytes = 1'048'576;
    // writePrivate writes into a sibling of the target named this, followed by a fresh UUID in
    // upper case, and renames it over the target.
    static constexpr std::string_view temporaryPrefix = ".receipt-";

    // The path is absolute, has no "." or ".." component, and no existing component
    // of it is a symbolic link (a missing tail cannot be one yet).
    static void assertNoLinks(const std::filesystem::path& path);
    // The folder and its missing parents exist; the folder is the effective user's own
    // directory with mode 0700 (a wider existing mode is narrowed).
    static void prepareDirectory(const std::filesystem::path& folder);
    // The target holds exactly `bytes`, mode 0600, replaced atomically; bytes and name are on
    // disk when it returns.
    static void writePrivate(std::string_view bytes, const std::filesystem::path& target);
    // Whether `name` is exactly what writePrivate names a temporary file.
    static bool isTemporaryName(std::string_view name);
    // Deletes the temporary files that interrupted writes of writePrivate left in `folder`: regular
    // files with exactly that name, nothing else. A folder reached through a link is left alone.
    // Only for folders whose writes all run on the caller's thread, each without a pause from its
    // temporary file's creation to its rename, so that none of ours can be under way meanwhile.
    // Never throws.
    static void removeStaleTemporaries(const std::filesystem::path& folder) noexcept;
    // Flushes everything written to the file system that holds `path` (syncfs): file contents,
    // new and renamed names, new folders. Throws std::filesystem::filesystem_error.
    static void flushFileSystem(const std::filesystem::path& path);
    // The bytes of the effective user's regular file with no group or other bits and at
    // most `maximumBytes` bytes.
    static std::string privateData(const std::filesystem::path& file, std::int64_t maximumBytes);
    // SHA-256 of the file as 64 lower-case hexadecimal digits, streamed in 1 MiB chunks.
    // Follows links like any ordinary read; `cancellation` is honoured between chunks
    // (CancellationError).
    static std::string hash(const std::filesystem::path& file, std::stop_token cancellation = {});

    // Proves that the unpacked module below `root` holds exactly the package's files, as regular
    // files of the effective user with the listed sizes and SHA-256 digests, and gives each the
    // mode 0755 (executable) or 0644. The tree is walked with openat from a descriptor of the root
    // and never through a link; each file is checked, hashed and re-moded through one descriptor
    // opened without following links, and a file of the wrong size is never hashed. A link,
    // special file or foreign owner anywhere is unsafePath (so is a failed mode change); a stray
    // file (hidden ones too), a missing, resized or altered file, or a folder the checker cannot
    // list is corruptPackage. Files are hashed side by side on `pool` by at most `width` threads
    // (in order on the caller without a pool). `cancellation` is honoured between files and
    // chunks (CancellationError).
    static void verify(const std::filesystem::path& root, const OptionalModulePackage& package,
                       std::stop_token cancellation = {}, asio::thread_pool* pool = nullptr, std::size_t width = 8);
};

}  // namespace stagora
