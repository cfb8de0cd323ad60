/*
 * Spawns the guard over three pipes that become its standard input, output and error. Requests go
 * out through send, and output goes through a LineReader that buffers bytes and splits them on
 * newlines under a deadline. The destructor closes input, waits up to three seconds and kills the
 * child only if it is still running. errors blocks until standard error reaches end of input, so
 * it should be called after the guard has exited.
 */
#pragma once

// A safety guard started as a child of the test process, which plays the runtime: it writes
// request lines to the guard's standard input and reads its event lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace stagora::testing {

class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    void adopt(int fd) { fd_ = fd; }
    // The next complete line without its newline, or nothing at end of input or time-out.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            // Lines already buffered are still returned after end of input. A final piece with no
            // newline stays in the buffer and is never returned.
            if (fd_ < 0) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll goes back round, so the deadline is checked before
            // any further wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // Zero means the child closed its output, and an error is treated the same way.
            // Closing once makes every later call return at once.
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool ended() const { return fd_ < 0; }
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
    std::string buffer_;
};

class GuardProcess {
public:
    explicit GuardProcess(const std::vector<std::string>& arguments,
                          const std::string& program = STAGORA_KARAOKE_PRESENTER) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps these pipes out of the child except where dup2 places them. The
        // duplicates at 0, 1 and 2 lose the flag, and every other copy closes at exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed just above so that closing input_ gives the guard end of
        // input, and the guard's exit gives this side end of output.
        input_ = in[1];
        out_.adopt(out[0]);
        errFd_ = err[0];
    }
    ~GuardProcess() {
        // The end of input is the orderly way out: the guard then removes its generation cell.
        closeInput();
        // wait clears pid_ whenever it reaps the child, even one ended by a signal. A -1 with pid_
        // still positive therefore means the child is running and must be killed and reaped.
        if (pid_ > 0 && wait(std::chrono::seconds(3)) < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errFd_ >= 0) ::close(errFd_);
    }
    GuardProcess(const GuardProcess&) = delete;
    GuardProcess& operator=(const GuardProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5)) { return out_.next(limit); }
    bool send(const std::string& text) {
        // A single write with no retry, so a short write counts as failure.
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The exit code, or -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // The child is polled every 10 ms. A child still running at the limit is left running, and
        // pid_ is kept.
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    std::string errors() {
        // Reads until end of input, so this blocks while the guard is still running.
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(errFd_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int errFd_ = -1;
    LineReader out_;
};

}  // namespace stagora::testing
