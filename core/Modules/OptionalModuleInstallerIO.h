#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Models/OptionalModuleID.h"
#include "Modules/OptionalModulePackage.h"
#include "Modules/ModuleDownloadLink.h"
#include "Modules/ModuleSubprocess.h"
#include "Modules/RangeTransfer.h"

namespace stagora {

// Time-out of a module subprocess and the grace before its tree is killed; tests shorten them.
struct OptionalModuleInstallerTimings {
    std::chrono::steady_clock::duration subprocessTimeout = std::chrono::seconds(600);
    ModuleSubprocessOptions subprocess;
};

// How the module manager reaches the outside world while it installs a module: four replaceable
// operations, so that the manager's logic does not depend on the live ones.
struct OptionalModuleInstallerIO {
    // Bytes received so far; may be called from any thread.
    using Progress = std::function<void(std::int64_t)>;
    using InstalledRoots = std::map<OptionalModuleID, std::filesystem::path>;

    std::function<asio::awaitable<void>(OptionalModulePackage, std::filesystem::path, Progress)> download;
    std::function<asio::awaitable<void>(std::filesystem::path, std::filesystem::path)> extract;
    std::function<asio::awaitable<void>(OptionalModulePackage, std::filesystem::path, InstalledRoots)> preflight;
    std::function<std::int64_t(const std::filesystem::path&)> availableBytes;

    using Timings = OptionalModuleInstallerTimings;
    using Link = std::function<asio::awaitable<ModuleDownloadLink>(OptionalModulePackage)>;

    // The operations of the running application. download resumes `partials`/<sha256>.part
    // (folder made private) with a ResumableModuleDownload over `link` and moves the complete
    // file to the destination; the partial stays on failure unless the download deleted it.
    // extract is extractArchive, preflight is runPreflight with `workerCode`, availableBytes is
    // availableBytesOfVolume with a volume that reports nothing read as insufficientSpace.
    // Everything blocking runs on `pool`, which must outlive the operations.
    static OptionalModuleInstallerIO live(asio::thread_pool& pool, std::filesystem::path workerCode,
                                          std::filesystem::path partials, Link link,
                                          DownloadConfiguration configuration = {}, Timings timings = {},
                                          std::vector<std::chrono::steady_clock::duration> retryDelays =
                                              defaultDownloadRetryDelays());
    // 1, 2, 5, 10 and 20 seconds.
    static std::vector<std::chrono::steady_clock::duration> defaultDownloadRetryDelays();

    // Unpacks the archive into the prepared destination folder on the pool (OptionalModuleArchive::
    // extract); cancelling the awaiting task stops it between entries and chunks.
    static asio::awaitable<void> extractArchive(asio::thread_pool& pool, std::filesystem::path archive,
                                                std::filesystem::path destination);

    // The module's checks before it is moved into place: lyrics-sync gets the native-code check on
    // the pool and then the worker's offline check; a language model gets the offline check with
    // its model folder, run by the installed lyrics-sync (dependencyMissing without one, starting
    // nothing); the plug-ins get the native-code check; vision needs nothing.
    static asio::awaitable<void> runPreflight(asio::thread_pool& pool, std::filesystem::path workerCode,
                                              OptionalModulePackage package, std::filesystem::path root,
                                              InstalledRoots installed, Timings timings = {});

    // Runs `core`/python/bin/python3 -m lyrics_worker.offline_preflight --root <core> <arguments>
    // in `workerCode` with only the worker's offline environment; home and temporary folders are
    // made private below `scratch`. A missing or non-executable interpreter, a failed or timed-out
    // check are OptionalModuleError::failedPreflight.
    static asio::awaitable<void> offlinePreflight(std::filesystem::path core, std::filesystem::path workerCode,
                                                  std::filesystem::path scratch, std::vector<std::string> arguments,
                                                  Timings timings = {});

    // The volume's free bytes for an unprivileged user (statvfs); a failed query throws
    // std::filesystem::filesystem_error.
    static std::int64_t availableBytesOfVolume(const std::filesystem::path& path);
};

}  // namespace stagora
