#include <unistd.h>

#include "Runtime/RuntimeRestartNotice.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Stores/AppStore.h"
#include "Support/AppLanguage.h"

namespace stagora {

namespace {

// The updater is an actor of the core loop: each of its members is called there, from a
// coroutine that keeps it alive for as long as the call runs.
asio::awaitable<std::optional<AppUpdateRelease>> checkOnLoop(std::shared_ptr<AppUpdater> updater) {
    asio::awaitable<std::optional<AppUpdateRelease>> checking = updater->check();
    std::optional<AppUpdateRelease> found = co_await std::move(checking);
    co_return found;
}

asio::awaitable<std::int64_t> partialBytesOnLoop(std::shared_ptr<AppUpdater> updater, AppUpdateRelease release) {
    co_return updater->partialBytes(release);
}

asio::awaitable<std::filesystem::path> prepareOnLoop(std::shared_ptr<AppUpdater> updater, AppUpdateRelease release,
                                                     AppUpdater::Progress progress) {
    asio::awaitable<std::filesystem::path> preparing = updater->prepare(std::move(release), std::move(progress));
    std::filesystem::path staged = co_await std::move(preparing);
    co_return staged;
}

// Deletes files of the updates folder on the pool: whole staged bundles and the previous
// application take a while to delete, and the core loop must not wait for them. The store lets
// no preparation run beside a sweep (a preparation waits for it, a sweep never starts beside
// one), which is what makes these two members of the updater safe off its loop.
MainTask<void> sweepOnPool(std::weak_ptr<AppStore> weak, MainTask<void> previous, std::function<void()> sweep) {
    // Sweeps run one after the other.
    co_await TaskEnd{previous};
    CoreLoop* loop = nullptr;
    if (auto store = weak.lock()) loop = &store->coreLoop();
    if (!loop) co_return;
    try {
        co_await onPool(*loop, std::move(sweep));
    } catch (...) {
        // The offer is reset as if the files had gone; a leftover is swept at the next launch.
    }
}

asio::awaitable<void> startSchedule(std::weak_ptr<RefreshScheduler> weak, RefreshScheduler::Action action) {
    if (auto scheduler = weak.lock()) scheduler->start(std::move(action));
    co_return;
}

asio::awaitable<void> stopSchedule(std::weak_ptr<RefreshScheduler> weak) {
    if (auto scheduler = weak.lock()) scheduler->stop();
    co_return;
}

MainTask<void> nothing() { co_return; }

// The daily check runs on the loop and awaits the store's check on the main thread.
asio::awaitable<void> scheduledCheck(std::weak_ptr<AppStore> weak) {
    std::function<MainTask<void>()> work = [weak]() -> MainTask<void> {
        auto store = weak.lock();
        if (!store) return nothing();
        return store->checkForAppUpdate(false);
    };
    asio::awaitable<void> checking = awaitMain<void>(std::move(work));
    co_await std::move(checking);
}

std::string notWritableText() { return AppUpdateError(AppUpdateError::Case::notWritable).message(); }

}  // namespace

void AppStore::setAppUpdate(AppUpdateState state) {
    if (appUpdate_ == state) return;
    appUpdate_ = std::move(state);
    publish();
}

void AppStore::startModuleCatalogRefresh() {
    // Not awaited: the check goes on beside it. The refresh holds the store weakly.
    std::weak_ptr<AppStore> weak = weak_from_this();
    postToMain([weak] {
        auto store = weak.lock();
        if (!store) return;
        if (auto refresh = store->refreshModuleCatalog_) {
            store.reset();
            [[maybe_unused]] auto refreshing = refresh();
            return;
        }
        [[maybe_unused]] auto refreshing = store->refreshModuleCatalog();
    });
}

void AppStore::startAppUpdateSchedule() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    RefreshScheduler::Action action = [weak] { return scheduledCheck(weak); };
    std::weak_ptr<RefreshScheduler> scheduler = appUpdateScheduler_;
    asio::co_spawn(loop_->executor(), startSchedule(scheduler, std::move(action)), asio::detached);
    appUpdateScheduled_ = true;
}

void AppStore::stopAppUpdateSchedule() {
    if (!appUpdateScheduled_) return;
    std::weak_ptr<RefreshScheduler> scheduler = appUpdateScheduler_;
    asio::co_spawn(loop_->executor(), stopSchedule(scheduler), asio::detached);
    appUpdateScheduled_ = false;
}

void AppStore::confirmAppUpdateLaunch() {
    if (!appUpdater_) return;
    if (!AppUpdateInstallation::confirmLaunch(appUpdater_->updatesRoot(), clientVersion_)) return;
    setNotice(localized("Stagora обновлён до версии " + clientVersion_ + ".",
                        "Stagora was updated to version " + clientVersion_ + "."));
}

MainTask<void> AppStore::sweepAppUpdateFiles(std::function<void()> sweep) {
    MainTask<void> previous = appUpdateSweep_ ? *appUpdateSweep_ : MainTask<void>();
    MainTask<void> sweeping = sweepOnPool(weak_from_this(), previous, std::move(sweep));
    appUpdateSweep_ = sweeping;
    return sweeping;
}

MainTask<void> AppStore::finishAppUpdateLaunch() {
    if (!appUpdater_) co_return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    auto updater = appUpdater_;
    // The start-up sequence runs again for a new window: what a preparation writes, or a staged
    // copy that the install script is to take, is not swept away under it.
    const auto kind = appUpdate_.kind();
    const bool inUse = appUpdateTask_ || launchedInstall_ || kind == AppUpdateState::Kind::ready ||
                       kind == AppUpdateState::Kind::installing;
    if (!inUse) {
        MainTask<void> removing = sweepAppUpdateFiles([updater] { updater->removeInstalledDownloads(); });
        co_await removing;
        if (!weak.lock()) co_return;
    }
    const std::filesystem::path root = updater->updatesRoot();
    auto consume = [root] { return AppUpdateInstallation::consumeRunningRuntime(root); };
    const bool resume = co_await onPool(*loop_, consume);
    if (!weak.lock()) co_return;
    if (resume && runtimeState_.kind() != RuntimeState::Kind::running) {
        MainTask<void> starting = startRuntime();
        co_await starting;
        if (!weak.lock()) co_return;
    }
    RuntimeRestartNotice::remove(paths_.bridgeIntegrationRoot());
    startAppUpdateSchedule();
}

MainTask<void> AppStore::checkForAppUpdate(bool interactive) {
    if (!appUpdater_) co_return;
    startModuleCatalogRefresh();
    using Kind = AppUpdateState::Kind;
    const Kind kind = appUpdate_.kind();
    if (kind == Kind::checking || kind == Kind::preparing || kind == Kind::ready || kind == Kind::installing) {
        co_return;
    }
    const AppUpdateState previous = appUpdate_;
    setAppUpdate(AppUpdateState::checking());
    std::weak_ptr<AppStore> weak = weak_from_this();
    auto updater = appUpdater_;
    std::optional<AppUpdateRelease> found;
    std::exception_ptr failure;
    try {
        asio::awaitable<std::optional<AppUpdateRelease>> checking = checkOnLoop(updater);
        found = co_await awaitCore(*loop_, std::move(checking), false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!weak.lock()) co_return;
    if (failure) {
        // A background check that fails leaves no trace.
        setAppUpdate(interactive ? AppUpdateState::failed(describe(failure), std::nullopt) : previous);
        co_return;
    }
    if (!found) {
        setAppUpdate(AppUpdateState::upToDate(std::chrono::system_clock::now()));
        co_return;
    }
    asio::awaitable<std::int64_t> measuring = partialBytesOnLoop(updater, *found);
    const std::int64_t partial = co_await awaitCore(*loop_, std::move(measuring), false);
    if (!weak.lock()) co_return;
    setAppUpdate(AppUpdateState::available(*found, partial));
}

void AppStore::updateApp(const AppUpdateRelease& release) {
    if (!appUpdater_ || appUpdateTask_) return;
    const std::filesystem::path currentApp =
        bundle_ ? bundle_->root() : std::filesystem::path("/nonexistent/Stagora.app");
    try {
        AppUpdateInstallation::preflight(currentApp, applicationFolders_);
    } catch (...) {
        setAppUpdate(AppUpdateState::failed(describe(std::current_exception()), release));
        return;
    }
    if (launchedInstall_ && launchedInstall_->release == release &&
        std::filesystem::is_directory(launchedInstall_->stagedApp)) {
        // The install script launched earlier still waits with this release's staged copy: a new
        // preparation would sweep that copy away, so the hand-over is only repeated.
        setAppUpdate(AppUpdateState::ready(release, launchedInstall_->stagedApp));
        [[maybe_unused]] auto handingOver = installAppUpdate();
        return;
    }
    setAppUpdate(AppUpdateState::preparing(release, std::nullopt));
    const std::uint64_t generation = ++appUpdateGeneration_;
    MainTask<void> task = prepareAppUpdate(weak_from_this(), appUpdater_, release, generation);
    // A preparation that already ended (it cannot before its first wait) must not be kept.
    if (!task.done()) appUpdateTask_ = task;
}

MainTask<void> AppStore::prepareAppUpdate(std::weak_ptr<AppStore> weak, std::shared_ptr<AppUpdater> updater,
                                          AppUpdateRelease release, std::uint64_t generation) {
    // Reports arrive on the updater's side; each is applied on the main thread while this very
    // preparation is still shown, and dropped otherwise.
    AppUpdater::Progress progress = [weak, release, generation](const AppUpdateProgress& report) {
        postToMain([weak, release, generation, report] {
            auto store = weak.lock();
            if (!store || store->appUpdateGeneration_ != generation) return;
            if (store->appUpdate_.kind() != AppUpdateState::Kind::preparing) return;
            store->setAppUpdate(AppUpdateState::preparing(release, report));
        });
    };
    CoreLoop* loop = nullptr;
    std::optional<MainTask<void>> sweep;
    if (auto store = weak.lock()) {
        loop = store->loop_.get();
        sweep = store->appUpdateSweep_;
    }
    if (!loop) co_return;
    // A sweep of the updates folder ends before the download writes there.
    if (sweep) {
        co_await TaskEnd{*sweep};
        if (!weak.lock()) co_return;
    }
    std::filesystem::path staged;
    std::exception_ptr failure;
    try {
        asio::awaitable<std::filesystem::path> preparing = prepareOnLoop(updater, release, progress);
        staged = co_await awaitCore(*loop, std::move(preparing));
    } catch (...) {
        failure = std::current_exception();
    }
    auto store = weak.lock();
    if (!store) co_return;
    store->appUpdateTask_.reset();
    if (failure) {
        MainTask<void> showing = store->showUpdateFailure(failure, release);
        co_await showing;
        co_return;
    }
    store->setAppUpdate(AppUpdateState::ready(release, staged));
    MainTask<void> handingOver = store->installAppUpdate();
    co_await handingOver;
}

MainTask<void> AppStore::showUpdateFailure(std::exception_ptr failure, AppUpdateRelease release) {
    bool cancelled = false;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
    }
    if (!cancelled) {
        setAppUpdate(AppUpdateState::failed(describe(failure), release));
        co_return;
    }
    if (!appUpdater_) co_return;
    // A pause: the offer shows what is already on disk, and the next preparation continues it.
    std::weak_ptr<AppStore> weak = weak_from_this();
    asio::awaitable<std::int64_t> measuring = partialBytesOnLoop(appUpdater_, release);
    const std::int64_t partial = co_await awaitCore(*loop_, std::move(measuring), false);
    if (!weak.lock()) co_return;
    setAppUpdate(AppUpdateState::available(release, partial));
}

MainTask<void> AppStore::installAppUpdate() {
    if (!appUpdater_ || appUpdate_.kind() != AppUpdateState::Kind::ready) co_return;
    const AppUpdateRelease release = *appUpdate_.release();
    const std::filesystem::path stagedApp = appUpdate_.stagedApp();
    setAppUpdate(AppUpdateState::installing(release));
    MainTask<void> handingOver = handOverAppUpdate(release, stagedApp);
    co_await handingOver;
}

MainTask<void> AppStore::handOverAppUpdate(AppUpdateRelease release, std::filesystem::path stagedApp) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    const std::filesystem::path bridge = paths_.bridgeIntegrationRoot();
    if (!launchedInstall_) {
        const std::filesystem::path root = appUpdater_->updatesRoot();
        const bool runtimeRunning = runtimeState_.kind() == RuntimeState::Kind::running;
        const std::filesystem::path currentApp =
            bundle_ ? bundle_->root() : std::filesystem::path("/nonexistent/Stagora.app");
        const std::string fromVersion = clientVersion_;
        const AppUpdateInstallationTiming timing = installationTiming_;
        const pid_t processID = getpid();
        auto launch = [root, runtimeRunning, bridge, fromVersion, release, currentApp, timing, processID, stagedApp] {
            if (runtimeRunning) {
                AppUpdateInstallation::rememberRunningRuntime(root);
                try {
                    RuntimeRestartNotice::write(bridge, fromVersion, release.version, std::chrono::system_clock::now());
                } catch (...) {
                    // The notice only helps the payloads; the update goes on without it.
                }
            }
            AppUpdateInstallation::start(stagedApp, currentApp, root, release.version, processID, timing);
        };
        bool launched = true;
        try {
            co_await onPool(*loop_, launch);
        } catch (...) {
            launched = false;
        }
        if (!weak.lock()) co_return;
        if (!launched) {
            // The thrown error's own text would say less to the user than this one.
            RuntimeRestartNotice::remove(bridge);
            setAppUpdate(AppUpdateState::failed(notWritableText(), release));
            co_return;
        }
        launchedInstall_ = LaunchedInstall{release, stagedApp};
    }
    MainTask<bool> terminating = prepareForApplicationTermination();
    const bool confirmed = co_await terminating;
    if (!weak.lock()) co_return;
    if (confirmed) {
        // The application quits without preparing the termination again; the script waits for it.
        confirmedShutdown_.emit();
        co_return;
    }
    RuntimeRestartNotice::remove(bridge);
    setAppUpdate(AppUpdateState::failed(errorMessage_.value_or(notWritableText()), release));
}

MainTask<void> AppStore::discardAppUpdate() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    if (appUpdateTask_) {
        // The cancelled preparation ends first, so that no deletion overlaps its download.
        MainTask<void> preparation = *appUpdateTask_;
        preparation.cancel();
        co_await TaskEnd{preparation};
        if (!weak.lock()) co_return;
    }
    if (!appUpdater_) co_return;
    auto updater = appUpdater_;
    MainTask<void> discarding = sweepAppUpdateFiles([updater] { updater->discardDownloads(); });
    co_await discarding;
    if (!weak.lock()) co_return;
    if (appUpdate_.kind() == AppUpdateState::Kind::available) {
        setAppUpdate(AppUpdateState::available(*appUpdate_.release(), 0));
    }
}

}  // namespace stagora
