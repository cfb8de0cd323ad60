#pragma once

// Records the calls that make files durable or move them into place, as the process really makes
// them: this test program defines fsync, fdatasync, syncfs, sync, rename, renameat, renameat2,
// mkdir and mkdirat itself, in front of the C library's (which it then calls), so every caller in
// the process is seen, the C++ library's std::filesystem included. Paths are those the kernel
// reports for the descriptors, so they are canonical.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stagora::testing {

struct FileSystemCall {
    enum class Kind { fsync, fdatasync, syncfs, sync, rename, mkdir };
    Kind kind;
    // The flushed file or folder, the folder made, or where a rename came from.
    std::string path;
    // Where a rename went.
    std::string target;
    // The file system of a flushed descriptor.
    dev_t device = 0;
};

// Records every successful call of the kinds above, from any thread, while it lives. One at a
// time.
class FileSystemCallLog {
public:
    FileSystemCallLog();
    ~FileSystemCallLog();
    FileSystemCallLog(const FileSystemCallLog&) = delete;
    FileSystemCallLog& operator=(const FileSystemCallLog&) = delete;

    std::vector<FileSystemCall> calls() const;
};

// Position of the first rename onto `target` in `calls`.
std::optional<std::size_t> renameOnto(const std::vector<FileSystemCall>& calls, const std::filesystem::path& target);

// Whether `calls[from, to)` make `path` durable: an fsync of it, a syncfs of its file system or
// a sync. An fdatasync does not count: it may leave the file's own record behind.
bool flushedBetween(const std::vector<FileSystemCall>& calls, const std::filesystem::path& path, std::size_t from,
                    std::size_t to);

}  // namespace stagora::testing
