#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/sigc++.h>

#include "Models/AppSection.h"
#include "Models/AppUpdateState.h"
#include "Models/ApplicationPaths.h"
#include "Models/CurrentStateTransferReport.h"
#include "Models/InstalledModule.h"
#include "Models/ModuleInstallationStatus.h"
#include "Models/RuntimeState.h"
#include "Modules/ModuleLinks.h"
#include "Reaper/BundledComponent.h"
#include "Platform/ApplicationBundle.h"
#include "Platform/CoreLoop.h"
#include "Reaper/BundledComponentLayout.h"
#include "Reaper/ComponentInstallationResult.h"
#include "Reaper/ComponentInstaller.h"
#include "Reaper/ReaperSetupReport.h"
#include "Reaper/ReaperSetupService.h"
#include "Reaper/ReaperToolbar.h"
#include "Runtime/RuntimeSupervisor.h"
#include "StateTransfer/CurrentStateTransfer.h"
#include "Stores/InterfaceLauncherController.h"
#include "Stores/InterfacePreferences.h"
#include "Stores/MainTask.h"
#include "Stores/OptionalModuleOperations.h"
#include "Stores/PreferenceStore.h"
#include "Stores/RuntimeControlStore.h"
#include "Updates/AppUpdateInstallation.h"
#include "Updates/AppUpdater.h"
#include "Updates/RefreshScheduler.h"

namespace stagora {

// The one place where the window application keeps its state and performs its actions. It
// lives on the GTK main thread: its published fields are written there only, and `changed` is
// emitted after each change. Work runs on the core loop or its pool and comes back here.
class AppStore : public std::enable_shared_from_this<AppStore> {
public:
    // Where a notice belongs: the screen on which the action that left it was taken, and the
    // part of that screen, so that the notice stands beside the control the user pressed.
    struct NoticePlace {
        enum class Screen { wizard, home, installation };
        enum class Topic { general, reaperSetup, modules, transfer };
        Screen screen = Screen::home;
        Topic topic = Topic::general;
        friend bool operator==(const NoticePlace&, const NoticePlace&) = default;
    };

    // Preference keys owned by the store.
    static constexpr const char* firstRunCompletedKey = "Stagora.FirstRunCompleted.v1";
    static constexpr const char* reaperResourceDirectoryKey = "Stagora.REAPERResourceDirectory.v1";
    // The bundle's Info.plist key for the base address of the download-link service.
    static constexpr const char* downloadLinkServiceKey = "StagoraDownloadLinkServiceURL";

    // What the store is built from. Production fills it from the running bundle and the user's
    // folders; tests give their own.
    struct Environment {
        std::optional<ApplicationBundle> bundle;
        std::shared_ptr<PreferenceStore> preferences;
        ApplicationPaths paths = ApplicationPaths::live();
        // The runtime behind the control store; the supervisor over the bundle when empty.
        std::shared_ptr<RuntimeControlling> runtime{};
        RuntimeSupervisorTimings supervisorTimings{};
        // The REAPER coordinator's poll interval; 2 s unless a test shortens it.
        std::chrono::milliseconds reaperPollInterval{2000};
        InterfaceLauncherController::OpenBrowser openBrowser = InterfaceLauncherController::defaultOpener();
        InterfacePreferences::ApplyAppearance applyAppearance = InterfacePreferences::defaultAppearanceApplier();
        // The runtime's settings client; the packaged administration address when empty (tests
        // point it at their own server).
        std::function<std::optional<RuntimeInterfaceSettingsClient>(std::shared_ptr<HttpClient>)> settingsClient{};
        // Whether REAPER runs, asked by the installer and the set-up service before they touch
        // REAPER's files; the process table when empty.
        std::function<bool()> reaperRunning{};
        // Builds the optional-module manager over the store's folders, loop and HTTP client; the
        // store and the supervisor share it. `live()` gives the bundle's own manager.
        std::function<std::shared_ptr<OptionalModuleManager>(const ApplicationPaths&, CoreLoop&,
                                                             std::shared_ptr<HttpClient>)>
            moduleManager{};
        // Operations given here stand in for the manager's (tests script them).
        OptionalModuleOperations optionalModules{};
        // Asks the runtime to take up the installed modules again; the supervisor when empty.
        std::function<MainTask<void>()> refreshOptionalModules{};

        // --- Application updates ---
        // Builds the updater; AppUpdater::live (none without update keys in the bundle) when empty.
        std::function<std::shared_ptr<AppUpdater>(const ApplicationBundle&, const ApplicationPaths&,
                                                  asio::thread_pool&, std::shared_ptr<HttpClient>)>
            makeAppUpdater{};
        // Every update check starts a refresh of the published module catalog: this one when
        // given (tests count them), the store's own `refreshModuleCatalog()` otherwise.
        std::function<MainTask<void>()> refreshModuleCatalog{};
        // The daily check: first run after `appUpdateCheckDelay` seconds, then every
        // `appUpdateCheckInterval` seconds while the network is reachable.
        double appUpdateCheckDelay = 60;
        double appUpdateCheckInterval = 86'400;
        RefreshScheduler::Reachability appUpdateReachability{};
        // The folders the installed application may sit in; the standard ones when empty.
        std::vector<std::filesystem::path> applicationFolders{};
        // The install script's opener and waits.
        AppUpdateInstallationTiming installationTiming{};
    };

    static std::shared_ptr<AppStore> make(Environment environment);
    // The store of the running application: its bundle, the user's preferences and folders.
    static std::shared_ptr<AppStore> live();
    // The module manager of `bundle`: its catalog, its published-catalog store and the download
    // links of the service named by the bundle's download-link key, if any.
    static std::function<std::shared_ptr<OptionalModuleManager>(const ApplicationPaths&, CoreLoop&,
                                                                std::shared_ptr<HttpClient>)>
    liveModuleManager(ApplicationBundle bundle);
    // The client of the download-link service the bundle names; none without a usable address.
    static std::shared_ptr<ModuleDownloadLinkClient> linkServiceClient(const ApplicationBundle& bundle,
                                                                       std::shared_ptr<HttpClient> http);
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    // --- Published fields (main thread) ---
    std::optional<AppSection> selection() const { return selection_; }
    void setSelection(std::optional<AppSection> section);
    bool firstRunComplete() const { return firstRunComplete_; }
    bool isBusy() const { return isBusy_; }
    // The runtime as the window shows it: the supervisor's own state as it changes, read as
    // starting while the runtime is wanted but not up (a start on its way, a restart after a
    // crash) and as starting or stopping while a start or stop of the window runs. A stop that
    // waits for a start to give up is not shown as stopping before the runtime's stop begins.
    const RuntimeState& runtimeState() const { return runtimeState_; }
    // Takes `state` as the runtime's own (a runtime that runs counts as wanted). Once the
    // supervisor has reported itself, its next report wins.
    void setRuntimeState(RuntimeState state);
    // True while the supervisor brings the runtime back by itself after it ended unexpectedly,
    // with no start or stop of the window under way: the window offers Stop then.
    bool isRuntimeRestarting() const { return runtimeRestarting_; }
    // A change the supervisor reported, on the main thread (the supervisor's reports arrive
    // here in order; tests stand in for a supervisor through it). A run that the supervisor
    // ended by itself for good leaves its reason in `notice`.
    void runtimeStateChanged(const RuntimeSupervisor::StateChange& change);
    const std::optional<CurrentStateTransferReport>& transferReport() const { return transferReport_; }
    const std::optional<std::string>& notice() const { return notice_; }
    // Where the current notice belongs; meaningful while there is one.
    const NoticePlace& noticePlace() const { return noticePlace_; }
    // A notice of no particular action, for the screen the user is on.
    void setNotice(std::optional<std::string> text);
    void setNotice(std::optional<std::string> text, NoticePlace place);
    // The screen the user acts on now: the wizard until the first run is complete.
    NoticePlace::Screen currentScreen() const;
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> text);
    const std::filesystem::path& reaperResourceURL() const { return reaperResourceURL_; }
    const std::vector<ComponentInstallationResult>& componentResults() const { return componentResults_; }
    const std::optional<ReaperSetupReport>& reaperSetupReport() const { return reaperSetupReport_; }
    const std::optional<ReaperToolbar>& reaperToolbarChoice() const { return reaperToolbarChoice_; }
    // Written by the toolbar picker; the next set-up puts the button there.
    void setReaperToolbarChoice(std::optional<ReaperToolbar> toolbar);
    void setComponentResults(std::vector<ComponentInstallationResult> results);
    void setReaperSetupReport(std::optional<ReaperSetupReport> report);
    const std::vector<ModuleInstallationStatus>& optionalModuleStatuses() const { return optionalModuleStatuses_; }
    void setOptionalModuleStatuses(std::vector<ModuleInstallationStatus> statuses);
    const std::optional<ModuleDownloadProgress>& moduleDownloadProgress() const { return moduleDownloadProgress_; }
    void setModuleDownloadProgress(std::optional<ModuleDownloadProgress> progress);
    const std::optional<OptionalModuleID>& installingModule() const { return installingModule_; }
    // The module whose partial download is being deleted. Like an installation, it keeps every
    // other module action off until it ends.
    const std::optional<OptionalModuleID>& discardingModule() const { return discardingModule_; }
    void setInstallingModule(std::optional<OptionalModuleID> module);
    // The running module installation, which Cancel download cancels.
    const std::optional<MainTask<void>>& moduleInstallationTask() const { return moduleInstallationTask_; }
    void setModuleInstallationTask(std::optional<MainTask<void>> task);
    // The size of each module's partial download; only sizes of at least one byte.
    const std::map<OptionalModuleID, std::int64_t>& optionalModulePartialBytes() const {
        return optionalModulePartialBytes_;
    }
    void setOptionalModulePartialBytes(std::map<OptionalModuleID, std::int64_t> sizes);

    const AppUpdateState& appUpdate() const { return appUpdate_; }
    void setAppUpdate(AppUpdateState state);

    // Emitted on the main thread after any published field changed.
    sigc::signal<void()>& changed() { return changed_; }

    // --- Other fields ---
    const ApplicationPaths& paths() const { return paths_; }
    const std::string& clientVersion() const { return clientVersion_; }
    RuntimeControlStore& runtimeControlStore() { return *runtimeControlStore_; }
    PreferenceStore& preferences() { return *preferences_; }
    CoreLoop& coreLoop() { return *loop_; }
    std::shared_ptr<RuntimeSupervisor> runtimeSupervisor() const { return supervisor_; }
    std::shared_ptr<OptionalModuleManager> optionalModuleManager() const { return moduleManager_; }
    InterfacePreferences& interfacePreferences() { return *interfacePreferences_; }
    const InterfaceLauncherController& interfaceLauncher() const { return interfaceLauncher_; }
    const BundledComponentLayout& bundledComponents() const { return bundledComponents_; }
    // The module manager's link provider, over the download-link service the bundle names; without
    // a usable address every request fails at once as unavailable.
    const ModuleLinks::Provider& moduleLinks() const { return moduleLinks_; }

    // --- Actions ---
    // Prepares the private folders and reads the runtime's state, once per process.
    MainTask<void> bootstrap();
    void completeFirstRun();
    MainTask<void> startRuntime();
    // The Stop action: lets go of a REAPER Action coordinator, then stops the runtime through
    // the control store and shows the state the stop ends in.
    MainTask<void> stopRuntime();
    MainTask<void> transferFolder(std::filesystem::path folder);
    // Cancels background work and stops the runtime; true when the application may quit.
    MainTask<bool> prepareForApplicationTermination();
    // True exactly while the store is idle and the runtime runs.
    bool canOpenInterface() const;
    void openInterface();
    // Starts one language synchronisation with the runtime and returns at once.
    void syncInterfaceLanguage();

    // Inspects the shipped components and the REAPER set-up of the chosen folder and publishes
    // both. Never busy, never fails; may run beside any other action.
    MainTask<void> refreshInstallation();
    // Uses another REAPER resource folder from now on (saved in the preferences) and refreshes.
    // Ignored while the store is busy.
    MainTask<void> selectReaperResource(std::filesystem::path folder);
    // Installs or replaces the shipped components, then registers the Action, adds the button to
    // the chosen toolbar and turns the Web Interface on. Failures reach the alert.
    MainTask<void> installComponents();

    // Takes the runtime up when REAPER left a fresh launch heartbeat, and keeps a coordinator
    // watching for REAPER's stop intent.
    MainTask<void> startRuntimeForReaperAction();
    // Lets go of the REAPER Action coordinator; the runtime keeps its state.
    // The rows of the home screen's module list, in display order, built from the published
    // state and at most five existence checks. `reaperRunning` blocks the REAPER-side removals.
    std::vector<InstalledModule> installedModules(bool reaperRunning) const;
    // The first missing module that `id` requires, if any.
    std::optional<OptionalModuleID> missingOptionalModuleDependency(OptionalModuleID id) const;
    // Moves one row's items to the Trash and reports the outcome in `notice` or `errorMessage`.
    MainTask<void> removeModule(InstalledModule::ID id);

    // Starts installing one optional module and returns at once. Ignored while another module
    // installs or a partial download is being deleted; refused with a message while a module it
    // needs is not ready.
    void installOptionalModule(OptionalModuleID id);
    // Copies the plug-in from its installed module into the VST3 folder, downloading the module
    // first when it is not ready. Ignored while busy, while a module installs or while a partial
    // download is being deleted.
    void installCuesPlugin();
    void installLooperPlugin();
    // Deletes a module's partial download, pausing its installation first when it runs. Ignored
    // while another deletion runs.
    MainTask<void> discardModuleDownload(OptionalModuleID id);
    // Re-reads the size of every module's partial download.
    MainTask<void> refreshPartialDownloads();
    // Fetches the published module catalog; a newer one brings the runtime, the statuses and the
    // partial sizes up to date. Reports nothing.
    MainTask<void> refreshModuleCatalog();

    MainTask<void> detachReaperAction();
    bool hasReaperActionCoordinator() const { return reaperActionCoordinator_ != nullptr; }

    // --- Application updates (each does nothing without an updater) ---
    // Present only when the bundle carries an update configuration.
    const std::shared_ptr<AppUpdater>& appUpdater() const { return appUpdater_; }
    // The running preparation, which Pause cancels.
    const std::optional<MainTask<void>>& appUpdateTask() const { return appUpdateTask_; }
    bool isAppUpdateScheduled() const { return appUpdateScheduled_; }
    // Writes this version's launch marker the first time it starts after an update and says so
    // in `notice`.
    void confirmAppUpdateLaunch();
    // Removes what earlier updates left, resumes a runtime that ran before the update, removes
    // the restart notice and starts the daily check.
    MainTask<void> finishAppUpdateLaunch();
    // Asks the feed for a newer release. Only an interactive check shows its failure.
    MainTask<void> checkForAppUpdate(bool interactive);
    // Downloads, verifies and stages `release`, then hands it over.
    void updateApp(const AppUpdateRelease& release);
    // Hands the staged release to the install script and quits with a confirmed shutdown.
    MainTask<void> installAppUpdate();
    // Ends a preparation and deletes what it downloaded.
    MainTask<void> discardAppUpdate();
    // Emitted when the update hand-over confirmed the shutdown: the application quits without
    // preparing the termination again.
    sigc::signal<void()>& confirmedShutdown() { return confirmedShutdown_; }

    // While quitting, no new start may begin; cleared when the quit is refused.
    bool isTerminating() const { return isTerminating_; }

    // The user-facing text of a failure: the error's own message, the cancellation text, or the
    // exception's description.
    static std::string describe(std::exception_ptr failure);

private:
    explicit AppStore(Environment environment);
    void publish();
    void connectInterfacePreferences(
        std::function<std::optional<RuntimeInterfaceSettingsClient>(std::shared_ptr<HttpClient>)> settingsClient);
    void refreshTextAfterLanguageChange();
    // The component installer over the chosen REAPER folder, with the plug-ins of installed
    // modules as the Cues and Looper sources.
    MainTask<ComponentInstaller> selectedComponentInstaller();
    void installPlugin(OptionalModuleID id);
    MainTask<void> installDownloadedPlugin(OptionalModuleID id);
    static MainTask<void> runModuleInstallation(std::weak_ptr<AppStore> weak, OptionalModuleID id,
                                                std::uint64_t installation);
    void finishModuleInstallation();
    ReaperSetupService setupService() const;
    InstalledModule reaperIntegrationModule(const std::optional<InstalledModule::Removal>& reaperBlock) const;
    InstalledModule pluginModule(BundledComponent component, const std::optional<InstalledModule::Removal>& reaperBlock) const;
    InstalledModule publicModule(OptionalModuleID id) const;
    std::optional<InstalledModule> legacyFullPackModule() const;
    std::string pluginDownloadStatus(OptionalModuleID id) const;
    const ModuleInstallationStatus* statusOf(OptionalModuleID id) const;
    MainTask<void> refreshOptionalModulesOfRuntime();
    MainTask<void> transferState(std::function<CurrentStateTransferReport(const CurrentStateTransfer&)> operation);
    // What a transfer did, counted by outcome, in the current language.
    static std::string transferNotice(const CurrentStateTransferReport& report);

    // The runtime's state as the window knows it, and the window's own request on its way.
    enum class RuntimeRequest { none, start, stop };
    std::uint64_t beginRuntimeRequest(RuntimeRequest request);
    void endRuntimeRequest(std::uint64_t ticket);
    // Lets go of a REAPER Action coordinator, then stops through the control store.
    MainTask<RuntimeState> detachAndStop();
    // A request's answer; ignored once the supervisor reports by itself, whose reports are newer.
    void learnRuntimeState(const RuntimeState& reported);
    // Recomputes the shown state; true when it changed.
    bool showRuntimeState();

    // Published.
    std::optional<AppSection> selection_ = AppSection::home;
    bool firstRunComplete_ = false;
    bool isBusy_ = false;
    RuntimeState runtimeState_ = RuntimeState::stopped();
    bool runtimeRestarting_ = false;
    RuntimeState knownRuntimeState_ = RuntimeState::stopped();
    bool knownRuntimeWanted_ = false;
    bool followsRuntime_ = false;
    RuntimeRequest runtimeRequest_ = RuntimeRequest::none;
    std::uint64_t runtimeRequestTicket_ = 0;
    std::optional<CurrentStateTransferReport> transferReport_;
    std::optional<std::string> notice_;
    NoticePlace noticePlace_;
    // The screen from which the running module installation was started.
    NoticePlace::Screen moduleActionScreen_ = NoticePlace::Screen::home;
    std::optional<std::string> errorMessage_;
    std::filesystem::path reaperResourceURL_;
    std::vector<ComponentInstallationResult> componentResults_;
    std::optional<ReaperSetupReport> reaperSetupReport_;
    std::optional<ReaperToolbar> reaperToolbarChoice_;
    std::vector<ModuleInstallationStatus> optionalModuleStatuses_;
    std::optional<ModuleDownloadProgress> moduleDownloadProgress_;
    std::optional<OptionalModuleID> installingModule_;
    std::optional<OptionalModuleID> discardingModule_;
    std::optional<MainTask<void>> moduleInstallationTask_;
    AppUpdateState appUpdate_ = AppUpdateState::idle();
    std::map<OptionalModuleID, std::int64_t> optionalModulePartialBytes_;
    sigc::signal<void()> changed_;
    sigc::signal<void()> confirmedShutdown_;

    // The store as the supervisor's reports find it from the core loop: filled by make(), read on
    // the main thread only, empty once the store is gone.
    std::shared_ptr<std::weak_ptr<AppStore>> reportTarget_ = std::make_shared<std::weak_ptr<AppStore>>();

    // Services. The loop is made first and goes last.
    std::unique_ptr<CoreLoop> loop_;
    ApplicationPaths paths_;
    std::string clientVersion_;
    std::shared_ptr<PreferenceStore> preferences_;
    std::shared_ptr<HttpClient> http_;
    ModuleLinks::Provider moduleLinks_;
    InterfaceLauncherController interfaceLauncher_;
    std::unique_ptr<InterfacePreferences> interfacePreferences_;
    std::shared_ptr<RuntimeSupervisor> supervisor_;
    std::unique_ptr<RuntimeControlStore> runtimeControlStore_;
    BundledComponentLayout bundledComponents_;
    std::function<bool()> reaperRunning_;
    // Built once for the bootstrap's first look, over the folder chosen when the store was made.
    std::unique_ptr<ComponentInstaller> componentInstaller_;
    std::optional<ApplicationBundle> bundle_;
    std::shared_ptr<OptionalModuleManager> moduleManager_;
    OptionalModuleOperations modules_;
    // Numbers each installation; progress reports count only while theirs is the running one.
    std::uint64_t installationCounter_ = 0;
    std::uint64_t runningInstallation_ = 0;
    std::function<MainTask<void>()> refreshOptionalModules_;
    bool hasBootstrapped_ = false;
    // Counts installation refreshes; the number of the one whose results are shown.
    std::uint64_t installationRefreshes_ = 0;
    std::uint64_t publishedInstallationRefresh_ = 0;
    std::shared_ptr<class ReaperActionStartupCoordinator> reaperActionCoordinator_;
    std::chrono::milliseconds reaperPollInterval_{2000};
    bool isTerminating_ = false;

    // Application updates.
    void startModuleCatalogRefresh();
    void startAppUpdateSchedule();
    void stopAppUpdateSchedule();
    static MainTask<void> prepareAppUpdate(std::weak_ptr<AppStore> weak, std::shared_ptr<AppUpdater> updater,
                                           AppUpdateRelease release, std::uint64_t generation);
    MainTask<void> showUpdateFailure(std::exception_ptr failure, AppUpdateRelease release);
    MainTask<void> handOverAppUpdate(AppUpdateRelease release, std::filesystem::path stagedApp);
    // Runs `sweep` (a deletion in the updates folder) on the pool after the sweep before it.
    MainTask<void> sweepAppUpdateFiles(std::function<void()> sweep);

    std::shared_ptr<AppUpdater> appUpdater_;
    std::optional<MainTask<void>> appUpdateTask_;
    // The latest deletion in the updates folder; a preparation waits for it.
    std::optional<MainTask<void>> appUpdateSweep_;
    // Counts preparations, so that a late progress report of an earlier one is dropped.
    std::uint64_t appUpdateGeneration_ = 0;
    std::shared_ptr<RefreshScheduler> appUpdateScheduler_;
    bool appUpdateScheduled_ = false;
    std::function<MainTask<void>()> refreshModuleCatalog_;
    std::vector<std::filesystem::path> applicationFolders_;
    AppUpdateInstallationTiming installationTiming_;
    // Set once this process launched the install script, with what it was given: a later
    // hand-over only repeats the termination, since the waiting script installs as soon as the
    // process ends.
    struct LaunchedInstall {
        AppUpdateRelease release;
        std::filesystem::path stagedApp;
    };
    std::optional<LaunchedInstall> launchedInstall_;
};

}  // namespace stagora
