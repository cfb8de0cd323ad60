// Times one look for a running REAPER through the process table, as the home screen makes every
// 2 s. Prints the seconds taken, whether REAPER was found and how many processes were listed.
#include <chrono>
#include <cstdio>

#include "Platform/ProcessTable.h"
#include "Reaper/ReaperSetupService.h"

using namespace stagora;

int main() {
    const auto processes = ProcessTable().readAll();
    const auto start = std::chrono::steady_clock::now();
    const bool running = ReaperSetupService::isReaperRunning();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %d %zu\n", taken.count(), running ? 1 : 0, processes ? processes->size() : 0);
    return 0;
}
