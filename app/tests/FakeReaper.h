#pragma once

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "../../testing/MachineLock.h"

namespace stagora::testing {

// A process whose executable is named `reaper`: a copy of sleep started from a test folder,
// which is what the REAPER check looks for in /proc. The check sees every process of this user,
// so the fake holds the machine's "reaper-process" lock for its lifetime: tests of other
// programs that ask the real check take turns with it.
class FakeReaper {
public:
    explicit FakeReaper(const std::filesystem::path& folder) : lock_("reaper-process"), executable_(folder / "reaper") {
        std::filesystem::copy_file("/bin/sleep", executable_, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
    }
    ~FakeReaper() { stop(); }
    FakeReaper(const FakeReaper&) = delete;
    FakeReaper& operator=(const FakeReaper&) = delete;

    void start() {
        if (pid_ > 0) return;
        const std::string path = executable_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(path.c_str(), "reaper", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    MachineLock lock_;
    std::filesystem::path executable_;
    pid_t pid_ = -1;
};

}  // namespace stagora::testing
