#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Support/UUID.h"

namespace stagora {

// Names one launch of the runtime server: the lease's runtime session, the launch number within
// it and the builds of the payload.
struct RuntimeLaunchIdentity {
    UUID sessionID{UUID::Bytes{}};
    std::int64_t generation = 0;
    std::string buildHash;
    std::string bridgeBuildHash;

    std::map<std::string, std::string> environment() const {
        return {{"STAGORA_RUNTIME_SESSION_ID", sessionID.lowercasedString()},
                {"STAGORA_RUNTIME_GENERATION", std::to_string(generation)},
                {"STAGORA_RUNTIME_BUILD_HASH", buildHash},
                {"STAGORA_BRIDGE_BUILD_HASH", bridgeBuildHash}};
    }
    bool operator==(const RuntimeLaunchIdentity&) const = default;
};

}  // namespace stagora
