/*
 * Scripts the optional module operations for tests. operations() returns an
 * OptionalModuleOperations whose callbacks log into calls, answer from the fields the test has set
 * beforehand, and can be held at a latch or gate. The callbacks capture only a weak pointer, so
 * the object must be owned by a shared_ptr for weak_from_this, and it must still be alive whenever
 * a callback runs.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MainLoopSupport.h"
#include "Stores/OptionalModuleOperations.h"

namespace stagora::testing {

// A module manager whose answers the test sets and whose calls are recorded in order.
struct ScriptedModules : std::enable_shared_from_this<ScriptedModules> {
    // Entries such as "install:<raw id>", "inspect", "statuses", "partials", "discard:<raw id>"
    // and "catalog", in the order the calls were made.
    std::vector<std::string> calls;
    std::vector<ModuleInstallationStatus> statuses;
    // Partial download size per module; an id with no entry reads as 0, and a successful discard
    // erases the entry.
    std::map<OptionalModuleID, std::int64_t> partials;
    // Installed folder per module; an id with no entry yields nullopt.
    std::map<OptionalModuleID, std::filesystem::path> roots;
    // Sent from another thread before the install waits for `holdInstall`.
    std::vector<ModuleDownloadProgress> reports;
    CancellableGate* holdInstall = nullptr;
    Latch* holdCatalog = nullptr;
    // Holds the next look for an installed folder only.
    Latch* holdNextRoot = nullptr;
    // Rethrown after any hold, so an install held at holdInstall only fails once the gate lets it
    // go.
    std::exception_ptr installFailure;
    std::exception_ptr discardFailure;
    // What an install leaves behind: the statuses and partial sizes it changes to.
    std::function<void(OptionalModuleID)> onInstalled;
    bool catalogAccepted = false;
    OptionalModuleOperations::Progress lastProgress;

    // One status per entry of allOptionalModuleIDs, all in the given state and with the given
    // size, the other fields left empty.
    static std::vector<ModuleInstallationStatus> allIn(ModuleInstallationState state, std::int64_t size = 1000) {
        std::vector<ModuleInstallationStatus> all;
        for (auto id : allOptionalModuleIDs) all.push_back({id, state, {}, size, {}, {}, {}});
        return all;
    }
    // Changes every status carrying the id; an id absent from statuses changes nothing.
    void setState(OptionalModuleID id, ModuleInstallationState state) {
        for (auto& status : statuses) {
            if (status.id == id) status.state = state;
        }
    }

    OptionalModuleOperations operations() {
        std::weak_ptr<ScriptedModules> weak = weak_from_this();
        OptionalModuleOperations ops;
        // The reports run on a separate thread that is joined at once, so every progress call has
        // returned before the install can be held, fail or call onInstalled.
        ops.install = [weak](OptionalModuleID id, OptionalModuleOperations::Progress progress)
            -> MainTask<ModuleInstallationStatus> {
            auto self = weak.lock();
            self->calls.push_back("install:" + std::string(rawValue(id)));
            self->lastProgress = progress;
            // The manager reports from its own thread.
            auto reports = self->reports;
            std::thread reporter([progress, reports] {
                for (const auto& report : reports) progress(report);
            });
            reporter.join();
            if (self->holdInstall) co_await *self->holdInstall;
            if (self->installFailure) std::rethrow_exception(self->installFailure);
            if (self->onInstalled) self->onInstalled(id);
            // The result is ready whatever onInstalled changed in statuses or partials.
            co_return ModuleInstallationStatus{id, ModuleInstallationState::ready, {}, {}, {}, {}, {}};
        };
        ops.inspect = [weak]() -> MainTask<std::vector<ModuleInstallationStatus>> {
            auto self = weak.lock();
            self->calls.push_back("inspect");
            co_return self->statuses;
        };
        ops.statuses = [weak]() -> MainTask<std::vector<ModuleInstallationStatus>> {
            auto self = weak.lock();
            self->calls.push_back("statuses");
            co_return self->statuses;
        };
        ops.partialBytes = [weak](OptionalModuleID id) -> MainTask<std::int64_t> {
            auto self = weak.lock();
            // Only asks about lyricsSync are logged, so the log shows "partials" once for each
            // such ask, not once per module.
            if (id == OptionalModuleID::lyricsSync) self->calls.push_back("partials");
            auto found = self->partials.find(id);
            co_return found == self->partials.end() ? 0 : found->second;
        };
        ops.discardPartial = [weak](OptionalModuleID id) -> MainTask<void> {
            auto self = weak.lock();
            self->calls.push_back("discard:" + std::string(rawValue(id)));
            if (self->discardFailure) std::rethrow_exception(self->discardFailure);
            self->partials.erase(id);
            co_return;
        };
        ops.installedRoot = [weak](OptionalModuleID id) -> MainTask<std::optional<std::filesystem::path>> {
            auto self = weak.lock();
            // std::exchange clears holdNextRoot before awaiting it, so only the next lookup is
            // held and later ones go straight to roots.
            if (auto* held = std::exchange(self->holdNextRoot, nullptr)) co_await *held;
            auto found = self->roots.find(id);
            if (found == self->roots.end()) co_return std::nullopt;
            co_return found->second;
        };
        ops.refreshPublishedCatalog = [weak]() -> MainTask<bool> {
            auto self = weak.lock();
            self->calls.push_back("catalog");
            if (self->holdCatalog) co_await *self->holdCatalog;
            co_return self->catalogAccepted;
        };
        return ops;
    }
};

}  // namespace stagora::testing
