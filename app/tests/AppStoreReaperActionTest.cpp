/*
 * Tests the gate on starting the runtime for a REAPER Action: a start happens only with a fresh
 * heartbeat in the bridge folder, a finished first run and a stopped runtime. After a start, a
 * coordinator stays attached and stops the runtime with an explicit stop once REAPER writes a stop
 * intent. The fixture builds each store over a scripted runtime, which records every call in
 * `calls`.
 */
#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "Reaper/BridgeFolder.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// A store over a scripted runtime whose REAPER bridge folder holds a real 0600 heartbeat.
struct ReaperActionFixture {
    // Declared before `bridge` because members are built in declaration order and `bridge` reads
    // `fixture.paths`.
    StoreFixture fixture;
    BridgeFolder bridge{fixture.paths.bridgeIntegrationRoot()};
    std::shared_ptr<AppStore> store;

    // With `firstRunDone` false the preference is never set, which the gate treats as a first run
    // still pending.
    explicit ReaperActionFixture(bool firstRunDone = true) {
        if (firstRunDone) fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        AppStore::Environment environment;
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        // A short poll, so a stop intent is noticed within a few turns of the main loop.
        environment.reaperPollInterval = 50ms;
        store = AppStore::make(std::move(environment));
    }
    // `age` backdates the heartbeat; the cases below show 7s counting as stale while 0s counts as
    // fresh.
    void heartbeat(std::chrono::seconds age = 0s) {
        bridge.writeHeartbeat("token-A\n", std::chrono::system_clock::now() - age);
    }
    void stopIntent() {
        // The token matches the heartbeat's `token-A`, without its trailing newline.
        bridge.writeStopIntent(BridgeFolder::stopIntentJSON("token-A", BridgeFolder::milliseconds(std::chrono::system_clock::now())),
                               std::chrono::system_clock::now());
    }
    // An ASSERT here returns only from `run`, so the calling test goes on after a timeout.
    void run(const MainTask<void>& task) { ASSERT_TRUE(runMainUntil([&] { return task.done(); })); }
};

}  // namespace

TEST(AppStoreReaperActionTest, AFreshHeartbeatStartsTheRuntimeThroughTheGateAndKeepsTheCoordinator) {
    ReaperActionFixture f;
    f.heartbeat();
    auto start = f.store->startRuntimeForReaperAction();
    EXPECT_TRUE(f.store->isBusy());
    f.run(start);
    // 4242 is the process id the scripted runtime reports.
    EXPECT_EQ(f.store->runtimeState(), RuntimeState::running(4242));
    EXPECT_EQ(f.store->errorMessage(), std::nullopt);
    EXPECT_FALSE(f.store->isBusy());
    EXPECT_TRUE(f.store->hasReaperActionCoordinator());
    EXPECT_EQ(f.fixture.runtime->calls, (std::vector<std::string>{"start"}));

    // REAPER ends the run: the coordinator stops the runtime and is forgotten, with no message.
    f.stopIntent();
    // Waits on the coordinator going away, since it is forgotten only after its stop has finished.
    ASSERT_TRUE(runMainUntil([&] { return !f.store->hasReaperActionCoordinator(); }));
    EXPECT_EQ(f.store->runtimeState(), RuntimeState::stopped());
    EXPECT_EQ(f.fixture.runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
    EXPECT_EQ(f.store->errorMessage(), std::nullopt);
}

TEST(AppStoreReaperActionTest, NothingHappensWithoutAFreshHeartbeatAFinishedFirstRunOrAStoppedRuntime) {
    struct Case {
        const char* name;
        bool firstRunDone;
        std::optional<std::chrono::seconds> heartbeatAge;
        RuntimeState state;
    };
    // Each case breaks exactly one of the gate's conditions.
    const std::vector<Case> cases{
        {"no heartbeat", true, std::nullopt, RuntimeState::stopped()},
        {"seven seconds old", true, 7s, RuntimeState::stopped()},
        {"first run pending", false, 0s, RuntimeState::stopped()},
        {"runtime failed", true, 0s, RuntimeState::failed("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaperActionFixture f(c.firstRunDone);
        if (c.heartbeatAge) f.heartbeat(*c.heartbeatAge);
        // Set after construction, so the failed state is already there when the gate checks it.
        f.store->setRuntimeState(c.state);
        auto start = f.store->startRuntimeForReaperAction();
        f.run(start);
        EXPECT_TRUE(f.fixture.runtime->calls.empty());
        EXPECT_FALSE(f.store->hasReaperActionCoordinator());
        EXPECT_EQ(f.store->errorMessage(), std::nullopt);
        EXPECT_EQ(f.store->runtimeState(), c.state);
    }
}

TEST(AppStoreReaperActionTest, AStopIntentDuringTheStartEndsItSilently) {
    ReaperActionFixture f;
    Latch held;
    f.fixture.runtime->holdStart = &held;
    f.heartbeat();
    auto start = f.store->startRuntimeForReaperAction();
    // The latch keeps the start pending; this waits until the runtime has recorded the start call.
    ASSERT_TRUE(runMainUntil([&] { return !f.fixture.runtime->calls.empty(); }));
    // A reopen while the start runs ends at the busy check.
    auto second = f.store->startRuntimeForReaperAction();
    // Already done on return, without reaching the runtime.
    EXPECT_TRUE(second.done());
    // The intent is written before the latch opens, so it arrives while the start is still in
    // flight.
    f.stopIntent();
    held.open();
    f.run(start);
    EXPECT_EQ(f.store->errorMessage(), std::nullopt);
    EXPECT_FALSE(f.store->hasReaperActionCoordinator());
    EXPECT_EQ(f.store->runtimeState(), RuntimeState::stopped());
    EXPECT_EQ(f.fixture.runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
}

TEST(AppStoreReaperActionTest, AfterADetachStopIntentsDoNothing) {
    ReaperActionFixture f;
    f.heartbeat();
    auto start = f.store->startRuntimeForReaperAction();
    f.run(start);
    auto detach = f.store->detachReaperAction();
    f.run(detach);
    EXPECT_FALSE(f.store->hasReaperActionCoordinator());
    f.stopIntent();
    // Six 50ms poll periods, enough for a coordinator that was still attached to have stopped the
    // runtime.
    turnMain(300ms);
    EXPECT_EQ(f.store->runtimeState(), RuntimeState::running(4242));
    EXPECT_EQ(f.fixture.runtime->calls, (std::vector<std::string>{"start"}));
}
