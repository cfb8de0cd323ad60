#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace stagora {

// A release offer of the signed application feed. Its JSON keys are the field names; members
// the feed adds beyond them are ignored. Only AppUpdateFeedVerifier::verify hands out a release
// whose rules have been checked.
struct AppUpdateRelease {
    struct Archive {
        std::string url;
        std::int64_t byteSize = 0;
        std::string sha256;

        friend bool operator==(const Archive&, const Archive&) = default;
    };

    std::int64_t schemaVersion = 0;
    std::string bundleIdentifier;
    std::string channel;
    std::string version;
    std::string publishedAt;
    std::string minimumSystemVersion;
    std::optional<std::string> notes;
    Archive archive;

    // Nothing when a required key is missing or any named key holds a value of another JSON type
    // ("notes" may be absent or null).
    static std::optional<AppUpdateRelease> fromJSON(const nlohmann::json& object);

    // The release archive's file name for this build: "Stagora-<version>-<architecture>.zip".
    static std::string archiveName(std::string_view version);

    friend bool operator==(const AppUpdateRelease&, const AppUpdateRelease&) = default;
};

}  // namespace stagora
