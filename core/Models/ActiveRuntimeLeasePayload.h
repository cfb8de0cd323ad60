#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support/UUID.h"

namespace stagora {

// The active-runtime lease document: which runtime session and launch run, which
// process owns them and until when, its ports, builds and lease token.
struct ActiveRuntimeLeasePayload {
    struct Ports {
        std::int64_t web = 0;
        std::int64_t api = 0;
        std::optional<std::int64_t> secureApi;
        std::optional<std::int64_t> lyricsWorker;
        std::optional<std::int64_t> cue;

        friend bool operator==(const Ports&, const Ports&) = default;
    };

    std::int64_t version = 0;
    UUID runtimeSessionId{UUID::Bytes{}};
    std::int64_t generation = 0;
    std::string runtimeKind;
    std::string runtimeContour;
    std::int32_t pid = 0;
    std::string processStartedAt;
    std::string issuedAt;
    std::string expiresAt;
    Ports ports;
    std::int64_t bridgeProtocolVersion = 0;
    std::string runtimeBuildHash;
    std::string bridgeBuildHash;
    std::string leaseToken;

    // Exactly the fourteen members (and five ports, absent ones as null), compact,
    // the session identifier in lower case.
    nlohmann::ordered_json toJSON() const;
    std::string encoded() const;

    // The document's structure and member types only: a JSON object with exactly the
    // members above, integers where integers belong (pid within 32 bits), strings, a
    // UUID in either case, web and api never null. Validity against a clock is the
    // store's rule.
    static std::optional<ActiveRuntimeLeasePayload> decode(std::string_view bytes);

    friend bool operator==(const ActiveRuntimeLeasePayload&, const ActiveRuntimeLeasePayload&) = default;
};

}  // namespace stagora
