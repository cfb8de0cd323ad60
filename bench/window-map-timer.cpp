// Milliseconds from starting a program until the X server maps a top-level window with the given
// title; the program is then ended. Listening on the root window before the program starts means
// the answer is exact to the event, where polling tools only see the window on their next look.
// Usage: stagora-bench-window-map-timer <title> <program> [arguments...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the window's title, preferring the UTF-8 _NET_WM_NAME property (up to 1024 32-bit units,
// so 4096 bytes) and falling back to WM_NAME through XFetchName; a window with neither yields an
// empty string, which can only match an empty wanted title.
std::string titleOf(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // Only a returned buffer counts as a hit; a missing property or one of another type falls
    // through to WM_NAME.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <title> <program> [arguments...]\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[1];
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    // Selecting SubstructureNotify on the root before forking delivers MapNotify for every child
    // of the root to this client, and XSync waits until the server has applied the selection, so a
    // window mapped right after the fork is not missed.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    // The clock starts before fork, so the result includes process creation and exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        // The program's output is discarded so that stdout carries only the measured number.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[2], argv + 2);
        // If exec fails the child exits with 127; the parent then sees it end and reports that no
        // window was mapped.
        _exit(127);
    }

    const auto deadline = start + std::chrono::seconds(60);
    long elapsed = -1;
    while (elapsed < 0 && std::chrono::steady_clock::now() < deadline) {
        // Already queued events are drained before sleeping, so a map that arrived earlier is
        // handled without waiting.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // For a substructure event the event window is the parent, so this keeps only
            // top-level windows; the title is read when the event is handled, so only a title set
            // by then matches.
            if (event.type == MapNotify && event.xmap.event == root &&
                titleOf(display, event.xmap.window) == wanted) {
                elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                              .count();
                break;
            }
        }
        if (elapsed >= 0) break;
        pollfd watch{ConnectionNumber(display), POLLIN, 0};
        // Waits up to 50 ms for X traffic; this also sets how often the child's exit and the 60 s
        // deadline are checked.
        poll(&watch, 1, 50);
        int status = 0;
        // WNOHANG reaps an exited child without blocking.
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "the program ended before its window was mapped\n");
            return 1;
        }
    }
    // Reached on success and on timeout alike: the program is ended and reaped in both cases.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    XCloseDisplay(display);
    if (elapsed < 0) {
        std::fprintf(stderr, "no window titled \"%s\" within 60 s\n", wanted.c_str());
        return 1;
    }
    std::printf("%ld\n", elapsed);
    return 0;
}
