/*
 * Declares the record of one line that the guard writes; its optional fields appear in the JSON
 * only when they are set.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace stagora {

// One line the safety guard writes: "ready", "stopped" or "reply".
struct KaraokeSafetyEvent {
    // Byte limit for one line, the same value as the limit on request lines.
    static constexpr std::size_t maximumLineBytes = 4096;

    std::string event;
    // Empty for ready and stopped events, and for replies whose request identifier is not known.
    std::optional<std::string> requestId;
    std::optional<bool> ok;
    std::optional<std::string> error;
    std::optional<std::string> sessionId;
    std::optional<std::int64_t> generation;

    static KaraokeSafetyEvent ready(const std::string& sessionId, std::int64_t generation);
    static KaraokeSafetyEvent stopped(std::int64_t generation);
    static KaraokeSafetyEvent reply(std::optional<std::string> requestId, std::optional<std::int64_t> generation);
    static KaraokeSafetyEvent failedReply(std::optional<std::string> requestId, const std::string& error);

    nlohmann::ordered_json toJSON() const;
    bool operator==(const KaraokeSafetyEvent&) const = default;
};

}  // namespace stagora
