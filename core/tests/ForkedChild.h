#pragma once

#include <cerrno>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests run as root, whom mode bits do not stop; ownership cases use this account.
inline constexpr uid_t otherUserID = 65534;

// True when the test may give files to another user (it runs as root).
inline bool canChangeOwners() { return ::geteuid() == 0; }

// Runs `body` in a forked child and returns its exit code (255 when it died or threw).
inline int runInChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        int code = 255;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    if (child < 0) return 255;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 255;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs `body` in a forked child under another user's identity and returns its result
// (an exit code; 255 when the identity could not be taken or the child died).
inline int runAsOtherUser(const std::function<int()>& body) {
    return runInChild([&body] {
        if (::setresgid(otherUserID, otherUserID, otherUserID) != 0 ||
            ::setresuid(otherUserID, otherUserID, otherUserID) != 0) {
            return 255;
        }
        return body();
    });
}
