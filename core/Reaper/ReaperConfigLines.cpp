/*
 * Splits configuration text into lines that keep their own endings, joins them back, and supplies
 * the trimming, integer and menu-item parsing that planners apply line by line. Non-ASCII bytes
 * are decoded one scalar at a time through scalarAt, so a malformed byte advances the scan by
 * exactly one byte. trimWhiteSpace, numberedKey and menuItem all measure blanks through that same
 * decoder, so they agree on where blanks are.
 */
#include "Reaper/ReaperConfigLines.h"

#include "Support/DecimalInteger.h"
#include "Support/UTF8.h"

namespace stagora {

// Example: "a\r\nb" gives "a\r\n" and "b"; empty text gives no lines, and text ending in "\n"
// leaves no empty last line.
std::vector<std::string> ReaperConfigLines::split(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, newline + 1 - start));
        start = newline + 1;
    }
    return lines;
}

std::string ReaperConfigLines::join(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size();
    std::string text;
    // One reservation for the summed sizes avoids regrowing while appending.
    text.reserve(size);
    for (const auto& line : lines) text += line;
    return text;
}

std::string_view ReaperConfigLines::addedLineEnding(std::string_view text) {
    // A single CRLF anywhere makes added lines CRLF, even in a file that mixes endings.
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string_view ReaperConfigLines::ownEnding(std::string_view line) {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with("\n")) return "\n";
    return "";
}

std::pair<char32_t, std::size_t> ReaperConfigLines::scalarAt(std::string_view text, std::size_t position) {
    auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80) return {byte, 1};
    // The lead byte picks the length: 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 and above four; a
    // continuation byte 0x80–0xBF gets 0 and is invalid.
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || position + length > text.size()) return {0xFFFD, 1};
    std::string_view piece = text.substr(position, length);
    auto scalars = UTF8::scalars(piece);
    // Anything the decoder refuses, or that is not exactly one scalar, falls back to U+FFFD over
    // one byte, which is not white space.
    if (!scalars || scalars->size() != 1) return {0xFFFD, 1};
    return {(*scalars)[0], length};
}

bool ReaperConfigLines::isWhiteSpaceAt(std::string_view text, std::size_t position, std::size_t* length) {
    auto [scalar, size] = scalarAt(text, position);
    if (length) *length = size;
    return UTF8::isWhiteSpace(scalar);
}

std::string_view ReaperConfigLines::trimWhiteSpace(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    // Walks forward scalar by scalar; begin stays at text.size() until the first non-blank.
    // Example: " x\n" gives "x".
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        if (!isWhiteSpaceAt(text, i, &length)) {
            if (begin == text.size()) begin = i;
            end = i + length;
        }
        i += length;
    }
    // An all-blank or empty text yields an empty view at its end.
    if (begin == text.size()) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

std::string_view ReaperConfigLines::trimSpacesAndTabs(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return text.substr(text.size());
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end + 1 - begin);
}

std::optional<std::int64_t> ReaperConfigLines::parseInteger(std::string_view text) { return parseDecimalInteger(text); }

std::optional<std::int64_t> ReaperConfigLines::numberedKey(std::string_view line, std::string_view prefix) {
    std::string_view trimmed = trimWhiteSpace(line);
    if (!trimmed.starts_with(prefix)) return std::nullopt;
    std::size_t equals = trimmed.find('=');
    // equals < prefix.size() means the first "=" lies inside the prefix itself.
    if (equals == std::string_view::npos || equals < prefix.size()) return std::nullopt;
    // Example: "  item_12 = x" with prefix "item_" gives 12.
    return parseInteger(trimWhiteSpace(trimmed.substr(prefix.size(), equals - prefix.size())));
}

std::optional<ReaperConfigLines::MenuItem> ReaperConfigLines::menuItem(std::string_view line) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        std::size_t length = 1;
        while (i < line.size() && isWhiteSpaceAt(line, i, &length)) i += length;
    };
    skipBlanks();
    if (!line.substr(i).starts_with("item_")) return std::nullopt;
    // Five is the length of "item_".
    i += 5;
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Only ASCII digits count, so a sign or a blank right after "item_" means no item.
    if (i == digits) return std::nullopt;
    skipBlanks();
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    skipBlanks();
    MenuItem item;
    item.prefixEnd = i;
    auto nonBlankRun = [&](std::size_t from) {
        std::size_t j = from;
        std::size_t length = 1;
        while (j < line.size() && !isWhiteSpaceAt(line, j, &length)) j += length;
        return j;
    };
    std::size_t runEnd = nonBlankRun(i);
    // No command id after the "=" means the line is no item.
    if (runEnd == i) return std::nullopt;
    // A lone "_" is the id itself: the id needs at least one character.
    if (line[i] == '_' && runEnd > i + 1) {
        // Example: "item_1=_RS12 x" sets underscore and commandID "RS12".
        item.underscore = true;
        item.idBegin = i + 1;
    } else {
        item.idBegin = i;
    }
    item.idEnd = runEnd;
    item.commandID = line.substr(item.idBegin, item.idEnd - item.idBegin);
    return item;
}

}  // namespace stagora
