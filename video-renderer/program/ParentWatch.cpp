/*
 * A detached thread sleeps for the period, then compares getppid() with the id taken at arming; on
 * any change it runs the cleanup and exits with code 3.
 */
#include "ParentWatch.h"

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace stagora {

void ParentWatch::arm(std::shared_ptr<RenderCleanup> cleanup, std::chrono::milliseconds period) {
    pid_t parent = getppid();
    std::thread([cleanup = std::move(cleanup), period, parent] {
        for (;;) {
            std::this_thread::sleep_for(period);
            if (getppid() == parent) continue;
            cleanup->removeAll();
            std::_Exit(3);
        }
    }).detach();
}

}  // namespace stagora
