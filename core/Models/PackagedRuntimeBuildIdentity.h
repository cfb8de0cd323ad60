#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace stagora {

// The builds of the runtime server and of the REAPER bridge script that ship together,
// read from "runtime-build-identity.json" beside the runtime folder.
struct PackagedRuntimeBuildIdentity {
    static constexpr const char* filename = "runtime-build-identity.json";
    static constexpr std::size_t maximumBytes = 4096;

    std::int64_t version = 1;
    std::string runtimeBuildHash;
    std::string bridgeBuildHash;

    // Reads the document afresh. A missing or unreadable file throws
    // std::filesystem::filesystem_error, malformed JSON StrictJSON::ParseError, and every
    // content rule RuntimeSupervisorError::activeRuntimeLeaseUnavailable.
    static PackagedRuntimeBuildIdentity load(const std::filesystem::path& runtimeRoot);

    static std::filesystem::path documentPath(const std::filesystem::path& runtimeRoot);
    // Exactly 64 lower-case hexadecimal digits.
    static bool isBuildHash(std::string_view text);

    friend bool operator==(const PackagedRuntimeBuildIdentity&, const PackagedRuntimeBuildIdentity&) = default;
};

}  // namespace stagora
