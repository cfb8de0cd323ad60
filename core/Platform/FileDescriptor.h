#pragma once

#include <utility>

namespace stagora {

// Owns one open descriptor and closes it when released, so that no path out of a
// function leaves a descriptor open.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor (ignoring a failure) and takes `fd`.
    void reset(int fd = -1);
    // Closes now; returns 0 or the errno of a failed close. The descriptor is gone either way.
    int close();

private:
    int fd_ = -1;
};

}  // namespace stagora
