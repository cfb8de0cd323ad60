#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "Modules/ModuleDownloadLink.h"
#include "Modules/OptionalModulePackage.h"
#include "Modules/RangeTransfer.h"

namespace stagora {

// One large HTTPS download into a private partial file that survives interruptions: it
// resumes from the bytes on disk, renews a time-limited link before it runs out, starts
// over when the server no longer honours the range, and retries after growing pauses.
// Serves module packages and application update archives alike.
struct ResumableModuleDownload {
    using LinkProvider = std::function<asio::awaitable<ModuleDownloadLink>()>;
    using Sleeper = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static std::vector<std::chrono::steady_clock::duration> defaultRetryDelays();
    // A link is used for another request only while more than this remains before it expires.
    static constexpr std::chrono::seconds linkRenewalMargin{60};

    std::int64_t totalBytes = 0;
    std::filesystem::path partial;
    LinkProvider link;
    // Transfers run here (libcurl blocks); the pool must outlive every run.
    asio::thread_pool* pool = nullptr;
    DownloadConfiguration configuration;
    std::vector<std::chrono::steady_clock::duration> retryDelays = defaultRetryDelays();
    // Pauses between tries; cancelling the waiting task ends a pause with CancellationError.
    Sleeper sleep;
    Clock now = &std::chrono::system_clock::now;

    // For a package: its downloadBytes, and `link` asked with that package.
    static ResumableModuleDownload make(const OptionalModulePackage& package, std::filesystem::path partial,
                                        std::function<asio::awaitable<ModuleDownloadLink>(OptionalModulePackage)> link,
                                        asio::thread_pool& pool, DownloadConfiguration configuration = {});

    // Returns once the partial file holds exactly totalBytes bytes (at once, without a link or
    // a request, when it already does). `progress` receives the bytes on disk from a pool
    // thread. Throws OptionalModuleError::unsafePath (the partial file cannot be made or is
    // not the user's own regular file), ::corruptPackage (partial file deleted),
    // ::downloadFailed (tries used up, partial kept), the link provider's errors, file errors,
    // and CancellationError (partial kept).
    asio::awaitable<void> run(RangeTransfer::Progress progress) const;
};

}  // namespace stagora
