/*
 * Tests RuntimeSupervisor as it launches the packaged runtime server, publishes and renews an
 * active-runtime lease file, writes lifecycle events as JSON lines and shuts the server's process
 * tree down. A local Harness builds the supervisor on the harness's event loop and turns a
 * RuntimeSupervisorError thrown by start into an optional value. The pure tests call the static or
 * side-effect-free helpers: the environment, the nonce, the ready-document check and the default
 * timings. The fixed-port tests start a real server whose behaviour h.control adjusts, then
 * compare the supervisor log, the lease file and the server's own records. Several tests swap one
 * dependency (bridge refresher, process lifecycle or credential store) for a test double and call
 * RuntimeSupervisor::make again, replacing the harness's supervisor.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "Generated/GeneratedRuntimeContours.h"
#include "LoopbackHttpServer.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Support/ISO8601.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "ProcessTestSupport.h"
#include "Runtime/RuntimeSupervisor.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "RuntimeSupervisorHarness.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Adds to RuntimeSupervisorHarness a supervisor built from its dependencies, plus a start helper
// that reports failure as a value instead of an exception.
struct Harness : RuntimeSupervisorHarness {
    // Tests that never start a server pass Ports::unused, so they do not wait for the fixed ports
    // that other runtimes may hold.
    explicit Harness(RuntimeSupervisorTimings timings = shortTimings(), Ports ports = Ports::used)
        : RuntimeSupervisorHarness({"Runtime"}, ports) {
        // The supervisor is built in the body because dependencies(timings) is a member of the
        // base, which must be constructed first.
        supervisor = RuntimeSupervisor::make(loop.executor(), dependencies(timings));
    }

    // Tests copy this and change single fields, such as readinessTimeout, before passing it to the
    // constructor.
    static RuntimeSupervisorTimings shortTimings() { return shortSupervisorTimings(); }

    // E selects which exception type is caught; any other exception still propagates out of the
    // test. A start that completes returns nullopt, so ASSERT_TRUE(error) fails when a start
    // unexpectedly succeeds.
    template <class E = RuntimeSupervisorError>
    std::optional<E> startError() {
        try {
            start();
        } catch (const E& error) {
            return error;
        }
        return std::nullopt;
    }
};

}  // namespace

// makeEnvironment builds the whole child environment from its arguments, the resource layout and a
// few variables read from this process; anything else set here, such as STAGORA_LEAK, must not
// reach the child.
TEST(RuntimeSupervisorTest, EnvironmentIsBuiltFromTheContractAndSixInheritedVariablesOnly) {
    // Nothing is started: the test must not queue behind other programs' runtimes for the ports.
    Harness h(Harness::shortTimings(), Harness::Ports::unused);
    ::setenv("LC_ALL", "", 1);
    ::setenv("STAGORA_LEAK", "x", 1);
    ::unsetenv("LANG");
    // The session UUID is written in upper case so that the expected lowercase value shows the
    // environment normalises it; 12 is the generation and the two 64-character strings are the
    // runtime and bridge build hashes.
    RuntimeLaunchIdentity identity{*UUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"), 12, std::string(64, 'a'), std::string(64, 'b')};
    // Arguments in order: control token, worker token, worker port (none here), lease token,
    // launch identity.
    auto environment = h.supervisor->makeEnvironment("control", std::string("worker-token"), std::nullopt, "lease", identity);
    ::unsetenv("STAGORA_LEAK");
    // The whole map, key for key: the launch test compares what the server received with this.
    const fs::path runtime = h.resources / "Runtime";
    // The runtime's bin folder leads PATH, ahead of the fixed system folders, so its bundled
    // programs are found first.
    std::map<std::string, std::string> expected{
        {"PATH", (runtime / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"PORT", "5173"},
        {"STAGORA_HTTP_HOST", "0.0.0.0"},
        {"STAGORA_WEB_ORIGIN", "http://127.0.0.1:5173"},
        {"STAGORA_CONTROL_TOKEN", "control"},
        {"STAGORA_RUNTIME_PROFILE", "live"},
        {"STAGORA_SERVE_WEB", "true"},
        {"STAGORA_WEB_DIST", (runtime / "web").string()},
        {"STAGORA_DATA_ROOT", h.paths.applicationSupport().string()},
        {"STAGORA_KARAOKE_PRESENTER_PATH", (runtime / "bin" / "StagoraKaraokePresenter").string()},
        {"STAGORA_VIDEO_RENDERER_PATH", (runtime / "bin" / "StagoraVideoRenderer").string()},
        {"STAGORA_RUNTIME_CONTOUR", "packaged"},
        {"STAGORA_RUNTIME_INSTANCE_TOKEN", "lease"},
        {"STAGORA_RUNTIME_SUPERVISOR_PID", std::to_string(::getpid())},
        {"STAGORA_LYRICS_MIDI_TEMP_ROOT", (h.paths.caches() / "LyricsMidi").string()},
        {"STAGORA_RUNTIME_SESSION_ID", "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"},
        {"STAGORA_RUNTIME_GENERATION", "12"},
        {"STAGORA_RUNTIME_BUILD_HASH", std::string(64, 'a')},
        {"STAGORA_BRIDGE_BUILD_HASH", std::string(64, 'b')},
        {"LC_ALL", ""},
    };
    // Each of these is expected only when the test process has it, so the comparison holds on
    // machines that lack some of them.
    for (const char* name : {"HOME", "TMPDIR", "USER", "LOGNAME"}) {
        if (const char* value = std::getenv(name)) expected[name] = value;
    }
    // Comparing the whole map fails on any extra key, which is what proves STAGORA_LEAK and LANG
    // are left out.
    EXPECT_EQ(environment, expected);
    EXPECT_EQ(environment["STAGORA_RUNTIME_SESSION_ID"], "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    EXPECT_EQ(environment["STAGORA_RUNTIME_GENERATION"], "12");
    EXPECT_EQ(environment["PATH"], (h.resources / "Runtime" / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(environment["PORT"], "5173");
    EXPECT_EQ(environment["STAGORA_WEB_ORIGIN"], "http://127.0.0.1:5173");
    EXPECT_EQ(environment["STAGORA_RUNTIME_PROFILE"], "live");
    EXPECT_EQ(environment["LC_ALL"], "");
    EXPECT_FALSE(environment.count("LANG"));
    EXPECT_FALSE(environment.count("STAGORA_LEAK"));
    // A worker token without a port hands over no worker at all.
    EXPECT_FALSE(environment.count("LYRICS_WORKER_AUTH_TOKEN"));
    EXPECT_FALSE(environment.count("STAGORA_COMPONENTS_SOCKET"));
    auto withWorker = h.supervisor->makeEnvironment("control", std::string("worker-token"), 8123, "lease", identity);
    EXPECT_EQ(withWorker["LYRICS_WORKER_URL"], "http://127.0.0.1:8123");
    EXPECT_EQ(withWorker["LYRICS_WORKER_PORT"], "8123");
    EXPECT_EQ(withWorker["LYRICS_WORKER_AUTH_TOKEN"], "worker-token");

    // A nonce is 43 characters of the URL-safe base64 alphabet; 43 such characters carry up to 258
    // bits.
    auto nonce = RuntimeSupervisor::makeNonce();
    EXPECT_EQ(nonce.size(), 43u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // Two calls must differ, so a fixed or cached value would fail.
    EXPECT_NE(nonce, RuntimeSupervisor::makeNonce());
}

// isCoreReady takes the raw response body and the launch identity; the good document also has an
// unknown member "extra", which must not cause a refusal.
TEST(RuntimeSupervisorTest, ReadyDocumentMustNameThisLaunch) {
    RuntimeLaunchIdentity identity{*UUID::parse("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"), 2, std::string(64, 'a'), std::string(64, 'b')};
    nlohmann::json good{{"ok", true}, {"runtimeSessionId", "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"}, {"generation", 2},
                        {"runtimeBuildHash", std::string(64, 'a')}, {"extra", 1}};
    EXPECT_TRUE(RuntimeSupervisor::isCoreReady(good.dump(), identity));
    // Each change either gives a member a wrong value or the right value with the wrong JSON type:
    // generation 2.0 and "2" are refused though equal to 2, and the uppercase session id is
    // refused because the match is on the exact lowercase string.
    const std::pair<const char*, nlohmann::json> changes[] = {
        {"ok", false}, {"ok", 1}, {"generation", 1}, {"generation", 2.0}, {"generation", "2"},
        {"runtimeSessionId", "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}, {"runtimeBuildHash", std::string(64, 'b')},
    };
    // Each key is tried twice, first altered and then removed, so all four members are shown to be
    // required.
    for (const auto& [key, value] : changes) {
        auto changed = good;
        changed[key] = value;
        EXPECT_FALSE(RuntimeSupervisor::isCoreReady(changed.dump(), identity)) << key << "=" << value;
        changed.erase(key);
        EXPECT_FALSE(RuntimeSupervisor::isCoreReady(changed.dump(), identity)) << "without " << key;
    }
    // A top-level array and a truncated object are both refused.
    EXPECT_FALSE(RuntimeSupervisor::isCoreReady("[1]", identity));
    EXPECT_FALSE(RuntimeSupervisor::isCoreReady("{\"ok\":true", identity));
    // A member named twice is refused, whichever of its values would count.
    auto twice = good.dump();
    // Inserting after the opening brace puts a second generation member, with value 1, ahead of
    // the real one, 2; the document is refused whether a parser would keep the first or the last.
    twice.insert(1, "\"generation\":1,");
    EXPECT_FALSE(RuntimeSupervisor::isCoreReady(twice, identity)) << twice;
    auto padded = good.dump();
    // Trailing spaces leave the JSON valid, so the refusal of a body longer than
    // readyDocumentLimit must come from its size alone.
    padded.append(RuntimeSupervisor::readyDocumentLimit, ' ');
    EXPECT_FALSE(RuntimeSupervisor::isCoreReady(padded, identity));
}

// Each case damages one part of the unpacked runtime before start; start must throw
// runtimePayloadMissing without changing state, writing a log or claiming a lease.
TEST(RuntimeSupervisorIntegrationTest, PayloadDefectsFailWithoutEventOrStateChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& runtime)> damage;
    };
    // The cases remove the bundled node binary, make the presenter owner-readable only so it
    // cannot be executed, replace the server entry file with a folder, and delete the web folder.
    const Case cases[] = {
        {"no node", [](const fs::path& r) { fs::remove(r / "node" / "bin" / "node"); }},
        {"presenter not executable", [](const fs::path& r) { fs::permissions(r / "bin" / "StagoraKaraokePresenter", fs::perms::owner_read); }},
        {"server entry is a folder", [](const fs::path& r) {
             fs::remove(r / "server" / "index.js");
             fs::create_directory(r / "server" / "index.js");
         }},
        {"no web folder", [](const fs::path& r) { fs::remove_all(r / "web"); }},
    };
    for (const auto& c : cases) {
        // Refused before any port is probed.
        Harness h(Harness::shortTimings(), Harness::Ports::unused);
        c.damage(h.resources / "Runtime");
        auto error = h.startError();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), RuntimeSupervisorError::Case::runtimePayloadMissing) << c.name;
        EXPECT_EQ(h.supervisor->state(), RuntimeState::stopped()) << c.name;
        EXPECT_FALSE(h.supervisor->desiredRunning()) << c.name;
        // No log file at all shows the payload is checked before the first event, the lease
        // publication.
        EXPECT_FALSE(fs::exists(h.supervisorLog())) << c.name;
        EXPECT_FALSE(fs::exists(h.leaseFile())) << c.name;
    }
}

TEST(RuntimeSupervisorFixedPortTest, StartRunsTheServerWithItsLeaseAndStopConfirmsAndReleases) {
    Harness h;
    auto state = h.start();
    ASSERT_EQ(state.kind(), RuntimeState::Kind::running) << state.message();
    auto process = h.supervisor->process();
    ASSERT_TRUE(process);
    EXPECT_EQ(state.processID(), process->processIdentifier());

    // The first start claims generation 1, and the lease names the supervisor's own pid, this test
    // process, not the server's.
    auto lease = ActiveRuntimeLeasePayload::decode(TestFolder::read(h.leaseFile()));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->generation, 1);
    EXPECT_EQ(lease->pid, ::getpid());
    EXPECT_EQ(lease->runtimeSessionId, *h.supervisor->activeLeaseRuntimeSessionID());

    // Every event written during the start carries the lease's session id in lower case and
    // generation 1.
    auto log = jsonLines(h.supervisorLog());
    std::vector<std::string> names;
    for (const auto& line : log) {
        names.push_back(line["event"]);
        EXPECT_EQ(line["runtime_session_id"], lease->runtimeSessionId.lowercasedString()) << line.dump();
        EXPECT_EQ(line["generation"], 1) << line.dump();
    }
    // Without a module manager and without a full pack the worker's first start finds nothing to run.
    EXPECT_EQ(names, (std::vector<std::string>{"active_runtime_lease_published", "runtime_start_requested", "worker_degraded",
                                               "runtime_process_started", "runtime_ready"}));
    // The worker event is third, between the start request and the process start.
    EXPECT_EQ(log[2]["reason"], "lyrics_worker_full_pack_missing");
    EXPECT_EQ(log[3]["pid"], process->processIdentifier());

    // The server was given exactly the environment the supervisor builds, with the stored token.
    auto records = h.runtimeRecords();
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records[0]["event"], "launch");
    std::map<std::string, std::string> given = records[0]["env"].get<std::map<std::string, std::string>>();
    // The identity is rebuilt from the published lease and the control token is read back from the
    // credential store under the provider's account, so that makeEnvironment with no worker token
    // or port must reproduce exactly what the server received.
    RuntimeLaunchIdentity identity{lease->runtimeSessionId, 1, lease->runtimeBuildHash, lease->bridgeBuildHash};
    auto token = h.credentials->data(RuntimeControlTokenProvider::account);
    ASSERT_TRUE(token);
    EXPECT_EQ(given, h.supervisor->makeEnvironment(*token, std::nullopt, std::nullopt, lease->leaseToken, identity));
    EXPECT_EQ(given["STAGORA_CONTROL_TOKEN"], *token);
    EXPECT_EQ(records[0]["cwd"], (h.resources / "Runtime").string());

    // A second start while running changes nothing.
    EXPECT_EQ(h.start(), state);

    // Stop returns stopped only after the server is gone, then removes the lease file and forgets
    // the lease token.
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_FALSE(isAlive(process->processIdentifier()));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
    EXPECT_FALSE(h.supervisor->activeLeaseToken());
    auto after = jsonLines(h.supervisorLog());
    // The server's exit is observed while the shutdown runs.
    std::vector<std::string> tail;
    // Index 5 skips the five start events checked above.
    for (std::size_t i = 5; i < after.size(); ++i) tail.push_back(after[i]["event"]);
    EXPECT_EQ(tail, (std::vector<std::string>{"runtime_shutdown_requested", "runtime_exit_observed", "runtime_shutdown_completed"}));
    EXPECT_EQ(after[5]["reason"], "explicit_stop");
    EXPECT_EQ(after[6]["pid"], process->processIdentifier());
    // An empty forced_components list means the server ended without being killed; compare the
    // test where the server ignores SIGTERM.
    EXPECT_EQ(after.back()["forced_components"], nlohmann::json::array());
    // Unlike the start events, the completion event carries no session id.
    EXPECT_FALSE(after.back().contains("runtime_session_id"));
    EXPECT_TRUE(after.back()["duration_ms"].is_number_integer());

    // Stopping again while stopped writes nothing.
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    // The log has the same number of lines as before the second stop.
    EXPECT_EQ(jsonLines(h.supervisorLog()).size(), after.size());
}

TEST(RuntimeSupervisorFixedPortTest, ARuntimeThatNeverNamesThisLaunchFailsTheStartAndLeavesNoLease) {
    struct Case {
        const char* name;
        nlohmann::json control;
        // Only the cases with this flag set get the longer readinessTimeout below.
        bool waitsOut;  // only the readiness time-out ends the wait
    };
    // The first two servers answer ready with the wrong generation or session, the third answers
    // 503 throughout, and the fourth answers 503 and then exits with code 3 after 200 ms.
    const Case cases[] = {
        {"wrong generation", {{"readyOverrides", {{"generation", 7}}}}, true},
        {"other session", {{"readyOverrides", {{"runtimeSessionId", "00000000-0000-4000-8000-000000000000"}}}}, true},
        {"never ready", {{"readyStatus", 503}}, true},
        {"exits before ready", {{"readyStatus", 503}, {"exitAfterMs", 200}, {"exitCode", 3}}, false},
    };
    for (const auto& c : cases) {
        auto timings = Harness::shortTimings();
        // A server that exits ends the wait on its own: its time-out is far longer than a start on a
        // loaded machine, so that only a wait that missed the exit reaches it.
        if (c.waitsOut) timings.readinessTimeout = 1500ms;
        // A new harness per case, built with this case's timings.
        Harness h(timings);
        h.control(c.control);
        auto started = std::chrono::steady_clock::now();
        auto error = h.startError();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), RuntimeSupervisorError::Case::runtimeStartupFailed) << c.name;
        // Measured across the whole failed start, its clean-up stop included.
        auto waited = std::chrono::steady_clock::now() - started;
        if (c.waitsOut) {
            // The failed start ends at its time-out and a short stop, not at some later limit.
            EXPECT_LT(waited, 10s) << c.name;
        } else {
            // An exited server ends the wait at the next pass, not at the time-out.
            EXPECT_LT(waited, timings.readinessTimeout) << c.name;
        }
        // After a failed start the supervisor has stopped and released what it launched and holds
        // no process.
        EXPECT_EQ(h.supervisor->state(), RuntimeState::stopped()) << c.name;
        EXPECT_FALSE(fs::exists(h.leaseFile())) << c.name;
        EXPECT_FALSE(h.supervisor->process()) << c.name;
        auto log = jsonLines(h.supervisorLog());
        auto failed = std::find_if(log.begin(), log.end(), [](const auto& line) { return line["event"] == "runtime_start_failed"; });
        ASSERT_NE(failed, log.end()) << c.name;
        // All four cases, the early exit included, report runtime_health_timeout as the failure
        // reason.
        EXPECT_EQ((*failed)["reason"], "runtime_health_timeout") << c.name;
        EXPECT_EQ(log.back()["event"], "runtime_shutdown_completed") << c.name;
        // The failure starts its own shutdown with reason runtime_start_failed, and that
        // shutdown's completion is the last event.
        auto requested = std::find_if(log.begin(), log.end(), [](const auto& line) { return line["event"] == "runtime_shutdown_requested"; });
        ASSERT_NE(requested, log.end()) << c.name;
        EXPECT_EQ((*requested)["reason"], "runtime_start_failed") << c.name;
    }
}

// The window gives up on a start whose server never reports ready (a quit or a Stop came): the
// readiness wait ends at its next sleep, long before its time runs out, and the start stops and
// confirms gone what it launched before it reports the cancellation.
TEST(RuntimeSupervisorFixedPortTest, ACancelledStartEndsItsReadinessWaitAndStopsItsServer) {
    Harness h;  // the whole patience of readiness time
    h.control({{"readyStatus", 503}});
    // The start runs as a task on the loop so that this thread can cancel it while it waits.
    auto task = h.onLoop([&] { return spawnTask(h.loop.executor(), h.supervisor->start()); });
    // Once the server has recorded that it is listening, the supervisor has launched it and is in
    // its readiness wait, which the 503 answers keep going.
    ASSERT_TRUE(eventually([&] { return !h.runtimeRecords("listening").empty(); }));
    // The pid comes from the server's own launch record, so it can still be checked after the
    // supervisor has dropped its process.
    const auto pid = h.runtimeRecords("launch").front()["pid"].get<pid_t>();
    const auto cancelledAt = std::chrono::steady_clock::now();
    h.onLoop([&] {
        // The cancellation is issued on the loop, the thread the task runs on.
        task.cancel();
        return true;
    });
    // The outcome is reduced to a string: "cancelled", another exception's message, or "started"
    // if the start completed.
    auto joined = [](Task<RuntimeState> task) -> asio::awaitable<std::string> {
        try {
            co_await task.join();
        } catch (const CancellationError&) {
            co_return "cancelled";
        } catch (const std::exception& error) {
            co_return error.what();
        }
        co_return "started";
    };
    EXPECT_EQ(h.loop.runUntilComplete(joined(task), patience), "cancelled");
    // Its stop confirms the server gone and releases the lease, which a busy disk slows; what
    // must not happen is a wait for the readiness time to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, patience / 2);
    EXPECT_FALSE(isAlive(pid));
    EXPECT_EQ(h.onLoop([&] { return h.supervisor->state(); }), RuntimeState::stopped());
    EXPECT_FALSE(h.onLoop([&] { return h.supervisor->desiredRunning(); }));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
    auto failed = h.events("runtime_start_failed");
    ASSERT_EQ(failed.size(), 1u);
    // A cancellation is logged as a start failure whose reason is the exception's name.
    EXPECT_EQ(failed.front()["reason"], "CancellationError");
    auto requested = h.events("runtime_shutdown_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested.front()["reason"], "runtime_start_failed");
    EXPECT_EQ(h.events("runtime_shutdown_completed").size(), 1u);
}

// The server and both of its grandchildren ignore SIGTERM, so only a forced kill can end them.
TEST(RuntimeSupervisorFixedPortTest, ARuntimeDeafToTermIsKilledAndConcurrentStopsShareOneShutdown) {
    Harness h;
    h.control({{"ignoreSigterm", true}, {"spawnGrandchild", 2}, {"grandchildIgnoresSigterm", true}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    auto pid = h.supervisor->process()->processIdentifier();
    LinuxRuntimeProcessLifecycle lifecycle;
    // At least three processes means the server and its two grandchildren are up; the tree is
    // captured before stopping so that each member can be checked dead afterwards.
    ASSERT_TRUE(eventually([&] { return lifecycle.captureOwnedProcessTree(pid).size() >= 3; }));
    auto tree = lifecycle.captureOwnedProcessTree(pid);

    auto both = h.loop.runUntilComplete([](std::shared_ptr<RuntimeSupervisor> s) -> asio::awaitable<std::pair<RuntimeState, RuntimeState>> {
        auto executor = co_await asio::this_coro::executor;
        // Both stops are spawned before either is joined, so the second begins while the first is
        // still running; its different reason must not start a second shutdown.
        auto first = spawnTask(executor, s->stop("explicit_stop"));
        auto second = spawnTask(executor, s->stop("other_reason"));
        RuntimeState a = co_await first.join();
        RuntimeState b = co_await second.join();
        co_return std::pair{a, b};
    }(h.supervisor), patience);
    EXPECT_EQ(both.first, RuntimeState::stopped());
    EXPECT_EQ(both.second, RuntimeState::stopped());
    for (const auto& process : tree) EXPECT_FALSE(isAlive(process.identity.processIdentifier));

    auto names = eventNames(h.supervisorLog());
    // One request and one completion show the second stop joined the shutdown already under way.
    EXPECT_EQ(std::count(names.begin(), names.end(), "runtime_shutdown_requested"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "runtime_shutdown_completed"), 1);
    auto log = jsonLines(h.supervisorLog());
    // The runtime is listed as forced because SIGTERM did not end it.
    EXPECT_EQ(log.back()["forced_components"], nlohmann::json::array({"runtime"}));
}

TEST(RuntimeSupervisorFixedPortTest, ALostLeaseStopsTheRuntime) {
    // false: the lease file is taken away; true: another holder claims it with a new token and
    // session.
    for (bool takenOver : {false, true}) {
        Harness h;
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << "taken over " << takenOver;
        auto pid = h.supervisor->process()->processIdentifier();
        std::string other;
        if (takenOver) {
            // Another holder's claim under our feet: our lease's owner is not the application
            // program, so the claim replaces it.
            auto lease = *h.lease();
            // A new token and session id make the claim another holder's, not a renewal of ours.
            lease.leaseToken = RuntimeSupervisor::makeNonce();
            lease.runtimeSessionId = UUID::random();
            // The claim may meet our own renewal writing the same file at that moment and fail;
            // the other holder then simply tries again, for as long as a slow disk keeps it busy.
            ASSERT_TRUE(eventually([&] {
                try {
                    ActiveRuntimeLeaseStore(h.paths.bridgeIntegrationRoot()).claim(lease, std::chrono::system_clock::now());
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            }));
            // The other holder's file is kept to check below that our shutdown leaves it exactly
            // as written.
            other = TestFolder::read(h.leaseFile());
        } else {
            ASSERT_TRUE(takeLeaseAway(h.paths.bridgeIntegrationRoot()));
        }
        // The test does not stop anything itself: the supervisor must end the server once it finds
        // the lease lost.
        ASSERT_TRUE(eventually([&] { return !isAlive(pid); })) << "taken over " << takenOver;
        ASSERT_TRUE(eventually([&] {
            auto names = eventNames(h.supervisorLog());
            return !names.empty() && names.back() == "runtime_shutdown_completed";
        })) << "taken over " << takenOver;
        auto log = jsonLines(h.supervisorLog());
        auto lost = std::find_if(log.begin(), log.end(), [](const auto& line) { return line["event"] == "active_runtime_lease_ownership_lost"; });
        ASSERT_NE(lost, log.end()) << "taken over " << takenOver;
        // Losing the lease stops the runtime rather than reclaiming it.
        EXPECT_EQ((*lost)["action"], "fail_closed_stop") << "taken over " << takenOver;
        auto requested = std::find_if(log.begin(), log.end(), [](const auto& line) { return line["event"] == "runtime_shutdown_requested"; });
        ASSERT_NE(requested, log.end()) << "taken over " << takenOver;
        EXPECT_EQ((*requested)["reason"], "active_runtime_lease_ownership_lost") << "taken over " << takenOver;
        EXPECT_EQ(h.supervisor->state(), RuntimeState::stopped()) << "taken over " << takenOver;
        // The new holder's lease outlives our shutdown untouched; a deleted one stays deleted.
        if (takenOver) {
            EXPECT_EQ(TestFolder::read(h.leaseFile()), other);
        } else {
            EXPECT_FALSE(fs::exists(h.leaseFile()));
        }
    }
}

TEST(RuntimeSupervisorFixedPortTest, AnOccupiedPortNamesItsContourAndARefusedPortIsFree) {
    Harness h;
    // The packaged web port is the one start probes here; occupants bind it to make start fail.
    const auto web = GeneratedRuntimeContours::defaultPort("web", "packaged");
    // Builds a handler that names the given contour at /health/runtime and answers 404 to any
    // other path.
    auto answering = [](std::string contour) {
        return [contour](const LoopbackRequest& request) -> std::optional<std::string> {
            if (request.target == "/health/runtime") return LoopbackHttpServer::answer(200, "{\"contour\":\"" + contour + "\"}");
            return LoopbackHttpServer::answer(404, "");
        };
    };
    for (const char* contour : {"packaged", "development"}) {
        LoopbackHttpServer occupant(answering(contour), web);
        auto error = h.startError();
        ASSERT_TRUE(error) << contour;
        // The error names the occupied port and the contour that answered, whichever contour it
        // is.
        EXPECT_EQ(*error, RuntimeSupervisorError::runtimePortOccupied(web, contour));
    }
    {
        // A development runtime whose web server does not say who it is: its API port is asked.
        LoopbackHttpServer silentWeb([](const LoopbackRequest&) { return std::optional<std::string>{}; }, web);
        LoopbackHttpServer developmentApi(answering("development"), GeneratedRuntimeContours::defaultPort("api", "development"));
        auto error = h.startError();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, RuntimeSupervisorError::runtimePortOccupied(web, "development"));
    }
    {
        LoopbackHttpServer silent([](const LoopbackRequest&) { return std::optional<std::string>{}; }, web);
        auto error = h.startError();
        ASSERT_TRUE(error);
        // When nothing answers, the port is still reported occupied, with no contour.
        EXPECT_EQ(*error, RuntimeSupervisorError::runtimePortOccupied(web, std::nullopt));
    }
    // A port that refuses connections counts as free, within the 250 ms probe time-out.
    EXPECT_FALSE(RuntimeSupervisor::isPortTaken(LoopbackHttpServer::refusedPort(), 250ms));
    EXPECT_EQ(h.supervisor->state(), RuntimeState::stopped());
    // An occupied port refuses the start before anything is logged, so no log file exists.
    EXPECT_FALSE(fs::exists(h.supervisorLog()));
}

TEST(RuntimeSupervisorTest, DefaultTimingsAreTheSystemsOwn) {
    RuntimeSupervisorTimings defaults;
    EXPECT_EQ(defaults.readinessTimeout, 30s);
    EXPECT_EQ(defaults.readinessPollInterval, 200ms);
    EXPECT_EQ(defaults.readinessRequestTimeout, 1s);
    EXPECT_EQ(defaults.contourRequestTimeout, 1s);
    EXPECT_EQ(defaults.portProbeTimeout, 250ms);
    EXPECT_EQ(defaults.leaseRenewInterval, 2s);
    // The lease lifetime of 6 s spans three renewal intervals of 2 s.
    EXPECT_EQ(defaults.leaseLifetime, 6s);
    EXPECT_EQ(defaults.shutdownGracefulTimeout, 8s);
    EXPECT_EQ(defaults.shutdownForcedTimeout, 2s);
    EXPECT_EQ(defaults.terminationGracePeriod, 2s);
    EXPECT_EQ(defaults.terminationForcedTimeout, 2s);
}

namespace {

// Returns the outcome it was built with on every call and counts the calls, so a test can check
// that one start refreshes once.
class FakeBridgeRefresher : public ReaperBridgeRefresher {
public:
    explicit FakeBridgeRefresher(ReaperBridgeRefreshOutcome outcome) : outcome_(std::move(outcome)) {}
    ReaperBridgeRefreshOutcome refreshIfStale() override {
        ++calls;
        return outcome_;
    }
    int calls = 0;

private:
    ReaperBridgeRefreshOutcome outcome_;
};

}  // namespace

// A lease held by a live process of another copy of the application must refuse our start and
// survive untouched.
TEST(RuntimeSupervisorFixedPortTest, ALiveLeaseOfAnotherCopyIsAConflictAndLeavesItAlone) {
    Harness h;
    CoreLoop other;
    // Another copy of the application: its command line names the public program.
    ChildProcessSpec launchSpec;
    launchSpec.executable = "/bin/sh";
    // With sh -c, the argument after the command string becomes the shell's $0 and so appears on
    // its command line; the trailing ":" means sleep is not the last command, so the shell keeps
    // running as that process for the 30 seconds.
    launchSpec.arguments = {"-c", "sleep 30; :", "/opt/Stagora.app/Contents/MacOS/StagoraApp"};
    launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
    auto copy = launchChild(other, launchSpec);

    // The lease names the copy's pid, started a minute ago, issued now and expiring in 6 s, so it
    // is live while the start runs.
    auto now = std::chrono::system_clock::now();
    ActiveRuntimeLeasePayload lease;
    lease.version = 3;
    lease.runtimeSessionId = UUID::random();
    lease.generation = 4;
    lease.runtimeKind = "public";
    lease.runtimeContour = "packaged";
    lease.pid = copy.process->processIdentifier();
    lease.processStartedAt = ISO8601::formatWithMilliseconds(now - 60s);
    lease.issuedAt = ISO8601::formatWithMilliseconds(now);
    lease.expiresAt = ISO8601::formatWithMilliseconds(now + 6s);
    lease.ports = {5173, 5173, 5174, std::nullopt, 3004};
    lease.bridgeProtocolVersion = 3;
    lease.runtimeBuildHash = std::string(64, 'c');
    lease.bridgeBuildHash = std::string(64, 'd');
    lease.leaseToken = RuntimeSupervisor::makeNonce();
    // The lease is claimed directly through the store, and the file's bytes are kept to prove the
    // failed start leaves them as they were.
    ActiveRuntimeLeaseStore(h.paths.bridgeIntegrationRoot()).claim(lease, now);
    const auto stored = TestFolder::read(h.leaseFile());

    auto error = h.startError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RuntimeSupervisorError::activeRuntimeLeaseConflict("public", copy.process->processIdentifier()));
    EXPECT_EQ(TestFolder::read(h.leaseFile()), stored);
    EXPECT_FALSE(h.supervisor->activeLeaseToken());
    // Generation stays 0 and no token is held, since the supervisor never claimed a lease of its
    // own.
    EXPECT_EQ(h.supervisor->runtimeGeneration(), 0);
    EXPECT_EQ(h.supervisor->state(), RuntimeState::stopped());
    auto log = jsonLines(h.supervisorLog());
    ASSERT_FALSE(log.empty());
    // The failure is the first event, ahead of any lease publication.
    EXPECT_EQ(log.front()["event"], "runtime_start_failed");
    EXPECT_EQ(log.front()["reason"], "active_runtime_lease_conflict");
    // Ends the copy now instead of leaving its 30-second sleep running after the test.
    copy.process->signal(SIGKILL);
}

TEST(RuntimeSupervisorFixedPortTest, AStartThroughStartRefreshesTheBridgeScriptAndRecordsOnlyChanges) {
    struct Case {
        ReaperBridgeRefreshOutcome outcome;
        std::optional<nlohmann::json> event;
    };
    // A replaced or failed refresh writes exactly one event after the lease publication; a current
    // or missing bridge writes nothing, so the start request comes right after it.
    const Case cases[] = {
        {ReaperBridgeRefreshOutcome::replaced("old", "new"), nlohmann::json{{"event", "reaper_bridge_refreshed"}, {"from", "old"}, {"to", "new"}}},
        {ReaperBridgeRefreshOutcome::failed("installed_bridge_symlink"),
         nlohmann::json{{"event", "reaper_bridge_refresh_failed"}, {"reason", "installed_bridge_symlink"}}},
        {ReaperBridgeRefreshOutcome::current(), std::nullopt},
        {ReaperBridgeRefreshOutcome::notInstalled(), std::nullopt},
    };
    for (const auto& c : cases) {
        Harness h;
        auto refresher = std::make_shared<FakeBridgeRefresher>(c.outcome);
        auto dependencies = h.dependencies(Harness::shortTimings());
        dependencies.reaperBridge = refresher;
        // The new supervisor, built with the fake refresher, replaces the one the harness
        // constructor made.
        h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
        EXPECT_EQ(refresher->calls, 1);
        auto log = jsonLines(h.supervisorLog());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0]["event"], "active_runtime_lease_published");
        if (c.event) {
            auto line = log[1];
            // Timestamp, session id and generation vary from run to run; every remaining member
            // must equal the expected event exactly.
            line.erase("timestamp");
            line.erase("runtime_session_id");
            line.erase("generation");
            EXPECT_EQ(line, *c.event);
        } else {
            EXPECT_EQ(log[1]["event"], "runtime_start_requested");
        }
    }
}

namespace {

// The real lifecycle, except that while blind it neither signals nor sees anything end.
class BlindableLifecycle : public RuntimeProcessLifecycle {
public:
    // Set from the test thread while the supervisor is still running, so it is atomic.
    std::atomic<bool> blind{false};
    LinuxRuntimeProcessLifecycle real{std::make_shared<ProcessTable>(), std::chrono::milliseconds(20)};

    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t root) const override {
        return real.captureOwnedProcessTree(root);
    }
    void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const override {
        if (!blind) real.send(signal, processes);
    }
    // While blind every process is returned as a survivor at once, so the supervisor sees its
    // shutdown as unconfirmed.
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration timeout) const override {
        if (blind) co_return processes;
        auto survivors = co_await real.waitForExit(std::move(processes), timeout);
        co_return survivors;
    }
};

}  // namespace

TEST(RuntimeSupervisorFixedPortTest, AnUnconfirmedStopKeepsTheLeaseAndTheNextStopRetriesTheRememberedTree) {
    Harness h;
    auto lifecycle = std::make_shared<BlindableLifecycle>();
    auto dependencies = h.dependencies(Harness::shortTimings());
    dependencies.processLifecycle = lifecycle;
    h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    auto pid = h.supervisor->process()->processIdentifier();
    auto session = *h.supervisor->activeLeaseRuntimeSessionID();

    lifecycle->blind = true;
    // The failed state names each component whose exit could not be confirmed.
    EXPECT_EQ(h.stop(), RuntimeState::failed("Runtime shutdown could not be confirmed for: runtime."));
    EXPECT_TRUE(isAlive(pid));
    EXPECT_TRUE(fs::exists(h.leaseFile()));
    EXPECT_EQ(h.supervisor->activeLeaseRuntimeSessionID(), session);
    // The runtime's process tree is kept so that the next stop can retry the same processes.
    ASSERT_EQ(h.supervisor->confirmedShutdownTrees().count("runtime"), 1u);
    auto failed = jsonLines(h.supervisorLog()).back();
    EXPECT_EQ(failed["event"], "runtime_shutdown_failed");
    EXPECT_EQ(failed["surviving_components"], nlohmann::json::array({"runtime"}));
    EXPECT_EQ(failed["forced_components"], nlohmann::json::array({"runtime"}));
    EXPECT_EQ(failed["runtime_session_id"], session.lowercasedString());
    // The lease stays renewed meanwhile: the runtime is still ours.
    auto renewed = TestFolder::read(h.leaseFile());
    // The file's content keeps changing, so renewals go on after the failed stop.
    EXPECT_TRUE(eventually([&] { return TestFolder::read(h.leaseFile()) != renewed; }));

    lifecycle->blind = false;
    // With sight restored, the retried stop ends the remembered tree, releases the lease and
    // clears the remembered trees.
    auto second = h.stop();
    EXPECT_EQ(second, RuntimeState::stopped()) << second.message();
    EXPECT_FALSE(isAlive(pid));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
    EXPECT_TRUE(h.supervisor->confirmedShutdownTrees().empty());

    // A later start opens a new session at generation 1.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    // The failed session is not resumed: the new start gets a different session id and begins
    // again at generation 1.
    EXPECT_NE(*h.supervisor->activeLeaseRuntimeSessionID(), session);
    EXPECT_EQ(h.supervisor->runtimeGeneration(), 1);
}

namespace {

// A credential store that holds every read until it is let go, as a locked keyring does while it
// asks the user for its password.
class GatedCredentialStore final : public SecureCredentialStoring {
public:
    // Fulfilled on the first read so the test knows the start has reached the store.
    std::promise<void> entered;
    // Every read blocks on this until the test releases it.
    std::shared_future<void> letGo;

    std::optional<std::string> data(const std::string& account) override {
        // call_once keeps later reads from setting the promise a second time, which std::promise
        // refuses with an exception.
        std::call_once(enteredOnce_, [this] { entered.set_value(); });
        letGo.wait();
        // Once released, reads are answered from the in-memory store.
        return values_.data(account);
    }
    void set(std::string_view value, const std::string& account) override { values_.set(value, account); }
    void deleteAccount(const std::string& account) override { values_.deleteAccount(account); }

private:
    std::once_flag enteredOnce_;
    InMemoryCredentialStore values_;
};

}  // namespace

TEST(RuntimeSupervisorFixedPortTest, AStartWaitingForTheCredentialStoreLeavesTheLoopFree) {
    Harness h;
    auto store = std::make_shared<GatedCredentialStore>();
    std::promise<void> release;
    store->letGo = release.get_future().share();
    auto entered = store->entered.get_future();
    auto dependencies = h.dependencies(Harness::shortTimings());
    // The token provider reads from the gated store, so the start blocks at its token read.
    dependencies.controlTokenProvider = std::make_shared<RuntimeControlTokenProvider>(store, true);
    h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));

    // The start runs on its own thread so this one can inspect the loop while the start is held.
    auto starting = std::async(std::launch::async, [&] { return h.start(); });
    // Waits until the start is inside the store's read.
    ASSERT_EQ(entered.wait_for(patience), std::future_status::ready);
    // While the store holds the start, the loop serves everyone else: a free loop answers well
    // within this short bound.
    std::optional<RuntimeState> seen;
    try {
        // onLoop gives up after 3 s with a runtime_error; seen then stays empty and the check
        // below fails.
        seen = h.onLoop([s = h.supervisor] { return s->state(); }, 3s);
    } catch (const std::runtime_error&) {
    }
    // Released before the checks, so the start can finish and starting.get() returns even when a
    // check fails.
    release.set_value();
    // The state seen during the held read is starting, the start not yet having launched anything.
    EXPECT_EQ(seen, RuntimeState::starting());
    EXPECT_EQ(starting.get().kind(), RuntimeState::Kind::running);
}
