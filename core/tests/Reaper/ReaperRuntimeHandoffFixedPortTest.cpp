/*
 * Runs the runtime supervisor on a test loop with short timings and checks two handoffs with the
 * bridge side. First, a stop intent carrying the launch token stops the supervised runtime after
 * one poll of the startup coordinator. Second, a supervisor start records the bridge script
 * refresher's outcome as a lifecycle line, between the lease publication and the start request.
 * Harness supplies the loop, paths, resource folders and event log. The refresher cases rebuild
 * the supervisor so its dependencies can differ.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BridgeFolder.h"
#include "CoordinatorTestSupport.h"
#include "ProcessTestSupport.h"
#include "Reaper/ReaperActionStartupCoordinator.h"
#include "Reaper/ReaperBridgeScriptRefresher.h"
#include "Runtime/RuntimeSupervisorHarness.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

RuntimeSupervisorTimings timings() { return shortSupervisorTimings(); }

struct Harness : RuntimeSupervisorHarness {
    Harness() : RuntimeSupervisorHarness({"Runtime", "Installers"}) {
        supervisor = RuntimeSupervisor::make(loop.executor(), dependencies(timings()));
    }
    fs::path bundledScript() const { return resources / "Installers" / "ReaScripts" / "Stagora.lua"; }
    fs::path installedScript() const { return paths.stagoraScripts() / "Stagora.lua"; }
};

// Drops the fields that change from run to run. nlohmann::json keeps object keys sorted, so dump
// gives the same text for equal objects whatever their insertion order.
std::string withoutSessionFields(nlohmann::json line) {
    line.erase("timestamp");
    line.erase("runtime_session_id");
    line.erase("generation");
    return line.dump();
}

}  // namespace

TEST(ReaperActionStartupCoordinatorFixedPortTest, AStopIntentStopsTheSupervisedRuntimeWithinOnePoll) {
    Harness h;
    BridgeFolder bridge(h.paths.bridgeIntegrationRoot());
    ManualSleep sleeper;
    auto expired = std::make_shared<std::atomic<int>>(0);
    // The injected sleep blocks each poll until released, so the test decides how many polls run.
    // The last callback counts expirations.
    auto coordinator = ReaperActionStartupCoordinator::make(
        h.loop.executor(), h.supervisor, ReaperRuntimeHeartbeat(6, 10), h.paths.reaperRuntimeHeartbeat(), std::nullopt, 2s, 20,
        []() -> asio::awaitable<bool> { co_return true; },
        [expired](RuntimeState) -> asio::awaitable<void> {
            expired->fetch_add(1);
            co_return;
        },
        sleeper.function());

    // A fresh heartbeat with the token that the stop intent names later is written before start.
    bridge.writeHeartbeat("launch-token\n", std::chrono::system_clock::now());
    RuntimeState started = h.loop.runUntilComplete(coordinator->start(), 2 * patience);
    ASSERT_EQ(started.kind(), RuntimeState::Kind::running);
    const pid_t server = started.processID();

    bridge.writeStopIntent(BridgeFolder::stopIntentJSON("launch-token", BridgeFolder::milliseconds(std::chrono::system_clock::now())));
    // Releasing the pending sleep lets the coordinator's monitor poll once.
    h.loop.runUntilComplete([](ManualSleep& sleeper) -> asio::awaitable<void> {
        sleeper.release();
        co_return;
    }(sleeper));
    ASSERT_TRUE(eventually([&] { return expired->load() == 1; }));

    // A single sleep begun means the stop intent was acted on at the first poll; afterwards the
    // monitor task is no longer valid.
    EXPECT_EQ(sleeper.started.load(), 1) << "one poll";
    EXPECT_EQ(h.onLoop([&] { return h.supervisor->state(); }), RuntimeState::stopped());
    EXPECT_FALSE(isAlive(server));
    auto requested = h.events("runtime_shutdown_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["reason"], "reaper_stop_intent");
    EXPECT_FALSE(h.onLoop([&] { return coordinator->monitorTask().valid(); }));
}

TEST(ReaperBridgeScriptRefresherFixedPortTest, ASupervisorStartRecordsTheRefreshWithoutWaitingForIt) {
    struct Case {
        const char* description;
        std::string installed;                                   // the installed script's text
        bool swapInFIFO = false;                                 // a FIFO replaces it after the examination
        std::function<nlohmann::json(const Harness&)> expected;  // the lifecycle line
    };
    // 64 characters, the length of a hex SHA-256 fingerprint.
    const std::string old(64, '1');
    const Case cases[] = {
        {"an outdated script", "-- Source SHA-256: " + old + "\nreturn 0\n", false,
         [old](const Harness& h) {
             auto bundled = ReaperBridgeScriptRefresher::fingerprint(TestFolder::read(h.bundledScript()));
             return nlohmann::json{{"event", "reaper_bridge_refreshed"}, {"from", old}, {"to", bundled.value_or("")}};
         }},
        {"a script without fingerprint", "return 0\n", false,
         [](const Harness&) {
             return nlohmann::json{{"event", "reaper_bridge_refresh_failed"}, {"reason", "installed_bridge_without_fingerprint"}};
         }},
        {"a FIFO swapped in", "-- Source SHA-256: " + old + "\n", true,
         [](const Harness&) {
             return nlohmann::json{{"event", "reaper_bridge_refresh_failed"}, {"reason", "installed_bridge_unreadable"}};
         }},
    };
    for (const auto& c : cases) {
        // The refresher needs the harness's paths: the supervisor is made again with it.
        Harness h;
        fs::create_directories(h.installedScript().parent_path());
        TestFolder::write(h.installedScript(), c.installed, 0644);
        ReaperBridgeScriptRefresher::AfterExamination swap;
        // The hook runs after the refresher has examined the installed file. Replacing the file
        // with a FIFO at that point makes the later read fail, and the expected reason is
        // installed_bridge_unreadable.
        if (c.swapInFIFO) {
            swap = [path = h.installedScript()] {
                fs::remove(path);
                ::mkfifo(path.c_str(), 0644);
            };
        }
        // The application's own refresher, over the stand-in bundle and the harness's REAPER folder.
        std::shared_ptr<ReaperBridgeScriptRefresher> refresher =
            ReaperBridgeScriptRefresher::live(ApplicationBundle(h.home / "Stagora.app", h.resources), h.paths.reaperResource());
        // Only the hook differs: the bundled and installed paths are taken from the live
        // refresher.
        if (swap) refresher = std::make_shared<ReaperBridgeScriptRefresher>(refresher->bundled(), refresher->installed(), swap);
        auto dependencies = h.dependencies(timings());
        dependencies.reaperBridge = refresher;
        // Replaces the supervisor built in Harness's constructor so its dependencies carry this
        // refresher.
        h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));

        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << c.description;
        auto log = h.log();
        // The refresh line sits between lease publication and the start request. Its session
        // fields are removed before it is compared as text.
        ASSERT_GE(log.size(), 3u) << c.description;
        EXPECT_EQ(log[0]["event"], "active_runtime_lease_published") << c.description;
        EXPECT_EQ(withoutSessionFields(log[1]), c.expected(h).dump()) << c.description;
        EXPECT_EQ(log[2]["event"], "runtime_start_requested") << c.description;
        // Only a refreshed script is checked: its text becomes the bundled one and its mode stays
        // 0644.
        if (!c.swapInFIFO && c.installed.starts_with("-- Source")) {
            EXPECT_EQ(TestFolder::read(h.installedScript()), TestFolder::read(h.bundledScript())) << c.description;
            EXPECT_EQ(TestFolder::mode(h.installedScript()), 0644u) << c.description;
        }
    }
}
