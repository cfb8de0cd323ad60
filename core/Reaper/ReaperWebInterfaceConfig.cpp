/*
 * Finds the one "[reaper]" section of REAPER.ini text, tells whether an HTTP surface on port 8080
 * is among its first csurf_cnt surfaces, and adds one when none is. section() reads the lines once
 * into a record of first-seen keys, their line indices, the count and the last csurf_ line.
 * isEnabled and enable both work from that record. enable rewrites the csurf_<n> and csurf_cnt
 * lines in place when they exist and inserts them otherwise, so every other line is joined back
 * unchanged.
 */
#include "Reaper/ReaperWebInterfaceConfig.h"

#include "Reaper/ReaperConfigLines.h"

namespace stagora {

using Lines = ReaperConfigLines;

const std::string ReaperWebInterfaceConfig::surface = "HTTP 0 8080 '' 'index.html' 0 ''";

namespace {

// Compares in any letter case: ASCII capitals are folded before each character is checked, so
// "[REAPER]" also matches, but only with exactly these eight characters.
bool isLowercaseReaperHeader(std::string_view trimmed) {
    constexpr std::string_view header = "[reaper]";
    if (trimmed.size() != header.size()) return false;
    for (std::size_t i = 0; i < header.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != header[i]) return false;
    }
    return true;
}

// The surface index of a key "csurf_<n>" as REAPER writes it (plain decimal, no sign,
// no leading zero), or nothing.
std::optional<std::int64_t> surfaceIndex(std::string_view key) {
    if (!key.starts_with("csurf_")) return std::nullopt;
    std::string_view digits = key.substr(6);
    // Rejects "csurf_" alone and "csurf_07" but accepts "csurf_0"; the loop then rejects a sign or
    // any other non-digit.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return Lines::parseInteger(digits);
}

bool isWebSurface(std::string_view value) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Splits on single spaces, drops the empty fields that runs of spaces leave, and stops after
    // three fields: "HTTP  0 8080 ''" gives HTTP, 0, 8080. Tabs do not separate fields.
    while (i < value.size() && fields.size() < 3) {
        std::size_t space = value.find(' ', i);
        if (space == std::string_view::npos) space = value.size();
        if (space > i) fields.push_back(value.substr(i, space - i));
        i = space + 1;
    }
    return fields.size() >= 3 && fields[0] == "HTTP" && fields[2] == "8080";
}

}  // namespace

std::optional<ReaperWebInterfaceConfig::Section> ReaperWebInterfaceConfig::section(
    const std::vector<std::string>& lines) {
    std::optional<std::size_t> header;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!isLowercaseReaperHeader(Lines::trimWhiteSpace(lines[i]))) continue;
        // A second header makes the target ambiguous, so the text is treated as unchangeable.
        if (header) return std::nullopt;
        header = i;
    }
    if (!header) return std::nullopt;

    Section result;
    result.header = *header;
    for (std::size_t i = *header + 1; i < lines.size(); ++i) {
        std::string_view trimmed = Lines::trimWhiteSpace(lines[i]);
        // The next line starting with "[" ends the section.
        if (trimmed.starts_with("[")) break;
        std::size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = Lines::trimSpacesAndTabs(trimmed.substr(0, equals));
        // Only the first line of a repeated key counts, both for its value and for the line that
        // enable rewrites.
        if (result.values.find(key) != result.values.end()) continue;
        result.values.emplace(std::string(key), std::string(Lines::trimSpacesAndTabs(trimmed.substr(equals + 1))));
        result.indices.emplace(std::string(key), i);
        if (key.starts_with("csurf_")) result.lastSurfaceLine = i;
    }
    if (auto count = result.values.find("csurf_cnt"); count != result.values.end()) {
        auto value = Lines::parseInteger(count->second);
        // A csurf_cnt that does not parse, or is negative, blocks any change; when csurf_cnt is
        // absent the count stays 0.
        if (!value || *value < 0) return std::nullopt;
        result.count = *value;
    }
    return result;
}

bool ReaperWebInterfaceConfig::isEnabled(const Section& section) {
    // Only the surface lines that exist are looked at: the count may be as large as
    // int64 allows, and counting up to it would never end.
    for (const auto& [key, value] : section.values) {
        auto index = surfaceIndex(key);
        // A web surface at an index at or beyond the count is ignored: with csurf_cnt=1, an HTTP
        // line under csurf_1 does not enable anything.
        if (index && *index < section.count && isWebSurface(value)) return true;
    }
    return false;
}

bool ReaperWebInterfaceConfig::isEnabled(std::string_view text) {
    auto found = section(Lines::split(text));
    return found && isEnabled(*found);
}

std::optional<std::string> ReaperWebInterfaceConfig::enable(std::string_view text) {
    std::vector<std::string> lines = Lines::split(text);
    auto found = section(lines);
    if (!found) return std::nullopt;
    if (isEnabled(*found)) return std::string(text);
    const std::int64_t n = found->count;
    // Stops once 64 or more surfaces are configured.
    if (n > maximumSurfaces - 1) return std::nullopt;

    const std::string ending(Lines::addedLineEnding(text));
    const std::string surfaceKey = "csurf_" + std::to_string(n);
    // With csurf_cnt=2 this writes csurf_2 as the surface and sets csurf_cnt=3; the surface line
    // comes first when both are inserted.
    const std::pair<std::string, std::string> entries[] = {
        {surfaceKey, surfaceKey + "=" + surface},
        {"csurf_cnt", "csurf_cnt=" + std::to_string(n + 1)},
    };
    std::vector<std::string> pending;
    for (const auto& [key, line] : entries) {
        if (auto index = found->indices.find(key); index != found->indices.end()) {
            std::string& old = lines[index->second];
            // The rewritten line keeps the line ending of the line it replaces.
            old = line + std::string(Lines::ownEnding(old));
        } else {
            pending.push_back(line);
        }
    }
    if (!pending.empty()) {
        std::size_t anchor = found->lastSurfaceLine.value_or(found->header);
        // Without an ending on the anchor, which can happen when it is the file's last line, the
        // inserted lines would run onto it.
        if (Lines::ownEnding(lines[anchor]).empty()) lines[anchor] += ending;
        std::vector<std::string> inserted;
        for (const auto& line : pending) inserted.push_back(line + ending);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(anchor) + 1, inserted.begin(), inserted.end());
    }
    return Lines::join(lines);
}

}  // namespace stagora
