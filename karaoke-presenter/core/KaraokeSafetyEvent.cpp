/*
 * Builds the guard's event records and writes them as JSON objects with a fixed key order: event,
 * requestId, ok, error, sessionId, generation.
 */
#include "KaraokeSafetyEvent.h"

namespace stagora {

KaraokeSafetyEvent KaraokeSafetyEvent::ready(const std::string& sessionId, std::int64_t generation) {
    return {"ready", std::nullopt, std::nullopt, std::nullopt, sessionId, generation};
}

KaraokeSafetyEvent KaraokeSafetyEvent::stopped(std::int64_t generation) {
    return {"stopped", std::nullopt, std::nullopt, std::nullopt, std::nullopt, generation};
}

KaraokeSafetyEvent KaraokeSafetyEvent::reply(std::optional<std::string> requestId,
                                             std::optional<std::int64_t> generation) {
    // ok is always true here; a missing requestId or generation leaves that key out of the JSON.
    return {"reply", std::move(requestId), true, std::nullopt, std::nullopt, generation};
}

KaraokeSafetyEvent KaraokeSafetyEvent::failedReply(std::optional<std::string> requestId, const std::string& error) {
    // ok is false and carries the error text, and there is never a generation.
    return {"reply", std::move(requestId), false, error, std::nullopt, std::nullopt};
}

nlohmann::ordered_json KaraokeSafetyEvent::toJSON() const {
    // Missing optionals are left out of the object entirely, not written as nulls.
    nlohmann::ordered_json object;
    object["event"] = event;
    if (requestId) object["requestId"] = *requestId;
    if (ok) object["ok"] = *ok;
    if (error) object["error"] = *error;
    if (sessionId) object["sessionId"] = *sessionId;
    if (generation) object["generation"] = *generation;
    return object;
}

}  // namespace stagora
