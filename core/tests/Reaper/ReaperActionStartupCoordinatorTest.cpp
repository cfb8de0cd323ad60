#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BridgeFolder.h"
#include "CoordinatorTestSupport.h"
#include "Reaper/ReaperActionStartupCoordinator.h"
#include "Reaper/ReaperActionStartupError.h"
#include "Reaper/ReaperRuntimeHeartbeatError.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

class StartFailure final : public Error {
public:
    std::string message() const override { return "the runtime did not come up"; }
    std::string typeName() const override { return "StartFailure"; }
};

// Holds one coordinator whose collaborators can all be observed. `now` is its clock, so moving
// `now` ages the heartbeat and stop intents. `sleeper` is its poll sleep. `adminOpened` counts
// calls of the first callback, and `expired` collects the states handed to the expiration
// callback.
struct Fixture {
    TestFolder home;
    BridgeFolder bridge{home / "Stagora Bridge"};
    CoreLoop loop{1};
    ManualSleep sleeper;
    std::shared_ptr<RecordingRuntime> runtime = std::make_shared<RecordingRuntime>();
    std::chrono::system_clock::time_point now = BridgeFolder::epoch();
    int adminOpened = 0;
    std::vector<RuntimeState> expired;
    std::shared_ptr<ReaperActionStartupCoordinator> coordinator;

    Fixture() {
        // Polls every 2 s, the interval the first test finds in `sleeper.intervals`. The stop
        // intent path is left as std::nullopt, so the coordinator derives it, as the last test
        // checks.
        coordinator = ReaperActionStartupCoordinator::make(
            loop.executor(), runtime, ReaperRuntimeHeartbeat(6, 10), bridge.heartbeat(), std::nullopt, 2s, 20,
            [this]() -> asio::awaitable<bool> {
                ++adminOpened;
                co_return true;
            },
            [this](RuntimeState state) -> asio::awaitable<void> {
                expired.push_back(std::move(state));
                co_return;
            },
            sleeper.function(), [this] { return now; });
        // A fresh token-A heartbeat, so a start succeeds unless a test moves `now` or rewrites the
        // file first.
        bridge.writeHeartbeat("token-A\n", now);
    }
    // The coordinator is detached and released on the loop, where it lives. The null check covers
    // tests that already dropped it.
    ~Fixture() {
        loop.runUntilComplete([](Fixture& f) -> asio::awaitable<void> {
            if (f.coordinator) f.coordinator->detach();
            f.coordinator.reset();
            co_return;
        }(*this));
    }

    // Runs a test body on the loop, where the coordinator and the stand-ins live.
    template <class Body>
    void run(Body body) {
        // Bounds each body by a 20 s limit, so a wait that never ends cannot hold the test
        // forever.
        loop.runUntilComplete(body(*this), std::chrono::seconds(20));
    }

    // A stop intent for `token`, stamped with the current test time, so it stays fresh until a
    // test moves `now` on.
    std::string intentFor(std::string_view token) const { return BridgeFolder::stopIntentJSON(token, BridgeFolder::milliseconds(now)); }

    // Lets one poll happen and waits until the watcher sleeps again or has ended.
    asio::awaitable<void> poll() {
        // The watcher's next sleep raises `started` above this count. A watcher that ended instead
        // leaves its task invalid or done, which also ends the wait below.
        const int before = sleeper.started.load();
        sleeper.release();
        co_await yieldUntil([this, before] { return sleeper.started.load() > before || !coordinator->monitorTask().valid() || coordinator->monitorTask().done(); });
        // A watcher that ended settles its stop before the test looks.
        co_await yieldUntil([] { return false; });
    }

    // start(), with its error kept instead of thrown.
    asio::awaitable<std::exception_ptr> startCatching(std::optional<RuntimeState>* reached = nullptr) {
        // Returns nullptr on success and the thrown exception otherwise, so one body can check
        // several starts without aborting. `reached` is set only when the start succeeds.
        try {
            RuntimeState state = co_await coordinator->start();
            if (reached) *reached = state;
        } catch (...) {
            co_return std::current_exception();
        }
        co_return nullptr;
    }
};

// Gives the error's kind when `failure` holds an E. It gives std::nullopt for no failure or for
// any other error type, so comparing against a case also fails when the wrong error was thrown.
template <class E>
std::optional<typename E::Case> caseOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E& error) {
        return error.kind();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

// The watcher sleeps before its first poll, so one 2 s interval is recorded right after the start.
// A second start is refused with alreadyStarted before it reaches the runtime or the admin
// callback. One released poll then raises the sleep count from 1 to 2, which shows the watching
// went on.
TEST(ReaperActionStartupCoordinatorTest, StartsOnceUnderAFreshHeartbeatAndWatchesEveryPollInterval) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        std::optional<RuntimeState> reached;
        auto failure = co_await f.startCatching(&reached);
        EXPECT_FALSE(failure);
        EXPECT_EQ(reached, RuntimeState::running(4242));
        EXPECT_EQ(f.adminOpened, 1);
        EXPECT_TRUE(f.coordinator->monitorTask().valid());
        EXPECT_EQ(f.sleeper.intervals, std::vector<ManualSleep::Duration>{2s}) << "the watcher waits one interval first";

        auto second = co_await f.startCatching();
        EXPECT_EQ(caseOf<ReaperActionStartupError>(second), ReaperActionStartupError::Case::alreadyStarted);
        EXPECT_EQ(f.runtime->calls, Calls{"start"}) << "the second start touches nothing";
        EXPECT_EQ(f.adminOpened, 1);
        co_await f.poll();
        EXPECT_EQ(f.sleeper.started.load(), 2) << "still watching after the refused start";
    });
}

// Moving the clock 7 s past the heartbeat written by the fixture makes it stale. start() then
// throws missingOrStale without calling the runtime, creating a watcher or sleeping.
TEST(ReaperActionStartupCoordinatorTest, WithoutAFreshHeartbeatNothingStarts) {
    Fixture f;
    f.now += 7s;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_EQ(caseOf<ReaperRuntimeHeartbeatError>(failure), ReaperRuntimeHeartbeatError::Case::missingOrStale);
        EXPECT_TRUE(f.runtime->calls.empty());
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        EXPECT_EQ(f.sleeper.started.load(), 0);
    });
}

// A start() that throws makes the coordinator stop the runtime once, with the startup-failed
// reason, and rethrow StartFailure itself.
TEST(ReaperActionStartupCoordinatorTest, AFailedStartStopsTheRuntimeOnceAndPassesItsErrorOn) {
    Fixture f;
    f.runtime->onStart = []() -> asio::awaitable<RuntimeState> { throw StartFailure(); };
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        bool passedOn = false;
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const StartFailure&) {
            passedOn = true;
        } catch (...) {
        }
        EXPECT_TRUE(passedOn);
        EXPECT_EQ(f.runtime->calls, (Calls{"start", "stop:reaper_action_startup_failed"}));
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        // Lets the loop run until no poll sleep is pending, and only then checks that neither
        // callback was reached.
        co_await yieldUntil([&f] { return f.sleeper.pending() == 0; });
        EXPECT_EQ(f.adminOpened, 0);
        EXPECT_TRUE(f.expired.empty());
    });
}

// Each case writes a token-A stop intent from inside start(). Either the coordinator finds it once
// start() returns, or the watcher polls while start() is still pending and reports the expiration
// first. In every case the runtime sees one start and one stop with the stop-intent reason, never
// the startup-failed stop, and that stop is not awaited under cancellation.
TEST(ReaperActionStartupCoordinatorTest, AStopIntentDuringTheStartStopsTheRuntimeExactlyOnce) {
    struct Case {
        const char* description;
        bool watcherPollsDuringStart;
        bool startThrows = false;
        std::chrono::seconds intentAgeWhenStartReturns = 0s;
        bool startFails = true;  // else start() returns the runtime's state
    };
    // In the third case the watcher has already stopped the runtime, so the failed start adds no
    // second stop and passes StartFailure on. In the fourth, the intent is 11 s old when start()
    // returns, so the start no longer sees it: it succeeds and opens admin once, though the
    // runtime was already stopped.
    const Case cases[] = {
        {"found by the start itself", false},
        {"found by the watcher first", true},
        {"found by the watcher, then the start fails", true, true},
        {"found by the watcher, aged out when the start returns", true, false, 11s, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Runs inside the coordinator's start. `f.poll()` here lets the watcher look at the bridge
        // while the start is still pending.
        f.runtime->onStart = [&f, &c]() -> asio::awaitable<RuntimeState> {
            f.bridge.writeStopIntent(f.intentFor("token-A"));
            if (c.watcherPollsDuringStart) {
                co_await f.poll();
                co_await yieldUntil([&f] { return f.expired.size() == 1; });
            }
            f.now += c.intentAgeWhenStartReturns;
            if (c.startThrows) throw StartFailure();
            co_return RuntimeState::running(7);
        };
        std::exception_ptr failure = f.loop.runUntilComplete(f.startCatching());
        if (!c.startFails) {
            EXPECT_FALSE(failure) << c.description;
        } else if (c.startThrows) {
            bool passedOn = false;
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const StartFailure&) {
                passedOn = true;
            } catch (...) {
            }
            EXPECT_TRUE(passedOn) << c.description;
        } else {
            // The first case: the start's own check finds the intent and reports heartbeatExpired.
            EXPECT_EQ(caseOf<ReaperActionStartupError>(failure), ReaperActionStartupError::Case::heartbeatExpired) << c.description;
        }
        EXPECT_EQ(f.runtime->count("stop:reaper_stop_intent"), 1u) << c.description;
        EXPECT_EQ(f.runtime->count("stop:reaper_action_startup_failed"), 0u) << c.description;
        EXPECT_EQ(f.runtime->calls.size(), 2u) << c.description;
        EXPECT_EQ(f.expired, std::vector<RuntimeState>{RuntimeState::stopped()}) << c.description;
        EXPECT_EQ(f.runtime->stopsUnderCancellation, 0) << c.description;
        // Admin opens only in the case whose start succeeds.
        EXPECT_EQ(f.adminOpened, c.startFails ? 0 : 1) << c.description;
    }
}

// A start that returns while a fresh stop intent lies in the bridge folder stops the runtime with
// the stop-intent reason and throws heartbeatExpired. It leaves no watcher and marks the
// expiration handled.
TEST(ReaperActionStartupCoordinatorTest, AStartCutShortByAStopIntentThrowsHeartbeatExpired) {
    Fixture f;
    f.runtime->onStart = [&f]() -> asio::awaitable<RuntimeState> {
        f.bridge.writeStopIntent(f.intentFor("token-A"));
        co_return RuntimeState::running(7);
    };
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_EQ(caseOf<ReaperActionStartupError>(failure), ReaperActionStartupError::Case::heartbeatExpired);
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        EXPECT_TRUE(f.coordinator->expirationHandled());
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const ReaperActionStartupError& error) {
            EXPECT_EQ(error.message(), "The REAPER launch heartbeat ended while Stagora was starting.");
        }
        // The start may run again and resets the flag.
        f.runtime->onStart = nullptr;
        // The intent is still fresh at the unchanged `now`, so it is removed before starting
        // again.
        fs::remove(f.bridge.stopIntent());
        auto again = co_await f.startCatching();
        EXPECT_FALSE(again);
        EXPECT_FALSE(f.coordinator->expirationHandled());
        EXPECT_EQ(f.runtime->calls, (Calls{"start", "stop:reaper_stop_intent", "start"}));
    });
}

// A new token is adopted only once its heartbeat is fresh. The token-B heartbeat that is 30 s old
// is ignored, and the fresh one is taken on the next poll. From then on, only a token-B intent
// stops the runtime.
TEST(ReaperActionStartupCoordinatorTest, FollowsANewTokenAndStopsOnlyForTheCurrentOne) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        // The bridge restarts under a new token whose heartbeat is stale: not adopted yet.
        f.bridge.writeHeartbeat("token-B", f.now - 30s);
        co_await f.poll();
        f.bridge.writeHeartbeat("token-B", f.now);
        co_await f.poll();
        // The old lease's stop intent is ignored now.
        f.bridge.writeStopIntent(f.intentFor("token-A"));
        // Two polls over the token-A intent show that it is ignored, not merely missed once.
        co_await f.poll();
        co_await f.poll();
        EXPECT_EQ(f.runtime->calls, Calls{"start"});
        EXPECT_TRUE(f.coordinator->monitorTask().valid());

        f.bridge.writeStopIntent(f.intentFor("token-B"));
        // The matching intent stops the runtime, reports the stopped state and clears the watcher
        // task. A further poll starts no new sleep.
        co_await f.poll();
        EXPECT_EQ(f.runtime->calls, (Calls{"start", "stop:reaper_stop_intent"}));
        EXPECT_EQ(f.runtime->stopsUnderCancellation, 0) << "the watcher's own stop must not be cancelled with it";
        EXPECT_EQ(f.expired, std::vector<RuntimeState>{RuntimeState::stopped()});
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        const int sleeps = f.sleeper.started.load();
        co_await f.poll();
        EXPECT_EQ(f.sleeper.started.load(), sleeps) << "the watching ended";
    });
}

// Because the token-B heartbeat is stale, the lease stays with token-A, so a token-A intent still
// stops the runtime.
TEST(ReaperActionStartupCoordinatorTest, AStaleHeartbeatBeforeTheNewTokenKeepsTheOldLease) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        f.bridge.writeHeartbeat("token-B", f.now - 30s);
        co_await f.poll();
        f.bridge.writeStopIntent(f.intentFor("token-A"));
        co_await f.poll();
        EXPECT_EQ(f.runtime->calls, (Calls{"start", "stop:reaper_stop_intent"}));
    });
}

// Ten polls move the clock 30 s each, and the sixth finds the heartbeat file deleted. Neither a
// stale nor a missing heartbeat stops the runtime. The count of 12 is the sleep begun after the
// start plus one sleep begun by each of the 11 polls.
TEST(ReaperActionStartupCoordinatorTest, AHeartbeatThatGoesStaleOrAwayNeverStopsTheRuntime) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        for (int minute = 0; minute < 10; ++minute) {
            f.now += 30s;
            if (minute == 5) fs::remove(f.bridge.heartbeat());
            co_await f.poll();
        }
        // An intent that aged out before it was seen stops nothing either.
        f.bridge.writeStopIntent(BridgeFolder::stopIntentJSON("token-A", BridgeFolder::milliseconds(f.now - 11s)));
        co_await f.poll();
        EXPECT_EQ(f.runtime->calls, Calls{"start"});
        EXPECT_TRUE(f.expired.empty());
        EXPECT_EQ(f.sleeper.started.load(), 12);
        EXPECT_TRUE(f.coordinator->monitorTask().valid());
    });
}

// detach() clears the watcher task at once, and the old watcher then ends by itself. A later
// token-A intent and a released sleep change nothing, and the sleep count stays at the 1 from
// before the detach.
TEST(ReaperActionStartupCoordinatorTest, DetachEndsTheWatchingAndLeavesTheRuntimeRunning) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        auto watcher = f.coordinator->monitorTask();
        f.coordinator->detach();
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        co_await yieldUntil([&watcher] { return watcher.done(); });
        EXPECT_TRUE(watcher.done());
        f.bridge.writeStopIntent(f.intentFor("token-A"));
        // poll() returns without a new sleep here, because monitorTask() is no longer valid.
        co_await f.poll();
        EXPECT_EQ(f.sleeper.started.load(), 1);
        EXPECT_EQ(f.runtime->calls, Calls{"start"});
        EXPECT_TRUE(f.expired.empty());
    });
}

// Once the fixture drops the coordinator, the woken watcher ends without acting on the token-A
// intent. `f.poll()` reads the coordinator and so cannot be used here; the sleep is released
// directly instead.
TEST(ReaperActionStartupCoordinatorTest, AWatcherEndsWhenItsCoordinatorIsGone) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        auto watcher = f.coordinator->monitorTask();
        f.coordinator.reset();
        f.bridge.writeStopIntent(f.intentFor("token-A"));
        f.sleeper.release();
        co_await yieldUntil([&watcher] { return watcher.done(); });
        EXPECT_TRUE(watcher.done());
        EXPECT_EQ(f.runtime->calls, Calls{"start"});
    });
}

// The owner's stop() ends the watching and stops the runtime with the owner-stop reason, or with
// the reason it is given. The coordinator is then idle and may start again, and neither stop
// counts as an expiration.
TEST(ReaperActionStartupCoordinatorTest, TheOwnersStopEndsTheWatchingAndNamesItsReason) {
    Fixture f;
    f.run([](Fixture& f) -> asio::awaitable<void> {
        auto failure = co_await f.startCatching();
        EXPECT_FALSE(failure);
        RuntimeState stopped = co_await f.coordinator->stop();
        EXPECT_EQ(stopped, RuntimeState::stopped());
        EXPECT_FALSE(f.coordinator->monitorTask().valid());
        failure = co_await f.startCatching();
        EXPECT_FALSE(failure) << "idle again";
        RuntimeState again = co_await f.coordinator->stop("app_terminating");
        (void)again;
        EXPECT_EQ(f.runtime->calls, (Calls{"start", "stop:reaper_action_stop", "start", "stop:app_terminating"}));
        EXPECT_TRUE(f.expired.empty());
    });
}

// With no clock or sleep passed, the coordinator uses the system clock and a real sleep of its 20
// ms interval. The heartbeat path, given with a "." component, comes back equal to the bridge's
// heartbeat path. The stop intent path is derived to match the bridge's.
TEST(ReaperActionStartupCoordinatorTest, DefaultsDeriveTheStopIntentAndSleepOnTheSteadyClock) {
    TestFolder home;
    BridgeFolder bridge{home / "Stagora Bridge"};
    CoreLoop loop{1};
    auto runtime = std::make_shared<RecordingRuntime>();
    // The counter is shared with the expiration callback, which runs on the loop while this thread
    // waits, so it is atomic and kept alive by the shared pointer the lambda copies.
    auto expired = std::make_shared<std::atomic<int>>(0);
    auto coordinator = ReaperActionStartupCoordinator::make(
        loop.executor(), runtime, ReaperRuntimeHeartbeat(6, 10), home / "Stagora Bridge" / "." / "reaper-runtime-listener.heartbeat",
        std::nullopt, 20ms, 20, []() -> asio::awaitable<bool> { co_return true; },
        [expired](RuntimeState) -> asio::awaitable<void> {
            expired->fetch_add(1);
            co_return;
        });
    EXPECT_EQ(coordinator->heartbeatURL(), bridge.heartbeat());
    EXPECT_EQ(coordinator->stopIntentURL(), bridge.stopIntent());
    EXPECT_EQ(coordinator->pollInterval(), 20ms);
    EXPECT_EQ(coordinator->staleGracePeriod(), 20);
    EXPECT_STREQ(ReaperActionStartupCoordinator::stopIntentReason, "reaper_stop_intent");
    EXPECT_STREQ(ReaperActionStartupCoordinator::startupFailedReason, "reaper_action_startup_failed");
    EXPECT_STREQ(ReaperActionStartupCoordinator::ownerStopReason, "reaper_action_stop");
    EXPECT_EQ(ReaperActionStartupError(ReaperActionStartupError::Case::alreadyStarted).message(),
              "The REAPER-started runtime is already being monitored.");

    // The default clock and sleep: a real heartbeat and a real intent, noticed within a few polls.
    bridge.writeHeartbeat("token-A", std::chrono::system_clock::now());
    loop.runUntilComplete(coordinator->start());
    bridge.writeStopIntent(BridgeFolder::stopIntentJSON("token-A", BridgeFolder::milliseconds(std::chrono::system_clock::now())));
    // Polls from the test thread for up to 5 s; with the real sleep, the watcher polls on the loop
    // without the test's help.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (expired->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(expired->load(), 1);
    // The recorded calls and the watcher task are read on the loop, where the coordinator and
    // runtime are used.
    loop.runUntilComplete([](std::shared_ptr<ReaperActionStartupCoordinator> c, std::shared_ptr<RecordingRuntime> r) -> asio::awaitable<void> {
        EXPECT_EQ(r->calls, (Calls{"start", "stop:reaper_stop_intent"}));
        EXPECT_FALSE(c->monitorTask().valid());
        co_return;
    }(coordinator, runtime));
}
