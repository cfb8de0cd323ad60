#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// A physical key named by its web key code plus four modifier flags. On this platform the
// Command flag is the Super key and Option is Alt.
struct KaraokeEmergencyShortcut {
    std::string code;
    bool command = false;
    bool control = false;
    bool option = false;
    bool shift = false;

    static KaraokeEmergencyShortcut defaultShortcut();
    // Parses the text of one shortcut object; refuses extra or missing keys and invalid shortcuts.
    static KaraokeEmergencyShortcut parse(std::string_view json);
    // Reads the five fields of a decoded object (extra keys are not looked at).
    static KaraokeEmergencyShortcut decode(const nlohmann::json& object);

    bool isValid() const;
    // The keyboard map's name of the physical key (four characters at most), or nothing.
    std::optional<std::string> keyName() const;
    // X11 modifier bits: Shift, Control, Mod1 (Alt) and Mod4 (Super).
    std::uint32_t modifierMask() const;

    nlohmann::ordered_json toJSON() const;
    bool operator==(const KaraokeEmergencyShortcut&) const = default;
};

// The supported web key names and the keyboard map's name of each key.
std::optional<std::string> karaokeKeyboardMapName(std::string_view webCode);

}  // namespace stagora
