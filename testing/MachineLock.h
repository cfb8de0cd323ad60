#pragma once

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace stagora::testing {

// A lock shared by every test program and checkout on this machine, for tests that use
// something only one of them can hold at a time: the runtime's fixed ports, or the process
// table's answer to "is a program named reaper running?".
class MachineLock {
public:
    explicit MachineLock(const std::string& name) {
        const std::string path = "/tmp/stagora-test-" + name + ".lock";
        descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
        // A holder that never lets go must not stall the suite for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(descriptor_);
                throw std::system_error(error, std::generic_category(), "lock " + path);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(descriptor_);
                throw std::runtime_error(path + " was held by another test for five minutes");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~MachineLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int descriptor_ = -1;
};

}  // namespace stagora::testing
