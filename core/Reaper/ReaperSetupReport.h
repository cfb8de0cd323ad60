#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Reaper/ReaperSetupState.h"
#include "Reaper/ReaperToolbar.h"

namespace stagora {

// The REAPER setup of one resource folder, as the window shows it.
struct ReaperSetupReport {
    std::filesystem::path resourceDirectory;
    ReaperSetupState action = ReaperSetupState::missing();       // the script is registered and installed
    ReaperSetupState toolbar = ReaperSetupState::missing();      // a toolbar or menu item runs the Action
    ReaperSetupState pluginDiscovery = ReaperSetupState::missing();  // REAPER has scanned the Cues plug-in
    ReaperSetupState webInterface = ReaperSetupState::missing();     // the Web Interface on port 8080
    std::optional<std::string> commandID;
    // The copies of the REAPER files taken before the last change; absent when nothing was backed up.
    std::optional<std::filesystem::path> backupDirectory;
    // Each at most once, in the order of ReaperToolbar::all().
    std::vector<ReaperToolbar> toolbarLocations;
    std::map<ReaperToolbar, std::string> toolbarTitles;

    friend bool operator==(const ReaperSetupReport&, const ReaperSetupReport&) = default;
};

}  // namespace stagora
