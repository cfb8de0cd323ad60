#include "Platform/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace stagora {

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() {
    if (fd_ < 0) return 0;
    // On Linux the descriptor is released even when close reports an error; never retry.
    int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

}  // namespace stagora
