#pragma once

// A private Xorg server with two monitors (DUMMY0 1280x1024 primary, DUMMY1 1024x768 to its
// right), the openbox window manager and a session bus, started through scripts/with-two-monitors
// for the life of one test. The test process takes over the server's DISPLAY and the bus
// address, so every program it starts (guard, presenter, xrandr, ffmpeg) lives in that session.

#include "KaraokeGuardProcess.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace stagora::testing {

class TwoMonitorSession {
public:
    TwoMonitorSession() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> all = {std::string(STAGORA_SOURCE_DIR) + "/scripts/with-two-monitors", "/bin/sh", "-c",
                                        "echo \"$DISPLAY\"; echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"};
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its own process group, so that the server and the window manager go with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        LineReader lines(out[0]);
        const auto display = lines.next(std::chrono::seconds(60));
        const auto bus = lines.next(std::chrono::seconds(10));
        if (!display || !bus || display->empty() || bus->empty()) return;
        if (const char* previous = std::getenv("DISPLAY")) previousDisplay_ = previous;
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousBus_ = previous;
        ::setenv("DISPLAY", display->c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
        display_ = XOpenDisplay(display->c_str());
        ready_ = display_ != nullptr && waitForWindowManager();
    }
    ~TwoMonitorSession() {
        if (display_) XCloseDisplay(display_);
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            // Ending its input ends the session; the script then stops the server.
            for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(20000);
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, WNOHANG);
        }
        if (previousDisplay_.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
        if (previousBus_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBus_.c_str(), 1);
    }
    TwoMonitorSession(const TwoMonitorSession&) = delete;
    TwoMonitorSession& operator=(const TwoMonitorSession&) = delete;

    bool ready() const { return ready_; }
    Display* display() const { return display_; }

private:
    bool waitForWindowManager() {
        const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        for (int i = 0; i < 600; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, AnyPropertyType,
                                                  &type, &format, &count, &remaining, &data) == Success &&
                               count == 1;
            if (data) XFree(data);
            if (found) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    Display* display_ = nullptr;
    bool ready_ = false;
    std::string previousDisplay_;
    std::string previousBus_;
};

}  // namespace stagora::testing
