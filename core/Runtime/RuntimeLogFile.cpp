/*
 * Keeps runtime log files owner-only and bounded in size. openForAppending opens through
 * openPrivateDescriptor and, when the size seen at open has reached the limit, closes the file,
 * renames it into the numbered backups and opens a fresh one. rotateOpenLogIfNeeded serves a log
 * that a child still writes to: it checks that the path still names the file behind the open
 * descriptor, copies the newest bytes into a new "<log>.1" after shiftBackups, and truncates the
 * file in place so the child's descriptor stays valid. Open failures throw runtimeLogUnavailable,
 * while rotating an open log reports failure as false.
 */
#include "Runtime/RuntimeLogFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Platform/AtomicFileWriter.h"
#include "Runtime/RuntimeSupervisorError.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// lstat, so a link counts as present even when dangling, and the remove or rename below then acts
// on the link itself, not on its target.
bool entryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

[[noreturn]] void unavailable() { throw RuntimeSupervisorError(RuntimeSupervisorError::Case::runtimeLogUnavailable); }

}  // namespace

// Appends to the whole path rather than replacing an extension: "runtime.log" with 2 gives
// "runtime.log.2".
fs::path RuntimeLogFile::backupPath(const fs::path& log, int number) {
    fs::path backup = log;
    backup += "." + std::to_string(number);
    return backup;
}

RuntimeLogFile::OpenedLog RuntimeLogFile::openPrivateDescriptor(const fs::path& log) {
    // O_NOFOLLOW: a link planted at the log's path is refused, never written through
    // or chmod-ed. O_NONBLOCK: a FIFO without a reader fails at once instead of
    // blocking, and one with a reader is refused below as not a regular file.
    OpenedLog opened;
    opened.descriptor = FileDescriptor(
        ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!opened.descriptor) unavailable();
    // The checks use the opened descriptor, not the path, so the file checked is the one written.
    // Because || stops early, another user's file or a non-regular file is refused before its mode
    // is touched.
    if (::fstat(opened.descriptor.get(), &opened.status) != 0 || opened.status.st_uid != ::geteuid() ||
        !S_ISREG(opened.status.st_mode) || ::fchmod(opened.descriptor.get(), 0600) != 0) {
        unavailable();
    }
    // O_NONBLOCK was only needed for the open itself; it is cleared so that the descriptor handed
    // out carries just the append flags.
    const int flags = ::fcntl(opened.descriptor.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.descriptor.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) unavailable();
    return opened;
}

// Works from the highest number down, so each rename lands in a slot just freed. With backupCount
// 3: ".3" is removed and ".2" becomes ".3", then ".1" becomes ".2".
void RuntimeLogFile::shiftBackups(const fs::path& log, int backupCount) {
    for (int i = backupCount - 1; i >= 1; --i) {
        const fs::path older = backupPath(log, i + 1), newer = backupPath(log, i);
        if (entryExists(older)) fs::remove(older);
        if (entryExists(newer)) fs::rename(newer, older);
    }
    // Clears ".1" when the loop did not move it, as with backupCount 1, so that the rename or the
    // exclusive create that follows finds the slot free.
    if (const fs::path first = backupPath(log, 1); entryExists(first)) fs::remove(first);
}

void RuntimeLogFile::rotate(const fs::path& log, int backupCount) {
    if (backupCount < 1) {
        fs::remove(log);
        return;
    }
    shiftBackups(log, backupCount);
    fs::rename(log, backupPath(log, 1));
}

bool RuntimeLogFile::writePrivateBackup(std::string_view bytes, const fs::path& file) noexcept {
    // O_EXCL makes the create fail when anything, a link included, already stands at the path.
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    ::fchmod(fd.get(), 0600);
    const bool written = AtomicFileWriter::writeAll(fd.get(), bytes) == 0;
    fd.close();
    return written;
}

FileDescriptor RuntimeLogFile::openForAppending(const fs::path& log, std::int64_t maximumBytes, int backupCount) {
    OpenedLog opened = openPrivateDescriptor(log);
    // Uses the size taken at open: with a limit of 2 MiB, a file of exactly 2 MiB is moved to ".1"
    // before anything is appended.
    if (opened.status.st_size >= maximumBytes) {
        opened.descriptor.close();
        rotate(log, backupCount);
        opened = openPrivateDescriptor(log);
    }
    return std::move(opened.descriptor);
}

bool RuntimeLogFile::rotateOpenLogIfNeeded(int logFD, const fs::path& log, std::int64_t maximumBytes,
                                           int backupCount) noexcept {
    try {
        struct stat open {};
        if (::fstat(logFD, &open) != 0 || open.st_size < maximumBytes) return false;
        // A failed check returns false instead of copying or truncating, because a log that was
        // replaced or moved would mean acting on the wrong file.
        FileDescriptor named(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!named) return false;
        struct stat namedStatus {};
        if (::fstat(named.get(), &namedStatus) != 0 || !S_ISREG(namedStatus.st_mode) ||
            namedStatus.st_dev != open.st_dev || namedStatus.st_ino != open.st_ino) {
            return false;
        }
        // With no backups, the open log is only emptied.
        if (backupCount < 1) return ::ftruncate(logFD, 0) == 0;

        // The newest bytes of the log; anything older is dropped.
        const std::int64_t count = std::min<std::int64_t>(maximumBytes, open.st_size);
        std::string bytes(static_cast<std::size_t>(count), '\0');
        std::size_t total = 0;
        const off_t start = open.st_size - count;
        while (total < bytes.size()) {
            ssize_t n = ::pread(named.get(), bytes.data() + total, bytes.size() - total, start + static_cast<off_t>(total));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // A file that shrank meanwhile ends the loop early; only the bytes actually read are
            // kept.
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        bytes.resize(total);
        shiftBackups(log, backupCount);
        if (!writePrivateBackup(bytes, backupPath(log, 1))) return false;
        // Truncates only after the backup was written, so a failed backup leaves the bytes in the
        // live log.
        return ::ftruncate(logFD, 0) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace stagora
