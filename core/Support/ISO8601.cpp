/*
 * Converts between millisecond UTC instants and the fixed date-time texts by plain calendar
 * arithmetic. Formatting splits an instant into a day count and a time of day, turns the days into
 * a civil date and prints it with snprintf. Parsing checks every character position, validates the
 * calendar fields and goes back through daysFromCivil. The public ISO8601 methods only choose one
 * of the two fixed forms or forward to the internet-form reader.
 */
#include "Support/ISO8601.h"

#include <cstdint>
#include <cstdio>

namespace stagora {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day is the last day of a year and January and
    // February belong to the previous one. era is the 400-year cycle of 146097 days, rounded
    // toward minus infinity for negative years.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the day within the March-based year; (153 * index + 2) / 5 counts the days before each
    // month, with March as index 0 and February as 11.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The final offset moves day zero from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of daysFromCivil: day 0 gives 1970-01-01 and day -1 gives 1969-12-31.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

std::string format(ISO8601::Instant time, bool milliseconds) {
    const auto ms = time.time_since_epoch().count();
    // Integer division truncates toward zero, so a negative remainder is moved into the previous
    // day: -1 ms gives day -1 and 86399999 ms, printed as 1969-12-31T23:59:59.999Z.
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    const int hour = static_cast<int>(rest / 3600000), minute = static_cast<int>(rest / 60000 % 60),
              second = static_cast<int>(rest / 1000 % 60), milli = static_cast<int>(rest % 1000);
    char buffer[64];
    if (milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(c.year),
                      c.month, c.day, hour, minute, second, milli);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year), c.month,
                      c.day, hour, minute, second);
    }
    return buffer;
}

// Reads count ASCII digits at `at` without bounds checks; each caller checks the text length
// first.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

std::optional<ISO8601::Instant> parse(std::string_view text, bool milliseconds) {
    // The exact length check is what makes every fixed index below valid.
    if (text.size() != (milliseconds ? 24u : 20u)) return std::nullopt;
    unsigned year, month, day, hour, minute, second, milli = 0;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
        !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    if (milliseconds) {
        if (text[19] != '.' || !digits(text, 20, 3, milli) || text[23] != 'Z') return std::nullopt;
    } else if (text[19] != 'Z') {
        return std::nullopt;
    }
    // Year 0000 and a second of 60 are refused, and four digits cap the year at 9999. The day is
    // checked against its month, so 2023-02-29 fails and 2024-02-29 passes.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    const std::int64_t ms = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milli;
    return ISO8601::Instant(std::chrono::milliseconds(ms));
}

std::optional<ISO8601::Instant> parseInternet(std::string_view text) {
    // Twenty characters is the shortest accepted form (seconds then "Z"), which also makes index
    // 19 readable.
    if (text.size() < 20) return std::nullopt;
    unsigned year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
        !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t milli = 0;
    if (text[at] == '.') {
        ++at;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Only the first three fraction digits are kept and later ones are read past, so
            // ".123456" gives 123 ms. Fewer digits are scaled up below, so ".5" gives 500.
            if (at - start < 3) milli = milli * 10 + (text[at] - '0');
            ++at;
        }
        const std::size_t count = at - start;
        if (count == 0 || count > 9) return std::nullopt;
        for (std::size_t i = count; i < 3; ++i) milli *= 10;
    }
    std::int64_t offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        unsigned offsetHours, offsetMinute;
        // The offset must be exactly the last six characters.
        if (text.size() != at + 6 || !digits(text, at + 1, 2, offsetHours) || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, offsetMinute) || offsetHours > 23 || offsetMinute > 59) {
            return std::nullopt;
        }
        offsetMinutes = (text[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(offsetHours * 60 + offsetMinute);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00Z.
    const std::int64_t ms = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milli -
                            offsetMinutes * 60000LL;
    return ISO8601::Instant(std::chrono::milliseconds(ms));
}

}  // namespace

std::optional<ISO8601::Instant> ISO8601::parseInternetDateTime(std::string_view text) { return parseInternet(text); }

std::string ISO8601::formatWithMilliseconds(Instant time) { return format(time, true); }
// Flooring to milliseconds truncates toward the past, also for instants before 1970.
std::string ISO8601::formatWithMilliseconds(TimePoint time) { return format(floor<milliseconds>(time), true); }
std::optional<ISO8601::Instant> ISO8601::parseWithMilliseconds(std::string_view text) { return parse(text, true); }
std::string ISO8601::formatWholeSeconds(Instant time) { return format(time, false); }
std::string ISO8601::formatWholeSeconds(TimePoint time) { return format(floor<milliseconds>(time), false); }
std::optional<ISO8601::Instant> ISO8601::parseWholeSeconds(std::string_view text) { return parse(text, false); }

}  // namespace stagora
