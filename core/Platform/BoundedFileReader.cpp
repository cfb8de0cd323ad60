#include "Platform/BoundedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/FileDescriptor.h"

namespace stagora {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

BoundedFileReader::Result failed(BoundedFileReader::Failure failure, int error = 0) {
    BoundedFileReader::Result result;
    result.failure = failure;
    result.error = error;
    return result;
}

}  // namespace

std::optional<BoundedFileReader::Failure> BoundedFileReader::check(const struct stat& status, const Rules& rules) {
    if (S_ISLNK(status.st_mode)) return Failure::link;
    if (!S_ISREG(status.st_mode)) return Failure::notRegularFile;
    switch (rules.owner) {
    case Owner::effectiveUser:
        if (status.st_uid != ::geteuid()) return Failure::foreignOwner;
        break;
    case Owner::realUser:
        if (status.st_uid != ::getuid()) return Failure::foreignOwner;
        break;
    case Owner::anyone: break;
    }
    if (status.st_mode & rules.forbiddenModeBits) return Failure::wrongMode;
    if (rules.exactMode && (status.st_mode & 0777) != *rules.exactMode) return Failure::wrongMode;
    if (status.st_size < 0 || status.st_size > rules.maximumBytes) return Failure::tooLarge;
    if (status.st_size < rules.minimumBytes) return Failure::tooSmall;
    return std::nullopt;
}

int BoundedFileReader::readAtMost(int fd, std::size_t maximumBytes, std::string& out) {
    // One byte past the limit tells that the source is longer than allowed.
    const std::size_t wanted = maximumBytes < std::numeric_limits<std::size_t>::max() ? maximumBytes + 1 : maximumBytes;
    // The buffer follows the source, never the limit: a regular file's size plus the one
    // byte that tells it grew; a source whose size says nothing (a pipe, a /proc file
    // that reports 0 bytes) starts small. Either grows only when more bytes come.
    std::size_t capacity = std::min<std::size_t>(wanted, 4096);
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        capacity = std::min(static_cast<std::size_t>(status.st_size), maximumBytes) + 1;
    }
    out.clear();
    try {
        out.resize(capacity);
        std::size_t total = 0;
        while (total < wanted) {
            if (total == out.size()) out.resize(out.size() <= wanted / 2 ? out.size() * 2 : wanted);
            ssize_t n = ::read(fd, out.data() + total, out.size() - total);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                out.clear();
                return error;
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        out.resize(total);
    } catch (const std::bad_alloc&) {
        // A source too large for memory under a limit that allows it: a failed read.
        std::string().swap(out);
        return ENOMEM;
    } catch (const std::length_error&) {
        std::string().swap(out);
        return ENOMEM;
    }
    return 0;
}

std::optional<std::string> BoundedFileReader::readUpTo(int fd, std::size_t maximumBytes) {
    std::string buffer;
    if (readAtMost(fd, maximumBytes, buffer) != 0 || buffer.size() > maximumBytes) return std::nullopt;
    return buffer;
}

BoundedFileReader::Result BoundedFileReader::read(const std::filesystem::path& path, const Rules& rules) {
    return readAt(AT_FDCWD, path.string(), rules);
}

BoundedFileReader::Result BoundedFileReader::readAt(int directoryFD, const std::string& name, const Rules& rules) {
    if (rules.maximumBytes < 0) return failed(Failure::tooLarge);
    struct stat before {};
    if (::fstatat(directoryFD, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? failed(Failure::missing) : failed(Failure::systemError, errno);
    }
    if (auto failure = check(before, rules)) return failed(*failure);

    FileDescriptor file(::openat(directoryFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        if (errno == ENOENT) return failed(Failure::missing);
        if (errno == ELOOP) return failed(Failure::link);
        return failed(Failure::systemError, errno);
    }
    Result result;
    if (::fstat(file.get(), &result.status) != 0) return failed(Failure::systemError, errno);
    if (auto failure = check(result.status, rules)) return failed(*failure);
    if (!sameFile(before, result.status)) return failed(Failure::changed);
    // The file is known to be regular now; reads of it never block, but clear the
    // flag so that the descriptor behaves like any other.
    if (int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

    std::string bytes;
    if (int error = readAtMost(file.get(), static_cast<std::size_t>(rules.maximumBytes), bytes)) {
        return failed(Failure::readFailed, error);
    }
    // More or fewer bytes than the open file held when it was checked: it changed meanwhile.
    if (bytes.size() != static_cast<std::size_t>(result.status.st_size)) return failed(Failure::changed);

    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return failed(Failure::systemError, errno);
    if (!sameFile(after, result.status) || after.st_size != static_cast<off_t>(bytes.size())) return failed(Failure::changed);
    struct stat again {};
    if (::fstatat(directoryFD, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(again, result.status)) {
        return failed(Failure::changed);
    }
    if (static_cast<std::int64_t>(bytes.size()) < rules.minimumBytes) return failed(Failure::changed);
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace stagora
