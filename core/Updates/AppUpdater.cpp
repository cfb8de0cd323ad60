/*
 * Implements the application updater: checking the signed feed, sweeping the updates folder,
 * preparing a release, and the live operations the updater calls through its Environment. prepare
 * takes one release through ordered steps, each gated on the one before. These are the system
 * version and free space, the resumable download into the partial file, size and SHA-256 on the
 * pool, the listing check, extraction into a fresh staging folder, and bundle verification. The
 * busy_ flag is set for the whole of prepare; it makes discardDownloads throw and
 * removeInstalledDownloads return early. Environment::live wires each operation to the HTTP
 * client, the resumable downloader, the archive reader and the thread pool.
 */
#include "Updates/AppUpdater.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Models/AppVersion.h"
#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Modules/OptionalModuleInstallerIO.h"
#include "Modules/OptionalModuleManager.h"
#include "Modules/ResumableModuleDownload.h"
#include "Platform/CoreLoop.h"
#include "Platform/FileDescriptor.h"
#include "Platform/InfoPlist.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Support/AppLanguage.h"
#include "Support/SHA256.h"
#include "Support/UUID.h"
#include "Updates/AppUpdateFeedVerifier.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Marker names are "launched-" followed by a version, and removeInstalledDownloads parses that
// remainder as a version.
constexpr const char* launchedPrefix = "launched-";
constexpr std::chrono::seconds feedTimeout{30};

AppUpdateError failure(AppUpdateError::Case value) { return AppUpdateError(value); }

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The folder's names in listing order; a folder that cannot be listed counts as empty.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // Errors go through error_code, so a missing updates folder yields an empty list instead of an
    // exception. An error during iteration keeps the names gathered so far.
    fs::directory_iterator entries(folder, error);
    if (error) return names;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        names.push_back(entries->path().filename().string());
    }
    return names;
}

// Removes a file or a whole folder; a link is removed itself, never followed.
void removeItem(const fs::path& path) { fs::remove_all(path); }

// Used on failure paths, where an error from the removal must not replace the error being
// reported.
void removeQuietly(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Blocking work on the pool that the caller's cancellation does not reach: once begun it runs
// to its end and its own outcome is what the caller sees.
template <class F>
asio::awaitable<detail::BlockingResult<F>> runToEnd(asio::thread_pool& pool, F work) {
    Executor executor = co_await asio::this_coro::executor;
    auto inner = runBlocking(pool, std::move(work));
    // An empty cancellation slot is bound to the spawn, so the awaiting coroutine's cancellation
    // signal is not forwarded to the inner work. The caller resumes only when the work ends, and
    // receives its result or its rethrown exception.
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(executor, std::move(inner), token);
}

std::int64_t sizeOfRegularFile(const fs::path& path) {
    struct stat status {};
    // This uses lstat rather than stat, so a link at the partial path is refused as unsafePath
    // instead of being followed to some other file's size.
    if (::lstat(path.c_str(), &status) != 0) {
        throw fs::filesystem_error("cannot read the archive's size", path, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(status.st_mode)) throw OptionalModuleError::unsafePath();
    return status.st_size;
}

// A listing an update may unpack: 1 to 200,000 entries, all inside Stagora.app/, no ".." piece,
// no NUL.
bool isAcceptableListing(const std::vector<std::string>& names) {
    // An empty listing is refused, and so is one with more than maximumArchiveEntries (200,000)
    // names.
    if (names.empty() || names.size() > AppUpdater::maximumArchiveEntries) return false;
    const std::string top = std::string(AppUpdater::appName) + "/";
    for (const auto& name : names) {
        // The bare "Stagora.app/" entry is allowed. "Stagora.app.bak/x" fails because the prefix
        // includes the slash.
        if (name != top && !startsWith(name, top)) return false;
        if (name.find('\0') != std::string::npos) return false;
        std::size_t start = 0;
        // start runs up to and including size, so the empty piece after a trailing slash is
        // checked too. For "Stagora.app/a/../b" the pieces are "Stagora.app", "a", "..", and the
        // third one refuses the listing.
        while (start <= name.size()) {
            std::size_t end = name.find('/', start);
            if (end == std::string::npos) end = name.size();
            if (std::string_view(name).substr(start, end - start) == "..") return false;
            start = end + 1;
        }
    }
    return true;
}

#if defined(__x86_64__)
// The ELF machine every bundle program must carry is fixed when this file is compiled; any other
// architecture does not build.
constexpr Elf64_Half buildMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half buildMachine = EM_AARCH64;
#else
#error "unknown build architecture"
#endif

// A regular executable file of the effective user's choosing, reached without a link, whose
// header is a 64-bit little-endian ELF program or shared object for this machine.
bool isProgramForThisMachine(const fs::path& file) {
    // O_NOFOLLOW makes a link at the program path fail to open. O_NONBLOCK keeps a FIFO placed
    // there from blocking the open, and fstat then rejects it as not regular.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat status {};
    // Only the owner's execute bit is tested.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) return false;
    Elf64_Ehdr header{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&header);
    // pread at offset `filled` fills the header in place and retries on EINTR. Reaching end of
    // file before the whole Elf64_Ehdr is read rejects the file.
    while (filled < sizeof header) {
        const ssize_t n = ::pread(fd.get(), bytes + filled, sizeof header - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return header.e_ident[EI_MAG0] == ELFMAG0 && header.e_ident[EI_MAG1] == ELFMAG1 && header.e_ident[EI_MAG2] == ELFMAG2 &&
           header.e_ident[EI_MAG3] == ELFMAG3 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
           header.e_ident[EI_DATA] == ELFDATA2LSB && (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
           header.e_machine == buildMachine;
}

// How long a fixed archive address stays usable: far enough ahead never to need renewing, near
// enough for the download's clock arithmetic.
constexpr std::chrono::hours archiveLinkLifetime{24 * 365 * 10};

}  // namespace

const std::vector<std::string>& AppUpdater::bundlePrograms() {
    // verifyBundle requires each of these five names to be a program for this machine.
    static const std::vector<std::string> programs{"StagoraApp", "StagoraKaraokePresenter", "StagoraVideoRenderer",
                                                   "StagoraFontExtractor", "StagoraAudioTool"};
    return programs;
}

std::vector<std::chrono::steady_clock::duration> AppUpdater::Environment::defaultRetryDelays() {
    return ResumableModuleDownload::defaultRetryDelays();
}

AppUpdater::Environment AppUpdater::Environment::live(asio::thread_pool& pool, std::shared_ptr<HttpClient> client) {
    // Default Options mean no extra CA file, the default transfer settings and retry delays, and
    // an empty sleep.
    return live(pool, std::move(client), Options{});
}

AppUpdater::Environment AppUpdater::Environment::live(asio::thread_pool& pool, std::shared_ptr<HttpClient> client,
                                                      Options options) {
    Environment environment;
    environment.pool = &pool;
    // Copied out so that both lambdas capture the optional by value and keep no reference to
    // options.
    const std::optional<fs::path> caFile = options.caFile;

    // The client shared_ptr is captured by value, so the HTTP client stays alive as long as this
    // fetchFeed does.
    environment.fetchFeed = [client, caFile](std::string url) -> asio::awaitable<std::string> {
        HttpRequest request;
        request.method = "GET";
        request.url = std::move(url);
        request.headers = {{"Accept", "application/json"}};
        request.timeout = feedTimeout;
        request.maximumBodyBytes = AppUpdateFeedVerifier::maximumFeedBytes;
        // The document is trusted for its signature, not for where it was served from; but
        // a plain-http leg would let anyone on the path replay an older signed feed or hold
        // it back with "not modified", so every leg is https.
        request.followRedirects = true;
        request.httpsOnly = true;
        if (caFile) request.caFile = caFile->string();
        // The local copy lives in the coroutine frame, which keeps the client alive across the
        // suspension even if the closure holding the capture is destroyed first.
        auto session = client;
        HttpResult result = co_await session->send(std::move(request));
        const HttpResponse* response = responseOf(result);
        // A transport failure and any status other than 200 both become feedUnavailable.
        if (!response || response->status != 200) throw AppUpdateError::feedUnavailable();
        co_return response->body;
    };

    DownloadConfiguration transfer = options.download;
    // One CA file option reaches both the feed request and the archive transfer.
    if (caFile) transfer.caFile = caFile;
    auto retryDelays = options.retryDelays;
    auto sleep = options.sleep;
    // Captured as a raw pointer, which relies on the pool outliving the updater, as Environment
    // requires.
    asio::thread_pool* downloads = &pool;
    environment.download = [transfer, retryDelays, sleep, downloads](AppUpdateRelease release, fs::path partial,
                                                                   DownloadProgress progress) -> asio::awaitable<void> {
        ResumableModuleDownload download;
        // The signed byteSize tells the downloader how long the complete file must be.
        download.totalBytes = release.archive.byteSize;
        download.partial = std::move(partial);
        // The archive's address is fixed by the signed feed; asking again gives the same one.
        const std::string url = release.archive.url;
        const std::int64_t byteSize = release.archive.byteSize;
        download.link = [url, byteSize]() -> asio::awaitable<ModuleDownloadLink> {
            // The expiry is recomputed from the current time on every call, so each renewal lands
            // about ten years ahead, floored to whole milliseconds.
            const auto expires = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() + archiveLinkLifetime);
            co_return ModuleDownloadLink{url, expires, byteSize};
        };
        download.pool = downloads;
        download.configuration = transfer;
        download.retryDelays = retryDelays;
        download.sleep = sleep;
        co_await download.run(std::move(progress));
    };

    environment.listArchive = [downloads](fs::path archive) -> asio::awaitable<std::vector<std::string>> {
        // The cancellation flag is not consulted; through runToEnd the listing always runs to its
        // end.
        auto work = [archive](const std::atomic<bool>&) {
            try {
                return OptionalModuleArchive::list(archive);
            } catch (const OptionalModuleError& error) {
                // Only invalidArchive is renamed, to corruptArchive, which prepare treats as a bad
                // download. Other module errors pass through unchanged.
                if (error.value() == OptionalModuleError::Case::invalidArchive) throw AppUpdateError(AppUpdateError::Case::corruptArchive);
                throw;
            }
        };
        std::vector<std::string> names = co_await runToEnd(*downloads, std::move(work));
        co_return names;
    };

    environment.extract = [downloads](fs::path archive, fs::path destination) -> asio::awaitable<void> {
        auto work = [archive, destination](const std::atomic<bool>&) {
            try {
                OptionalModuleArchive::extract(archive, destination);
            } catch (const OptionalModuleError& error) {
                // The same renaming as the listing, so prepare sees a broken archive the same way
                // at either step.
                if (error.value() == OptionalModuleError::Case::invalidArchive) throw AppUpdateError(AppUpdateError::Case::corruptArchive);
                throw;
            }
        };
        co_await runToEnd(*downloads, std::move(work));
    };

    // This check blocks; prepare runs it on the pool rather than on the loop.
    environment.verifyBundle = &AppUpdater::verifyBundle;
    environment.availableBytes = &OptionalModuleInstallerIO::availableBytesOfVolume;
    // The running system version is read once, when the environment is built, not on each prepare.
    environment.systemVersion = OptionalModuleManager::runningSystemVersion();
    return environment;
}

AppUpdater::AppUpdater(AppUpdateConfiguration configuration, fs::path updatesRoot, std::string currentVersion,
                       std::string bundleIdentifier, Environment environment)
    : configuration_(std::move(configuration)), updatesRoot_(std::move(updatesRoot)), currentVersion_(std::move(currentVersion)),
      bundleIdentifier_(std::move(bundleIdentifier)), environment_(std::move(environment)) {}

std::shared_ptr<AppUpdater> AppUpdater::live(const ApplicationBundle& bundle, const ApplicationPaths& paths,
                                             asio::thread_pool& pool, std::shared_ptr<HttpClient> client) {
    auto configuration = AppUpdateConfiguration::load(bundle);
    // Without a complete update configuration no updater exists, and the caller gets nullptr.
    if (!configuration) return nullptr;
    auto info = InfoPlist::load(bundle.infoPlist());
    // A missing or unreadable Info.plist falls back to the same defaults as a missing key.
    std::string version = info ? info->string("CFBundleShortVersionString").value_or("0.1.0") : "0.1.0";
    std::string identifier = info ? info->string("CFBundleIdentifier").value_or("com.stagora.app") : "com.stagora.app";
    return std::make_shared<AppUpdater>(std::move(*configuration), paths.updates(), std::move(version), std::move(identifier),
                                        Environment::live(pool, std::move(client)));
}

AppUpdater::SystemVersion AppUpdater::systemVersion(std::string_view text) {
    return OptionalModuleManager::systemVersion(text);
}

fs::path AppUpdater::partialURL(const AppUpdateRelease& release) const {
    // The path depends only on the version and the build architecture, so each release has one
    // fixed partial file that a later prepare can resume.
    return updatesRoot_ / (AppUpdateRelease::archiveName(release.version) + ".partial");
}

asio::awaitable<std::optional<AppUpdateRelease>> AppUpdater::check() {
    // When the updater is owned by a shared_ptr, this holds a strong reference for the whole
    // coroutine. Otherwise lock yields null and nothing is held.
    auto keep = weak_from_this().lock();
    auto fetch = environment_.fetchFeed;
    const std::string url = configuration_.feedURL;
    std::string data;
    bool fetched = false;
    // Cancellation passes through. Every other fetch failure, of whatever type, is folded into
    // feedUnavailable below.
    try {
        data = co_await fetch(url);
        fetched = true;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
    if (!fetched) throw AppUpdateError::feedUnavailable();
    // verify's own errors, invalidFeed or invalidSignature, escape unchanged, unlike fetch errors.
    AppUpdateRelease release = AppUpdateFeedVerifier::verify(data, configuration_, bundleIdentifier_);
    auto current = AppVersion::make(currentVersion_);
    auto offered = AppVersion::make(release.version);
    // Only a strictly newer version is offered. Running 1.2.0 with 1.2.0 offered gives nothing,
    // and so does any version AppVersion cannot read.
    if (!current || !offered || !(*current < *offered)) co_return std::nullopt;
    co_return release;
}

std::int64_t AppUpdater::partialBytes(const AppUpdateRelease& release) const noexcept {
    struct stat status {};
    // lstat makes a link at the partial path count as no partial file, so it reports 0.
    if (::lstat(partialURL(release).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return status.st_size;
}

void AppUpdater::discardDownloads() {
    // busy is checked before any removal, so nothing is deleted while a preparation uses the
    // folder.
    if (busy_) throw failure(AppUpdateError::Case::busy);
    for (const auto& name : namesIn(updatesRoot_)) {
        if (endsWith(name, partialSuffix) || startsWith(name, stagedPrefix)) removeItem(updatesRoot_ / name);
    }
}

void AppUpdater::removeInstalledDownloads() noexcept {
    if (busy_) return;
    try {
        const auto current = AppVersion::make(currentVersion_);
        std::error_code error;
        // A marker for the running version shows this build has launched, which lets the previous
        // copy go. symlink_status lets a marker that is a link count too, and an error counts as
        // absent.
        const bool launched = fs::exists(fs::symlink_status(updatesRoot_ / (launchedPrefix + currentVersion_), error));
        const std::string partialPrefix = "Stagora-";
        // Partial names have the form "Stagora-<version>-<architecture>.zip.partial". Only
        // partials of this build's architecture are considered; others stay.
        const std::string partialEnd = "-" + std::string(OptionalModuleCatalog::buildArchitecture()) + partialSuffix;
        for (const auto& name : namesIn(updatesRoot_)) {
            bool remove = false;
            if (startsWith(name, stagedPrefix)) {
                remove = true;
            } else if (name == "previous" || name == "previous.noindex") {
                remove = launched;
            } else if (current && startsWith(name, launchedPrefix)) {
                auto version = AppVersion::make(std::string_view(name).substr(std::string_view(launchedPrefix).size()));
                // A marker whose version does not read, or that is older than the running one, is
                // removed. Markers for the current and newer versions stay.
                remove = !version || *version < *current;
            } else if (current && startsWith(name, partialPrefix) && endsWith(name, partialEnd) &&
                       name.size() >= partialPrefix.size() + partialEnd.size()) {
                auto version = AppVersion::make(
                    std::string_view(name).substr(partialPrefix.size(), name.size() - partialPrefix.size() - partialEnd.size()));
                // Partials of the running or an older version, and unreadable ones, are removed,
                // while a newer version's partial stays for resuming. When running 1.2.0, a 1.3.0
                // partial stays and a 1.2.0 partial goes.
                remove = !version || !(*current < *version);
            }
            if (remove) removeItem(updatesRoot_ / name);
        }
    } catch (...) {
        // Clean-up is best effort: what stays is swept on a later launch.
    }
}

asio::awaitable<fs::path> AppUpdater::prepare(AppUpdateRelease release, Progress progress) {
    // Checked before busy_ is set, so a second concurrent prepare fails without clearing the first
    // one's flag.
    if (busy_) throw failure(AppUpdateError::Case::busy);
    auto keep = weak_from_this().lock();
    busy_ = true;
    // The guard clears busy_ on every exit, including throws and cancellation. It is destroyed
    // before keep, so the flag is cleared while the updater is still held.
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } releaseBusy{busy_};

    const SystemVersion minimum = systemVersion(release.minimumSystemVersion);
    // The versions compare as three-number arrays, element by element. A system at 2.35.0 against
    // a minimum of "2.36" (2, 36, 0) fails with unsupportedSystem.
    if (environment_.systemVersion < minimum) throw failure(AppUpdateError::Case::unsupportedSystem);

    OptionalModuleFiles::prepareDirectory(updatesRoot_);

    const fs::path partial = partialURL(release);
    const std::string partialName = partial.filename().string();
    // Removes staging folders and other releases' partials, but keeps this release's partial so
    // the download can resume from it.
    for (const auto& name : namesIn(updatesRoot_)) {
        if (startsWith(name, stagedPrefix) || (endsWith(name, partialSuffix) && name != partialName)) {
            removeItem(updatesRoot_ / name);
        }
    }

    const std::int64_t total = release.archive.byteSize;
    const std::int64_t have = partialBytes(release);
    // A partial file longer than the archive is started over by the download.
    const std::int64_t missing = have <= total ? total - have : total;
    // Needed space is the rest of the download, plus four times the archive, plus the 256 MiB
    // reserve. For a 100 MiB archive with 40 MiB on disk, that is 60 + 400 + 256 = 716 MiB.
    const std::int64_t required = missing + 4 * total + spaceReserveBytes;
    if (environment_.availableBytes(updatesRoot_) < required) throw failure(AppUpdateError::Case::insufficientSpace);

    const std::string downloading = localized("Загрузка", "Downloading");
    // Shared and const so the download's callback, which may run on any thread, and the later
    // reports reach one callback. An empty Progress is skipped.
    auto report = std::make_shared<const Progress>(std::move(progress));
    DownloadProgress received = [report, total, downloading](std::int64_t bytes) {
        if (*report) (*report)(AppUpdateProgress{bytes, total, downloading});
    };
    std::optional<AppUpdateError::Case> downloadFailure;
    bool cancelled = false;
    // Cancellation is rethrown as it is and leaves the partial file for a later resume.
    // corruptPackage becomes corruptArchive, and every other failure becomes downloadFailed.
    try {
        auto download = environment_.download;
        co_await download(release, partial, std::move(received));
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const OptionalModuleError& error) {
        downloadFailure = error.value() == OptionalModuleError::Case::corruptPackage ? AppUpdateError::Case::corruptArchive
                                                                                     : AppUpdateError::Case::downloadFailed;
    } catch (...) {
        downloadFailure = AppUpdateError::Case::downloadFailed;
    }
    if (cancelled) throw CancellationError();
    if (downloadFailure) throw failure(*downloadFailure);
    // A cancellation requested just as the download ended is still honoured before the checks
    // start.
    co_await throwIfCancelled();

    if (*report) (*report)(AppUpdateProgress{total, total, localized("Проверка", "Verifying")});

    const std::string expected = release.archive.sha256;
    auto integrity = [partial, total, expected](const std::atomic<bool>&) {
        // Both checks run on the pool through runToEnd, so hashing is not cut short. A size or
        // hash mismatch deletes the partial, since resuming it could not produce the signed
        // archive.
        if (sizeOfRegularFile(partial) != total || SHA256::hashFile(partial) != expected) {
            removeQuietly(partial);
            throw AppUpdateError(AppUpdateError::Case::corruptArchive);
        }
    };
    co_await runToEnd(*environment_.pool, std::move(integrity));

    std::vector<std::string> names;
    bool listingCorrupt = false;
    // Only corruptArchive is caught here. Any other listing error leaves the partial in place and
    // propagates.
    try {
        auto list = environment_.listArchive;
        names = co_await list(partial);
    } catch (const AppUpdateError& error) {
        if (error.value() != AppUpdateError::Case::corruptArchive) throw;
        listingCorrupt = true;
    }
    // An unreadable listing and an unacceptable one are handled alike: the archive is deleted and
    // reported as corrupt.
    if (listingCorrupt || !isAcceptableListing(names)) {
        removeQuietly(partial);
        throw failure(AppUpdateError::Case::corruptArchive);
    }

    // A random name for each attempt keeps a folder left by an earlier run from being reused. The
    // prefix is what both sweeps match on.
    const fs::path staging = updatesRoot_ / (stagedPrefix + UUID::random().uuidString() + stagedSuffix);
    OptionalModuleFiles::prepareDirectory(staging);

    std::optional<AppUpdateError::Case> extractFailure;
    bool extractCancelled = false;
    try {
        auto extract = environment_.extract;
        co_await extract(partial, staging);
    } catch (const AppUpdateError& error) {
        extractFailure = error.value();
    } catch (const CancellationError&) {
        extractCancelled = true;
    } catch (...) {
        // A failure while unpacking that is not an AppUpdateError counts as invalidBundle.
        extractFailure = AppUpdateError::Case::invalidBundle;
    }
    // The half-filled staging folder is always removed. The archive is deleted only when it is
    // corrupt, so a cancelled or otherwise failed extract keeps the download.
    if (extractFailure || extractCancelled) {
        removeQuietly(staging);
        if (extractCancelled) throw CancellationError();
        if (*extractFailure == AppUpdateError::Case::corruptArchive) removeQuietly(partial);
        throw failure(*extractFailure);
    }

    const fs::path app = staging / appName;
    auto verify = environment_.verifyBundle;
    const std::string identifier = bundleIdentifier_;
    // Everything the task needs is captured by copy, and a failure that is not an AppUpdateError
    // becomes invalidBundle.
    auto verification = [verify, app, release, identifier](const std::atomic<bool>&) {
        try {
            verify(app, release, identifier);
        } catch (const AppUpdateError&) {
            throw;
        } catch (...) {
            throw AppUpdateError(AppUpdateError::Case::invalidBundle);
        }
    };
    std::optional<AppUpdateError::Case> bundleFailure;
    try {
        co_await runToEnd(*environment_.pool, std::move(verification));
    } catch (const AppUpdateError& error) {
        bundleFailure = error.value();
    }
    // A bundle that fails verification is removed with its staging folder, while the verified
    // archive stays.
    if (bundleFailure) {
        removeQuietly(staging);
        throw failure(*bundleFailure);
    }
    // The staging folder stays for the install script; the next prepare or sweep removes it as a
    // staged- name.
    co_return app;
}

void AppUpdater::verifyBundle(const fs::path& app, const AppUpdateRelease& release, const std::string& bundleIdentifier) {
    auto invalid = [] { return AppUpdateError(AppUpdateError::Case::invalidBundle); };
    // Each Info.plist key must match exactly. A missing key reads as no value, compares unequal
    // and fails the check.
    auto info = InfoPlist::load(app / "Contents" / "Info.plist");
    if (!info) throw invalid();
    if (info->string("CFBundleIdentifier") != bundleIdentifier) throw invalid();
    if (info->string("CFBundleShortVersionString") != release.version) throw invalid();
    if (info->string("StagoraBuildFlavor") != "production") throw invalid();
    if (info->string("StagoraReleasedAt") != release.publishedAt) throw invalid();
    // The programs are checked last, and the first one that is not a program for this machine ends
    // the check.
    for (const auto& program : bundlePrograms()) {
        if (!isProgramForThisMachine(app / "Contents" / "MacOS" / program)) throw invalid();
    }
}

}  // namespace stagora
