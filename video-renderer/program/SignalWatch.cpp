/*
 * Sets up a self-pipe. The SIGTERM/SIGINT handler writes one byte, and a detached thread blocked
 * on the read end then runs the cleanup and exits with code 3.
 */
#include "SignalWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace stagora {

namespace {

int wakeWriter = -1;

void wake(int) {
    // errno is saved and restored so that a main-thread call interrupted by the signal does not
    // see it changed by the handler's write.
    int saved = errno;
    char byte = 1;
    (void)!write(wakeWriter, &byte, 1);
    errno = saved;
}

}  // namespace

bool SignalWatch::arm(std::shared_ptr<RenderCleanup> cleanup) {
    int wakePipe[2];
    if (pipe2(wakePipe, O_CLOEXEC) != 0) return false;
    wakeWriter = wakePipe[1];
    std::thread([cleanup = std::move(cleanup), reader = wakePipe[0]] {
        char byte = 0;
        for (;;) {
            ssize_t got = read(reader, &byte, 1);
            if (got == 1) break;
            if (got < 0 && errno == EINTR) continue;
            return;  // the pipe cannot end while the process runs
        }
        cleanup->removeAll();
        std::_Exit(3);
    }).detach();

    struct sigaction action {};
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace stagora
