#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The two UTC date-time forms the system writes and reads:
//   with milliseconds  2025-03-01T18:04:05.123Z (24 characters)
//   whole seconds      2025-03-01T18:04:05Z     (20 characters)
// Readers accept exactly the canonical form of their kind: no offset other than Z,
// exactly the digits shown, every field within its calendar range, years 0001-9999.
// Writing truncates toward the past. Instants are kept in milliseconds, so that every
// readable year fits (the clock's nanosecond time points span only about 1678-2262).
class ISO8601 {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

    static std::string formatWithMilliseconds(Instant time);
    static std::string formatWithMilliseconds(TimePoint time);
    static std::optional<Instant> parseWithMilliseconds(std::string_view text);

    static std::string formatWholeSeconds(Instant time);
    static std::string formatWholeSeconds(TimePoint time);
    static std::optional<Instant> parseWholeSeconds(std::string_view text);

    // The internet date-time form that signed feeds and service answers carry:
    // YYYY-MM-DDTHH:MM:SS, optionally "." and 1 to 9 fraction digits (kept to the
    // millisecond, truncated), then "Z" or an offset "+HH:MM"/"-HH:MM". A date alone,
    // a time without a zone or any other spelling gives nothing.
    static std::optional<Instant> parseInternetDateTime(std::string_view text);
};

}  // namespace stagora
