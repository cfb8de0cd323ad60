#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The bridge's request to stop the runtime it asked for, as it writes it into the bridge folder.
struct ReaperRuntimeStopIntent {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::string token;
    // Milliseconds since 1970-01-01 00:00 UTC.
    std::int64_t stoppedAtMs = 0;

    // A JSON object with exactly "version", "token" and "stoppedAtMs", each of its exact JSON
    // type (integers as integer literals); anything else, including duplicate keys, gives nothing.
    // Values are not judged here.
    static std::optional<ReaperRuntimeStopIntent> decode(std::string_view json, std::size_t maximumBytes);
    // Compact JSON with the keys in declaration order.
    std::string encode() const;

    friend bool operator==(const ReaperRuntimeStopIntent&, const ReaperRuntimeStopIntent&) = default;
};

}  // namespace stagora
