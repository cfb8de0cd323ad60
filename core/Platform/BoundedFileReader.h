#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace stagora {

// Race-safe read of a small file that must be a private regular file. The name is
// examined with lstat, opened without following a link and without blocking (a FIFO
// or device in its place cannot stall the caller), the open file must be the examined
// one, at most limit + 1 bytes are read, and afterwards both the descriptor and the
// name are checked again so that a file replaced or resized meanwhile is refused
// rather than read half.
class BoundedFileReader {
public:
    enum class Owner { effectiveUser, realUser, anyone };

    struct Rules {
        std::int64_t maximumBytes = 0;
        std::int64_t minimumBytes = 0;
        Owner owner = Owner::effectiveUser;
        // Permission bits that must all be clear (0o077: nothing for group or others).
        mode_t forbiddenModeBits = 077;
        // When set, the permission bits (mode & 0o777) must equal it exactly.
        std::optional<mode_t> exactMode;
    };

    enum class Failure {
        missing,         // nothing at the path (ENOENT)
        link,            // a symbolic link at the path
        notRegularFile,  // a folder, FIFO, socket or device
        foreignOwner,
        wrongMode,
        tooSmall,
        tooLarge,
        changed,      // replaced, resized or moved while it was read
        systemError,  // lstat, open or fstat failed otherwise; `error` holds errno
        readFailed,   // the read itself failed; `error` holds errno
    };

    struct Result {
        std::optional<Failure> failure;
        int error = 0;
        std::string bytes;
        struct stat status {};  // of the open descriptor before the read

        explicit operator bool() const { return !failure; }
    };

    // `path` is used as given (relative to the working folder when relative).
    static Result read(const std::filesystem::path& path, const Rules& rules);
    // `name` relative to an open folder descriptor (or AT_FDCWD).
    static Result readAt(int directoryFD, const std::string& name, const Rules& rules);

    // Reads from `fd` until end of file or until more than `maximumBytes` bytes have come:
    // nothing on a read error (EINTR is repeated) or when the file holds more than the limit.
    static std::optional<std::string> readUpTo(int fd, std::size_t maximumBytes);
    // The same with the failure told apart: returns 0 or the errno of a failed read, and
    // leaves in `out` what was read, at most maximumBytes + 1 bytes (more than the
    // limit means the file is longer).
    static int readAtMost(int fd, std::size_t maximumBytes, std::string& out);

    // Which rule a status breaks, if any (kind, owner, mode, size in this order).
    static std::optional<Failure> check(const struct stat& status, const Rules& rules);
};

}  // namespace stagora
