#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace stagora {

// Opens `relative` below the folder open as `root` (openat2), refusing a symbolic link in any
// component, the last one included (ELOOP), and any path that would leave the folder (EXDEV).
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are always added. Returns the descriptor, or -1 with errno.
inline int openBeneath(int root, const std::string& relative, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long descriptor = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        // The kernel asks for a retry when a rename raced the lookup.
        if (descriptor >= 0 || errno != EAGAIN) return static_cast<int>(descriptor);
    }
}

}  // namespace stagora
