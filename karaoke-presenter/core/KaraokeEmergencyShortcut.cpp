/*
 * Describes the emergency shortcut as a web key code plus modifier flags, checks it strictly when
 * parsed from text, and turns it into a keyboard-map key name and an X11 modifier mask. parse
 * limits the text's size, requires exactly the five keys, decodes them and then applies isValid.
 * isValid and keyName use the same lookup table, so a code missing from it is both invalid and has
 * no key name.
 */
#include "KaraokeEmergencyShortcut.h"

#include "KaraokeJSON.h"
#include "KaraokeSafetyProtocolError.h"

#include <map>
#include <set>

namespace stagora {

namespace {

// Bit positions of the X11 Shift, Control, Mod1 and Mod4 masks; bit 1 is never set here.
constexpr std::uint32_t shiftMask = 1u << 0;
constexpr std::uint32_t controlMask = 1u << 2;
constexpr std::uint32_t altMask = 1u << 3;    // Mod1
constexpr std::uint32_t superMask = 1u << 6;  // Mod4

// Web key codes name positions on the keyboard, as the keyboard map's key names do, so the
// mapping is fixed whatever layout the user has chosen.
const std::map<std::string, std::string, std::less<>>& keyTable() {
    // Built once on the first call and shared afterwards. std::less<> lets find take a string_view
    // without building a string.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"KeyA", "AC01"}, {"KeyS", "AC02"}, {"KeyD", "AC03"}, {"KeyF", "AC04"}, {"KeyG", "AC05"},
        {"KeyH", "AC06"}, {"KeyJ", "AC07"}, {"KeyK", "AC08"}, {"KeyL", "AC09"}, {"Semicolon", "AC10"},
        {"Quote", "AC11"}, {"KeyQ", "AD01"}, {"KeyW", "AD02"}, {"KeyE", "AD03"}, {"KeyR", "AD04"},
        {"KeyT", "AD05"}, {"KeyY", "AD06"}, {"KeyU", "AD07"}, {"KeyI", "AD08"}, {"KeyO", "AD09"},
        {"KeyP", "AD10"}, {"BracketLeft", "AD11"}, {"BracketRight", "AD12"}, {"KeyZ", "AB01"},
        {"KeyX", "AB02"}, {"KeyC", "AB03"}, {"KeyV", "AB04"}, {"KeyB", "AB05"}, {"KeyN", "AB06"},
        {"KeyM", "AB07"}, {"Comma", "AB08"}, {"Period", "AB09"}, {"Slash", "AB10"}, {"Digit1", "AE01"},
        {"Digit2", "AE02"}, {"Digit3", "AE03"}, {"Digit4", "AE04"}, {"Digit5", "AE05"}, {"Digit6", "AE06"},
        {"Digit7", "AE07"}, {"Digit8", "AE08"}, {"Digit9", "AE09"}, {"Digit0", "AE10"}, {"Minus", "AE11"},
        {"Equal", "AE12"}, {"Backquote", "TLDE"}, {"Backslash", "BKSL"}, {"Enter", "RTRN"}, {"Tab", "TAB"},
        {"Space", "SPCE"}, {"Backspace", "BKSP"}, {"F1", "FK01"}, {"F2", "FK02"}, {"F3", "FK03"},
        {"F4", "FK04"}, {"F5", "FK05"}, {"F6", "FK06"}, {"F7", "FK07"}, {"F8", "FK08"}, {"F9", "FK09"},
        {"F10", "FK10"}, {"F11", "FK11"}, {"F12", "FK12"}, {"Home", "HOME"}, {"PageUp", "PGUP"},
        {"Delete", "DELE"}, {"End", "END"}, {"PageDown", "PGDN"}, {"ArrowLeft", "LEFT"},
        {"ArrowRight", "RGHT"}, {"ArrowDown", "DOWN"}, {"ArrowUp", "UP"},
    };
    return table;
}

}  // namespace

std::optional<std::string> karaokeKeyboardMapName(std::string_view webCode) {
    const auto& table = keyTable();
    auto found = table.find(webCode);
    // A code outside the table gives nothing, and so does a letter-case variant such as "keya",
    // because matching is exact.
    if (found == table.end()) return std::nullopt;
    return found->second;
}

KaraokeEmergencyShortcut KaraokeEmergencyShortcut::defaultShortcut() {
    // Fields in declaration order: Period with command and shift set, control and option clear.
    return {"Period", true, false, false, true};
}

KaraokeEmergencyShortcut KaraokeEmergencyShortcut::decode(const nlohmann::json& object) {
    KaraokeEmergencyShortcut shortcut;
    shortcut.code = decodeString(object, "code");
    shortcut.command = decodeBool(object, "command");
    shortcut.control = decodeBool(object, "control");
    shortcut.option = decodeBool(object, "option");
    shortcut.shift = decodeBool(object, "shift");
    return shortcut;
}

KaraokeEmergencyShortcut KaraokeEmergencyShortcut::parse(std::string_view json) {
    // Texts over 1024 bytes are refused before any parsing is attempted.
    if (json.size() > 1024) throw KaraokeSafetyProtocolError::invalidShortcut();
    const nlohmann::json document = readKaraokeJSONDocument(json);
    if (!document.is_object()) throw KaraokeSafetyProtocolError::invalidShortcut();
    static const std::set<std::string> expected = {"code", "command", "control", "option", "shift"};
    std::set<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.insert(it.key());
    // Comparing whole key sets refuses a missing key and an extra key alike.
    if (keys != expected) throw KaraokeSafetyProtocolError::invalidShortcut();
    KaraokeEmergencyShortcut shortcut = decode(document);
    if (!shortcut.isValid()) throw KaraokeSafetyProtocolError::invalidShortcut();
    return shortcut;
}

bool KaraokeEmergencyShortcut::isValid() const {
    // At least one of command or control is required, so shift or option alone, or no modifier at
    // all, is refused.
    return (command || control) && karaokeKeyboardMapName(code).has_value();
}

std::optional<std::string> KaraokeEmergencyShortcut::keyName() const {
    return karaokeKeyboardMapName(code);
}

std::uint32_t KaraokeEmergencyShortcut::modifierMask() const {
    std::uint32_t mask = 0;
    // Example: the default shortcut sets command and shift, giving 64 | 1 = 65.
    if (command) mask |= superMask;
    if (shift) mask |= shiftMask;
    if (option) mask |= altMask;
    if (control) mask |= controlMask;
    return mask;
}

// Writes exactly the five keys that parse requires.
nlohmann::ordered_json KaraokeEmergencyShortcut::toJSON() const {
    nlohmann::ordered_json object;
    object["code"] = code;
    object["command"] = command;
    object["control"] = control;
    object["option"] = option;
    object["shift"] = shift;
    return object;
}

}  // namespace stagora
