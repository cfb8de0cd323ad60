#pragma once

#include "KaraokeEmergencyShortcut.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// One request line the runtime sends to the safety guard.
struct KaraokeSafetyRequest {
    static constexpr std::size_t maximumLineBytes = 4096;

    std::string command;
    std::string requestId;
    std::optional<KaraokeEmergencyShortcut> shortcut;

    // Checks the line completely; throws KaraokeSafetyProtocolError, KaraokeJSONReadError,
    // KaraokeJSONDecodeError or the shortcut's own errors.
    static KaraokeSafetyRequest parse(std::string_view line);
    // The request identifier of a line, when it is a JSON object carrying a valid one;
    // used to address the failure reply of a request that could not be parsed.
    static std::optional<std::string> findRequestId(std::string_view line);
};

}  // namespace stagora
