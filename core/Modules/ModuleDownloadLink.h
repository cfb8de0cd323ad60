#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/ISO8601.h"

namespace stagora {

// A time-limited address of one package archive. The address may carry a credential, so
// it is never logged or shown.
struct ModuleDownloadLink {
    std::string url;
    ISO8601::Instant expiresAt;
    std::int64_t byteSize = 0;

    // "url" (string), "expiresAt" (internet date-time string) and "byteSize" (integer)
    // required; other members ignored.
    static std::optional<ModuleDownloadLink> fromJSON(const nlohmann::json& object);

    friend bool operator==(const ModuleDownloadLink&, const ModuleDownloadLink&) = default;
};

}  // namespace stagora
