#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// A version MAJOR.MINOR.PATCH with optional pre-release identifiers. There is no
// build metadata and no textual form: callers keep the string they parsed.
struct AppVersion {
    std::vector<std::int64_t> core;       // always major, minor, patch
    std::vector<std::string> prerelease;  // empty for a release

    // Nothing when the text is not a valid version (at most 64 bytes of UTF-8).
    static std::optional<AppVersion> make(std::string_view text);

    friend bool operator==(const AppVersion&, const AppVersion&) = default;

    // Precedence order. It is not a total order: 1.0.0-01 and 1.0.0-1 are neither
    // lower than each other nor equal, so the other comparisons are derived from
    // "<" alone rather than from a three-way comparison.
    friend bool operator<(const AppVersion& left, const AppVersion& right);
    friend bool operator>(const AppVersion& left, const AppVersion& right) { return right < left; }
    friend bool operator<=(const AppVersion& left, const AppVersion& right) { return !(right < left); }
    friend bool operator>=(const AppVersion& left, const AppVersion& right) { return !(left < right); }
};

}  // namespace stagora
