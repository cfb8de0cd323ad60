/*
 * Reads and edits the toolbar sections of reaper-menu.ini text: splits the text into bracketed
 * sections, finds which toolbars hold an item for a command ID, collects titles the user changed,
 * and adds the system's item to one toolbar. add returns nullopt whenever the section cannot be
 * extended with certainty: a repeated header, a main section without a title, an unreadable item,
 * item numbers that are not 0 to n-1, or too many items. When the section does not exist, add
 * appends a new one, and for the main toolbar it starts with the entries of factoryMainItems ahead
 * of the new item.
 */
#include "Reaper/ReaperToolbarConfig.h"

#include <algorithm>

#include "Reaper/ReaperConfigLines.h"

namespace stagora {

using Lines = ReaperConfigLines;

const std::array<std::string_view, 17> ReaperToolbarConfig::factoryMainItems = {
    "40023 New project...",
    "40025 Open project...",
    "40026 Save project",
    "40021 Project settings...",
    "40029 Undo",
    "40030 Redo",
    "40364 Enable metronome",
    "42616 Marquee selection",
    "-1",
    "40041 Enable auto-crossfade",
    "1156 Enable item and track media/razor edit grouping",
    "1162 Toggle ripple editing",
    "40070 Move envelope points with media items",
    "40145 Show arrange view grid",
    "1157 Enable snapping",
    "1135 Enable locking",
    "42618 Razor editing",
};

namespace {

// The match is exact and case-sensitive against each toolbar's section name.
std::optional<ReaperToolbar> toolbarNamed(std::string_view name) {
    for (const auto& toolbar : ReaperToolbar::all()) {
        if (toolbar.section() == name) return toolbar;
    }
    return std::nullopt;
}

}  // namespace

// Lines before the first header belong to no section and are dropped; the name between the
// brackets is not trimmed, so "[ Main toolbar ]" matches no toolbar.
std::vector<ReaperToolbarConfig::Section> ReaperToolbarConfig::sections(std::string_view text) {
    std::vector<Section> result;
    for (auto& line : Lines::split(text)) {
        std::string_view trimmed = Lines::trimWhiteSpace(line);
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            result.push_back(Section{std::string(trimmed.substr(1, trimmed.size() - 2)), {}});
        } else if (!result.empty()) {
            result.back().lines.push_back(std::move(line));
        }
    }
    return result;
}

std::vector<ReaperToolbar> ReaperToolbarConfig::locations(const std::optional<std::string>& menu,
                                                          std::string_view commandID) {
    std::vector<ReaperToolbar> found;
    for (const auto& section : sections(menu.value_or(""))) {
        auto toolbar = toolbarNamed(section.name);
        if (!toolbar) continue;
        // A line counts only when menuItem can parse it and its command ID is exactly the one
        // asked for.
        bool holds = std::any_of(section.lines.begin(), section.lines.end(), [&](const std::string& line) {
            auto item = Lines::menuItem(line);
            return item && item->commandID == commandID;
        });
        if (holds && std::find(found.begin(), found.end(), *toolbar) == found.end()) found.push_back(*toolbar);
    }
    // Sorting uses the toolbar order, main first and then floating by number, and the find above
    // keeps each toolbar once.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> ReaperToolbarConfig::add(const std::optional<std::string>& menu, ReaperToolbar toolbar,
                                                    std::string_view commandID) {
    const std::string text = menu.value_or("");
    std::vector<std::string> lines = Lines::split(text);
    const std::string ending(Lines::addedLineEnding(text));
    // The item's value is the command ID with a leading underscore, followed by " Stagora".
    const std::string value = "_" + std::string(commandID) + " Stagora";
    const std::string header = "[" + toolbar.section() + "]";

    std::vector<std::size_t> headers;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Lines::trimWhiteSpace(lines[i]) == header) headers.push_back(i);
    }
    // Two sections with the same header leave it unclear which one REAPER uses, so nothing is
    // added.
    if (headers.size() > 1) return std::nullopt;

    if (headers.size() == 1) {
        const std::size_t start = headers[0];
        std::size_t end = start + 1;
        while (end < lines.size() && !Lines::trimWhiteSpace(lines[end]).starts_with("[")) ++end;

        if (toolbar.isMain()) {
            bool titled = false;
            for (std::size_t i = start + 1; i < end && !titled; ++i) {
                titled = Lines::trimWhiteSpace(lines[i]).starts_with("title=");
            }
            // A main toolbar section without a title= line is refused.
            if (!titled) return std::nullopt;
        }
        std::vector<std::int64_t> numbers;
        for (std::size_t i = start + 1; i < end; ++i) {
            std::string_view line = lines[i];
            // Items are found with the blanks the item pattern allows, so that an item
            // written with a no-break space is counted and never given a second number.
            if (!Lines::trimWhiteSpace(line).starts_with("item_")) continue;
            // Each item must be one REAPER can read back, or renumbering it would be a guess.
            if (!Lines::menuItem(line)) return std::nullopt;
            if (auto number = Lines::numberedKey(line, "item_")) numbers.push_back(*number);
        }
        if (numbers.size() > maximumItems) return std::nullopt;
        std::sort(numbers.begin(), numbers.end());
        // Example: items 0, 1 and 2 give a new item_3; items 0 and 2, or 0 and 0, are refused
        // because some number from 0 to n-1 is missing.
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] != static_cast<std::int64_t>(i)) return std::nullopt;
        }
        std::string& last = lines[end - 1];
        // The last line of the section, which may be the header itself, gets a line ending if it
        // has none, so the inserted item starts a line of its own before the next section.
        if (Lines::ownEnding(last).empty()) last += ending;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end),
                     "item_" + std::to_string(numbers.size()) + "=" + value + ending);
        return Lines::join(lines);
    }

    std::vector<std::string> items;
    if (toolbar.isMain()) {
        for (auto item : factoryMainItems) items.emplace_back(item);
    }
    items.push_back(value);
    std::string result = text;
    // The new section starts on a fresh line when the text does not already end with a newline.
    if (!result.empty() && !result.ends_with('\n')) result += ending;
    result += header + ending;
    for (std::size_t i = 0; i < items.size(); ++i) result += "item_" + std::to_string(i) + "=" + items[i] + ending;
    // Example: for floating toolbar 3 the new section is "[Floating toolbar 3]", then
    // "item_0=_<id> Stagora", then "title=Toolbar 3".
    result += "title=" + toolbar.defaultTitle() + ending;
    return result;
}

std::map<ReaperToolbar, std::string> ReaperToolbarConfig::titles(const std::optional<std::string>& menu) {
    std::map<ReaperToolbar, std::string> result;
    for (const auto& section : sections(menu.value_or(""))) {
        auto toolbar = toolbarNamed(section.name);
        if (!toolbar) continue;
        for (const auto& line : section.lines) {
            std::string_view trimmed = Lines::trimWhiteSpace(line);
            // Only the first title= line of a section is read; the break below stops there even
            // when its value is empty.
            if (!trimmed.starts_with("title=")) continue;
            std::string_view title = Lines::trimSpacesAndTabs(trimmed.substr(6));
            // An empty title or REAPER's default title is left out, so the map holds only renamed
            // toolbars; a later section with the same name overwrites an earlier entry.
            if (!title.empty() && title != toolbar->defaultTitle()) result[*toolbar] = std::string(title);
            break;
        }
    }
    return result;
}

}  // namespace stagora
