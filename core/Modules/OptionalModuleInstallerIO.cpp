/*
 * Builds and runs the live installer operations. `live` fills four `std::function` members with
 * closures; the download, extract and preflight closures hold a pointer to the shared thread pool
 * and call the static helpers in this file. Blocking file work, such as archive extraction and
 * native-code checks, goes to `runBlocking` on that pool with a stop token. `downloadPackage`
 * fills a partial file named after the package's SHA-256 and renames it to the destination once
 * complete. `runPreflight` chooses the checks by module id, and the language packs run through the
 * installed lyrics-sync tree's interpreter via `offlinePreflight`.
 */
#include "Modules/OptionalModuleInstallerIO.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleCodeSignatures.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Modules/ResumableModuleDownload.h"
#include "Platform/CoreLoop.h"

namespace stagora {

namespace fs = std::filesystem;

asio::awaitable<void> OptionalModuleInstallerIO::extractArchive(asio::thread_pool& pool, fs::path archive, fs::path destination) {
    // The lambda holds its own copies of both paths, so the pool's work does not depend on this
    // coroutine's parameters; the stop token it receives is what lets extraction stop between
    // entries and chunks.
    auto work = [archive, destination](std::stop_token cancellation) {
        OptionalModuleArchive::extract(archive, destination, cancellation);
    };
    co_await runBlocking(pool, std::move(work));
}

asio::awaitable<void> OptionalModuleInstallerIO::runPreflight(asio::thread_pool& pool, fs::path workerCode,
                                                              OptionalModulePackage package, fs::path root,
                                                              InstalledRoots installed, Timings timings) {
    // lyricsSync gets the native-code check before any Python runs from its tree; the two language
    // packs get no native check here and are proved only through the core module's interpreter.
    switch (package.id) {
    case OptionalModuleID::lyricsSync: {
        auto check = [root, package](std::stop_token cancellation) { OptionalModuleCodeSignatures::verify(root, package, cancellation); };
        co_await runBlocking(pool, std::move(check));
        // Named locals only inside co_await (see CoreLoop.h).
        const fs::path scratch = root.parent_path();
        std::vector<std::string> noArguments;
        co_await offlinePreflight(root, workerCode, scratch, std::move(noArguments), timings);
        co_return;
    }
    case OptionalModuleID::lyricsSyncRu:
    case OptionalModuleID::lyricsSyncEn: {
        // A language pack is run by the installed core's tree, so without a lyricsSync root in
        // `installed` nothing is started and the error names the missing module.
        auto core = installed.find(OptionalModuleID::lyricsSync);
        if (core == installed.end()) throw OptionalModuleError::dependencyMissing(OptionalModuleID::lyricsSync);
        // One language code names both the model subfolder and the argument: for a code C the
        // worker receives `--language C=<root>/models/alignment/C`.
        const std::string code(*language(package.id));
        const fs::path models = root / "models" / "alignment" / code;
        std::vector<std::string> arguments{"--language", code + "=" + models.string()};
        // The interpreter and `--root` come from the core's tree, while the models and the scratch
        // folders belong to the new pack's tree.
        const fs::path coreRoot = core->second;
        const fs::path scratch = root.parent_path();
        co_await offlinePreflight(coreRoot, workerCode, scratch, std::move(arguments), timings);
        co_return;
    }
    case OptionalModuleID::cuesVst3:
    case OptionalModuleID::looperVst3: {
        // File reads stay off the loop.
        auto check = [root, package](std::stop_token cancellation) { OptionalModuleCodeSignatures::verify(root, package, cancellation); };
        co_await runBlocking(pool, std::move(check));
        co_return;
    }
    case OptionalModuleID::vision:
        co_return;
    }
}

asio::awaitable<void> OptionalModuleInstallerIO::offlinePreflight(fs::path core, fs::path workerCode, fs::path scratch,
                                                                  std::vector<std::string> arguments, Timings timings) {
    const fs::path home = scratch / "preflight-home";
    const fs::path temporary = scratch / "preflight-tmp";
    OptionalModuleFiles::prepareDirectory(home);
    OptionalModuleFiles::prepareDirectory(temporary);

    const fs::path interpreter = core / "python" / "bin" / "python3";
    struct stat status {};
    // The interpreter must be a regular file that this process may execute; anything else fails
    // the preflight before a process is started.
    if (::stat(interpreter.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(interpreter.c_str(), X_OK) != 0) {
        throw OptionalModuleError::failedPreflight();
    }

    // The caller's arguments follow `--root`; lyricsSync passes none, and a language pack passes
    // its `--language` pair.
    std::vector<std::string> commandLine{"-m", "lyrics_worker.offline_preflight", "--root", core.string()};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    // HF_HUB_OFFLINE and TRANSFORMERS_OFFLINE are the Hugging Face libraries' offline switches;
    // HOME and TMPDIR point into the private scratch folders, and PATH puts the module's own bin
    // ahead of the system folders.
    std::map<std::string, std::string> environment{
        {"LYRICS_WORKER_MODEL_ROOT", (core / "models").string()},
        {"HOME", home.string()},
        {"TMPDIR", temporary.string()},
        {"HF_HUB_OFFLINE", "1"},
        {"TRANSFORMERS_OFFLINE", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"OMP_NUM_THREADS", "1"},
        {"TOKENIZERS_PARALLELISM", "false"},
        {"PATH", (core / "bin").string() + ":/usr/bin:/bin"},
    };
    co_await ModuleSubprocess::run(interpreter, std::move(commandLine), workerCode, timings.subprocessTimeout,
                                   std::move(environment), timings.subprocess);
}

std::int64_t OptionalModuleInstallerIO::availableBytesOfVolume(const fs::path& path) {
    struct statvfs volume {};
    // errno is read straight after the failed call, before anything else can overwrite it.
    if (::statvfs(path.c_str(), &volume) != 0) {
        throw fs::filesystem_error("cannot read the volume's free space", path, std::error_code(errno, std::generic_category()));
    }
    // f_bavail counts the blocks free to an unprivileged user in units of f_frsize; for example,
    // 1000 blocks of 4096 bytes give 4096000. Clamping keeps a huge volume at INT64_MAX instead of
    // a negative count.
    const unsigned long long bytes = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(bytes > largest ? largest : bytes);
}

}  // namespace stagora

namespace stagora {

// Forwards to the downloader's own list, so live's default delays match those of
// ResumableModuleDownload.
std::vector<std::chrono::steady_clock::duration> OptionalModuleInstallerIO::defaultDownloadRetryDelays() {
    return ResumableModuleDownload::defaultRetryDelays();
}

namespace {

asio::awaitable<void> downloadPackage(asio::thread_pool* pool, fs::path partials, OptionalModuleInstallerIO::Link link,
                                      DownloadConfiguration configuration,
                                      std::vector<std::chrono::steady_clock::duration> retryDelays,
                                      OptionalModulePackage package, fs::path destination,
                                      OptionalModuleInstallerIO::Progress progress) {
    OptionalModuleFiles::prepareDirectory(partials);
    // Naming the partial after the SHA-256 lets a later attempt at the same package resume the
    // same file, while a different package never picks it up.
    const fs::path partial = partials / (package.sha256 + ".part");
    ResumableModuleDownload download = ResumableModuleDownload::make(package, partial, link, *pool, configuration);
    download.retryDelays = retryDelays;
    // The wrapper checks `progress` on each call, so an empty Progress can be handed in and is
    // simply never called.
    RangeTransfer::Progress reported = [progress](std::int64_t bytes) {
        if (progress) progress(bytes);
    };
    co_await download.run(reported);
    // Same volume, private folders on both sides: the complete file changes its name only.
    OptionalModuleFiles::assertNoLinks(destination);
    fs::rename(partial, destination);
}

}  // namespace

OptionalModuleInstallerIO OptionalModuleInstallerIO::live(asio::thread_pool& pool, fs::path workerCode, fs::path partials,
                                                          Link link, DownloadConfiguration configuration, Timings timings,
                                                          std::vector<std::chrono::steady_clock::duration> retryDelays) {
    OptionalModuleInstallerIO io;
    // Each closure copies the paths, link, configuration, timings and delays it needs, so the
    // returned struct keeps nothing of live's arguments but this pointer to the pool.
    asio::thread_pool* shared = &pool;
    io.download = [shared, partials, link, configuration, retryDelays](OptionalModulePackage package, fs::path destination,
                                                                       Progress progress) {
        return downloadPackage(shared, partials, link, configuration, retryDelays, std::move(package), std::move(destination),
                               std::move(progress));
    };
    io.extract = [shared](fs::path archive, fs::path destination) {
        return extractArchive(*shared, std::move(archive), std::move(destination));
    };
    io.preflight = [shared, workerCode, timings](OptionalModulePackage package, fs::path root, InstalledRoots installed) {
        return runPreflight(*shared, workerCode, std::move(package), std::move(root), std::move(installed), timings);
    };
    io.availableBytes = [](const fs::path& folder) -> std::int64_t {
        try {
            return availableBytesOfVolume(folder);
        } catch (const fs::filesystem_error&) {
            // A volume that cannot say how much room it has is not trusted with a package.
            throw OptionalModuleError::insufficientSpace();
        }
    };
    return io;
}

}  // namespace stagora
