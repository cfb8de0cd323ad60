#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "Models/ApplicationPaths.h"
#include "Modules/RangeTransfer.h"
#include "Platform/ApplicationBundle.h"
#include "Platform/HttpClient.h"
#include "SignedFeeds/AppUpdateConfiguration.h"
#include "Updates/AppUpdateProgress.h"
#include "Updates/AppUpdateRelease.h"

namespace stagora {

// Checks the signed feed for a newer version of the application and prepares an update: the
// release archive is downloaded with resume into the updates folder, its size and SHA-256 are
// checked, its listing inspected, and it is unpacked into a private staging folder whose
// Stagora.app is verified before its location is handed back for the install script.
//
// An actor: every member runs on the core loop (the executor of the awaiting coroutine). While
// a preparation awaits its download or its checks, other calls are served: check() and
// partialBytes run normally, discardDownloads fails with `busy`, removeInstalledDownloads does
// nothing. Hold it in a std::shared_ptr.
class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
public:
    using SystemVersion = std::array<std::int64_t, 3>;
    // Bytes of the partial archive so far; may be called from any thread.
    using DownloadProgress = std::function<void(std::int64_t)>;
    // Called from any thread.
    using Progress = std::function<void(const AppUpdateProgress&)>;

    // The operations that reach outside the updater, each replaceable.
    struct Environment {
        // The feed's bytes; any failure counts as an unreachable feed.
        std::function<asio::awaitable<std::string>(std::string url)> fetchFeed;
        // Downloads the release archive into the partial file, resuming from what it holds.
        std::function<asio::awaitable<void>(AppUpdateRelease release, std::filesystem::path partial, DownloadProgress progress)>
            download;
        // The archive's entry names after its structure was checked; AppUpdateError::corruptArchive
        // when the archive is not one this system unpacks.
        std::function<asio::awaitable<std::vector<std::string>>(std::filesystem::path archive)> listArchive;
        // Unpacks the archive into the existing destination folder; corruptArchive for a broken
        // archive.
        std::function<asio::awaitable<void>(std::filesystem::path archive, std::filesystem::path destination)> extract;
        // Proves the staged application is the release for this build; blocking, run off the loop.
        std::function<void(const std::filesystem::path& app, const AppUpdateRelease& release,
                           const std::string& bundleIdentifier)>
            verifyBundle;
        // Free bytes of the volume holding the path; blocking but quick.
        std::function<std::int64_t(const std::filesystem::path&)> availableBytes;
        // The running C library's version, which a release's minimumSystemVersion is held against.
        SystemVersion systemVersion{0, 0, 0};
        // Blocking work (hashing, verification) runs here; must outlive the updater.
        asio::thread_pool* pool = nullptr;

        // What the live operations may be told besides their defaults; tests point them at a
        // loopback server's authority and shorten the pauses.
        struct Options {
            std::optional<std::filesystem::path> caFile;
            DownloadConfiguration download;
            std::vector<std::chrono::steady_clock::duration> retryDelays = defaultRetryDelays();
            // Pauses between download tries; the core loop's timer when empty.
            std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
        };

        static std::vector<std::chrono::steady_clock::duration> defaultRetryDelays();

        // The feed GET ("Accept: application/json", 30 s, at most 256 KiB, status 200), the
        // resumable download, the archive reader and extractor, the bundle check, statvfs and
        // the running glibc version.
        static Environment live(asio::thread_pool& pool, std::shared_ptr<HttpClient> client, Options options);
        static Environment live(asio::thread_pool& pool, std::shared_ptr<HttpClient> client);
    };

    static constexpr std::int64_t spaceReserveBytes = 268'435'456;  // 256 MiB
    static constexpr std::uint64_t maximumArchiveEntries = 200'000;
    static constexpr const char* stagedPrefix = "staged-";
    static constexpr const char* stagedSuffix = ".noindex";
    static constexpr const char* partialSuffix = ".zip.partial";
    static constexpr const char* appName = "Stagora.app";
    // The programs every bundle carries in Contents/MacOS.
    static const std::vector<std::string>& bundlePrograms();

    AppUpdater(AppUpdateConfiguration configuration, std::filesystem::path updatesRoot, std::string currentVersion,
               std::string bundleIdentifier, Environment environment);

    // The updater of this application, or nothing when its bundle carries no complete update
    // configuration. Updates live in the data folder's "Updates"; the version is the bundle's
    // CFBundleShortVersionString ("0.1.0" without one), the identifier its CFBundleIdentifier
    // ("com.stagora.app" without one).
    static std::shared_ptr<AppUpdater> live(const ApplicationBundle& bundle, const ApplicationPaths& paths,
                                            asio::thread_pool& pool, std::shared_ptr<HttpClient> client);

    // Fixed at construction; safe to read from any thread.
    const std::filesystem::path& updatesRoot() const { return updatesRoot_; }
    const std::string& currentVersion() const { return currentVersion_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const AppUpdateConfiguration& configuration() const { return configuration_; }
    bool busy() const { return busy_; }

    // The verified release when it is strictly newer than the running version; nothing when it is
    // not, or when either version does not read. Throws AppUpdateError::feedUnavailable when the
    // feed cannot be fetched, invalidFeed or invalidSignature when it is not acceptable.
    asio::awaitable<std::optional<AppUpdateRelease>> check();

    // Bytes of the release's partial archive; 0 when there is none or it cannot be read.
    std::int64_t partialBytes(const AppUpdateRelease& release) const noexcept;

    // Deletes what earlier updates left in the updates folder: staging folders, the previous copy
    // once this version confirmed its launch, launch markers and partial archives of versions not
    // newer than the running one. Nothing while a preparation runs; the first failed removal ends
    // the sweep silently.
    void removeInstalledDownloads() noexcept;

    // Deletes every partial archive and every staging folder. Throws AppUpdateError::busy while a
    // preparation runs, and the first removal's error.
    void discardDownloads();

    // Downloads (continuing a partial archive), checks and stages the release; returns the staged
    // Stagora.app. Throws AppUpdateError (busy, unsupportedSystem, insufficientSpace,
    // downloadFailed, corruptArchive, invalidBundle), file errors of the updates folder, and
    // CancellationError when its task is cancelled (the partial archive stays).
    asio::awaitable<std::filesystem::path> prepare(AppUpdateRelease release, Progress progress);

    // The live bundle check: Contents/Info.plist names `bundleIdentifier`, the release's version,
    // the "production" flavour and the release's publishedAt; then each of bundlePrograms() in
    // Contents/MacOS is a regular, executable ELF file for this build's machine. Throws
    // AppUpdateError::invalidBundle otherwise.
    static void verifyBundle(const std::filesystem::path& app, const AppUpdateRelease& release,
                             const std::string& bundleIdentifier);

    // A minimum system version read as three numbers: split at ".", pieces that are not decimal
    // numbers dropped, padded with zeros.
    static SystemVersion systemVersion(std::string_view text);

private:
    std::filesystem::path partialURL(const AppUpdateRelease& release) const;

    AppUpdateConfiguration configuration_;
    std::filesystem::path updatesRoot_;
    std::string currentVersion_;
    std::string bundleIdentifier_;
    Environment environment_;
    bool busy_ = false;
};

}  // namespace stagora
