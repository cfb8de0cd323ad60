#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace stagora {

// The identity of one frame that the runtime published for the karaoke page.
struct KaraokeRenderedFrame {
    // Both integers travel through the page's script, whose numbers are exact only up to 2^53 - 1.
    static constexpr std::int64_t maximumExactInteger = 9007199254740991;

    std::string serverInstanceId;
    std::int64_t publicationRevision = 0;
    std::string frameId;
    std::int64_t preparedAtMs = 0;

    // Both identifiers are UUID texts and both integers lie in 0 ... 2^53 - 1.
    bool isValid() const;
    // Same publication and frame; when the frame was prepared does not matter.
    bool hasSameIdentity(const KaraokeRenderedFrame& other) const;

    bool operator==(const KaraokeRenderedFrame&) const = default;

    // The four keys in declaration order.
    nlohmann::ordered_json toJSON() const;
    // Two strings and two 64-bit integers, types exact (a fraction, a boolean or a number beyond
    // 64 bits is refused); nothing when a key is missing or has the wrong type.
    static std::optional<KaraokeRenderedFrame> fromJSON(const nlohmann::json& object);
};

void to_json(nlohmann::ordered_json& json, const KaraokeRenderedFrame& frame);

}  // namespace stagora
