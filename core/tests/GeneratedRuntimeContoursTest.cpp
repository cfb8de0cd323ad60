/*
 * Checks the generated runtime-contour constants against values written out here, so any change to
 * the generated header shows up as a failing row. The first test compares the scalar constants row
 * by row, then the two contours' port tables and some default-port lookups. The second sends each
 * port allocation kind through its raw text and back. The death test confirms that looking up an
 * unknown contour or port, or a port with no default, ends the process with a message naming the
 * cause.
 */
#include <gtest/gtest.h>

#include <variant>

#include "Generated/GeneratedRuntimeContours.h"

using namespace stagora;
namespace C = stagora::GeneratedRuntimeContours;

TEST(GeneratedRuntimeContoursTest, ContractTableAsPublishedForThePayloads) {
    using Value = std::variant<std::int64_t, bool, std::string_view>;
    // Each row pairs a generated constant with its expected value inside one variant, so integers,
    // flags and strings share one table. Integer constants are widened to int64_t, so they compare
    // equal whatever narrower type the generator gave them.
    const std::pair<Value, Value> table[] = {
        {std::int64_t{C::contractVersion}, std::int64_t{4}},
        {C::Network::loopbackHost, std::string_view("127.0.0.1")},
        {std::int64_t{C::RuntimeProtocol::bridgeProtocolVersion}, std::int64_t{3}},
        {std::int64_t{C::RuntimeProtocol::activeRuntimeLeaseVersion}, std::int64_t{3}},
        {C::ActionColdStart::publicApplicationPath, std::string_view("/opt/Stagora.app")},
        {C::ActionColdStart::attachManuallyStartedDevelopment, true},
        {C::ActionColdStart::launchDevelopment, false},
        {C::ActionColdStart::startupWaitMs, std::int64_t{30000}},
        {C::ActiveRuntimeLease::filename, std::string_view("active-runtime.json")},
        {C::ActiveRuntimeLease::renewIntervalMs, std::int64_t{2000}},
        {C::ActiveRuntimeLease::ttlMs, std::int64_t{6000}},
        {C::ActiveRuntimeLease::maximumBytes, std::int64_t{65536}},
        {C::RuntimeCoreStatus::filename, std::string_view("runtime-core-status.json")},
        {C::RuntimeCoreStatus::renewIntervalMs, std::int64_t{2000}},
        {C::RuntimeCoreStatus::ttlMs, std::int64_t{6000}},
        {C::RuntimeCoreStatus::maximumBytes, std::int64_t{4096}},
        {C::RuntimeRestartNotice::filename, std::string_view("runtime-restart-notice.json")},
        {C::RuntimeRestartNotice::maximumBytes, std::int64_t{4096}},
        {C::RuntimeRestartNotice::maximumWaitMs, std::int64_t{180000}},
        {C::Handoff::lyricsWorkerReadiness, std::string_view("LyricsWorker/readiness.json")},
        {C::Environment::serverPort, std::string_view("PORT")},
        {C::Environment::webPort, std::string_view("STAGORA_WEB_PORT")},
        {C::Environment::secureServerPort, std::string_view("STAGORA_HTTPS_PORT")},
        {C::Environment::lyricsWorkerPort, std::string_view("LYRICS_WORKER_PORT")},
        {C::Environment::lyricsWorkerUrl, std::string_view("LYRICS_WORKER_URL")},
        {C::Environment::cuePort, std::string_view("STAGORA_CUE_PLUGIN_PORT")},
        {C::Environment::nodeInspectorPort, std::string_view("STAGORA_NODE_INSPECTOR_PORT")},
        {C::Environment::debugpyPort, std::string_view("STAGORA_DEBUGPY_PORT")},
        {C::Environment::lyricsWorkerDebugHost, std::string_view("LYRICS_WORKER_DEBUG_HOST")},
        {C::Environment::lyricsWorkerDebugPort, std::string_view("LYRICS_WORKER_DEBUG_PORT")},
        {C::Environment::runtimeProfile, std::string_view("STAGORA_RUNTIME_PROFILE")},
        {C::Environment::runtimeContour, std::string_view("STAGORA_RUNTIME_CONTOUR")},
        {C::Environment::runtimeSessionId, std::string_view("STAGORA_RUNTIME_SESSION_ID")},
        {C::Environment::runtimeGeneration, std::string_view("STAGORA_RUNTIME_GENERATION")},
        {C::Environment::runtimeBuildHash, std::string_view("STAGORA_RUNTIME_BUILD_HASH")},
        {C::Environment::bridgeBuildHash, std::string_view("STAGORA_BRIDGE_BUILD_HASH")},
        {C::Environment::runtimeInstanceToken, std::string_view("STAGORA_RUNTIME_INSTANCE_TOKEN")},
        {C::Environment::runtimeSupervisorPid, std::string_view("STAGORA_RUNTIME_SUPERVISOR_PID")},
        {C::Environment::lyricsWorkerReadinessFile, std::string_view("LYRICS_WORKER_READINESS_FILE")},
        {C::Environment::lyricsWorkerReadinessNonce, std::string_view("LYRICS_WORKER_READINESS_NONCE")},
        {C::Health::live, std::string_view("/health/live")},
        {C::Health::runtime, std::string_view("/health/runtime")},
        {C::Health::runtimeReady, std::string_view("/health/ready")},
        {C::Health::runtimeShow, std::string_view("/health/show")},
        {C::Health::lyricsWorker, std::string_view("/health")},
        {C::Health::lyricsWorkerReady, std::string_view("/health/ready")},
    };
    // The row index goes into the failure message because table rows carry no names.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(table[i].first, table[i].second) << "row " << i;
    }

    // ASSERT rather than EXPECT, because the two index reads below would go out of range if fewer
    // identifiers were generated.
    ASSERT_EQ(C::identifiers.size(), 2u);
    EXPECT_EQ(C::identifiers[0], "development");
    EXPECT_EQ(C::identifiers[1], "packaged");
    EXPECT_EQ(C::contours().size(), 2u);

    using A = RuntimePortAllocation;
    // Builds a contract with a set default port and static allocation, the shape most rows share.
    auto fixed = [](std::uint16_t port) { return RuntimePortContract{port, A::staticPort}; };
    const RuntimeContourContract development{"development", "dev",
        {{"api", fixed(3001)}, {"web", fixed(5173)}, {"secureApi", fixed(5174)}, {"lyricsWorker", fixed(8000)},
         {"cue", fixed(3004)}, {"nodeInspector", fixed(9229)}, {"debugpy", fixed(5678)}}};
    // The packaged contour serves api and web on one port (5173). The worker's port comes from its
    // readiness but keeps 8000 as the default. Both debugger ports are turned off and have no
    // default at all.
    const RuntimeContourContract packaged{"packaged", "live",
        {{"api", fixed(5173)}, {"web", fixed(5173)}, {"secureApi", fixed(5174)},
         {"lyricsWorker", {8000, A::dynamicReadiness}}, {"cue", fixed(3004)},
         {"nodeInspector", {std::nullopt, A::disabled}}, {"debugpy", {std::nullopt, A::disabled}}}};
    EXPECT_EQ(C::contour("development"), development);
    EXPECT_EQ(C::contour("packaged"), packaged);

    // The lookups every caller makes, the dynamic worker port included.
    EXPECT_EQ(C::defaultPort("web", "packaged"), 5173);
    EXPECT_EQ(C::defaultPort("api", "packaged"), 5173);
    EXPECT_EQ(C::defaultPort("api", "development"), 3001);
    // A port allocated dynamically still answers with its default, here 8000 for the packaged
    // worker.
    EXPECT_EQ(C::defaultPort("lyricsWorker", "packaged"), 8000);
}

TEST(GeneratedRuntimeContoursTest, AllocationRawValuesAreExact) {
    for (auto allocation : {RuntimePortAllocation::staticPort, RuntimePortAllocation::dynamicReadiness,
                            RuntimePortAllocation::disabled}) {
        // Each kind written as raw text and read back must give the same kind.
        EXPECT_EQ(RuntimePortAllocation::fromRawValue(RuntimePortAllocation(allocation).rawValue()), allocation);
    }
    EXPECT_EQ(RuntimePortAllocation::fromRawValue("dynamic-readiness"), RuntimePortAllocation::dynamicReadiness);
    // Raw values must match exactly: a capitalised spelling or an empty string gives no result.
    EXPECT_FALSE(RuntimePortAllocation::fromRawValue("Static"));
    EXPECT_FALSE(RuntimePortAllocation::fromRawValue(""));
    // Contracts differ when only the presence of the default differs.
    EXPECT_NE((RuntimePortContract{std::nullopt, RuntimePortAllocation::disabled}),
              (RuntimePortContract{0, RuntimePortAllocation::disabled}));
}

TEST(GeneratedRuntimeContoursDeathTest, LookupsOutsideTheTableEndTheProcess) {
    // The threadsafe style re-runs the test binary for the child, so the child is not a fork of a
    // process that may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression matched against the dying process's standard
    // error; the escaped quotes are part of the message.
    EXPECT_DEATH(C::contour("production"), "contour \"production\"");
    EXPECT_DEATH(C::defaultPort("ftp", "packaged"), "port \"ftp\"");
    // debugpy is a known port of the packaged contour but is disabled with no default, so it fails
    // for a different reason than an unknown port.
    EXPECT_DEATH(C::defaultPort("debugpy", "packaged"), "without a default");
}
