// The runtime as the window shows it: the supervisor's own reports as they come (crashes,
// restarts, a run it ended itself), and starting or stopping while the window's requests run.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "../../testing/MachineLock.h"
#include "AppStoreTestSupport.h"
#include "Generated/GeneratedRuntimeContours.h"
#include "LanguageScope.h"
#include "LoopbackHttpServer.h"
#include "ProcessTestSupport.h"
#include "Runtime/RuntimeSupervisorHarness.h"
#include "Reaper/BridgeFolder.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Change = RuntimeSupervisor::StateChange;

template <class T>
void finish(const MainTask<T>& task, std::chrono::milliseconds limit = patience) {
    ASSERT_TRUE(runMainUntil([&] { return task.done(); }, limit));
}

// Every state the store published, without repeats.
struct PublishedStates {
    std::vector<RuntimeState> states;
    sigc::connection connection;
    explicit PublishedStates(AppStore& store) {
        connection = store.changed().connect([this, &store] {
            if (states.empty() || !(states.back() == store.runtimeState())) states.push_back(store.runtimeState());
        });
    }
    ~PublishedStates() { connection.disconnect(); }
};

}  // namespace

TEST(AppStoreRuntimeStateTest, TheSupervisorsReportsAreShownAsTheWindowReadsThem) {
    LanguageScope english(AppLanguage::en);
    const std::string crashed = "Runtime exited unexpectedly (signal_9).";
    const std::string unconfirmed = "Runtime shutdown could not be confirmed for: runtime.";
    const std::string lost = "active_runtime_lease_ownership_lost";
    const std::string lostText = "The runtime stopped: another copy of Stagora took over the REAPER bridge.";
    struct Row {
        const char* name;
        Change change;
        RuntimeState shown;
        bool restarting;
        std::optional<std::string> notice;
    };
    const std::vector<Row> rows{
        {"stopped", {RuntimeState::stopped(), false, ""}, RuntimeState::stopped(), false, std::nullopt},
        {"wanted, not up yet", {RuntimeState::stopped(), true, ""}, RuntimeState::starting(), true, std::nullopt},
        {"starting", {RuntimeState::starting(), true, ""}, RuntimeState::starting(), true, std::nullopt},
        {"running", {RuntimeState::running(812), true, ""}, RuntimeState::running(812), false, std::nullopt},
        {"crashed, restart on its way", {RuntimeState::failed(crashed), true, ""}, RuntimeState::starting(), true,
         std::nullopt},
        {"restart attempt", {RuntimeState::starting(), true, ""}, RuntimeState::starting(), true, std::nullopt},
        {"stopping", {RuntimeState::stopping(), false, "explicit_stop"}, RuntimeState::stopping(), false, std::nullopt},
        {"stopped as asked", {RuntimeState::stopped(), false, "explicit_stop"}, RuntimeState::stopped(), false,
         std::nullopt},
        {"a failed start's clean-up", {RuntimeState::stopped(), false, "runtime_start_failed"}, RuntimeState::stopped(),
         false, std::nullopt},
        {"given up after a crash", {RuntimeState::failed(crashed), false, ""}, RuntimeState::failed(crashed), false,
         std::nullopt},
        {"ended for good", {RuntimeState::stopped(), false, lost}, RuntimeState::stopped(), false, lostText},
        {"ended for good, unconfirmed", {RuntimeState::failed(unconfirmed), false, lost},
         RuntimeState::failed(unconfirmed), false, lostText + " " + unconfirmed},
        {"ended for another reason", {RuntimeState::stopped(), false, "worker_gone"}, RuntimeState::stopped(), false,
         "The runtime stopped on its own (worker_gone)."},
    };
    StoreFixture fixture;
    auto store = fixture.makeStore();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store->setNotice(std::nullopt);
        store->runtimeStateChanged(row.change);
        EXPECT_EQ(store->runtimeState(), row.shown);
        EXPECT_EQ(store->isRuntimeRestarting(), row.restarting);
        EXPECT_EQ(store->notice(), row.notice);
        EXPECT_EQ(store->canOpenInterface(), row.shown.kind() == RuntimeState::Kind::running);
    }
    AppLanguage::setCurrent(AppLanguage::ru);
    // Seen from another page, the reason still stands beside the runtime's row on Home.
    store->setSelection(AppSection::installation);
    store->setNotice(std::nullopt);
    store->runtimeStateChanged({RuntimeState::stopped(), false, lost});
    EXPECT_EQ(store->notice(), "Runtime остановлен: мостом REAPER теперь управляет другая копия Stagora.");
    EXPECT_EQ(store->noticePlace(),
              (AppStore::NoticePlace{AppStore::NoticePlace::Screen::home, AppStore::NoticePlace::Topic::general}));
}

TEST(AppStoreRuntimeStateTest, TheWindowsOwnRequestsShowTheirWayAndAreNoRestart) {
    StoreFixture fixture;
    Latch startHeld;
    fixture.runtime->holdStart = &startHeld;
    auto store = fixture.makeStore();
    PublishedStates published(*store);

    auto start = store->startRuntime();
    // At once, before the runtime has said anything.
    EXPECT_EQ(store->runtimeState(), RuntimeState::starting());
    // The supervisor's own reports during the start are the start's, not a restart.
    store->runtimeStateChanged({RuntimeState::stopped(), true, ""});
    store->runtimeStateChanged({RuntimeState::starting(), true, ""});
    EXPECT_EQ(store->runtimeState(), RuntimeState::starting());
    EXPECT_FALSE(store->isRuntimeRestarting());
    store->runtimeStateChanged({RuntimeState::running(77), true, ""});
    startHeld.open();
    finish(start);
    // The live report is newer than any answer: the scripted runtime's own number is not taken.
    EXPECT_EQ(store->runtimeState(), RuntimeState::running(77));

    Latch stopHeld;
    fixture.runtime->holdStop = &stopHeld;
    auto stop = store->stopRuntime();
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopping());
    store->runtimeStateChanged({RuntimeState::stopping(), false, "explicit_stop"});
    store->runtimeStateChanged({RuntimeState::stopped(), false, "explicit_stop"});
    stopHeld.open();
    finish(stop);
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopped());
    EXPECT_EQ(published.states, (std::vector<RuntimeState>{RuntimeState::starting(), RuntimeState::running(77),
                                                           RuntimeState::stopping(), RuntimeState::stopped()}));
    EXPECT_EQ(store->notice(), std::nullopt);
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
}

TEST(AppStoreRuntimeStateTest, AStopBehindAStartStillAtTheRuntimeShowsStartingUntilTheRuntimeStops) {
    StoreFixture fixture;
    CancellableGate ready;
    fixture.runtime->readiness = &ready;
    auto store = fixture.makeStore();
    PublishedStates published(*store);

    auto start = store->startRuntime();
    store->runtimeStateChanged({RuntimeState::stopped(), true, ""});
    store->runtimeStateChanged({RuntimeState::starting(), true, ""});
    ASSERT_TRUE(runMainUntil([&] { return store->runtimeControlStore().isStartingRuntime(); }));
    auto stop = store->stopRuntime();
    // Nothing stops yet: the start is asked to give up first.
    EXPECT_EQ(store->runtimeState(), RuntimeState::starting());
    // The runtime's own stop of what the start launched begins, then ends.
    store->runtimeStateChanged({RuntimeState::stopping(), false, "runtime_start_failed"});
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopping());
    store->runtimeStateChanged({RuntimeState::stopped(), false, "runtime_start_failed"});
    finish(start);
    finish(stop);
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopped());
    EXPECT_EQ(published.states,
              (std::vector<RuntimeState>{RuntimeState::starting(), RuntimeState::stopping(), RuntimeState::stopped()}));
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"start", "start:gave-up", "state", "stop:explicit_stop"}));
    EXPECT_EQ(store->notice(), std::nullopt);
}

// --- Against the real supervisor and the stand-in runtime ---

namespace {

std::uint16_t webPort() { return GeneratedRuntimeContours::defaultPort("web", "packaged"); }

// A store over the development bundle's stand-in runtime, with the machine's runtime ports
// taken for the test.
struct StandInStore {
    MachineLock lock{"runtime-ports"};
    StoreFixture fixture;
    std::shared_ptr<AppStore> store;

    explicit StandInStore(std::optional<nlohmann::json> control = std::nullopt,
                          RuntimeSupervisorTimings timings = RuntimeSupervisorTimings{}) {
        // Another program's server may still be giving up the web port.
        runMainUntil([] { return !RuntimeSupervisor::isPortTaken(webPort(), 100ms); }, patience);
        if (control) {
            fs::create_directories(fixture.paths.caches() / "StandIn");
            std::ofstream(fixture.paths.caches() / "StandIn" / "runtime-control.json") << control->dump();
        }
        fixture.supervisorTimings = timings;
        fixture.reaperPollInterval = 100ms;
        fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        store = fixture.makeStore(false);
        auto bootstrapped = store->bootstrap();
        finish(bootstrapped);
    }
    ~StandInStore() {
        if (!store) return;
        // No server may stay on the fixed ports for the next test.
        auto quit = store->prepareForApplicationTermination();
        runMainUntil([&] { return quit.done(); }, patience);
    }
    pid_t start() {
        auto started = store->startRuntime();
        EXPECT_TRUE(runMainUntil([&] { return started.done(); }, patience));
        EXPECT_EQ(store->runtimeState().kind(), RuntimeState::Kind::running) << store->errorMessage().value_or("");
        return store->runtimeState().processID();
    }
    // The stand-in runtime's records named `name`, from its events file.
    std::vector<nlohmann::json> standInRecords(const std::string& name) const {
        std::ifstream file(fixture.paths.caches() / "StandIn" / "runtime-events.jsonl");
        std::vector<nlohmann::json> found;
        for (std::string line; std::getline(file, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("event", "") == name) found.push_back(record);
        }
        return found;
    }
    // The supervisor's own state, read on its loop.
    RuntimeState supervisorState() const {
        auto read = [](std::shared_ptr<RuntimeSupervisor> supervisor) -> asio::awaitable<RuntimeState> {
            co_return supervisor->state();
        };
        return store->coreLoop().runUntilComplete(read(store->runtimeSupervisor()), patience);
    }
    std::size_t supervisorEvents(const std::string& name) const {
        std::ifstream log(fixture.paths.logs() / "supervisor.log");
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"event\":\"" + name + "\"") != std::string::npos) ++count;
        }
        return count;
    }
};

}  // namespace

TEST(AppStoreRuntimeStateFixedPortTest, AKilledServerWhosePortIsTakenLeavesRunningWithinOneHealthPeriod) {
    RuntimeSupervisorTimings timings;  // the system's health period
    // The first restart waits long enough for the test to take the port.
    timings.restartPolicy = {{1500ms, 150ms, 150ms}, 200ms, 60s};
    timings.contourRequestTimeout = 200ms;  // the occupant never says who it is
    StandInStore s(std::nullopt, timings);
    const pid_t first = s.start();
    ASSERT_GT(first, 0);

    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::unique_ptr<LoopbackHttpServer> occupant;
    ASSERT_TRUE(runMainUntil([&] {
        try {
            occupant = std::make_unique<LoopbackHttpServer>([](const LoopbackRequest&) { return std::optional<std::string>{}; },
                                                            webPort());
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }, 5s));
    // Measured from the kill; the port was taken meanwhile.
    const auto left = timings.healthProbeInterval -
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
    ASSERT_TRUE(runMainUntil([&] { return s.store->runtimeState().kind() != RuntimeState::Kind::running; }, left));
    // Restarts that meet the taken port keep the window on its way up, never back to running.
    PublishedStates published(*s.store);
    ASSERT_TRUE(runMainUntil([&] { return s.supervisorEvents("runtime_restart_scheduled") >= 3; }, patience));
    EXPECT_EQ(s.store->runtimeState(), RuntimeState::starting());
    EXPECT_TRUE(s.store->isRuntimeRestarting());
    EXPECT_FALSE(s.store->canOpenInterface());
    EXPECT_TRUE(published.states.empty() || published.states == std::vector<RuntimeState>{RuntimeState::starting()});

    // The port comes free: the window follows the supervisor's restart back to running.
    occupant.reset();
    ASSERT_TRUE(runMainUntil([&] {
        const auto& state = s.store->runtimeState();
        return state.kind() == RuntimeState::Kind::running && state.processID() != first;
    }, patience));
    EXPECT_FALSE(s.store->isRuntimeRestarting());

    auto stop = s.store->stopRuntime();
    finish(stop);
    EXPECT_EQ(s.store->runtimeState(), RuntimeState::stopped());
    EXPECT_EQ(s.store->notice(), std::nullopt);
}

TEST(AppStoreRuntimeStateFixedPortTest, StartsAndStopsShowTheirWayWhileTheRuntimeTakesItsTime) {
    // Ready only after a while, as a real runtime on a slow machine.
    StandInStore s(nlohmann::json{{"readyDelayMs", 1500}});
    PublishedStates published(*s.store);
    auto started = s.store->startRuntime();
    EXPECT_EQ(s.store->runtimeState(), RuntimeState::starting());
    finish(started);
    ASSERT_EQ(s.store->runtimeState().kind(), RuntimeState::Kind::running) << s.store->errorMessage().value_or("");
    const auto running = s.store->runtimeState();
    auto stopped = s.store->stopRuntime();
    EXPECT_EQ(s.store->runtimeState(), RuntimeState::stopping());
    finish(stopped);
    EXPECT_EQ(published.states, (std::vector<RuntimeState>{RuntimeState::starting(), running, RuntimeState::stopping(),
                                                           RuntimeState::stopped()}));

    // The same for a start that REAPER's Action hands over.
    published.states.clear();
    BridgeFolder(s.fixture.paths.bridgeIntegrationRoot()).writeHeartbeat("token-A\n", std::chrono::system_clock::now());
    auto handedOver = s.store->startRuntimeForReaperAction();
    EXPECT_EQ(s.store->runtimeState(), RuntimeState::starting());
    finish(handedOver);
    ASSERT_EQ(s.store->runtimeState().kind(), RuntimeState::Kind::running) << s.store->errorMessage().value_or("");
    EXPECT_EQ(published.states, (std::vector<RuntimeState>{RuntimeState::starting(), s.store->runtimeState()}));
}

TEST(AppStoreRuntimeStateFixedPortTest, ARunTheSupervisorEndsForGoodShowsStoppedWithTheReason) {
    LanguageScope english(AppLanguage::en);
    RuntimeSupervisorTimings timings;
    timings.leaseRenewInterval = 200ms;
    StandInStore s(std::nullopt, timings);
    const pid_t server = s.start();
    ASSERT_GT(server, 0);
    // The lease in the bridge folder is gone: the supervisor stops what ran under it.
    ASSERT_TRUE(takeLeaseAway(s.fixture.paths.bridgeIntegrationRoot()));
    ASSERT_TRUE(runMainUntil([&] { return s.store->runtimeState() == RuntimeState::stopped(); }, patience));
    EXPECT_EQ(s.store->notice(), "The runtime stopped: another copy of Stagora took over the REAPER bridge.");
    EXPECT_FALSE(s.store->isRuntimeRestarting());
    EXPECT_NE(::kill(server, 0), 0);
}

TEST(AppStoreRuntimeStateFixedPortTest, AFreshRussianWindowStaysRussianAfterStartAndAChoiceSurvivesARelaunch) {
    LanguageScope russian(AppLanguage::ru);
    auto syncLanguage = [](AppStore& store) {
        store.syncInterfaceLanguage();
        ASSERT_TRUE(runMainUntil([&] { return !store.interfacePreferences().isSyncingLanguage(); }, 20s));
    };
    {
        StandInStore s;
        s.start();
        syncLanguage(*s.store);
        EXPECT_EQ(s.store->interfacePreferences().language(), AppLanguage::ru);
        EXPECT_EQ(AppLanguage::current(), AppLanguage::ru);
        EXPECT_EQ(s.store->interfacePreferences().languageError(), std::nullopt);

        // The user picks Russian once; the runtime keeps it in its data folder.
        auto choosing = s.store->interfacePreferences().chooseLanguage(AppLanguage::ru);
        finish(choosing);
        EXPECT_EQ(s.store->interfacePreferences().pendingLanguage(), std::nullopt);
        const auto document = nlohmann::json::parse(TestFolder::read(s.fixture.paths.applicationSupport() / "settings.json"));
        EXPECT_EQ(document["settings"]["interface"]["defaultLanguage"], "ru");

        // Quit and launch again over the same folders: the window and a new runtime.
        auto quit = s.store->prepareForApplicationTermination();
        finish(quit);
        ASSERT_TRUE(quit.result());
        s.store.reset();
        AppLanguage::setCurrent(AppLanguage::en);  // the system's languages no longer decide
        s.store = s.fixture.makeStore(false);
        EXPECT_EQ(AppLanguage::current(), AppLanguage::ru);
        auto bootstrapped = s.store->bootstrap();
        finish(bootstrapped);
        s.start();
        syncLanguage(*s.store);
        EXPECT_EQ(s.store->interfacePreferences().language(), AppLanguage::ru);
        EXPECT_EQ(AppLanguage::current(), AppLanguage::ru);
    }
}

// A runtime whose server never reports ready (the stand-in answers 503): a quit or a Stop does not
// wait out the readiness time. The start gives up, what it launched is stopped and confirmed gone,
// and the window reads stopping only once that stop runs.
TEST(AppStoreRuntimeStateFixedPortTest, AStartThatNeverGetsReadyEndsAtOnceOnQuitOrStop) {
    // The system's own readiness time: waiting it out would take half a minute.
    const RuntimeSupervisorTimings timings;
    ASSERT_GE(timings.readinessTimeout, 30s);
    for (const bool quitting : {true, false}) {
        SCOPED_TRACE(quitting ? "quit" : "Stop");
        StandInStore s(nlohmann::json{{"readyStatus", 503}}, timings);
        auto started = s.store->startRuntime();
        // The server listens and answers 503: the start waits for its readiness.
        ASSERT_TRUE(runMainUntil([&] { return !s.standInRecords("listening").empty(); }, patience));
        const auto launches = s.standInRecords("launch");
        ASSERT_EQ(launches.size(), 1u);
        const pid_t server = launches.front()["pid"].get<pid_t>();
        ASSERT_FALSE(started.done());
        ASSERT_EQ(s.store->runtimeState(), RuntimeState::starting());

        // What the window shows, each time it changes, beside the supervisor's own state then.
        std::vector<std::pair<RuntimeState, RuntimeState>> seen;
        auto recording = s.store->changed().connect([&] {
            if (seen.empty() || !(seen.back().first == s.store->runtimeState())) {
                seen.emplace_back(s.store->runtimeState(), s.supervisorState());
            }
        });
        const auto asked = std::chrono::steady_clock::now();
        std::optional<MainTask<bool>> quit;
        std::optional<MainTask<void>> stop;
        if (quitting) {
            quit = s.store->prepareForApplicationTermination();
        } else {
            stop = s.store->stopRuntime();
        }
        ASSERT_TRUE(runMainUntil([&] { return started.done() && (quit ? quit->done() : stop->done()); }, patience));
        const auto took = std::chrono::steady_clock::now() - asked;
        recording.disconnect();

        // A few seconds when the machine is quiet; a busy disk stretches the stop's own flushes,
        // but never to the readiness time.
        EXPECT_LT(took, timings.readinessTimeout / 2);
        if (quit) {
            EXPECT_TRUE(quit->result());
        }
        EXPECT_EQ(s.store->runtimeState(), RuntimeState::stopped());
        EXPECT_NE(::kill(server, 0), 0);
        ASSERT_FALSE(seen.empty());
        for (const auto& [shown, supervisor] : seen) {
            if (shown.kind() != RuntimeState::Kind::stopping) continue;
            EXPECT_TRUE(supervisor.kind() == RuntimeState::Kind::stopping || supervisor.kind() == RuntimeState::Kind::stopped)
                << "the window read stopping while the supervisor's state was of kind "
                << static_cast<int>(supervisor.kind());
        }
        EXPECT_EQ(seen.back().first, RuntimeState::stopped());
        // The stop that ended the start confirmed the server gone; the readiness time never ran out.
        ASSERT_TRUE(runMainUntil([&] { return s.supervisorEvents("runtime_shutdown_completed") >= 1; }, patience));
        EXPECT_EQ(s.supervisorEvents("runtime_shutdown_failed"), 0u);
        std::ifstream log(s.fixture.paths.logs() / "supervisor.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("runtime_health_timeout"), std::string::npos);
    }
}
