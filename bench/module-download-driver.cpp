// Downloads one file with ResumableModuleDownload into `partial` (resuming from what is
// there) and prints the seconds it took. Peak memory is measured from outside.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Modules/ResumableModuleDownload.h"
#include "Platform/CoreLoop.h"

namespace {

// Answers every link request with the same URL, an expiry 24 hours ahead rounded down to
// milliseconds, and the expected total size.
asio::awaitable<stagora::ModuleDownloadLink> fixedLink(std::string url, std::int64_t size) {
    co_return stagora::ModuleDownloadLink{url, std::chrono::floor<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now() + std::chrono::hours(24)),
                                          size};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL CA-FILE PARTIAL TOTAL-BYTES\n", argv[0]);
        return 64;
    }
    const std::string url = argv[1];
    const std::int64_t total = std::atoll(argv[4]);
    stagora::CoreLoop loop(2);
    stagora::ResumableModuleDownload download;
    download.totalBytes = total;
    download.partial = argv[3];
    // Each call starts a fresh link coroutine, so the download can ask for its link more than
    // once.
    download.link = [url, total] { return fixedLink(url, total); };
    download.pool = &loop.blockingPool();
    download.configuration.caFile = std::filesystem::path(argv[2]);
    const auto started = std::chrono::steady_clock::now();
    try {
        // Progress counts are discarded; only wall time matters. Any exception, including one from
        // the loop's one-hour limit, exits with 1.
        loop.runUntilComplete(download.run([](std::int64_t) {}), std::chrono::hours(1));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "download failed: %s\n", error.what());
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}
