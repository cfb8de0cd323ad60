#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Generated/RuntimeContourContract.h"

// The runtime contract that the system shares with its payloads (the runtime server,
// its web interface, the REAPER bridge script and the Lyrics worker). Both sides hold
// identical copies; change them together and never at run time.
namespace stagora::GeneratedRuntimeContours {

inline constexpr int contractVersion = 4;

// "development" before "packaged". The system runs only the packaged contour; the
// development one is consulted to recognise a development runtime on one of its ports.
inline constexpr std::array<std::string_view, 2> identifiers{"development", "packaged"};

// Every contour by id, built once on first use and shared read-only.
const std::map<std::string, RuntimeContourContract, std::less<>>& contours();

// The contour with this id. An id outside the table is a programming error and ends
// the process.
const RuntimeContourContract& contour(std::string_view id);

// The default of a port in a contour. An unknown contour or port, or a port without
// a default in that contour, is a programming error and ends the process.
std::uint16_t defaultPort(std::string_view portName, std::string_view contour);

namespace Network {
inline constexpr std::string_view loopbackHost = "127.0.0.1";
}

namespace RuntimeProtocol {
inline constexpr int bridgeProtocolVersion = 3;
inline constexpr int activeRuntimeLeaseVersion = 3;
}  // namespace RuntimeProtocol

// Published for the bridge script: how a REAPER Action brings up a runtime.
namespace ActionColdStart {
inline constexpr std::string_view publicApplicationPath = "/opt/Stagora.app";
inline constexpr bool attachManuallyStartedDevelopment = true;
inline constexpr bool launchDevelopment = false;
inline constexpr std::int64_t startupWaitMs = 30000;
}  // namespace ActionColdStart

namespace ActiveRuntimeLease {
inline constexpr std::string_view filename = "active-runtime.json";
inline constexpr std::int64_t renewIntervalMs = 2000;
inline constexpr std::int64_t ttlMs = 6000;
inline constexpr std::int64_t maximumBytes = 65536;
}  // namespace ActiveRuntimeLease

// Published for the payloads only.
namespace RuntimeCoreStatus {
inline constexpr std::string_view filename = "runtime-core-status.json";
inline constexpr std::int64_t renewIntervalMs = 2000;
inline constexpr std::int64_t ttlMs = 6000;
inline constexpr std::int64_t maximumBytes = 4096;
}  // namespace RuntimeCoreStatus

namespace RuntimeRestartNotice {
inline constexpr std::string_view filename = "runtime-restart-notice.json";
inline constexpr std::int64_t maximumBytes = 4096;
inline constexpr std::int64_t maximumWaitMs = 180000;
}  // namespace RuntimeRestartNotice

namespace Handoff {
// Relative to the caches folder.
inline constexpr std::string_view lyricsWorkerReadiness = "LyricsWorker/readiness.json";
}

// Names of the environment variables. Those the system does not set are published for
// the payloads only and never exported by the system.
namespace Environment {
inline constexpr std::string_view serverPort = "PORT";
inline constexpr std::string_view webPort = "STAGORA_WEB_PORT";
inline constexpr std::string_view secureServerPort = "STAGORA_HTTPS_PORT";
inline constexpr std::string_view lyricsWorkerPort = "LYRICS_WORKER_PORT";
inline constexpr std::string_view lyricsWorkerUrl = "LYRICS_WORKER_URL";
inline constexpr std::string_view cuePort = "STAGORA_CUE_PLUGIN_PORT";
inline constexpr std::string_view nodeInspectorPort = "STAGORA_NODE_INSPECTOR_PORT";
inline constexpr std::string_view debugpyPort = "STAGORA_DEBUGPY_PORT";
inline constexpr std::string_view lyricsWorkerDebugHost = "LYRICS_WORKER_DEBUG_HOST";
inline constexpr std::string_view lyricsWorkerDebugPort = "LYRICS_WORKER_DEBUG_PORT";
inline constexpr std::string_view runtimeProfile = "STAGORA_RUNTIME_PROFILE";
inline constexpr std::string_view runtimeContour = "STAGORA_RUNTIME_CONTOUR";
inline constexpr std::string_view runtimeSessionId = "STAGORA_RUNTIME_SESSION_ID";
inline constexpr std::string_view runtimeGeneration = "STAGORA_RUNTIME_GENERATION";
inline constexpr std::string_view runtimeBuildHash = "STAGORA_RUNTIME_BUILD_HASH";
inline constexpr std::string_view bridgeBuildHash = "STAGORA_BRIDGE_BUILD_HASH";
inline constexpr std::string_view runtimeInstanceToken = "STAGORA_RUNTIME_INSTANCE_TOKEN";
inline constexpr std::string_view runtimeSupervisorPid = "STAGORA_RUNTIME_SUPERVISOR_PID";
inline constexpr std::string_view lyricsWorkerReadinessFile = "LYRICS_WORKER_READINESS_FILE";
inline constexpr std::string_view lyricsWorkerReadinessNonce = "LYRICS_WORKER_READINESS_NONCE";
}  // namespace Environment

// Health paths, requested over plain HTTP from the loopback host on the port of the
// process concerned.
namespace Health {
inline constexpr std::string_view live = "/health/live";
inline constexpr std::string_view runtime = "/health/runtime";
inline constexpr std::string_view runtimeReady = "/health/ready";
inline constexpr std::string_view runtimeShow = "/health/show";
inline constexpr std::string_view lyricsWorker = "/health";
inline constexpr std::string_view lyricsWorkerReady = "/health/ready";
}  // namespace Health

}  // namespace stagora::GeneratedRuntimeContours
