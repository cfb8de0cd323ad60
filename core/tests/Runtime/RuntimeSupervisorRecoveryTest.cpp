#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "Generated/GeneratedRuntimeContours.h"
#include "LoopbackHttpServer.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "ProcessTestSupport.h"
#include "RuntimeSupervisorHarness.h"
#include "Runtime/RuntimeSupervisor.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Timings short enough for tests; each test shortens what it exercises further.
RuntimeSupervisorTimings recoveryTimings() {
    auto timings = shortSupervisorTimings();
    timings.restartPolicy.stablePeriod = 60s;
    return timings;
}

struct Recovery : RuntimeSupervisorHarness {
    explicit Recovery(RuntimeSupervisorTimings timings, RuntimeSupervisor::StateObserver observer = {}) {
        // Another program's server may still be giving up the web port; wait for it a while.
        eventually([] { return !RuntimeSupervisor::isPortTaken(GeneratedRuntimeContours::defaultPort("web", "packaged"), 100ms); });
        auto wired = dependencies(timings);
        wired.stateObserver = std::move(observer);
        supervisor = RuntimeSupervisor::make(loop.executor(), std::move(wired));
    }
    ~Recovery() {
        // The lifecycle log tells what the supervisor did when a check failed.
        if (::testing::Test::HasFailure()) {
            for (const auto& line : log()) std::cerr << line.dump() << "\n";
        }
    }

    RuntimeState state() { return onLoop([s = supervisor] { return s->state(); }); }
    pid_t pid() {
        return onLoop([s = supervisor]() -> pid_t {
            auto process = s->process();
            return process ? process->processIdentifier() : 0;
        });
    }
    std::int64_t restartAttempt() { return onLoop([s = supervisor] { return s->restartAttempt(); }); }
    bool waitForEvent(std::string_view name, std::size_t count = 1) const {
        return eventually([&] { return events(name).size() >= count; });
    }
    std::vector<nlohmann::json> launches() const { return runtimeRecords("launch"); }
};

}  // namespace

TEST(RuntimeSupervisorRecoveryFixedPortTest, AKilledRuntimeIsRestartedAsTheNextGenerationOfItsSession) {
    Recovery h(recoveryTimings());
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.pid();
    const auto session = h.lease()->runtimeSessionId;
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed"));
    auto exits = h.events("runtime_exit_observed");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["reason"], "signal_9");
    EXPECT_EQ(exits[0]["pid"], first);
    EXPECT_EQ(exits[0]["generation"], 1);

    auto scheduled = h.events("runtime_restart_scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0]["attempt"], 1);
    const std::int64_t delay = scheduled[0]["delay_ms"];
    EXPECT_GE(delay, 212);
    EXPECT_LE(delay, 287);

    const pid_t second = h.pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(h.state(), RuntimeState::running(second));
    auto completed = h.events("runtime_restart_completed");
    EXPECT_EQ(completed[0]["pid"], second);
    EXPECT_EQ(completed[0]["generation"], 2);
    EXPECT_EQ(completed[0]["runtime_session_id"], session.lowercasedString());
    // Measured from the observed exit, so it covers at least the back-off wait.
    ASSERT_TRUE(completed[0]["duration_ms"].is_number_integer());
    EXPECT_GE(completed[0]["duration_ms"].get<std::int64_t>(), delay);

    auto lease = h.lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->runtimeSessionId, session);
    EXPECT_EQ(lease->generation, 2);
    auto launches = h.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1]["pid"], second);
    EXPECT_EQ(launches[1]["env"]["STAGORA_RUNTIME_GENERATION"], "2");
    EXPECT_EQ(launches[1]["env"]["STAGORA_RUNTIME_SESSION_ID"], session.lowercasedString());
    // The next outage is measured on its own: from its own exit, so within what the test saw of it.
    const auto secondKilled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 2));
    const auto secondOutage = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - secondKilled);
    EXPECT_EQ(h.events("runtime_restart_scheduled").back()["attempt"], 2);
    EXPECT_LE(h.events("runtime_restart_completed").back()["duration_ms"].get<std::int64_t>(), secondOutage.count());
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, ACrashLoopWalksTheBackOffAndAStableRunResetsIt) {
    auto timings = recoveryTimings();
    timings.restartPolicy = {{40ms, 80ms, 160ms}, 400ms, 2500ms};
    Recovery h(timings);
    // Launches 2 to 6 die before they are ready; the seventh stays.
    nlohmann::json crashing = nlohmann::json::object();
    for (int generation = 2; generation <= 6; ++generation) {
        crashing[std::to_string(generation)] = {{"exitAfterMs", 0}, {"exitCode", 3}};
    }
    h.control({{"byGeneration", crashing}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 1));
    auto scheduled = h.events("runtime_restart_scheduled");
    ASSERT_EQ(scheduled.size(), 6u);
    const std::int64_t low[] = {34, 68, 136, 340, 340, 340};
    const std::int64_t high[] = {46, 92, 184, 400, 400, 400};
    std::int64_t waited = 0;
    for (std::size_t i = 0; i < scheduled.size(); ++i) {
        EXPECT_EQ(scheduled[i]["attempt"], i + 1);
        const std::int64_t delay = scheduled[i]["delay_ms"];
        EXPECT_GE(delay, low[i]) << "attempt " << i + 1;
        EXPECT_LE(delay, high[i]) << "attempt " << i + 1;
        waited += delay;
    }
    // Every failed attempt was recorded and the outage covers all the waits.
    EXPECT_EQ(h.events("runtime_start_failed").size(), 5u);
    auto completed = h.events("runtime_restart_completed");
    EXPECT_EQ(completed[0]["generation"], 7);
    EXPECT_GE(completed[0]["duration_ms"].get<std::int64_t>(), waited);
    EXPECT_EQ(h.restartAttempt(), 6);
    // The first server was killed long before its stable period; its timer never fired.
    EXPECT_TRUE(h.events("runtime_restart_backoff_reset").empty());

    const pid_t survivor = h.pid();
    ASSERT_TRUE(h.waitForEvent("runtime_restart_backoff_reset", 1));
    auto reset = h.events("runtime_restart_backoff_reset");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0]["pid"], survivor);
    EXPECT_EQ(reset[0]["generation"], 7);
    EXPECT_EQ(h.restartAttempt(), 0);

    ASSERT_EQ(::kill(survivor, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 2));
    auto again = h.events("runtime_restart_scheduled").back();
    EXPECT_EQ(again["attempt"], 1);
    EXPECT_GE(again["delay_ms"].get<std::int64_t>(), 34);
    EXPECT_LE(again["delay_ms"].get<std::int64_t>(), 46);
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStopCancelsThePendingRestartAndAnExitDuringStopSchedulesNone) {
    auto timings = recoveryTimings();
    timings.restartPolicy = {{1500ms}, 3000ms, 60s};
    Recovery h(timings);
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_scheduled"));
    EXPECT_EQ(h.state(), RuntimeState::failed("Runtime exited unexpectedly (signal_9)."));
    EXPECT_TRUE(h.supervisor->desiredRunning());

    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    // Well past the cancelled restart's wait, nothing was launched again.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(h.launches().size(), 1u);
    EXPECT_TRUE(h.events("runtime_restart_completed").empty());
    EXPECT_EQ(h.state(), RuntimeState::stopped());

    // A fresh start runs again, and an exit caused by its stop is only recorded.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t second = h.pid();
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    auto exits = h.events("runtime_exit_observed");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1]["pid"], second);
    EXPECT_EQ(h.events("runtime_restart_scheduled").size(), 1u);
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(h.launches().size(), 2u);
}

namespace {

RuntimeSupervisorTimings healthTimings() {
    auto timings = recoveryTimings();
    timings.healthProbeInterval = 150ms;
    timings.healthRequestTimeout = 300ms;
    timings.healthMinimumOutage = 700ms;
    timings.healthMinimumUnresponsiveOutage = 2000ms;
    timings.restartPolicy = {{50ms}, 200ms, 60s};
    return timings;
}

}  // namespace

TEST(RuntimeSupervisorRecoveryFixedPortTest, AnUnhealthyRuntimeIsKilledAndRestartedWithTheWatchdogsReason) {
    struct Case {
        const char* name;
        nlohmann::json firstLaunch;  // switches of the first launch, applied once it is running
        const char* reason;
        bool timeoutsOnly;
        bool forced;  // the tree had to be killed with the forced signal
    };
    const Case cases[] = {
        {"answers 503", {{"readyStatus", 503}}, "runtime_health_hang", false, false},
        {"answers 503 and ignores TERM", {{"readyStatus", 503}, {"ignoreSigterm", true}}, "runtime_health_hang", false, true},
        {"another generation answers", {{"readyOverrides", {{"generation", 9}}}}, "runtime_health_hang", false, false},
        {"oversized ready document", {{"readyPadTo", 16385}}, "runtime_health_hang", false, false},
        {"breaks off mid-answer", {{"readyMode", "partial"}}, "runtime_health_unresponsive", true, false},
        {"never answers", {{"readyMode", "hang"}}, "runtime_health_unresponsive", true, false},
    };
    const auto timings = healthTimings();
    for (const auto& c : cases) {
        Recovery h(timings);
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << c.name;
        const pid_t first = h.pid();
        h.control({{"byGeneration", {{"1", c.firstLaunch}}}});

        ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 1)) << c.name;
        EXPECT_FALSE(isAlive(first)) << c.name;
        auto requested = h.events("runtime_health_recovery_requested");
        ASSERT_EQ(requested.size(), 1u) << c.name;
        EXPECT_EQ(requested[0]["initiator"], "native_supervisor") << c.name;
        EXPECT_EQ(requested[0]["pid"], first) << c.name;
        EXPECT_EQ(requested[0]["reason"], c.reason) << c.name;
        EXPECT_EQ(requested[0]["timeouts_only"], c.timeoutsOnly) << c.name;
        EXPECT_EQ(requested[0]["generation"], 1) << c.name;
        const std::int64_t failures = requested[0]["consecutive_failures"];
        EXPECT_GE(failures, 3) << c.name;
        const auto threshold = c.timeoutsOnly ? timings.healthMinimumUnresponsiveOutage : timings.healthMinimumOutage;
        EXPECT_GE(requested[0]["outage_ms"].get<std::int64_t>(), threshold.count()) << c.name;

        // Every earlier failed probe of the streak was reported as degraded, counting up.
        auto degraded = h.events("runtime_health_degraded");
        ASSERT_EQ(degraded.size(), static_cast<std::size_t>(failures - 1)) << c.name;
        for (std::size_t i = 0; i < degraded.size(); ++i) EXPECT_EQ(degraded[i]["consecutive_failures"], i + 1) << c.name;

        auto exits = h.events("runtime_exit_observed");
        ASSERT_EQ(exits.size(), 1u) << c.name;
        EXPECT_EQ(exits[0]["reason"], c.reason) << c.name;
        EXPECT_EQ(exits[0]["pid"], first) << c.name;
        EXPECT_EQ(h.events("runtime_health_force_kill").size(), c.forced ? 1u : 0u) << c.name;
        if (c.forced) {
            auto kill = h.events("runtime_health_force_kill")[0];
            EXPECT_EQ(kill["component"], "runtime") << c.name;
            EXPECT_EQ(kill["confirmed_stopped"], true) << c.name;
            EXPECT_EQ(kill["reason"], c.reason) << c.name;
            EXPECT_EQ(kill["pid"], first) << c.name;
        }
        auto completed = h.events("runtime_restart_completed");
        EXPECT_EQ(completed[0]["generation"], 2) << c.name;
        // The outage began when the monitor asked for the kill, before the exit.
        EXPECT_GE(completed[0]["duration_ms"].get<std::int64_t>(), h.events("runtime_restart_scheduled")[0]["delay_ms"].get<std::int64_t>())
            << c.name;
        EXPECT_EQ(h.state(), RuntimeState::running(h.pid())) << c.name;
        if (&c == &cases[0]) {
            // The watchdog's reason was used up by that exit; the next crash reports its signal.
            ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
            ASSERT_TRUE(h.waitForEvent("runtime_exit_observed", 2));
            EXPECT_EQ(h.events("runtime_exit_observed")[1]["reason"], "signal_9");
        }
    }
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AShortOutageIsReportedAsRecoveredAndAHealthyRuntimeIsLeftAlone) {
    auto timings = healthTimings();
    timings.healthMinimumOutage = 20s;
    Recovery h(timings);
    // The largest ready document accepted still counts as healthy.
    h.control({{"readyPadTo", RuntimeSupervisor::healthBodyLimit}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t pid = h.pid();
    std::this_thread::sleep_for(timings.healthProbeInterval * 4);
    EXPECT_TRUE(h.events("runtime_health_degraded").empty());

    h.control({{"readyStatus", 503}});
    ASSERT_TRUE(h.waitForEvent("runtime_health_degraded"));
    h.control(nlohmann::json::object());
    ASSERT_TRUE(h.waitForEvent("runtime_health_recovered"));
    auto degraded = h.events("runtime_health_degraded");
    EXPECT_EQ(degraded[0]["consecutive_failures"], 1);
    auto recovered = h.events("runtime_health_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0]["outage_ms"].is_number_integer());
    // The outage runs from the first failed probe to the healthy one: whole probe intervals.
    EXPECT_GE(recovered[0]["outage_ms"].get<std::int64_t>(),
              (timings.healthProbeInterval * static_cast<int>(degraded.size() - 1)).count());
    EXPECT_EQ(recovered[0]["generation"], 1);
    EXPECT_TRUE(h.events("runtime_health_recovery_requested").empty());
    EXPECT_EQ(h.pid(), pid);
    EXPECT_TRUE(h.events("runtime_exit_observed").empty());
}

TEST(RuntimeSupervisorTest, OnlyATimedOutHealthRequestCountsAsUnresponsive) {
    const std::pair<HttpFailure::Kind, RuntimeHealthWatchdog::Outcome> cases[] = {
        {HttpFailure::Kind::timedOut, RuntimeHealthWatchdog::Outcome::unresponsive},
        {HttpFailure::Kind::connectionFailed, RuntimeHealthWatchdog::Outcome::failure},
        {HttpFailure::Kind::bodyTooLarge, RuntimeHealthWatchdog::Outcome::failure},
        {HttpFailure::Kind::transport, RuntimeHealthWatchdog::Outcome::failure},
    };
    for (const auto& [kind, outcome] : cases) EXPECT_EQ(RuntimeSupervisor::healthOutcome({kind, "x"}), outcome);
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AGrowingRuntimeLogIsTrimmedWhileTheServerKeepsWritingAndALinkIsLeftAlone) {
    auto timings = recoveryTimings();
    timings.logRotationInterval = 150ms;
    timings.logRotationMaximumBytes = 64 * 1024;
    Recovery h(timings);
    h.control({{"logIntervalMs", 10}, {"logBytes", 2048}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const auto log = h.paths.logs() / "runtime.log";
    const auto firstBackup = h.paths.logs() / "runtime.log.1";

    ASSERT_TRUE(h.waitForEvent("log_rotated", 2));
    auto rotated = h.events("log_rotated");
    EXPECT_EQ(rotated[0]["log"], "runtime.log");
    EXPECT_EQ(rotated[0]["generation"], 1);
    EXPECT_GE(static_cast<std::int64_t>(fs::file_size(firstBackup)), timings.logRotationMaximumBytes);
    EXPECT_TRUE(fs::exists(h.paths.logs() / "runtime.log.2"));
    // The server still writes to the live file, from its start: no hole of zero bytes.
    ASSERT_TRUE(eventually([&] { return fs::file_size(log) > 0; }));
    std::string head = TestFolder::read(log).substr(0, 64);
    EXPECT_EQ(head.find('\0'), std::string::npos);
    EXPECT_EQ(head[0], 'x');

    // Once the log is a link to another large file, no pass touches either.
    const auto elsewhere = h.home / "elsewhere.log";
    std::ofstream(elsewhere) << std::string(200 * 1024, 'y');
    fs::rename(log, h.home / "moved.log");
    fs::create_symlink(elsewhere, log);
    const auto before = h.events("log_rotated").size();
    std::this_thread::sleep_for(timings.logRotationInterval * 6);
    auto after = h.events("log_rotated").size();
    // One pass may already have been under way when the log was swapped.
    EXPECT_LE(after, before + 1);
    std::this_thread::sleep_for(timings.logRotationInterval * 6);
    EXPECT_EQ(h.events("log_rotated").size(), after);
    EXPECT_EQ(fs::file_size(elsewhere), 200u * 1024);
    EXPECT_TRUE(fs::is_symlink(log));
    EXPECT_GT(fs::file_size(h.home / "moved.log"), 0u);

    // A stop ends the rotation; the next start begins it again.
    fs::remove(log);
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const auto count = h.events("log_rotated").size();
    ASSERT_TRUE(h.waitForEvent("log_rotated", count + 1));
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, ARestartThatFindsThePortTakenKeepsTheCrashStateAndTriesAgain) {
    auto timings = recoveryTimings();
    timings.restartPolicy = {{1500ms, 150ms, 150ms}, 200ms, 60s};
    timings.contourRequestTimeout = 200ms;  // the occupant never answers who it is
    Recovery h(timings);
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_scheduled"));

    const auto web = GeneratedRuntimeContours::defaultPort("web", "packaged");
    std::unique_ptr<LoopbackHttpServer> occupant;
    ASSERT_TRUE(eventually([&] {
        try {
            occupant = std::make_unique<LoopbackHttpServer>([](const LoopbackRequest&) { return std::optional<std::string>{}; }, web);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    ASSERT_TRUE(h.waitForEvent("runtime_restart_scheduled", 4));
    // Port failures write no failure event and leave the state the crash left.
    EXPECT_TRUE(h.events("runtime_start_failed").empty());
    EXPECT_EQ(h.state(), RuntimeState::failed("Runtime exited unexpectedly (signal_9)."));
    EXPECT_EQ(h.launches().size(), 1u);
    auto scheduled = h.events("runtime_restart_scheduled");
    for (std::size_t i = 0; i < scheduled.size(); ++i) EXPECT_EQ(scheduled[i]["attempt"], i + 1);

    occupant.reset();
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 1));
    EXPECT_EQ(h.state(), RuntimeState::running(h.pid()));
    EXPECT_EQ(h.launches().size(), 2u);
}

namespace {

// Binds the web port once the dead server has let it go; no answer ever comes from it.
std::unique_ptr<LoopbackHttpServer> occupyWebPort() {
    const auto web = GeneratedRuntimeContours::defaultPort("web", "packaged");
    std::unique_ptr<LoopbackHttpServer> occupant;
    eventually([&] {
        try {
            occupant = std::make_unique<LoopbackHttpServer>([](const LoopbackRequest&) { return std::optional<std::string>{}; }, web);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    return occupant;
}

}  // namespace

TEST(RuntimeSupervisorRecoveryFixedPortTest, TheObserverHearsEveryChangeIncludingTheOnesTheSupervisorMakesByItself) {
    using Change = RuntimeSupervisor::StateChange;
    std::mutex mutex;
    std::vector<Change> heard;
    bool offLoop = false;
    auto timings = recoveryTimings();
    timings.restartPolicy = {{1500ms, 150ms, 150ms}, 200ms, 60s};
    timings.contourRequestTimeout = 200ms;
    Recovery h(timings, [&](const Change& change) {
        std::lock_guard lock(mutex);
        heard.push_back(change);
        if (!h.loop.isLoopThread()) offLoop = true;
    });
    auto changes = [&] {
        std::lock_guard lock(mutex);
        return heard;
    };
    auto heardSince = [&](std::size_t from) {
        auto all = changes();
        return std::vector<Change>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    };
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.pid();
    EXPECT_EQ(changes(), (std::vector<Change>{{RuntimeState::stopped(), true, ""},
                                              {RuntimeState::starting(), true, ""},
                                              {RuntimeState::running(first), true, ""}}));

    // A crash while another program takes the port: the supervisor keeps trying, and says so.
    const std::size_t beforeCrash = changes().size();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    auto occupant = occupyWebPort();
    ASSERT_TRUE(occupant);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_scheduled", 3));
    EXPECT_EQ(heardSince(beforeCrash),
              (std::vector<Change>{{RuntimeState::failed("Runtime exited unexpectedly (signal_9)."), true, ""}}));

    occupant.reset();
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 1));
    const pid_t second = h.pid();
    EXPECT_EQ(heardSince(beforeCrash + 1),
              (std::vector<Change>{{RuntimeState::starting(), true, ""}, {RuntimeState::running(second), true, ""}}));

    // A lease that is no longer ours ends the run for good, with its reason.
    const std::size_t beforeLoss = changes().size();
    ASSERT_TRUE(takeLeaseAway(h.paths.bridgeIntegrationRoot()));
    ASSERT_TRUE(eventually([&] { return h.state() == RuntimeState::stopped(); }));
    const std::string reason = "active_runtime_lease_ownership_lost";
    EXPECT_EQ(heardSince(beforeLoss), (std::vector<Change>{{RuntimeState::stopping(), false, reason},
                                                           {RuntimeState::stopped(), false, reason}}));
    EXPECT_EQ(h.onLoop([s = h.supervisor] { return s->stateChange(); }), (Change{RuntimeState::stopped(), false, reason}));
    // Heard on the loop, where the state changed.
    EXPECT_FALSE(offLoop);

    // The next start forgets the old reason.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    EXPECT_EQ(changes().back(), (Change{RuntimeState::running(h.pid()), true, ""}));
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStableRunIsMarkedEvenWithoutRestartsAndAStopBeforeItCancelsTheTimer) {
    auto timings = recoveryTimings();
    timings.restartPolicy.stablePeriod = 700ms;
    Recovery h(timings);
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    std::this_thread::sleep_for(timings.restartPolicy.stablePeriod * 2);
    EXPECT_TRUE(h.events("runtime_restart_backoff_reset").empty());

    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_backoff_reset"));
    auto reset = h.events("runtime_restart_backoff_reset");
    EXPECT_EQ(reset[0]["pid"], h.pid());
    EXPECT_EQ(h.restartAttempt(), 0);
    // The timer fires once per ready server.
    std::this_thread::sleep_for(timings.restartPolicy.stablePeriod * 2);
    EXPECT_EQ(h.events("runtime_restart_backoff_reset").size(), 1u);
}

namespace {

// The pid of the descendant that the stand-in runtime `server` started.
pid_t grandchildOf(const Recovery& h, pid_t server) {
    pid_t found = 0;
    eventually([&] {
        for (const auto& spawned : h.runtimeRecords("grandchild_spawned")) {
            if (spawned["pid"] == server) found = spawned["childPid"].get<pid_t>();
        }
        return found != 0;
    });
    return found;
}

// Kills the server and stops in the same turn of the loop: the stop comes while the server is
// still exiting, before its exit has been reported.
RuntimeState killAndStop(Recovery& h, pid_t server) {
    return h.loop.runUntilComplete([](std::shared_ptr<RuntimeSupervisor> supervisor, pid_t pid) -> asio::awaitable<RuntimeState> {
        ::kill(pid, SIGKILL);
        RuntimeState settled = co_await supervisor->stop();
        co_return settled;
    }(h.supervisor, server), patience);
}

bool isReaped(pid_t pid) { return ProcessTable().read(pid).kind == ProcessLookup::Kind::gone; }

// A process table that can be made unreadable as a whole, while single entries stay readable.
class BlindableTable : public ProcessTable {
public:
    std::atomic<bool> blind{false};
    std::optional<std::vector<ProcessStat>> readAll() const override {
        if (blind) return std::nullopt;
        return ProcessTable::readAll();
    }
};

}  // namespace

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStopRightAfterTheServerDiedIsConfirmedAndStopsWhatItLeftBehind) {
    // As the application does: orphans of the runtime's tree come to us.
    ASSERT_TRUE(markAsChildSubreaper());
    auto timings = recoveryTimings();
    timings.restartPolicy = {{5s}, 5s, 60s};
    Recovery h(timings);
    h.control({{"spawnGrandchild", 1}});
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << round;
        const pid_t server = h.pid();
        const pid_t grandchild = grandchildOf(h, server);
        ASSERT_NE(grandchild, 0);

        const RuntimeState settled = killAndStop(h, server);
        EXPECT_EQ(settled, RuntimeState::stopped()) << round << ": " << settled.message();
        // The orphan of the dead server was stopped with it, and reaped here.
        EXPECT_TRUE(eventually([&] { return isReaped(grandchild); })) << round;
        EXPECT_TRUE(h.onLoop([s = h.supervisor] { return s->unconfirmedShutdownComponents().empty(); }));
        EXPECT_FALSE(fs::exists(h.leaseFile()));
        // Nothing is left over for the next stop.
        EXPECT_EQ(h.stop(), RuntimeState::stopped()) << round;
    }
    EXPECT_EQ(h.events("runtime_shutdown_completed").size(), 3u);
    EXPECT_TRUE(h.events("runtime_shutdown_failed").empty());
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AServerThatCouldNotBeFoundIsLookedForAgainThroughItsGroupAtTheNextStop) {
    ASSERT_TRUE(markAsChildSubreaper());
    auto timings = recoveryTimings();
    timings.restartPolicy = {{5s}, 5s, 60s};
    Recovery h(timings);
    auto table = std::make_shared<BlindableTable>();
    auto dependencies = h.dependencies(timings);
    dependencies.processLifecycle = std::make_shared<LinuxRuntimeProcessLifecycle>(table, 20ms);
    h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));
    h.control({{"spawnGrandchild", 1}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t server = h.pid();
    const pid_t grandchild = grandchildOf(h, server);
    ASSERT_NE(grandchild, 0);

    // The table cannot be read while the server dies: nothing of its tree can be identified.
    table->blind = true;
    EXPECT_EQ(killAndStop(h, server), RuntimeState::failed("Runtime shutdown could not be confirmed for: runtime."));
    EXPECT_TRUE(isAlive(grandchild));
    EXPECT_TRUE(fs::exists(h.leaseFile()));

    // The next stop finds the orphan in the dead server's group instead of repeating the failure.
    table->blind = false;
    ASSERT_TRUE(eventually([&] { return h.pid() == 0; }));
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_TRUE(eventually([&] { return isReaped(grandchild); }));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, OnlyOrphansOfACapturedTreeAreReapedAndOtherChildrenKeepTheirExitStatus) {
    ASSERT_TRUE(markAsChildSubreaper());
    auto timings = recoveryTimings();
    timings.restartPolicy = {{5s}, 5s, 60s};
    Recovery h(timings);
    // A child of another launcher in the program, in a group of its own, not yet waited for.
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        ::setpgid(0, 0);
        ::_exit(7);
    }
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(eventually([&] { return !isAlive(foreign); }));

    h.control({{"spawnGrandchild", 1}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t server = h.pid();
    const pid_t grandchild = grandchildOf(h, server);
    ASSERT_NE(grandchild, 0);
    // The server's exit is reported (and the restart waits) before the stop.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_exit_observed"));
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_TRUE(eventually([&] { return isReaped(grandchild); }));

    int status = 0;
    ASSERT_EQ(::waitpid(foreign, &status, WNOHANG), foreign) << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

namespace {

// A restart at once after a crash, whose server the test holds back from answering ready: the
// attempt is caught waiting for it. The readiness time-out stays long: every start these tests
// let through must succeed, on a loaded machine too.
RuntimeSupervisorTimings slowRestartTimings() {
    auto timings = recoveryTimings();
    timings.restartPolicy = {{50ms}, 50ms, 60s};
    return timings;
}

// Kills the running server and waits until the next one, launched by the restart, runs.
pid_t killAndWaitForTheRestartsServer(Recovery& h) {
    const pid_t first = h.pid();
    if (::kill(first, SIGKILL) != 0) return 0;
    pid_t second = 0;
    eventually([&] {
        second = h.pid();
        if (second == 0 || second == first) return false;
        for (const auto& launch : h.launches()) {
            if (launch["pid"] == second) return true;
        }
        return false;
    });
    return second;
}

}  // namespace

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStopEndsTheRestartAttemptInFlightAndAStartRightAfterItKeepsItsOwnServer) {
    Recovery h(slowRestartTimings());
    // The restart's server never answers ready: only the stop ends the attempt, however slowly the
    // machine lets the test come to it.
    h.control({{"byGeneration", {{"2", {{"readyStatus", 503}}}}}});

    // A stop while the restart waits for its server: the stop's state stands.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_NE(killAndWaitForTheRestartsServer(h), 0);
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    // An attempt that the stop did not end would have failed on the exit of its server, which the
    // stop ended, within a readiness poll.
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(h.state(), RuntimeState::stopped());
    EXPECT_TRUE(h.events("runtime_start_failed").empty());
    EXPECT_TRUE(h.events("runtime_restart_completed").empty());
    EXPECT_EQ(h.launches().size(), 2u);

    // A stop and a start at once while a restart waits: the new session's server is left alone.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_NE(killAndWaitForTheRestartsServer(h), 0);
    const RuntimeState fresh = h.loop.runUntilComplete([](std::shared_ptr<RuntimeSupervisor> s) -> asio::awaitable<RuntimeState> {
        RuntimeState stopped = co_await s->stop();
        if (stopped != RuntimeState::stopped()) co_return stopped;
        RuntimeState started = co_await s->start();
        co_return started;
    }(h.supervisor), 2 * patience);
    ASSERT_EQ(fresh.kind(), RuntimeState::Kind::running) << fresh.message();
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(h.state(), fresh);
    EXPECT_TRUE(isAlive(fresh.processID()));
    EXPECT_TRUE(h.events("runtime_start_failed").empty());
    EXPECT_TRUE(h.events("process_force_kill").empty());
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStartDuringARestartAttemptJoinsItInsteadOfLaunchingAgain) {
    Recovery h(slowRestartTimings());
    h.control({{"byGeneration", {{"2", {{"readyDelayMs", 800}}}}}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t restarted = killAndWaitForTheRestartsServer(h);
    ASSERT_NE(restarted, 0);

    EXPECT_EQ(h.start(), RuntimeState::running(restarted));
    EXPECT_EQ(h.launches().size(), 2u);
    EXPECT_EQ(h.restartAttempt(), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed"));
    EXPECT_EQ(h.events("runtime_restart_completed")[0]["pid"], restarted);
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, OnlyServersThatDiedLeavingSomethingBehindAreRememberedForTheNextStop) {
    ASSERT_TRUE(markAsChildSubreaper());
    auto timings = recoveryTimings();
    timings.restartPolicy = {{50ms}, 50ms, 60s};
    Recovery h(timings);
    auto remembered = [&] { return h.onLoop([s = h.supervisor] { return s->leftoverShutdownRoots(); }); };
    using Roots = std::map<std::string, std::set<std::int32_t>>;
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);

    // Crash after crash that leaves nothing: nothing accumulates.
    for (std::size_t crash = 1; crash <= 3; ++crash) {
        ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
        ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", crash)) << crash;
    }
    EXPECT_EQ(remembered(), Roots{});

    // A server that leaves a process in its group is remembered until that is stopped.
    h.control({{"spawnGrandchild", 1}});
    ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 4));
    const pid_t server = h.pid();
    const pid_t grandchild = grandchildOf(h, server);
    ASSERT_NE(grandchild, 0);
    h.control(nlohmann::json::object());
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", 5));
    EXPECT_EQ(remembered(), (Roots{{"runtime", {server}}}));
    EXPECT_TRUE(isAlive(grandchild));

    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_TRUE(eventually([&] { return isReaped(grandchild); }));
    EXPECT_EQ(remembered(), Roots{});
}

TEST(RuntimeSupervisorRecoveryFixedPortTest, AStopLeavesAloneTheSessionThatTookTheNumberOfARememberedRoot) {
    // As the application does: orphans of the runtime's tree, and the update's script, come to us.
    ASSERT_TRUE(markAsChildSubreaper());
    if (!mayChoosePids()) GTEST_SKIP() << "giving a process a chosen pid needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN";
    auto timings = recoveryTimings();
    timings.restartPolicy = {{50ms}, 50ms, 60s};
    Recovery h(timings);
    auto remembered = [&] { return h.onLoop([s = h.supervisor] { return s->leftoverShutdownRoots(); }); };
    using Roots = std::map<std::string, std::set<std::int32_t>>;
    struct Case {
        const char* name;
        bool middleWaitedFor;  // by its launcher, before the stop
    };
    const Case cases[] = {
        {"the process that got the number has ended and been waited for", true},
        {"the process that got the number has ended and is not waited for yet", false},
    };
    std::size_t restarts = 0;
    for (const auto& c : cases) {
        // A server dies and leaves a process in its group: its root is remembered.
        h.control({{"spawnGrandchild", 1}});
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << c.name;
        const pid_t server = h.pid();
        const pid_t grandchild = grandchildOf(h, server);
        ASSERT_NE(grandchild, 0) << c.name;
        h.control(nlohmann::json::object());
        ASSERT_EQ(::kill(server, SIGKILL), 0);
        ASSERT_TRUE(h.waitForEvent("runtime_restart_completed", ++restarts)) << c.name;
        ASSERT_EQ(remembered(), (Roots{{"runtime", {server}}})) << c.name;

        // What it left ends as well, so its number is free again; the update's hand-over gets it
        // for the session and group that its middle process opens.
        ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
        ASSERT_EQ(::waitpid(grandchild, nullptr, 0), grandchild) << c.name;
        auto handOver = startLikeTheUpdateHandOver(server);
        ASSERT_TRUE(handOver) << c.name << ": " << std::strerror(errno);
        KilledAtScopeEnd scriptKilled(handOver->script);
        ASSERT_GT(handOver->script, 0) << c.name;
        if (c.middleWaitedFor) {
            ASSERT_EQ(::waitpid(handOver->middle, nullptr, 0), server) << c.name;
        }
        ASSERT_TRUE(eventually([&] {
            auto script = ProcessTable().read(handOver->script).stat;
            return script.processGroup == server && script.parentProcessIdentifier == ::getpid();
        })) << c.name;

        EXPECT_EQ(h.stop(), RuntimeState::stopped()) << c.name;
        EXPECT_TRUE(isAlive(handOver->script)) << c.name;
        EXPECT_EQ(remembered(), Roots{}) << c.name;
        if (!c.middleWaitedFor) {
            // Its exit is still there for its launcher.
            int status = -1;
            EXPECT_EQ(::waitpid(handOver->middle, &status, 0), server) << c.name;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        }
        ::kill(handOver->script, SIGKILL);
        ::waitpid(handOver->script, nullptr, 0);
    }
}
