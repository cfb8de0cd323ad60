#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Reaper/ReaperToolbar.h"

namespace stagora {

// Pure text operations on the toolbar sections of reaper-menu.ini. An absent menu text
// (the file does not exist) counts as empty.
class ReaperToolbarConfig {
public:
    ReaperToolbarConfig() = delete;

    // REAPER's factory items of the main toolbar, item 0 first; used only to create the section.
    static const std::array<std::string_view, 17> factoryMainItems;
    // A section may hold this many items before the button is added.
    static constexpr std::size_t maximumItems = 1000;

    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };
    static std::vector<Section> sections(std::string_view text);

    // The toolbars, in the order of ReaperToolbar::all(), whose section holds an item for the command.
    static std::vector<ReaperToolbar> locations(const std::optional<std::string>& menu, std::string_view commandID);
    // The menu with the system's button added to that toolbar, or nothing when its section
    // cannot be changed safely.
    static std::optional<std::string> add(const std::optional<std::string>& menu, ReaperToolbar toolbar,
                                          std::string_view commandID);
    // The titles the user gave to toolbars (non-empty and not the default title).
    static std::map<ReaperToolbar, std::string> titles(const std::optional<std::string>& menu);
};

}  // namespace stagora
