/*
 * Intercepts the sync, fsync, fdatasync, syncfs, rename, renameat, renameat2, mkdir and mkdirat
 * calls by defining same-named C functions that forward to the next definition found through
 * dlsym(RTLD_NEXT). While a FileSystemCallLog exists, each successful call is appended as a
 * FileSystemCall to one list shared under a mutex. Paths are stored absolute and lexically
 * normalised, taken from the working directory or /proc/self/fd, so that queries can compare
 * strings. Only one log may be alive at a time; its constructor clears the list and starts
 * recording, and its destructor stops and clears. renameOnto and flushedBetween scan a copy of the
 * list to find a rename's index and whether a path was flushed in a range of indices.
 */
#include "Durability/FileSystemCallLog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace stagora::testing {

namespace {

// A function-local static is built on first use, so a wrapper called during static initialisation
// still gets a constructed mutex.
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// Read without the lock as a quick exit in recordIfDone; record checks it again under the lock so
// nothing is appended after the destructor stops recording.
std::atomic<bool> recording{false};

std::vector<FileSystemCall>& entries() {
    static std::vector<FileSystemCall> calls;
    return calls;
}

std::string pathOfDescriptor(int fd) {
    char buffer[PATH_MAX];
    // AT_FDCWD names no real descriptor, so it resolves to the working directory, or to an empty
    // string if getcwd fails.
    if (fd == AT_FDCWD) return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminator, so the answered length bounds the string; a failure or a
    // zero length gives an empty path.
    const ssize_t length = ::readlink(link, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string pathAt(int folder, const char* name) {
    // Absolute names ignore the folder, as the *at calls do; lexically_normal removes "." and ".."
    // as text, without following links.
    if (name[0] == '/') return std::filesystem::path(name).lexically_normal().string();
    return (std::filesystem::path(pathOfDescriptor(folder)) / name).lexically_normal().string();
}

dev_t deviceOf(int fd) {
    struct stat status {};
    // Answers device 0 when fstat fails.
    return ::fstat(fd, &status) == 0 ? status.st_dev : 0;
}

void record(FileSystemCall call) {
    std::lock_guard guard(lock());
    if (recording.load()) entries().push_back(std::move(call));
}

// Records after a successful call, keeping the call's errno for the caller.
template <class Describe>
void recordIfDone(int result, Describe describe) {
    // Only calls that returned 0 are recorded; every wrapped call returns 0 on success.
    if (result != 0 || !recording.load()) return;
    // Resolving paths may call getcwd, readlink, fstat and allocate memory, any of which can
    // change errno, so it is restored for callers that inspect it.
    const int saved = errno;
    record(describe());
    errno = saved;
}

template <class F>
F next(const char* name) {
    // RTLD_NEXT finds the definition after this one in lookup order; each wrapper keeps the result
    // in a function-local static, so the lookup runs once per function.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

FileSystemCallLog::FileSystemCallLog() {
    std::lock_guard guard(lock());
    // Refuses a second live log with logic_error, then clears whatever was left before recording
    // starts.
    if (recording.load()) throw std::logic_error("one file-system call log at a time");
    entries().clear();
    recording.store(true);
}

FileSystemCallLog::~FileSystemCallLog() {
    std::lock_guard guard(lock());
    // Recording stops before the list is cleared, both under the lock, so no call lands in the
    // cleared list.
    recording.store(false);
    entries().clear();
}

std::vector<FileSystemCall> FileSystemCallLog::calls() const {
    std::lock_guard guard(lock());
    // Returns a copy, so the caller can scan it while other threads keep recording.
    return entries();
}

// Answers the index of the first rename whose destination equals the normalised target. For
// example, with calls mkdir, rename a to b, fsync of the folder, the target b answers 1.
std::optional<std::size_t> renameOnto(const std::vector<FileSystemCall>& calls, const std::filesystem::path& target) {
    const std::string wanted = target.lexically_normal().string();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind == FileSystemCall::Kind::rename && calls[i].target == wanted) return i;
    }
    return std::nullopt;
}

// Scans the half-open range [from, to), clipped to the list's size. A sync anywhere counts; an
// fsync counts only for the same path; a syncfs counts if the path exists now and is on the same
// device. fdatasync never counts.
bool flushedBetween(const std::vector<FileSystemCall>& calls, const std::filesystem::path& path, std::size_t from,
                    std::size_t to) {
    const std::string wanted = path.lexically_normal().string();
    struct stat status {};
    // Existence is checked at query time with lstat, so a path already removed can be satisfied
    // only by sync or by an fsync of that path.
    const bool exists = ::lstat(wanted.c_str(), &status) == 0;
    for (std::size_t i = from; i < std::min(to, calls.size()); ++i) {
        const FileSystemCall& call = calls[i];
        if (call.kind == FileSystemCall::Kind::sync) return true;
        if (call.kind == FileSystemCall::Kind::fsync && call.path == wanted) return true;
        if (call.kind == FileSystemCall::Kind::syncfs && exists && call.device == status.st_dev) return true;
    }
    return false;
}

}  // namespace stagora::testing

using namespace stagora::testing;
using Kind = FileSystemCall::Kind;

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    // Recorded with the descriptor's current path and device; the second path is left empty.
    recordIfDone(result, [fd] { return FileSystemCall{Kind::fsync, pathOfDescriptor(fd), {}, deviceOf(fd)}; });
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    recordIfDone(result, [fd] { return FileSystemCall{Kind::fdatasync, pathOfDescriptor(fd), {}, deviceOf(fd)}; });
    return result;
}

int syncfs(int fd) noexcept {
    static const auto real = next<int (*)(int)>("syncfs");
    const int result = real(fd);
    recordIfDone(result, [fd] { return FileSystemCall{Kind::syncfs, pathOfDescriptor(fd), {}, deviceOf(fd)}; });
    return result;
}

void sync() noexcept {
    static const auto real = next<void (*)()>("sync");
    real();
    // sync returns nothing, so while recording it is always recorded, with no path and device 0.
    recordIfDone(0, [] { return FileSystemCall{Kind::sync, {}, {}, 0}; });
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    // Both paths are resolved against the working directory, since plain rename takes no folder
    // descriptors.
    recordIfDone(result, [from, to] { return FileSystemCall{Kind::rename, pathAt(AT_FDCWD, from), pathAt(AT_FDCWD, to), 0}; });
    return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(fromFolder, from, toFolder, to);
    recordIfDone(result, [&] { return FileSystemCall{Kind::rename, pathAt(fromFolder, from), pathAt(toFolder, to), 0}; });
    return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int result = real(fromFolder, from, toFolder, to, flags);
    // The flags are passed through but not recorded; a successful renameat2 is logged as a plain
    // rename.
    recordIfDone(result, [&] { return FileSystemCall{Kind::rename, pathAt(fromFolder, from), pathAt(toFolder, to), 0}; });
    return result;
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    const int result = real(path, mode);
    // The mode is not recorded, only the normalised path of the new folder.
    recordIfDone(result, [path] { return FileSystemCall{Kind::mkdir, pathAt(AT_FDCWD, path), {}, 0}; });
    return result;
}

int mkdirat(int folder, const char* path, mode_t mode) noexcept {
    static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    const int result = real(folder, path, mode);
    recordIfDone(result, [&] { return FileSystemCall{Kind::mkdir, pathAt(folder, path), {}, 0}; });
    return result;
}

}  // extern "C"
