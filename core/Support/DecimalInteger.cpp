/*
 * Parses a signed 64-bit decimal integer by hand, with its own overflow check on every digit.
 */
#include "Support/DecimalInteger.h"

#include <limits>

namespace stagora {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Refuses before value * 10 - digit could go below the minimum: with value
        // -922337203685477580 and digit 8 the bound is equal, and the step lands exactly on the
        // minimum.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // A positive 9223372036854775808 reaches the minimum but has no positive counterpart.
    if (value == minimum) return std::nullopt;
    return -value;
}

}  // namespace stagora
