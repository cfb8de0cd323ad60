#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Models/ApplicationPaths.h"
#include "Reaper/ReaperConfigSnapshot.h"
#include "Reaper/ReaperSetupReport.h"
#include "Reaper/ReaperToolbar.h"

namespace stagora {

// The system's view of one REAPER resource folder: whether the bridge script is an
// Action, whether a button runs it, whether REAPER scanned the Cues plug-in and whether
// the Web Interface is configured; and the guarded, backed-up changes that set these
// up or take them out. A plain value that reads the disk afresh on every call; its
// operations block and belong on a background task.
class ReaperSetupService {
public:
    using Path = std::filesystem::path;
    using ReaperRunning = std::function<bool()>;
    // Takes an item away; the default moves it to the user's Trash.
    using Remove = std::function<void(const Path&)>;

    ReaperSetupService(ApplicationPaths paths, std::optional<Path> reaperResource,
                       ReaperRunning reaperRunning = [] { return isReaperRunning(); });

    const ApplicationPaths& paths() const { return paths_; }
    const Path& resourceDirectory() const { return resourceDirectory_; }

    // A process of this user whose executable is named exactly "reaper", also when that file
    // was replaced or deleted while it runs, or whose kernel process name is "reaper".
    static bool isReaperRunning();

    // Never throws: failures become states.
    ReaperSetupReport inspect() const;
    ReaperSetupState inspectWebInterface() const;
    ReaperSetupState pluginDiscovery() const;
    // REAPER.ini in the resource folder: that exact name, else the first entry equal to it
    // ignoring letter case (REAPER on Linux may write "reaper.ini"), else that name.
    Path reaperINI() const;

    // Registers the Action, adds its button and enables the Web Interface in one guarded
    // pass with a backup of every file it replaces. Never throws.
    ReaperSetupReport configure(std::optional<ReaperToolbar> toolbar) const;
    // Takes the system's Actions and items out again and removes Scripts/Stagora; answers
    // the backup folder, absent when no file had to change. Refuses before changing
    // anything when REAPER runs or the scripts folder could not be removed safely; a
    // failure after the backup was made is a ReaperIntegrationRemovalError naming it.
    std::optional<Path> removeIntegration(const Remove& remove = &ReaperSetupService::moveToTrash) const;
    void removeCuesPlugin(const Remove& remove = &ReaperSetupService::moveToTrash) const;
    void removeLooperPlugin(const Remove& remove = &ReaperSetupService::moveToTrash) const;

    // Moves the item to the user's Trash; throws TrashError when it cannot, and never deletes
    // in its place.
    static void moveToTrash(const Path& item);

    // The texts of the manual steps.
    static std::string notRunInstruction();
    static std::string webInterfaceInstruction();
    static std::string rescanInstruction();

    // One file to replace and its new text.
    using Change = std::pair<ReaperConfigSnapshot, std::string>;
    struct WebPlan {
        ReaperSetupState state;
        std::optional<Change> change;
    };
    WebPlan planWebInterface() const;
    // Backs up every file of the list, then replaces them in order; `backup` is set as
    // soon as the folder exists, and stays set when a later step fails.
    void apply(const std::vector<Change>& changes, std::optional<Path>& backup) const;
    // Whether an item of the system's own exists, throwing when it could not be removed
    // safely (an unsafe folder chain, or the item itself a symbolic link).
    bool checkOwnedArtifact(const Path& item) const;
    void removeOwnedArtifact(const Path& item, const Remove& remove) const;

    // The text an error shows the user: the system's own message for its errors, the
    // platform's description otherwise.
    static std::string localizedDescription(const std::exception& error);

    static constexpr std::int64_t configurationLimit = 4'194'304;
    static constexpr std::int64_t scriptLimit = 2'097'152;

private:
    Path file(const char* name) const { return resourceDirectory_ / name; }
    Path cuesBundle() const;
    Path looperBundle() const;

    ApplicationPaths paths_;
    Path resourceDirectory_;
    ReaperRunning reaperRunning_;
};

}  // namespace stagora
