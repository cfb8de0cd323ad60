#pragma once

// An X server of the test's own. Tests that grab global keys or press them cannot share a
// display with other tests running at the same time: the second grab of the default emergency
// shortcut would be refused and a key press would reach whichever guard holds it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace stagora::testing {

class PrivateDisplay {
public:
    PrivateDisplay() {
        std::random_device random;
        for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
            const int number = 1000 + static_cast<int>(random() % 20000);
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
            const std::string name = ":" + std::to_string(number);
            std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (spawned != 0) return;
            for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                ::usleep(20000);
            }
            if (pid < 0) continue;
            if (::access(socket.c_str(), F_OK) != 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                continue;
            }
            pid_ = pid;
            started_ = true;
            if (const char* previous = std::getenv("DISPLAY")) previous_ = previous;
            ::setenv("DISPLAY", name.c_str(), 1);
        }
    }
    ~PrivateDisplay() {
        if (!started_) return;
        stop(SIGTERM);
        if (previous_.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", previous_.c_str(), 1);
    }

    // Ends the server at once, as a crash or a closed session would; DISPLAY keeps naming it.
    void stop(int signal = SIGKILL) {
        if (pid_ < 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
    std::string previous_;
};

}  // namespace stagora::testing
