// The home screen's module list and the removal of its rows.

#include <algorithm>
#include <string_view>
#include <system_error>

#include "Modules/OptionalModuleError.h"

#include "Reaper/BundledComponentLayout.h"
#include "Reaper/ComponentInstaller.h"
#include "Reaper/ReaperSetupService.h"
#include "Stores/AppStore.h"
#include "Support/AppLanguage.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Uses symlink_status, so a link counts as present even when its target is gone. Any error while
// reading the status, such as a denied permission, makes the item count as absent.
bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Both installed and alreadyInstalled count as present on disk; every other state, such as
// deferred or failed, reads as not installed.
bool isInstalledState(const ComponentInstallationState& state) {
    return state.kind() == ComponentInstallationState::Case::installed ||
           state.kind() == ComponentInstallationState::Case::alreadyInstalled;
}

// Each public module has its own folder under Components/Optional, named by the module's raw
// value. The module rows test this folder to decide whether the module is installed.
fs::path moduleFolder(const ApplicationPaths& paths, OptionalModuleID id) {
    return paths.components() / "Optional" / std::string(rawValue(id));
}

// Components/Full is looked up only to show its row and offer its removal; nothing here reads
// inside it.
fs::path legacyFullPackFolder(const ApplicationPaths& paths) { return paths.components() / "Full"; }

// A failure's text for the alert. Texts from below the manager (transfers, the link service) may
// quote a download link, which can carry a short-lived credential: such a text becomes the
// manager's own download failure.
std::string moduleFailureText(std::exception_ptr failure) {
    std::string text = AppStore::describe(failure);
    // Only these four spellings of the scheme are matched. Any text containing one is replaced
    // whole, while a text without one, such as a disk error, reaches the alert unchanged.
    for (std::string_view scheme : {"http://", "https://", "HTTP://", "HTTPS://"}) {
        if (text.find(scheme) != std::string::npos) {
            return OptionalModuleError(OptionalModuleError::Case::downloadFailed).message();
        }
    }
    return text;
}


}  // namespace

// Each setter below compares with the stored value first and publishes only on a change, so
// repeated identical values cause no extra publish.
void AppStore::setComponentResults(std::vector<ComponentInstallationResult> results) {
    if (componentResults_ == results) return;
    componentResults_ = std::move(results);
    publish();
}

void AppStore::setReaperSetupReport(std::optional<ReaperSetupReport> report) {
    if (reaperSetupReport_ == report) return;
    reaperSetupReport_ = std::move(report);
    publish();
}

void AppStore::setOptionalModuleStatuses(std::vector<ModuleInstallationStatus> statuses) {
    if (optionalModuleStatuses_ == statuses) return;
    optionalModuleStatuses_ = std::move(statuses);
    publish();
}

void AppStore::setModuleDownloadProgress(std::optional<ModuleDownloadProgress> progress) {
    if (moduleDownloadProgress_ == progress) return;
    moduleDownloadProgress_ = std::move(progress);
    publish();
}

void AppStore::setInstallingModule(std::optional<OptionalModuleID> module) {
    if (installingModule_ == module) return;
    installingModule_ = module;
    publish();
}

// Has no equality check: every call replaces the handle and publishes, including a reset to
// nullopt.
void AppStore::setModuleInstallationTask(std::optional<MainTask<void>> task) {
    moduleInstallationTask_ = std::move(task);
    publish();
}

void AppStore::setOptionalModulePartialBytes(std::map<OptionalModuleID, std::int64_t> sizes) {
    if (optionalModulePartialBytes_ == sizes) return;
    optionalModulePartialBytes_ = std::move(sizes);
    publish();
}

// Linear search returning the first status with this id, or null. The pointer points into
// optionalModuleStatuses_ and holds only until that vector is next replaced.
const ModuleInstallationStatus* AppStore::statusOf(OptionalModuleID id) const {
    for (const auto& status : optionalModuleStatuses_) {
        if (status.id == id) return &status;
    }
    return nullptr;
}

// Checks the required modules in the order requiredModules gives them and returns the first one
// that has no status or is not ready. A module with no requirements, or whose requirements are all
// ready, yields nullopt.
std::optional<OptionalModuleID> AppStore::missingOptionalModuleDependency(OptionalModuleID id) const {
    for (auto required : requiredModules(id)) {
        const auto* status = statusOf(required);
        if (!status || status->state != ModuleInstallationState::ready) return required;
    }
    return std::nullopt;
}

// While REAPER runs, one shared blocked removal is handed to the three rows whose files REAPER
// uses. An installed row of those three then cannot be removed; public module rows never receive
// the block.
std::vector<InstalledModule> AppStore::installedModules(bool reaperRunning) const {
    std::optional<InstalledModule::Removal> reaperBlock;
    if (reaperRunning) {
        reaperBlock = InstalledModule::Removal::blocked(
            localized("Закройте REAPER, чтобы удалить.", "Quit REAPER to remove it."));
    }
    std::vector<InstalledModule> rows;
    rows.push_back(reaperIntegrationModule(reaperBlock));
    rows.push_back(pluginModule(BundledComponent::cuesPlugin, reaperBlock));
    rows.push_back(pluginModule(BundledComponent::looperPlugin, reaperBlock));
    // Modules with a plugin bundle name are skipped here because the Cues and Looper rows above
    // already stand for them. The legacy row is appended last, and only when its folder exists.
    for (auto id : allOptionalModuleIDs) {
        if (!pluginBundleName(id)) rows.push_back(publicModule(id));
    }
    if (auto legacy = legacyFullPackModule()) rows.push_back(std::move(*legacy));
    return rows;
}

InstalledModule AppStore::reaperIntegrationModule(const std::optional<InstalledModule::Removal>& reaperBlock) const {
    bool scriptInstalled = false;
    // Any luaConnector result in an installed state marks the script as present. The loop keeps
    // scanning, so a later non-installed result for the same component does not clear the flag.
    for (const auto& result : componentResults_) {
        if (result.component == BundledComponent::luaConnector && isInstalledState(result.state)) scriptInstalled = true;
    }
    const bool actionReady =
        reaperSetupReport_ && reaperSetupReport_->action.kind() == ReaperSetupState::Case::ready;
    const bool commandKnown = reaperSetupReport_ && reaperSetupReport_->commandID.has_value();

    InstalledModule row;
    row.id = InstalledModule::ID::reaperIntegration();
    row.title = localized("Интеграция с REAPER", "REAPER integration");
    row.summary = localized(
        "Action Stagora, кнопка на панели и Lua-мост, через который REAPER запускает и подключает приложение.",
        "The Stagora Action, toolbar button and Lua bridge that REAPER uses to start and connect the app.");
    row.systemImage = "puzzlepiece.extension";
    // The row counts as installed when either half exists, but the status checks for a ready
    // Action first. For example, with the script present and no setup report, the status reads
    // “script installed, Action not registered”.
    row.isInstalled = scriptInstalled || commandKnown;
    if (actionReady) {
        row.status = localized("Action и скрипт установлены", "Action and script installed");
    } else if (scriptInstalled) {
        row.status = localized("скрипт установлен, Action не зарегистрирован", "script installed, Action not registered");
    } else if (commandKnown) {
        row.status = localized("Action без скрипта", "Action without script");
    } else {
        row.status = localized("не установлена", "not installed");
    }
    row.locations = {reaperResourceURL_ / "Scripts" / "Stagora", reaperResourceURL_ / "reaper-kb.ini",
                     reaperResourceURL_ / "reaper-menu.ini"};
    // Removal precedence: a row that is not installed shows notInstalled even while REAPER runs.
    // Only an installed row can be blocked by REAPER or offered for removal.
    if (!row.isInstalled) {
        row.removal = InstalledModule::Removal::notInstalled();
    } else if (reaperBlock) {
        row.removal = *reaperBlock;
    } else {
        row.removal = InstalledModule::Removal::available(localized(
            "Из REAPER будут удалены Action Stagora и его кнопки на панелях (с резервной копией reaper-kb.ini и "
            "reaper-menu.ini), а папка Scripts/Stagora перемещена в Корзину. Вернуть его можно кнопкой «Настроить "
            "REAPER».",
            "The Stagora Action and its toolbar buttons will be removed from REAPER (reaper-kb.ini and "
            "reaper-menu.ini are backed up), and the Scripts/Stagora folder will be moved to the Trash. You can "
            "restore it with “Set up REAPER”."));
    }
    return row;
}

std::string AppStore::pluginDownloadStatus(OptionalModuleID id) const {
    std::string text = localized("не установлен", "not installed");
    const auto* status = statusOf(id);
    // The download size is appended only for a module that is not ready and whose status reports
    // downloadBytes. That gives “not installed · download ” followed by the formattedFileSize
    // text. With no status, the plain text is returned.
    if (status && status->state != ModuleInstallationState::ready && status->downloadBytes) {
        text += localized(" · загрузка ", " · download ") + formattedFileSize(*status->downloadBytes);
    }
    return text;
}

InstalledModule AppStore::pluginModule(BundledComponent component,
                                       const std::optional<InstalledModule::Removal>& reaperBlock) const {
    const bool cues = component == BundledComponent::cuesPlugin;
    const ComponentInstallationResult* result = nullptr;
    // Takes the first result for this component; with no result the plugin reads as not installed.
    for (const auto& candidate : componentResults_) {
        if (candidate.component == component) {
            result = &candidate;
            break;
        }
    }
    InstalledModule row;
    row.id = cues ? InstalledModule::ID::cuesPlugin() : InstalledModule::ID::looperPlugin();
    row.title = cues ? "Stagora Cues VST3" : "Stagora Looper VST3";
    row.summary = cues ? localized("Плагин подсказок для треков REAPER.", "Cue plug-in for REAPER tracks.")
                       : localized("Плагин лупера для треков REAPER.", "Looper plug-in for REAPER tracks.");
    row.systemImage = cues ? "waveform.badge.plus" : "repeat";
    // The user's VST3 folder on this platform is ~/.vst3, where the installer puts the bundles.
    row.locations = {paths_.vst3() / std::string(cues ? cuesPluginBundleName : looperPluginBundleName)};
    row.isInstalled = result && isInstalledState(result->state);
    if (row.isInstalled) {
        row.status = localized("установлен", "installed");
        // The version, when the result carries one, follows the status after a middle dot.
        if (result->version) row.status += " · " + *result->version;
        if (reaperBlock) {
            row.removal = *reaperBlock;
        } else if (cues) {
            row.removal = InstalledModule::Removal::available(localized(
                "Stagora Cues.vst3 будет перемещён в Корзину. Проекты с ним откроются без подсказок до повторной "
                "установки.",
                "Stagora Cues.vst3 will be moved to the Trash. Projects that use it will open without cues until you "
                "reinstall it."));
        } else {
            row.removal = InstalledModule::Removal::available(localized(
                "Stagora Looper.vst3 будет перемещён в Корзину. Проекты с ним откроются без лупера до повторной "
                "установки.",
                "Stagora Looper.vst3 will be moved to the Trash. Projects that use it will open without the looper "
                "until you reinstall it."));
        }
    } else {
        // When the bundle is absent, the install offer is judged from the optional module that
        // ships this plugin, not from the component result.
        const OptionalModuleID module = cues ? OptionalModuleID::cuesVst3 : OptionalModuleID::looperVst3;
        const auto* status = statusOf(module);
        // Install is offered unless the catalog already says it cannot succeed.
        if (status && status->state == ModuleInstallationState::missing) {
            row.status = localized("пакет пока не опубликован", "package not published yet");
            row.canInstall = false;
        } else if (status && status->state == ModuleInstallationState::incompatible) {
            row.status = localized("несовместим с этим компьютером", "not compatible with this machine");
            row.canInstall = false;
        } else {
            // Covers every other catalog state and the case with no status at all. Install stays
            // offered, and the status may show the download size.
            row.status = pluginDownloadStatus(module);
            row.canInstall = true;
        }
        row.removal = InstalledModule::Removal::notInstalled();
    }
    return row;
}

InstalledModule AppStore::publicModule(OptionalModuleID id) const {
    // Presence is decided by the module's folder alone, and the catalog status only shapes the
    // text. A present folder with no status, or with a status that is not ready, reads “needs
    // verification”.
    const fs::path folder = moduleFolder(paths_, id);
    const auto* status = statusOf(id);
    InstalledModule row;
    row.id = InstalledModule::ID::optional(id);
    row.title = title(id);
    row.summary = summary(id);
    row.systemImage = systemImage(id);
    row.locations = {folder};
    row.isInstalled = itemExists(folder);
    if (row.isInstalled) {
        if (!status || status->state != ModuleInstallationState::ready) {
            row.status = localized("требует проверки", "needs verification");
        } else {
            row.status = status->update ? localized("установлен, доступно обновление", "installed, update available")
                                        : localized("установлен", "installed");
        }
        // The installed size is appended whenever the status reports it, whichever status text was
        // chosen above.
        if (status && status->installedBytes) row.status += " · " + formattedFileSize(*status->installedBytes);
        std::string text = localized(
            "Модуль и все его версии будут перемещены в Корзину. Работающий процесс модуля будет остановлен; "
            "остальные функции продолжат работать.",
            "The module and all its versions will be moved to the Trash. Its running process will be stopped; other "
            "features keep working.");
        std::string dependents;
        // Collects, in allOptionalModuleIDs order, the title of every module that lists this one
        // among its requirements, joined by commas. With none, the removal text stays unchanged.
        // With two dependents A and B, it ends “This also removes: A, B.”
        for (auto other : allOptionalModuleIDs) {
            auto required = requiredModules(other);
            if (std::find(required.begin(), required.end(), id) == required.end()) continue;
            if (!dependents.empty()) dependents += ", ";
            dependents += title(other);
        }
        if (!dependents.empty()) {
            text += localized(" Вместе с ним будут удалены: ", " This also removes: ") + dependents + ".";
        }
        row.removal = InstalledModule::Removal::available(std::move(text));
        row.canInstall = false;
    } else {
        row.status = status && status->state == ModuleInstallationState::missing
                         ? localized("пакет пока не опубликован", "package not published yet")
                         : localized("не установлен", "not installed");
        row.removal = InstalledModule::Removal::notInstalled();
        // Install is offered only for a status of available or failed whose requirements are all
        // ready. No status, or any other state such as missing or incompatible, keeps it off.
        row.canInstall = status &&
                         (status->state == ModuleInstallationState::available ||
                          status->state == ModuleInstallationState::failed) &&
                         !missingOptionalModuleDependency(id);
    }
    return row;
}

std::optional<InstalledModule> AppStore::legacyFullPackModule() const {
    const fs::path folder = legacyFullPackFolder(paths_);
    // The row exists only while something is at Components/Full. A link at that path also counts,
    // and the removal work below refuses it.
    if (!itemExists(folder)) return std::nullopt;
    InstalledModule row;
    row.id = InstalledModule::ID::legacyFullPack();
    row.title = localized("Прежний Full-пакет", "Legacy Full pack");
    row.summary = localized("Внешняя копия Python, WhisperX и ffmpeg от предыдущих версий.",
                            "An external copy of Python, WhisperX and ffmpeg from earlier versions.");
    row.systemImage = "archivebox";
    row.status = localized("не используется", "not in use");
    row.isInstalled = true;
    row.locations = {folder};
    row.removal = InstalledModule::Removal::available(
        localized("Папка Components/Full будет перемещена в Корзину. Автосинхронизация использует свой модуль.",
                  "The Components/Full folder will be moved to the Trash. Automatic lyrics sync uses its own module."));
    return row;
}

MainTask<void> AppStore::removeModule(InstalledModule::ID id) {
    // Returns without effect while the store is busy, a module is installing, or a download is
    // being discarded.
    if (isBusy_ || installingModule_ || discardingModule_) co_return;
    // The screen is captured before any await, so the notice is placed where the request came from
    // even if the user moves on.
    const NoticePlace place{currentScreen(), NoticePlace::Topic::modules};
    isBusy_ = true;
    errorMessage_.reset();
    publish();
    // self keeps the store alive across the awaits below. The setup service is a local value that
    // the pool lambdas capture by value.
    auto self = shared_from_this();
    const ReaperSetupService service = setupService();
    std::optional<std::string> outcome;
    std::optional<std::string> failure;
    try {
        switch (id.kind()) {
            case InstalledModule::ID::Kind::reaperIntegration: {
                auto work = [service] { return service.removeIntegration(); };
                // removeIntegration runs on the pool and returns the path of the settings backup
                // when it made one. That path is appended to the notice.
                std::optional<fs::path> backup = co_await onPool(*loop_, work);
                std::string text = localized("Action, кнопка панели и скрипт Stagora удалены из REAPER.",
                                             "The Stagora Action, toolbar button and script were removed from REAPER.");
                if (backup) {
                    text += localized(" Резервная копия настроек REAPER: ", " REAPER settings backup: ") +
                            backup->string();
                }
                outcome = text;
                break;
            }
            case InstalledModule::ID::Kind::cuesPlugin: {
                auto work = [service] { service.removeCuesPlugin(); };
                co_await onPool(*loop_, work);
                outcome = localized("Stagora Cues.vst3 перемещён в Корзину. В REAPER выполните Re-scan плагинов.",
                                    "Stagora Cues.vst3 was moved to the Trash. Re-scan plug-ins in REAPER.");
                break;
            }
            case InstalledModule::ID::Kind::looperPlugin: {
                auto work = [service] { service.removeLooperPlugin(); };
                co_await onPool(*loop_, work);
                outcome = localized("Stagora Looper.vst3 перемещён в Корзину. В REAPER выполните Re-scan плагинов.",
                                    "Stagora Looper.vst3 was moved to the Trash. Re-scan plug-ins in REAPER.");
                break;
            }
            case InstalledModule::ID::Kind::legacyFullPack: {
                // The folder path is computed on the main thread and captured by value, so the
                // pool lambda touches no store member.
                const fs::path folder = legacyFullPackFolder(paths_);
                auto work = [folder] {
                    // A link here could send the user's own folder elsewhere to the Trash.
                    if (fs::is_symlink(fs::symlink_status(folder))) {
                        throw fs::filesystem_error(std::generic_category().message(EACCES), folder,
                                                   std::make_error_code(std::errc::permission_denied));
                    }
                    // A folder that is gone by the time the work runs throws a no-such-file error
                    // instead of being passed to moveToTrash.
                    if (!fs::exists(fs::symlink_status(folder))) {
                        throw fs::filesystem_error(std::generic_category().message(ENOENT), folder,
                                                   std::make_error_code(std::errc::no_such_file_or_directory));
                    }
                    ReaperSetupService::moveToTrash(folder);
                };
                co_await onPool(*loop_, work);
                outcome = localized("Прежний Full-пакет перемещён в Корзину.", "The legacy Full pack was moved to the Trash.");
                break;
            }
            case InstalledModule::ID::Kind::optional: {
                const OptionalModuleID module = id.module();
                // Without an uninstall operation, this sets the failure text directly and skips
                // the runtime refresh; no exception is involved.
                if (!modules_.uninstall) {
                    failure = localized("Удаление модулей пока недоступно.", "Removing modules isn’t available yet.");
                    break;
                }
                MainTask<void> uninstalling = modules_.uninstall(module);
                co_await uninstalling;
                // After uninstalling, the runtime re-reads its optional modules before the success
                // notice is written.
                MainTask<void> refreshing = refreshOptionalModulesOfRuntime();
                co_await refreshing;
                outcome = localized(title(module) + " удалён. Файлы перемещены в Корзину.",
                                    title(module) + " removed. Files moved to the Trash.");
                break;
            }
        }
    } catch (const std::exception& error) {
        // Standard exceptions get the setup service's localized wording; anything else falls back
        // to describe.
        failure = ReaperSetupService::localizedDescription(error);
    } catch (...) {
        failure = describe(std::current_exception());
    }
    // An error replaces any notice, and a notice is placed only when there was no failure.
    if (failure) {
        errorMessage_ = failure;
    } else if (outcome) {
        notice_ = outcome;
        noticePlace_ = place;
    }
    publish();
    // The installation state is re-read after every attempt, successful or not. isBusy_ is cleared
    // only once that finishes, so the rows update before other removals are accepted again.
    MainTask<void> refreshing = refreshInstallation();
    co_await refreshing;
    isBusy_ = false;
    publish();
}

MainTask<void> AppStore::refreshOptionalModulesOfRuntime() {
    // An injected refresh function takes priority; otherwise the supervisor's refresh runs on the
    // core loop through awaitCore. With neither, nothing happens.
    if (refreshOptionalModules_) {
        MainTask<void> refreshing = refreshOptionalModules_();
        co_await refreshing;
        co_return;
    }
    if (!supervisor_) co_return;
    // The supervisor is copied into a local, and the core-loop work is awaited through that copy
    // rather than through the member.
    auto supervisor = supervisor_;
    asio::awaitable<void> work = supervisor->refreshOptionalModules();
    co_await awaitCore(*loop_, std::move(work), false);
}

void AppStore::installOptionalModule(OptionalModuleID id) {
    // Refuses only while another module installs or a download is being discarded; isBusy_ is not
    // consulted here.
    if (installingModule_ || discardingModule_) return;
    // A missing requirement stops the request before anything starts, with an error naming the
    // first required module that is not ready.
    if (auto missing = missingOptionalModuleDependency(id)) {
        errorMessage_ = OptionalModuleError::dependencyMissing(*missing).message();
        publish();
        return;
    }
    installingModule_ = id;
    moduleActionScreen_ = currentScreen();
    errorMessage_.reset();
    moduleDownloadProgress_.reset();
    // Each installation gets a fresh number from the pre-incremented counter, so the first is 1,
    // and 0 means none is running. A progress report from installation 1 that arrives during
    // installation 2 is dropped by the check in runModuleInstallation.
    runningInstallation_ = ++installationCounter_;
    // The coroutine receives a weak pointer and its number as parameters, so it holds no strong
    // reference to the store while it waits.
    moduleInstallationTask_ = runModuleInstallation(weak_from_this(), id, runningInstallation_);
    publish();
}

MainTask<void> AppStore::runModuleInstallation(std::weak_ptr<AppStore> weak, OptionalModuleID id,
                                               std::uint64_t installation) {
    // The task starts on the next turn of the main loop, once its handle is stored.
    YieldToMain stored;
    co_await stored;
    // Each report is posted to the main loop and applied there, never from inside the callback
    // itself.
    OptionalModuleOperations::Progress report = [weak, installation](ModuleDownloadProgress progress) {
        postToMain([weak, installation, progress] {
            auto store = weak.lock();
            // A report that arrives after its installation ended must not bring the bar back.
            if (!store || store->runningInstallation_ != installation) return;
            store->setModuleDownloadProgress(progress);
        });
    };
    std::function<MainTask<ModuleInstallationStatus>(OptionalModuleID, OptionalModuleOperations::Progress)> install;
    {
        // The store is locked only long enough to copy the install function, so the download does
        // not keep the store alive.
        auto store = weak.lock();
        if (!store) co_return;
        install = store->modules_.install;
    }
    bool succeeded = false;
    bool paused = false;
    std::exception_ptr failure;
    try {
        // With no install function, the run goes down the failure path with downloadsUnavailable,
        // like any other error.
        if (!install) throw OptionalModuleError(OptionalModuleError::Case::downloadsUnavailable);
        MainTask<ModuleInstallationStatus> installing = install(id, report);
        co_await installing;
        succeeded = true;
    } catch (const CancellationError&) {
        paused = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Held from here on for the short steps that follow; the long download held it weakly.
    auto store = weak.lock();
    // If the store is gone after the download, nothing is reported and no field is cleared.
    if (!store) co_return;
    // The steps after the download run to their end even when a Pause comes late: the fields
    // must be cleared whatever happens.
    try {
        if (succeeded) {
            MainTask<void> refreshing = store->refreshOptionalModulesOfRuntime();
            co_await refreshing;
        } else if (paused) {
            store->noticePlace_ = {store->moduleActionScreen_, NoticePlace::Topic::modules};
            store->notice_ = localized(
                "Загрузка приостановлена. Её можно продолжить с того же места; предыдущая рабочая версия сохранена.",
                "Download paused. You can continue it from where it stopped; the previous working version is kept.");
            store->publish();
        } else {
            store->errorMessage_ = moduleFailureText(failure);
            store->publish();
        }
        // Statuses are re-read on all three outcomes, so a paused or failed run also updates the
        // cards.
        if (store->modules_.statuses) {
            MainTask<std::vector<ModuleInstallationStatus>> reading = store->modules_.statuses();
            std::vector<ModuleInstallationStatus> statuses = co_await reading;
            store->setOptionalModuleStatuses(std::move(statuses));
        }
        if (succeeded) {
            // A plugin module is then copied into the VST3 folder, and that step writes its own
            // notice. Any other module gets a notice whose wording depends on whether the runtime
            // reports itself running.
            if (pluginBundleName(id)) {
                MainTask<void> copying = store->installDownloadedPlugin(id);
                co_await copying;
            } else {
                MainTask<RuntimeState> reading = store->runtimeControlStore_->refreshState();
                RuntimeState state = co_await reading;
                store->noticePlace_ = {store->moduleActionScreen_, NoticePlace::Topic::modules};
                store->notice_ = state.kind() == RuntimeState::Kind::running
                                     ? localized("Модуль установлен и проверен для работы без интернета. Доступность "
                                                 "функции обновится после подготовки в приложении.",
                                                 "The module is installed and verified to work offline. The feature "
                                                 "becomes available once the app has prepared it.")
                                     : localized("Модуль установлен и проверен для работы без интернета.",
                                                 "The module is installed and verified to work offline.");
                store->publish();
            }
        }
    } catch (...) {
    }
    store->finishModuleInstallation();
}

// Clears the installation fields at once and re-reads the partial download sizes on a later
// main-loop turn, through a weak pointer. Resetting runningInstallation_ to 0 makes any progress
// report still in flight for the ended run be dropped.
void AppStore::finishModuleInstallation() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    postToMain([weak] {
        // The returned task is discarded; the refresh is not awaited here.
        if (auto store = weak.lock()) [[maybe_unused]] auto refreshing = store->refreshPartialDownloads();
    });
    runningInstallation_ = 0;
    installingModule_.reset();
    moduleDownloadProgress_.reset();
    moduleInstallationTask_.reset();
    publish();
}

void AppStore::installCuesPlugin() { installPlugin(OptionalModuleID::cuesVst3); }

void AppStore::installLooperPlugin() { installPlugin(OptionalModuleID::looperVst3); }

void AppStore::installPlugin(OptionalModuleID id) {
    // A plugin whose module is not yet ready goes through the download path. A ready one only
    // needs its bundle copied, which runs under isBusy_ instead of the installation fields.
    if (isBusy_ || installingModule_ || discardingModule_) return;
    const auto* status = statusOf(id);
    if (!status || status->state != ModuleInstallationState::ready) {
        installOptionalModule(id);
        return;
    }
    isBusy_ = true;
    moduleActionScreen_ = currentScreen();
    errorMessage_.reset();
    publish();
    std::weak_ptr<AppStore> weak = weak_from_this();
    // Captureless, so the weak pointer and id live in the coroutine frame as parameters rather
    // than in the lambda, which is gone once this method returns. isBusy_ is cleared once the copy
    // finishes.
    auto copy = [](std::weak_ptr<AppStore> weak, OptionalModuleID id) -> MainTask<void> {
        auto store = weak.lock();
        if (!store) co_return;
        MainTask<void> copying = store->installDownloadedPlugin(id);
        co_await copying;
        store->isBusy_ = false;
        store->publish();
    };
    [[maybe_unused]] auto task = copy(weak, id);
}

MainTask<void> AppStore::installDownloadedPlugin(OptionalModuleID id) {
    const bool cues = id == OptionalModuleID::cuesVst3;
    // The installer is chosen on the main thread and captured by value in the pool work, which
    // installs either the Cues or the Looper bundle.
    MainTask<ComponentInstaller> building = selectedComponentInstaller();
    ComponentInstaller installer = co_await building;
    auto work = [installer, cues] { return cues ? installer.installCuesPlugin() : installer.installLooperPlugin(); };
    ComponentInstallationResult result = co_await onPool(*loop_, work);
    // The installation state is re-read before the notice is chosen, so the plugin rows reflect
    // the copy by the time the message is published.
    MainTask<void> refreshing = refreshInstallation();
    co_await refreshing;
    using Case = ComponentInstallationState::Case;
    // The notice place is set for every outcome, using the screen captured when the action began.
    noticePlace_ = {moduleActionScreen_, NoticePlace::Topic::modules};
    // installed and alreadyInstalled share the success notice. deferred asks the user to quit
    // REAPER and run setup, and failed shows the state's own text. Any other state is reported as
    // a module without the plugin inside.
    switch (result.state.kind()) {
        case Case::installed:
        case Case::alreadyInstalled:
            notice_ = cues ? localized("Плагин Stagora Cues установлен в папку VST3. В REAPER выполните повторное "
                                       "сканирование плагинов.",
                                       "The Stagora Cues plug-in is installed in the VST3 folder. Re-scan plug-ins in "
                                       "REAPER.")
                           : localized("Плагин Stagora Looper установлен в папку VST3. В REAPER выполните повторное "
                                       "сканирование плагинов.",
                                       "The Stagora Looper plug-in is installed in the VST3 folder. Re-scan plug-ins "
                                       "in REAPER.");
            break;
        case Case::deferred:
            notice_ = localized("Плагин загружен. Закройте REAPER и нажмите «Настроить REAPER», чтобы заменить "
                                "установленную версию.",
                                "The plug-in is downloaded. Quit REAPER and click “Set up REAPER” to replace the "
                                "installed version.");
            break;
        case Case::failed: errorMessage_ = result.state.text(); break;
        default:
            errorMessage_ = cues ? localized("Модуль загружен, но плагин Stagora Cues в нём не найден. Удалите модуль "
                                             "и установите его снова.",
                                             "The module is downloaded, but the Stagora Cues plug-in was not found in "
                                             "it. Remove the module and install it again.")
                                 : localized("Модуль загружен, но плагин Stagora Looper в нём не найден. Удалите "
                                             "модуль и установите его снова.",
                                             "The module is downloaded, but the Stagora Looper plug-in was not found "
                                             "in it. Remove the module and install it again.");
            break;
    }
    publish();
}

MainTask<void> AppStore::discardModuleDownload(OptionalModuleID id) {
    // Only one discard runs at a time. The mark below is checked by the guards in
    // installOptionalModule, installPlugin and removeModule.
    if (discardingModule_) co_return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    const NoticePlace place{currentScreen(), NoticePlace::Topic::modules};
    // Marked before anything waits: from now until the sizes are read again, nothing may resume,
    // install, remove or discard beside the deletion, and the module cards show it.
    discardingModule_ = id;
    publish();
    // If this module is the one installing, its task is cancelled and awaited to its end before
    // any files are deleted. The store may be released during that wait, and then nothing more
    // happens.
    if (installingModule_ == id && moduleInstallationTask_) {
        MainTask<void> running = *moduleInstallationTask_;
        running.cancel();
        TaskEnd ending{running};
        co_await ending;
        if (!weak.lock()) co_return;
    }
    std::exception_ptr failure;
    try {
        // A missing discard operation is reported as an unsafePath error.
        if (!modules_.discardPartial) throw OptionalModuleError(OptionalModuleError::Case::unsafePath);
        MainTask<void> discarding = modules_.discardPartial(id);
        co_await discarding;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!weak.lock()) co_return;
    // An error shows describe's text; on success, the notice goes to the screen captured at the
    // start.
    if (failure) {
        errorMessage_ = describe(failure);
    } else {
        notice_ = localized("Загруженная часть модуля удалена.", "The downloaded part of the module was removed.");
        noticePlace_ = place;
    }
    publish();
    // Sizes are re-read before the mark is cleared, so the cards show the new sizes by the time
    // other actions are allowed again.
    MainTask<void> refreshing = refreshPartialDownloads();
    co_await refreshing;
    if (auto store = weak.lock()) {
        store->discardingModule_.reset();
        store->publish();
    }
}

MainTask<void> AppStore::refreshPartialDownloads() {
    // Each module's partial size is read in allOptionalModuleIDs order, one await at a time, and
    // only sizes of at least one byte are kept. For example, reads of 0 and 512 leave a map with
    // just the 512 entry. Without a partialBytes function the map is empty, which clears all
    // stored sizes.
    std::weak_ptr<AppStore> weak = weak_from_this();
    auto partialBytes = modules_.partialBytes;
    std::map<OptionalModuleID, std::int64_t> sizes;
    for (auto id : allOptionalModuleIDs) {
        if (!partialBytes) break;
        MainTask<std::int64_t> reading = partialBytes(id);
        std::int64_t size = co_await reading;
        if (size >= 1) sizes[id] = size;
    }
    // The store may have gone during the reads; the result is applied only while it still exists.
    if (auto store = weak.lock()) store->setOptionalModulePartialBytes(std::move(sizes));
}

MainTask<void> AppStore::refreshModuleCatalog() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    // The published catalog is fetched first. When it is not accepted, or the store has gone
    // meanwhile, nothing else is refreshed.
    auto refreshPublished = modules_.refreshPublishedCatalog;
    if (!refreshPublished) co_return;
    MainTask<bool> fetching = refreshPublished();
    const bool accepted = co_await fetching;
    auto store = weak.lock();
    if (!store || !accepted) co_return;
    // On acceptance the runtime refreshes its modules, and then the statuses and the partial
    // download sizes are re-read, in that order.
    MainTask<void> refreshing = store->refreshOptionalModulesOfRuntime();
    co_await refreshing;
    if (store->modules_.statuses) {
        MainTask<std::vector<ModuleInstallationStatus>> reading = store->modules_.statuses();
        std::vector<ModuleInstallationStatus> statuses = co_await reading;
        store->setOptionalModuleStatuses(std::move(statuses));
    }
    MainTask<void> partials = store->refreshPartialDownloads();
    co_await partials;
}

}  // namespace stagora
