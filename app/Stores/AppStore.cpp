/*
 * Keeps the application's main-thread state and turns user requests into work on the core loop,
 * its blocking pool or the runtime controls. Slow work is sent off with onPool or awaitCore, and
 * the result is applied back on the main thread only if a weak pointer to the store still locks;
 * each visible change ends in publish(), which emits changed_. The runtime status shown comes from
 * knownRuntimeState_, fed by supervisor reports or by control answers, with the pending
 * runtimeRequest_ laid over it in showRuntimeState. isBusy_ lets one user operation run at a time,
 * and isTerminating_ blocks new starts while a quit is being prepared. The store must be built
 * through make(), since the hooks and tasks rely on weak_from_this.
 */
#include "Stores/AppStore.h"

#include "Models/BundledRuntimeLayout.h"
#include "Models/FullPackRuntimeLayout.h"
#include "Modules/CommercialAPIError.h"
#include "Modules/ModuleLinks.h"
#include "Modules/OptionalModuleManager.h"
#include "Modules/URLSessionCommercialAPIClient.h"
#include "Platform/InfoPlist.h"
#include "Reaper/ReaperActionStartupCoordinator.h"
#include "Reaper/ReaperActionStartupError.h"
#include "Reaper/ReaperBridgeScriptRefresher.h"
#include "Reaper/ReaperRuntimeHeartbeat.h"
#include "Stores/AppRuntimeControls.h"
#include "Runtime/RuntimeControlTokenProvider.h"
#include "Credentials/PrivateFileCredentialStore.h"
#include "Stores/SupervisorRuntimeControls.h"
#include "Support/AppLanguage.h"

#include <future>
#include <vector>

namespace stagora {

// The supervisor's observer is built inside the constructor, before any shared_ptr owns the store,
// so it holds reportTarget_ instead. Reports reach the store only once this assignment fills that
// target; earlier ones find nothing to lock and are dropped.
std::shared_ptr<AppStore> AppStore::make(Environment environment) {
    auto store = std::shared_ptr<AppStore>(new AppStore(std::move(environment)));
    *store->reportTarget_ = store;
    return store;
}

// Builds the store from the running application's bundle and the default preference file. Without
// a bundle, no module manager factory is set, so the store has no module manager.
std::shared_ptr<AppStore> AppStore::live() {
    Environment environment;
    environment.bundle = ApplicationBundle::current();
    environment.preferences = std::make_shared<PreferenceStore>(PreferenceStore::defaultFile());
    if (environment.bundle) environment.moduleManager = liveModuleManager(*environment.bundle);
    return make(std::move(environment));
}

// Returns a factory rather than a manager because the manager needs the paths, loop and HTTP
// client that only the constructor creates; the constructor calls it once those exist.
std::function<std::shared_ptr<OptionalModuleManager>(const ApplicationPaths&, CoreLoop&, std::shared_ptr<HttpClient>)>
AppStore::liveModuleManager(ApplicationBundle bundle) {
    return [bundle](const ApplicationPaths& paths, CoreLoop& loop, std::shared_ptr<HttpClient> http) {
        auto links = ModuleLinks::live(linkServiceClient(bundle, http));
        return OptionalModuleManager::live(paths, bundle, std::move(links), loop.blockingPool(), http);
    };
}

// Returns null when Info.plist cannot be loaded, lacks the link service key, or holds an address
// the client rejects; ModuleLinks::live is then given null.
std::shared_ptr<ModuleDownloadLinkClient> AppStore::linkServiceClient(const ApplicationBundle& bundle,
                                                                      std::shared_ptr<HttpClient> http) {
    auto plist = InfoPlist::load(bundle.infoPlist());
    if (!plist) return nullptr;
    auto address = plist->string(downloadLinkServiceKey);
    if (!address) return nullptr;
    try {
        return std::make_shared<URLSessionCommercialAPIClient>(*address, std::move(http));
    } catch (const CommercialAPIError&) {
        // An address the client refuses (not https) counts as none: links are then unavailable.
        return nullptr;
    }
}

// Each service made below reaches the blocking pool or executor of loop_, which the initializer
// list creates first.
AppStore::AppStore(Environment environment)
    : loop_(std::make_unique<CoreLoop>()),
      paths_(std::move(environment.paths)),
      preferences_(std::move(environment.preferences)),
      interfaceLauncher_(std::move(environment.openBrowser)),
      bundledComponents_(environment.bundle
                             ? BundledComponentLayout::live(*environment.bundle)
                             : BundledComponentLayout("/nonexistent/Stagora.app/Contents/Resources/Installers")),
      reaperRunning_(std::move(environment.reaperRunning)) {
    // Without an injected check, the setup service's own process check is used.
    if (!reaperRunning_) reaperRunning_ = [] { return ReaperSetupService::isReaperRunning(); };
    if (!preferences_) preferences_ = std::make_shared<PreferenceStore>(PreferenceStore::defaultFile());
    // The HTTP client runs its blocking calls on the loop's pool. It is made before the module
    // manager, link client, supervisor and updater, all of which are handed it.
    http_ = makeCurlHttpClient(loop_->blockingPool());
    modules_ = std::move(environment.optionalModules);
    if (environment.moduleManager) {
        moduleManager_ = environment.moduleManager(paths_, *loop_, http_);
        // The operations of the environment come first; fillFrom is then given those built around
        // the manager.
        if (moduleManager_) modules_.fillFrom(OptionalModuleOperations::forManager(*loop_, moduleManager_));
    }

    // Used when there is no bundle or its Info.plist has no short version string.
    clientVersion_ = "0.1.0";
    if (environment.bundle) {
        if (auto plist = InfoPlist::load(environment.bundle->infoPlist())) {
            if (auto version = plist->string("CFBundleShortVersionString")) clientVersion_ = *version;
        }
    }
    moduleLinks_ = ModuleLinks::live(environment.bundle ? linkServiceClient(*environment.bundle, http_) : nullptr);

    // A saved folder wins over the default REAPER resource folder.
    reaperResourceURL_ = paths_.reaperResource();
    // Only a non-empty absolute path is taken: a saved "Music/Resources" is ignored and the
    // default folder stays.
    if (auto saved = preferences_->string(reaperResourceDirectoryKey); saved && !saved->empty() && (*saved)[0] == '/') {
        reaperResourceURL_ = standardizedPath(*saved);
    }

    // An injected runtime replaces the supervisor entirely; supervisor_ then stays null, which the
    // destructor checks before posting its release.
    std::shared_ptr<RuntimeControlling> runtime = std::move(environment.runtime);
    if (!runtime) {
        auto resources = environment.bundle ? environment.bundle->resourcesFolder()
                                            : std::filesystem::path("/nonexistent/Stagora.app/Contents/Resources");
        RuntimeSupervisor::Dependencies dependencies{
            .paths = paths_,
            .runtime = environment.bundle ? BundledRuntimeLayout::live(*environment.bundle)
                                          : BundledRuntimeLayout(resources / "Runtime")};
        // The control token is kept in the application's private credential file.
        dependencies.controlTokenProvider = std::make_shared<RuntimeControlTokenProvider>(
            PrivateFileCredentialStore::forApplication(paths_), true);
        dependencies.httpClient = http_;
        dependencies.blockingPool = &loop_->blockingPool();
        dependencies.timings = environment.supervisorTimings;
        dependencies.optionalModules = moduleManager_;
        // The supervisor's reports come from the core loop; each is carried to the main thread,
        // where it finds the store only while the store lives.
        dependencies.stateObserver = [target = reportTarget_](const RuntimeSupervisor::StateChange& change) {
            invokeOnMain([target, change] {
                if (auto store = target->lock()) store->runtimeStateChanged(change);
            });
        };
        if (environment.bundle) {
            dependencies.fullPack = FullPackRuntimeLayout::live(paths_, *environment.bundle);
            // An outdated bridge script in the chosen REAPER folder is refreshed at each start.
            dependencies.reaperBridge = ReaperBridgeScriptRefresher::live(*environment.bundle, reaperResourceURL_);
        }
        // The supervisor lives on the core loop; SupervisorRuntimeControls is what lets the
        // main-thread control store reach it there.
        supervisor_ = RuntimeSupervisor::make(loop_->executor(), std::move(dependencies));
        runtime = std::make_shared<SupervisorRuntimeControls>(*loop_, supervisor_);
    }
    // Every start, stop and state refresh below goes through this control store.
    runtimeControlStore_ = std::make_unique<RuntimeControlStore>(std::move(runtime));
    componentInstaller_ = std::make_unique<ComponentInstaller>(paths_, bundledComponents_, reaperResourceURL_,
                                                               std::nullopt, std::nullopt, reaperRunning_);
    bundle_ = environment.bundle;
    refreshOptionalModules_ = std::move(environment.refreshOptionalModules);

    // Updates: the schedule exists always but starts only with an updater.
    appUpdateScheduler_ = std::make_shared<RefreshScheduler>(loop_->executor(), environment.appUpdateCheckDelay,
                                                             environment.appUpdateCheckInterval,
                                                             std::move(environment.appUpdateReachability));
    refreshModuleCatalog_ = std::move(environment.refreshModuleCatalog);
    // An empty list from the environment means the standard application folders are searched.
    applicationFolders_ = environment.applicationFolders.empty() ? AppUpdateInstallation::standardFolders()
                                                                 : std::move(environment.applicationFolders);
    installationTiming_ = environment.installationTiming;
    if (environment.bundle) {
        // The updater exists only with a bundle; without one, each update member of the store
        // returns at once because it checks appUpdater_ first.
        appUpdater_ = environment.makeAppUpdater
                          ? environment.makeAppUpdater(*environment.bundle, paths_, loop_->blockingPool(), http_)
                          : AppUpdater::live(*environment.bundle, paths_, loop_->blockingPool(), http_);
    }

    // The saved interface language applies before any text is built.
    if (auto saved = InterfacePreferences::storedLanguage(*preferences_, InterfacePreferences::languageKey)) {
        AppLanguage::setCurrent(*saved);
    }
    reaperPollInterval_ = environment.reaperPollInterval;
    interfacePreferences_ =
        std::make_unique<InterfacePreferences>(preferences_, *loop_, std::move(environment.applyAppearance));
    // An unset flag counts as false, so a fresh install opens on the wizard screen.
    firstRunComplete_ = preferences_->boolean(firstRunCompletedKey).value_or(false);
    // Called last, because the hooks it installs live in interfacePreferences_, which must exist
    // first.
    connectInterfacePreferences(std::move(environment.settingsClient));
}

// The hooks capture the raw pointer and take a strong reference only while they run.
// interfacePreferences_ is owned by the store and reset in its destructor, so the hooks go away
// with it.
void AppStore::connectInterfacePreferences(
    std::function<std::optional<RuntimeInterfaceSettingsClient>(std::shared_ptr<HttpClient>)> settingsClient) {
    // Both hooks hold the store weakly: the preferences never keep it alive. The store is made
    // through make(), so weak_from_this works once construction is over; the hooks only run later.
    auto* self = this;
    // Gives no client unless the runtime is running; an injected settingsClient is preferred over
    // the packaged admin address.
    interfacePreferences_->runtimeClient = [self, settingsClient]() -> std::optional<RuntimeInterfaceSettingsClient> {
        auto store = self->weak_from_this().lock();
        if (!store || store->runtimeState_.kind() != RuntimeState::Kind::running) return std::nullopt;
        if (settingsClient) return settingsClient(store->http_);
        return RuntimeInterfaceSettingsClient::make(InterfaceLauncherController::packagedAdminURL(), store->http_);
    };
    // The new language itself is ignored: the store only rebuilds its texts.
    interfacePreferences_->languageDidChange = [self](AppLanguage) {
        if (auto store = self->weak_from_this().lock()) store->refreshTextAfterLanguageChange();
    };
}

// The current notice was written in the old language and is dropped rather than shown mixed. The
// refresh is not awaited.
void AppStore::refreshTextAfterLanguageChange() {
    notice_.reset();
    publish();
    // The component and set-up texts were built in the old language.
    [[maybe_unused]] auto refreshing = refreshInstallation();
}

// False during any busy operation, so the interface cannot be opened while a start, install or
// transfer is running.
bool AppStore::canOpenInterface() const {
    return !isBusy_ && runtimeState_.kind() == RuntimeState::Kind::running;
}

// Success changes nothing in the store; only a failure is stored in errorMessage_ and published.
void AppStore::openInterface() {
    if (!canOpenInterface()) return;
    using LaunchError = InterfaceLauncherController::LaunchError;
    std::optional<LaunchError> failure;
    if (runtimeState_.kind() != RuntimeState::Kind::running) {
        failure = LaunchError(LaunchError::Case::runtimeUnavailable);
    } else if (!interfaceLauncher_.openBrowser(InterfaceLauncherController::packagedAdminURL())) {
        failure = LaunchError(LaunchError::Case::browserUnavailable);
    }
    if (!failure) return;
    errorMessage_ = failure->message();
    publish();
}

// Started and not awaited: the language sync runs on its own.
void AppStore::syncInterfaceLanguage() {
    [[maybe_unused]] auto task = interfacePreferences_->syncWithRuntime();
}

// Tear-down order matters: the objects that live on the core loop are released by jobs posted to
// it, and loop_ is reset last, after every other member that uses it.
AppStore::~AppStore() {
    // The supervisor's tasks live on the loop: end them before the loop goes. The update
    // schedule and the updater are actors of the loop too.
    if (supervisor_ && loop_) {
        auto supervisor = std::move(supervisor_);
        asio::post(loop_->executor(), [supervisor]() mutable { supervisor.reset(); });
    }
    if (loop_) {
        // Waited for, so that the schedule's task is cancelled before the loop stops taking work.
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> stopped = finished->get_future();
        asio::post(loop_->executor(), [scheduler = std::move(appUpdateScheduler_), updater = std::move(appUpdater_),
                                       finished]() mutable {
            if (scheduler) scheduler->stop();
            scheduler.reset();
            updater.reset();
            finished->set_value();
        });
        // Waits at most five seconds; if the loop has not run the job by then, destruction goes on
        // anyway.
        stopped.wait_for(std::chrono::seconds(5));
    }
    if (moduleManager_ && loop_) {
        auto manager = std::move(moduleManager_);
        asio::post(loop_->executor(), [manager]() mutable { manager.reset(); });
    }
    runtimeControlStore_.reset();
    interfacePreferences_.reset();
    http_.reset();
    loop_.reset();
}

// Every observer of changed_ learns of a change only through this call.
void AppStore::publish() { changed_.emit(); }

void AppStore::setSelection(std::optional<AppSection> section) {
    if (selection_ == section) return;
    selection_ = section;
    publish();
}

// Sets the known state directly and treats it as wanted only when it is running; publishes only
// when the shown state changes.
void AppStore::setRuntimeState(RuntimeState state) {
    knownRuntimeState_ = std::move(state);
    knownRuntimeWanted_ = knownRuntimeState_.kind() == RuntimeState::Kind::running;
    if (showRuntimeState()) publish();
}

namespace {

// Stops the window asked for, or a failed start's own clean-up, which the start reports itself.
bool isRequestedStop(const std::string& reason) {
    // An empty reason, an explicit stop or a failed start's clean-up gets no notice from
    // runtimeStateChanged.
    return reason.empty() || reason == "explicit_stop" || reason == "runtime_start_failed";
}

// A lost lease gets its own text; any other reason is quoted raw inside the generic text, and a
// failure also appends the state's message.
std::string runtimeEndNotice(const RuntimeSupervisor::StateChange& change) {
    std::string text;
    if (change.stopReason == "active_runtime_lease_ownership_lost") {
        text = localized("Runtime остановлен: мостом REAPER теперь управляет другая копия Stagora.",
                         "The runtime stopped: another copy of Stagora took over the REAPER bridge.");
    } else {
        text = localized("Runtime остановился сам (" + change.stopReason + ").",
                         "The runtime stopped on its own (" + change.stopReason + ").");
    }
    if (change.state.kind() == RuntimeState::Kind::failed) text += " " + change.state.message();
    return text;
}

}  // namespace

// From the first report on, followsRuntime_ is true and learnRuntimeState ignores the answers of
// start and stop, since the reports are newer.
void AppStore::runtimeStateChanged(const RuntimeSupervisor::StateChange& change) {
    using Kind = RuntimeState::Kind;
    followsRuntime_ = true;
    knownRuntimeState_ = change.state;
    knownRuntimeWanted_ = change.wanted;
    // A run the supervisor ended by itself and will not resume: say why where the user looks.
    const bool settled = change.state.kind() == Kind::stopped || (change.state.kind() == Kind::failed && !change.wanted);
    bool changed = false;
    if (settled && !isRequestedStop(change.stopReason)) {
        // It belongs beside the runtime's status row on Home, wherever the user is.
        notice_ = runtimeEndNotice(change);
        noticePlace_ = NoticePlace{NoticePlace::Screen::home, NoticePlace::Topic::general};
        changed = true;
    }
    if (showRuntimeState()) changed = true;
    if (changed) publish();
}

// Works out what the user sees from the known state and the pending request, and returns true when
// the shown state or the restarting flag changed, so that callers know to publish.
bool AppStore::showRuntimeState() {
    using Kind = RuntimeState::Kind;
    const Kind kind = knownRuntimeState_.kind();
    const bool down = kind == Kind::stopped || kind == Kind::failed;
    RuntimeState shown = knownRuntimeState_;
    // A stop asked for while a start is still at the runtime waits until that start has given
    // up; the runtime goes on starting until then, and says so itself once its stop begins.
    const bool stopWaitsForStart = runtimeRequest_ == RuntimeRequest::stop && runtimeControlStore_ &&
                                   runtimeControlStore_->isStartingRuntime();
    // A requested start shows as starting while the runtime is still down: clicking start on a
    // stopped runtime shows starting at once.
    if (runtimeRequest_ == RuntimeRequest::start && down) {
        shown = RuntimeState::starting();
    } else if (stopWaitsForStart) {
        // While a stop waits for a start, down shows as starting only if the runtime is still
        // wanted or no supervisor report has come yet; otherwise the known state shows as it is.
        if (down && (knownRuntimeWanted_ || !followsRuntime_)) shown = RuntimeState::starting();
    } else if (runtimeRequest_ == RuntimeRequest::stop && kind != Kind::stopped) {
        shown = RuntimeState::stopping();
    } else if (knownRuntimeWanted_ && down) {
        // Wanted and not up: a start on its way, or a restart after the server ended.
        shown = RuntimeState::starting();
    }
    // Restarting means nothing was asked but the runtime is wanted and not up, for example the
    // supervisor bringing it back after the server ended.
    const bool restarting = runtimeRequest_ == RuntimeRequest::none && knownRuntimeWanted_ &&
                            (down || kind == Kind::starting);
    // Returning false here lets callers skip a publish that would show nothing new.
    if (shown == runtimeState_ && restarting == runtimeRestarting_) return false;
    runtimeState_ = std::move(shown);
    runtimeRestarting_ = restarting;
    return true;
}

// Tickets count up, so only the latest request can clear it: a start with ticket 1 and then a stop
// with ticket 2 leave the stop showing when the start ends.
std::uint64_t AppStore::beginRuntimeRequest(RuntimeRequest request) {
    runtimeRequest_ = request;
    showRuntimeState();
    return ++runtimeRequestTicket_;
}

void AppStore::endRuntimeRequest(std::uint64_t ticket) {
    // A newer request keeps showing what it is on its way to.
    if (ticket == runtimeRequestTicket_) runtimeRequest_ = RuntimeRequest::none;
    showRuntimeState();
}

// Once supervisor reports arrive, answers are ignored; before that, an answer of running is also
// taken as wanted.
void AppStore::learnRuntimeState(const RuntimeState& reported) {
    if (followsRuntime_) return;
    knownRuntimeState_ = reported;
    knownRuntimeWanted_ = reported.kind() == RuntimeState::Kind::running;
}

void AppStore::setReaperToolbarChoice(std::optional<ReaperToolbar> toolbar) {
    if (reaperToolbarChoice_ == toolbar) return;
    reaperToolbarChoice_ = toolbar;
    publish();
}

// A notice without a place goes to the current screen under the general topic.
void AppStore::setNotice(std::optional<std::string> text) {
    setNotice(std::move(text), NoticePlace{currentScreen(), NoticePlace::Topic::general});
}

// Publishing is skipped when both text and place are unchanged.
void AppStore::setNotice(std::optional<std::string> text, NoticePlace place) {
    if (notice_ == text && noticePlace_ == place) return;
    notice_ = std::move(text);
    noticePlace_ = place;
    publish();
}

// The wizard screen holds until the first run completes; after that, only the installation
// selection counts as its own screen and every other selection counts as home.
AppStore::NoticePlace::Screen AppStore::currentScreen() const {
    if (!firstRunComplete_) return NoticePlace::Screen::wizard;
    return selection_ == AppSection::installation ? NoticePlace::Screen::installation : NoticePlace::Screen::home;
}

void AppStore::setErrorMessage(std::optional<std::string> text) {
    if (errorMessage_ == text) return;
    errorMessage_ = std::move(text);
    publish();
}

// The catch order picks the most specific text: cancellation gets its own sentence, the app's
// Error its message, a standard exception its what(), and anything else the unknown-error text.
std::string AppStore::describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return localized("Операция отменена.", "The operation was cancelled.");
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return localized("Неизвестная ошибка.", "Unknown error.");
}

// Runs once per store: hasBootstrapped_ blocks a second call, and is cleared again only when
// preparing the folders fails, so a later call can retry.
MainTask<void> AppStore::bootstrap() {
    if (isBusy_ || hasBootstrapped_) co_return;
    hasBootstrapped_ = true;
    isBusy_ = true;
    errorMessage_.reset();
    publish();
    // The full refresh runs beside the bootstrap, which does not wait for it; it starts once the
    // bootstrap first yields the main thread.
    std::weak_ptr<AppStore> weak = weak_from_this();
    const std::uint64_t publishedBefore = publishedInstallationRefresh_;
    // Posted rather than called, so the refresh starts only after this coroutine first yields.
    postToMain([weak] {
        if (auto store = weak.lock()) [[maybe_unused]] auto refreshing = store->refreshInstallation();
    });
    auto paths = paths_;
    bool prepared = true;
    // The paths are copied so the pool job does not touch the store.
    auto preparation = [paths] {
        paths.prepare();
        paths.removeObsoleteBackups();
    };
    try {
        co_await onPool(*loop_, preparation);
    } catch (...) {
        prepared = false;
    }
    if (!prepared) {
        // Silent: the next start-up or reopen tries again.
        hasBootstrapped_ = false;
        isBusy_ = false;
        publish();
        co_return;
    }
    // A first picture of the components before the runtime's state arrives, unless a refresh
    // that ended meanwhile already shows the fuller one (with the plug-ins of installed modules).
    if (publishedInstallationRefresh_ == publishedBefore) {
        // Skipped when a full refresh published since the bootstrap began, because this plainer
        // inspection would replace its richer results.
        componentResults_ = componentInstaller_->inspect();
        publish();
    }
    // The state from this answer is ignored by learnRuntimeState if supervisor reports have
    // already come in.
    MainTask<RuntimeState> refreshing = runtimeControlStore_->refreshState();
    RuntimeState state = co_await refreshing;
    learnRuntimeState(state);
    showRuntimeState();
    isBusy_ = false;
    publish();
}

// Looks up the plug-in bundle of each of the two plug-in modules through installedRoot. A module
// that is not installed leaves its slot empty, and without installedRoot the loop does not run at
// all.
MainTask<ComponentInstaller> AppStore::selectedComponentInstaller() {
    // Taken before the first suspension: the installer describes the state of this moment.
    auto paths = paths_;
    auto bundled = bundledComponents_;
    auto resource = reaperResourceURL_;
    auto reaperRunning = reaperRunning_;
    auto installedRoot = modules_.installedRoot;
    std::optional<std::filesystem::path> plugins[2];
    const OptionalModuleID pluginModules[2] = {OptionalModuleID::cuesVst3, OptionalModuleID::looperVst3};
    for (int index = 0; index < 2 && installedRoot; ++index) {
        MainTask<std::optional<std::filesystem::path>> finding = installedRoot(pluginModules[index]);
        std::optional<std::filesystem::path> root = co_await finding;
        // The plug-in path is the module's installed root joined with that module's bundle name.
        if (root) plugins[index] = *root / std::string(*pluginBundleName(pluginModules[index]));
    }
    co_return ComponentInstaller(paths, bundled, resource, plugins[0], plugins[1], reaperRunning);
}

// The resource folder is standardized each time a service is built.
ReaperSetupService AppStore::setupService() const {
    return ReaperSetupService(paths_, standardizedPath(reaperResourceURL_), reaperRunning_);
}

MainTask<void> AppStore::refreshInstallation() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    // Refreshes overlap (a folder chosen while the last one still reads, the home screen shown
    // again): only the newest may publish, or an older one that ends late would show another
    // folder's report, or older statuses, under the current folder.
    const std::uint64_t refresh = ++installationRefreshes_;
    // Built before the first suspension, so the service reads the folder chosen at the time of the
    // call.
    auto service = setupService();
    MainTask<ComponentInstaller> building = selectedComponentInstaller();
    ComponentInstaller installer = co_await building;
    auto inspection = [installer, service] {
        auto results = installer.inspect();
        auto report = service.inspect();
        return std::make_pair(std::move(results), std::move(report));
    };
    // Both inspections read files on the blocking pool.
    auto inspected = co_await onPool(*loop_, inspection);
    // The store may have gone while the files were read.
    auto store = weak.lock();
    if (!store || refresh != installationRefreshes_) co_return;
    componentResults_ = std::move(inspected.first);
    reaperSetupReport_ = std::move(inspected.second);
    // Recorded so that the bootstrap's first picture does not overwrite these fuller results.
    publishedInstallationRefresh_ = refresh;
    publish();
    // Module statuses come in a second stage; the refresh number is checked again because a newer
    // refresh may have started while they were read.
    if (modules_.inspect) {
        MainTask<std::vector<ModuleInstallationStatus>> inspecting = modules_.inspect();
        std::vector<ModuleInstallationStatus> statuses = co_await inspecting;
        if (!weak.lock() || refresh != installationRefreshes_) co_return;
        setOptionalModuleStatuses(std::move(statuses));
    }
    // Partial downloads are refreshed last, after the component and module results are published.
    MainTask<void> partials = refreshPartialDownloads();
    co_await partials;
}

// Ignored while busy. The folder is standardized and saved before the refresh, so a refresh that
// ends later reads the new folder.
MainTask<void> AppStore::selectReaperResource(std::filesystem::path folder) {
    if (isBusy_) co_return;
    reaperResourceURL_ = standardizedPath(folder);
    preferences_->setString(reaperResourceDirectoryKey, reaperResourceURL_.string());
    publish();
    MainTask<void> refreshing = refreshInstallation();
    co_await refreshing;
}

// The notice place is taken at the start, so the notice is shown on the screen where the install
// was asked for, even if the user moves away.
MainTask<void> AppStore::installComponents() {
    if (isBusy_) co_return;
    isBusy_ = true;
    errorMessage_.reset();
    publish();
    const NoticePlace place{currentScreen(), NoticePlace::Topic::reaperSetup};
    std::weak_ptr<AppStore> weak = weak_from_this();
    auto service = setupService();
    auto toolbar = reaperToolbarChoice_;
    MainTask<ComponentInstaller> building = selectedComponentInstaller();
    ComponentInstaller installer = co_await building;
    // The installer, service and toolbar choice are copied into the pool job, which runs without
    // the store.
    auto installation = [installer, service, toolbar] {
        auto results = installer.synchronizeComponents();
        auto report = service.configure(toolbar);
        return std::make_pair(std::move(results), std::move(report));
    };
    auto installed = co_await onPool(*loop_, installation);
    auto store = weak.lock();
    if (!store) co_return;
    componentResults_ = std::move(installed.first);
    reaperSetupReport_ = std::move(installed.second);
    // The Action's failure is set first so that a component failure below can replace it.
    if (reaperSetupReport_->action.kind() == ReaperSetupState::Case::failed) {
        errorMessage_ = reaperSetupReport_->action.text();
    }
    // A component's own failure says more than the Action's that follows from it.
    for (const auto& result : componentResults_) {
        if (result.state.kind() == ComponentInstallationState::Case::failed) {
            errorMessage_ = result.state.text();
            break;
        }
    }
    // The wizard and the installation screen show the status and the manual steps right below
    // the notice; the home screen has neither, and points to where they are.
    notice_ = place.screen == NoticePlace::Screen::home
                  ? localized("Статусы Action, кнопки, Web Interface и обнаружения VST3 и инструкции для ручных "
                              "шагов — в разделе «Установка».",
                              "See Installation for the status of the Action, the toolbar button, the Web Interface "
                              "and VST3 detection, and for the instructions for manual steps.")
                  : localized("Проверьте статусы Action, кнопки, Web Interface и обнаружения VST3. Для ручных шагов "
                              "используйте инструкции ниже.",
                              "Check the status of the Action, the toolbar button, the Web Interface and VST3 "
                              "detection. For manual steps, use the instructions below.");
    // isBusy_ is cleared only after results, errors and notice are set, so a single publish shows
    // them together.
    noticePlace_ = place;
    isBusy_ = false;
    publish();
}

// Saves the flag before updating the store, and sends the user to the home section.
void AppStore::completeFirstRun() {
    preferences_->setBoolean(firstRunCompletedKey, true);
    firstRunComplete_ = true;
    selection_ = AppSection::home;
    publish();
}

// Refused while busy or while a quit is being prepared.
MainTask<void> AppStore::startRuntime() {
    if (isBusy_ || isTerminating_) co_return;
    isBusy_ = true;
    errorMessage_.reset();
    const std::uint64_t request = beginRuntimeRequest(RuntimeRequest::start);
    publish();
    std::exception_ptr failure;
    try {
        MainTask<RuntimeState> starting = runtimeControlStore_->start();
        RuntimeState state = co_await starting;
        learnRuntimeState(state);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a failed start, the state is read from the control store, since the start gave none
    // back.
    if (failure) {
        learnRuntimeState(runtimeControlStore_->state());
        errorMessage_ = describe(failure);
    }
    // Ends the request before clearing isBusy_, so the publish below shows the settled state.
    endRuntimeRequest(request);
    isBusy_ = false;
    publish();
}

// Counts each item by outcome; a missing source counts nowhere, so a folder where every item is
// missing gets the no-data text.
std::string AppStore::transferNotice(const CurrentStateTransferReport& report) {
    using Kind = CurrentStateTransferState::Kind;
    long long copied = 0, existing = 0, rejected = 0, failed = 0;
    for (const auto& item : report.items) {
        switch (item.state.kind()) {
            case Kind::copied: ++copied; break;
            case Kind::destinationExists: ++existing; break;
            case Kind::rejected: ++rejected; break;
            case Kind::failed: ++failed; break;
            case Kind::sourceMissing: break;
        }
    }
    // With 2 copied and 1 already present, the text reads: Transfer complete: 2 documents
    // transferred, 1 document was already in the data folder.
    if (copied + existing + rejected + failed == 0) {
        return localized("В этой папке нет данных Stagora. Выберите checkout или папку данных Stagora.",
                         "This folder has no Stagora data. Choose a checkout or a Stagora data folder.");
    }
    // What happened to each document, counted, so that a transfer that took nothing never reads
    // as complete.
    std::vector<std::string> parts;
    auto count = [&](long long n, std::string_view ruOne, std::string_view ruFew, std::string_view ruMany,
                     std::string_view enOne, std::string_view enOther) {
        // An outcome with no items adds no part to the list.
        if (n == 0) return;
        const std::string number = std::to_string(n);
        parts.push_back(localized(number + " " + pluralRu(n, ruOne, ruFew, ruMany), number + " " + pluralEn(n, enOne, enOther)));
    };
    count(copied, "документ перенесён", "документа перенесены", "документов перенесено", "document transferred",
          "documents transferred");
    count(existing, "документ уже был в папке данных", "документа уже были в папке данных",
          "документов уже были в папке данных", "document was already in the data folder",
          "documents were already in the data folder");
    count(rejected, "документ отклонён", "документа отклонены", "документов отклонено", "document rejected",
          "documents rejected");
    count(failed, "документ не скопирован", "документа не скопированы", "документов не скопировано",
          "document failed to copy", "documents failed to copy");
    std::string list;
    // Joins the parts with commas in the order of the counts above.
    for (const auto& part : parts) list += (list.empty() ? "" : ", ") + part;
    // With nothing copied but at least one rejected or failed item, the text says nothing was
    // transferred; if only existing items remain, the completion text is used.
    if (copied == 0 && rejected + failed > 0) return localized("Ничего не перенесено: " + list + ".", "Nothing was transferred: " + list + ".");
    return localized("Перенос завершён: " + list + ". Существующие данные не перезаписаны.",
                     "Transfer complete: " + list + ". Existing data wasn’t overwritten.");
}

// Detaching comes first so the coordinator cannot restart the runtime in the middle of the stop.
MainTask<RuntimeState> AppStore::detachAndStop() {
    // A REAPER Action coordinator must not start or stop the runtime on its own any more.
    MainTask<void> detaching = detachReaperAction();
    co_await detaching;
    MainTask<RuntimeState> stopping = runtimeControlStore_->stop();
    RuntimeState state = co_await stopping;
    co_return state;
}

// Has no busy check, so a stop can be asked for while a start is still running; showRuntimeState
// then covers that case.
MainTask<void> AppStore::stopRuntime() {
    // The stop runs to its end even when the window that asked for it goes away.
    auto self = shared_from_this();
    const std::uint64_t request = beginRuntimeRequest(RuntimeRequest::stop);
    publish();
    MainTask<RuntimeState> stopping = detachAndStop();
    RuntimeState state = co_await stopping;
    learnRuntimeState(state);
    endRuntimeRequest(request);
    publish();
}

// Only builds the operation; transferState checks the runtime state and runs it.
MainTask<void> AppStore::transferFolder(std::filesystem::path folder) {
    auto operation = [folder](const CurrentStateTransfer& transfer) { return transfer.transferFolder(folder); };
    MainTask<void> transferring = transferState(operation);
    co_await transferring;
}

MainTask<void> AppStore::transferState(
    std::function<CurrentStateTransferReport(const CurrentStateTransfer&)> operation) {
    if (isBusy_) co_return;
    using Kind = RuntimeState::Kind;
    // Transfers run only while the runtime is stopped or failed, and are otherwise ignored without
    // any message.
    if (runtimeState_.kind() != Kind::stopped && runtimeState_.kind() != Kind::failed) co_return;
    isBusy_ = true;
    errorMessage_.reset();
    publish();
    const NoticePlace place{currentScreen(), NoticePlace::Topic::transfer};
    auto destination = standardizedPath(paths_.applicationSupport());
    auto work = [operation, destination] {
        CurrentStateTransfer transfer(destination);
        return operation(transfer);
    };
    // The transfer writes into the standardized application support folder on the blocking pool.
    CurrentStateTransferReport report = co_await onPool(*loop_, work);
    transferReport_ = report;
    isBusy_ = false;
    notice_ = transferNotice(report);
    noticePlace_ = place;
    publish();
}

namespace {

// Runs on the core loop, where the coordinator lives.
asio::awaitable<void> detachOnLoop(std::shared_ptr<ReaperActionStartupCoordinator> coordinator) {
    coordinator->detach();
    co_return;
}

}  // namespace

// Only one coordinator at a time, only after the first run, and only from a stopped runtime.
MainTask<void> AppStore::startRuntimeForReaperAction() {
    if (!firstRunComplete_ || isBusy_ || isTerminating_ || reaperActionCoordinator_) co_return;
    if (runtimeState_ != RuntimeState::stopped()) co_return;
    const ReaperRuntimeHeartbeat heartbeat(6, 10);
    try {
        // Only decides whether to go on; the coordinator reads the heartbeat again itself.
        (void)heartbeat.captureFreshLease(paths_.reaperRuntimeHeartbeat(), std::chrono::system_clock::now());
    } catch (...) {
        // An unreadable or stale heartbeat ends the call silently.
        co_return;
    }
    std::weak_ptr<AppStore> weak = weak_from_this();
    // The controls reach the control store through the weak store each time and get null once the
    // store is gone.
    auto controls = std::make_shared<AppRuntimeControls>([weak]() -> RuntimeControlStore* {
        auto store = weak.lock();
        return store ? store->runtimeControlStore_.get() : nullptr;
    });
    auto openAdmin = []() -> asio::awaitable<bool> { co_return true; };
    // Called on the core loop when the watch ends; it hops to the main thread to drop the
    // coordinator and show its last state.
    auto expired = [weak](RuntimeState state) -> asio::awaitable<void> {
        invokeOnMain([weak, state] {
            auto store = weak.lock();
            if (!store) return;
            store->reaperActionCoordinator_.reset();
            store->learnRuntimeState(state);
            store->showRuntimeState();
            store->publish();
        });
        co_return;
    };
    auto coordinator = ReaperActionStartupCoordinator::make(
        loop_->executor(), controls, heartbeat, paths_.reaperRuntimeHeartbeat(), std::nullopt, reaperPollInterval_, 20,
        openAdmin, expired);
    // Stored before the start, so that a second call returns early and detachReaperAction can
    // reach it.
    reaperActionCoordinator_ = coordinator;
    isBusy_ = true;
    errorMessage_.reset();
    const std::uint64_t request = beginRuntimeRequest(RuntimeRequest::start);
    publish();
    std::exception_ptr failure;
    try {
        asio::awaitable<RuntimeState> starting = coordinator->start();
        RuntimeState state = co_await awaitCore(*loop_, std::move(starting), false);
        learnRuntimeState(state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The failed start already ended the coordinator's watch.
        if (reaperActionCoordinator_ == coordinator) reaperActionCoordinator_.reset();
        learnRuntimeState(runtimeControlStore_->state());
        bool expiredDuringStart = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ReaperActionStartupError& error) {
            // An expired heartbeat during the start is not shown as an error; the state is still
            // learned above.
            expiredDuringStart = error.kind() == ReaperActionStartupError::Case::heartbeatExpired;
        } catch (...) {
        }
        if (!expiredDuringStart) errorMessage_ = describe(failure);
    }
    endRuntimeRequest(request);
    isBusy_ = false;
    publish();
}

// Detaches on the loop if a coordinator exists, and clears the pointer in either case.
MainTask<void> AppStore::detachReaperAction() {
    if (auto coordinator = reaperActionCoordinator_) {
        asio::awaitable<void> detaching = detachOnLoop(coordinator);
        co_await awaitCore(*loop_, std::move(detaching), false);
    }
    reaperActionCoordinator_.reset();
}

// Returns true only when the runtime settles as stopped. isTerminating_ makes both start paths
// refuse while the quit is prepared.
MainTask<bool> AppStore::prepareForApplicationTermination() {
    isTerminating_ = true;
    // A preparation ends in `available` with what it downloaded; the daily check stays off until
    // the next launch, even when the quit is refused.
    if (appUpdateTask_) appUpdateTask_->cancel();
    stopAppUpdateSchedule();
    // The download pauses and keeps its partial file; the quit does not wait for it.
    if (moduleInstallationTask_) moduleInstallationTask_->cancel();
    const std::uint64_t request = beginRuntimeRequest(RuntimeRequest::stop);
    publish();
    MainTask<RuntimeState> stopping = detachAndStop();
    RuntimeState stopped = co_await stopping;
    // The stop's answer may be stale when a restart raced it: only a confirmed live state counts.
    if (stopped.kind() == RuntimeState::Kind::stopped) {
        // A stopped answer is checked once more against the runtime's live state.
        MainTask<RuntimeState> confirming = runtimeControlStore_->refreshState();
        stopped = co_await confirming;
    }
    // The supervisor's own reports are newer than any answer; without them the answer stands.
    const RuntimeState settled = followsRuntime_ ? knownRuntimeState_ : stopped;
    // The answer is learned only if no supervisor report has come yet.
    learnRuntimeState(stopped);
    endRuntimeRequest(request);
    if (settled.kind() == RuntimeState::Kind::stopped) {
        publish();
        co_return true;
    }
    // A failed runtime gives its own message; any other state that is not stopped gets the generic
    // text.
    if (settled.kind() == RuntimeState::Kind::failed) {
        errorMessage_ = settled.message();
    } else {
        errorMessage_ = localized("Не удалось подтвердить полное выключение Stagora.",
                                  "Couldn’t confirm that Stagora shut down completely.");
    }
    // On refusal, starts are allowed again, but the update schedule stopped above stays off.
    isTerminating_ = false;
    publish();
    co_return false;
}

}  // namespace stagora
