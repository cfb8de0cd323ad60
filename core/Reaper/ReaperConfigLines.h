#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// The text rules shared by the planners of REAPER's configuration files. Texts are byte
// strings; a line keeps its "\n" (and a "\r" before it), so joining the lines gives the
// text back exactly. Nothing here assumes valid UTF-8: a byte that does not start a
// valid sequence counts as one ordinary, non-blank character.
class ReaperConfigLines {
public:
    ReaperConfigLines() = delete;

    static std::vector<std::string> split(std::string_view text);
    static std::string join(const std::vector<std::string>& lines);
    // "\r\n" when the text holds it anywhere, else "\n".
    static std::string_view addedLineEnding(std::string_view text);
    // "\r\n", "\n" or nothing, as the line itself ends.
    static std::string_view ownEnding(std::string_view line);

    // Unicode White_Space (which holds "\r" and "\n") trimmed from both ends.
    static std::string_view trimWhiteSpace(std::string_view text);
    static std::string_view trimSpacesAndTabs(std::string_view text);
    // Decimal digits with an optional "+" or "-" that fit a signed 64-bit integer.
    static std::optional<std::int64_t> parseInteger(std::string_view text);

    // The number of a numbered line of reaper-menu.ini ("item_3 = ...", "icon_3=..."): the
    // line, trimmed of Unicode White_Space, begins with `prefix` and holds "="; what lies
    // between the prefix and the first "=", trimmed the same way, is a decimal integer.
    // White space is the menu item pattern's own, so every reader agrees on which lines
    // are items and which numbers they carry.
    static std::optional<std::int64_t> numberedKey(std::string_view line, std::string_view prefix);

    // A menu item line: optional blanks, "item_", digits, blanks, "=", blanks, an optional
    // "_", the command id (a run of non-blank characters) and the rest up to the first
    // "\r" or "\n". Hand-written so that a line of several megabytes costs one pass.
    struct MenuItem {
        std::size_t prefixEnd = 0;  // after "=" and the blanks that follow it
        bool underscore = false;
        std::size_t idBegin = 0;
        std::size_t idEnd = 0;
        std::string_view commandID;
    };
    static std::optional<MenuItem> menuItem(std::string_view line);

    // Decodes the scalar at `position`: its value and byte length. An invalid byte gives
    // U+FFFD and length 1.
    static std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t position);
    static bool isWhiteSpaceAt(std::string_view text, std::size_t position, std::size_t* length);
};

}  // namespace stagora
