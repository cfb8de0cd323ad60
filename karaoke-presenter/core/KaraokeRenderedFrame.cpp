/*
 * Checks, compares and converts the identity of a published frame to and from JSON. fromJSON
 * checks only that the keys are present and that the types are exact, so a decoded frame can still
 * fail isValid, and callers that need the UUID and 0 ... 2^53 - 1 rules must call isValid
 * themselves.
 */
#include "KaraokeRenderedFrame.h"

#include <limits>

#include "KaraokeUUID.h"

namespace stagora {

namespace {

// Rejects negative values as well as values above 2^53 - 1, so 9007199254740992 is refused.
bool inExactRange(std::int64_t value) {
    return value >= 0 && value <= KaraokeRenderedFrame::maximumExactInteger;
}

// Unsigned is tested first because nlohmann also reports unsigned numbers as integers. 2^63 fits a
// uint64 but not an int64, so it is refused rather than wrapped. Fractions and booleans fall
// through to nothing.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

bool KaraokeRenderedFrame::isValid() const {
    return isKaraokeUUIDText(serverInstanceId) && isKaraokeUUIDText(frameId) &&
           inExactRange(publicationRevision) && inExactRange(preparedAtMs);
}

bool KaraokeRenderedFrame::hasSameIdentity(const KaraokeRenderedFrame& other) const {
    return serverInstanceId == other.serverInstanceId && publicationRevision == other.publicationRevision &&
           frameId == other.frameId;
}

nlohmann::ordered_json KaraokeRenderedFrame::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["serverInstanceId"] = serverInstanceId;
    json["publicationRevision"] = publicationRevision;
    json["frameId"] = frameId;
    json["preparedAtMs"] = preparedAtMs;
    return json;
}

std::optional<KaraokeRenderedFrame> KaraokeRenderedFrame::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto server = object.find("serverInstanceId");
    const auto revision = object.find("publicationRevision");
    const auto frame = object.find("frameId");
    const auto prepared = object.find("preparedAtMs");
    // Other keys are never looked at, so an object with more than these four still decodes.
    if (server == object.end() || revision == object.end() || frame == object.end() || prepared == object.end()) {
        return std::nullopt;
    }
    if (!server->is_string() || !frame->is_string()) return std::nullopt;
    const auto revisionValue = exactInteger(*revision);
    const auto preparedValue = exactInteger(*prepared);
    if (!revisionValue || !preparedValue) return std::nullopt;
    return KaraokeRenderedFrame{server->get<std::string>(), *revisionValue, frame->get<std::string>(), *preparedValue};
}

// Lets nlohmann assign a frame directly to an ordered_json value, with the key order of toJSON.
void to_json(nlohmann::ordered_json& json, const KaraokeRenderedFrame& frame) {
    json = frame.toJSON();
}

}  // namespace stagora
