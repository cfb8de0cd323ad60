#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <future>
#include <mutex>

#include "Models/ActiveRuntimeLeasePayload.h"
#include "ProcessTestSupport.h"
#include "RuntimeSupervisorHarness.h"
#include "Runtime/RuntimeSupervisor.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The module manager as the supervisor sees it: tests install and remove modules by
// changing what the next inspection finds.
class FakeModuleManager final : public OptionalModuleManaging {
public:
    void install(OptionalModuleID id, fs::path root) {
        std::lock_guard lock(mutex_);
        onDisk_[id] = std::move(root);
    }
    void remove(OptionalModuleID id) {
        std::lock_guard lock(mutex_);
        onDisk_.erase(id);
    }
    void setMessage(std::string message) {
        std::lock_guard lock(mutex_);
        message_ = std::move(message);
    }
    int inspections() const {
        std::lock_guard lock(mutex_);
        return inspections_;
    }

    asio::awaitable<std::vector<ModuleInstallationStatus>> inspect() override {
        // A real manager is an actor of its own: the inspection is a hop away, never inline.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        {
            std::lock_guard lock(mutex_);
            ++inspections_;
            known_ = onDisk_;
        }
        co_return current();
    }
    asio::awaitable<std::vector<ModuleInstallationStatus>> statuses() override { co_return current(); }
    asio::awaitable<std::map<OptionalModuleID, fs::path>> roots() override {
        std::lock_guard lock(mutex_);
        co_return known_;
    }

private:
    std::vector<ModuleInstallationStatus> current() const {
        std::lock_guard lock(mutex_);
        std::vector<ModuleInstallationStatus> result;
        for (auto id : allOptionalModuleIDs) {
            ModuleInstallationStatus status{id, known_.count(id) ? ModuleInstallationState::ready : ModuleInstallationState::available,
                                            std::nullopt, std::nullopt, std::nullopt, message_, std::nullopt};
            if (known_.count(id)) status.version = "1.0.0";
            result.push_back(status);
        }
        return result;
    }

    mutable std::mutex mutex_;
    std::map<OptionalModuleID, fs::path> onDisk_;
    std::map<OptionalModuleID, fs::path> known_;
    std::optional<std::string> message_;
    int inspections_ = 0;
};

struct Harness : RuntimeSupervisorHarness {
    std::shared_ptr<FakeModuleManager> modules;

    explicit Harness(bool withManager, LyricsWorkerTimings workerTimings = shortWorkerTimings(),
                     RuntimeSupervisorTimings timings = shortTimings())
        : RuntimeSupervisorHarness({"Runtime", "Worker", "FullPack"}) {
        auto dependencies = this->dependencies(timings);
        dependencies.workerTimings = workerTimings;
        if (withManager) {
            modules = std::make_shared<FakeModuleManager>();
            dependencies.optionalModules = modules;
        } else {
            dependencies.fullPack = FullPackRuntimeLayout(home / "no-installed-pack", resources / "FullPack");
        }
        supervisor = RuntimeSupervisor::make(loop.executor(), std::move(dependencies));
    }

    static RuntimeSupervisorTimings shortTimings() {
        auto timings = shortSupervisorTimings();
        timings.restartPolicy.delays = {300ms, 300ms};
        timings.restartPolicy.maximumDelay = 600ms;
        return timings;
    }
    static LyricsWorkerTimings shortWorkerTimings() {
        LyricsWorkerTimings timings;
        // A worker meant to become ready gets the whole patience; tests that exercise a time-out
        // shorten it.
        timings.readinessTimeout = patience;
        timings.readinessPollInterval = 20ms;
        timings.healthTimeout = patience;
        timings.healthPollInterval = 50ms;
        return timings;
    }

    void refresh() { loop.runUntilComplete(supervisor->refreshOptionalModules(), 2 * patience); }
    // A snapshot never waits for a worker's start, so a short bound shows one that does.
    ComponentRuntimeSnapshot snapshot() { return loop.runUntilComplete(supervisor->componentSnapshot(), patience); }

    std::shared_ptr<ChildProcess> worker() { return onLoop([s = supervisor] { return s->workerProcess(); }); }
    bool workerReady() { return onLoop([s = supervisor] { return s->workerReady() && s->workerProcess() != nullptr; }); }
    // The ready worker, read in one hop: two separate reads can straddle an exit and a relaunch.
    std::shared_ptr<ChildProcess> readyWorker() {
        return onLoop([s = supervisor] { return s->workerReady() ? s->workerProcess() : nullptr; });
    }
    std::optional<RuntimeSupervisor::WorkerRestartContext> context() {
        return onLoop([s = supervisor] { return s->workerRestartContext(); });
    }
    std::int64_t restartAttempt() { return onLoop([s = supervisor] { return s->workerRestartAttempt(); }); }

    // The pid of the current worker once it is being readied: launched, its readiness document
    // written, but not ready (a switch holds its health answer back). Another pid than `other`;
    // 0 when none appears.
    pid_t readyingWorker(pid_t other = 0) {
        pid_t found = 0;
        eventually([&] {
            auto [process, ready] = onLoop([s = supervisor] { return std::pair(s->workerProcess(), s->workerReady()); });
            if (!process || ready || process->processIdentifier() == other) return false;
            for (const auto& written : workerRecords("readiness_written")) {
                if (written["pid"] == process->processIdentifier()) found = process->processIdentifier();
            }
            return found != 0;
        });
        return found;
    }

    // What the runtime stand-in hears when it asks for the worker through the components socket.
    nlohmann::json askRuntime(const std::string& hook) {
        HttpRequest request;
        request.url = "http://127.0.0.1:5173/standin/" + hook;
        request.headers = {{"X-Stagora-Control-Token", *credentials->data(RuntimeControlTokenProvider::account)}};
        request.timeout = patience;
        request.maximumBodyBytes = 65536;
        auto result = loop.runUntilComplete(http->send(request), 2 * patience);
        auto* response = responseOf(result);
        if (!response || response->status != 200) return nullptr;
        return nlohmann::json::parse(response->body);
    }
};

// The worker's recorded environment is exactly `expected` plus the inherited variables and a
// fresh readiness nonce. The stand-in's Python may add a locale variable of its own.
void expectWorkerEnvironment(std::map<std::string, std::string> env, std::map<std::string, std::string> expected) {
    for (const char* name : {"HOME", "LANG", "LC_ALL", "USER", "LOGNAME"}) {
        if (const char* value = std::getenv(name)) expected[name] = value;
    }
    ASSERT_TRUE(env.count("LYRICS_WORKER_READINESS_NONCE"));
    EXPECT_EQ(env["LYRICS_WORKER_READINESS_NONCE"].size(), 43u);
    env.erase("LYRICS_WORKER_READINESS_NONCE");
    for (auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
    for (auto& [name, value] : env) EXPECT_TRUE(expected.count(name) || name == "LC_CTYPE") << "unexpected " << name;
}

ModuleInstallationState stateOf(const ComponentRuntimeSnapshot& snapshot, OptionalModuleID id) {
    for (const auto& status : snapshot.components) {
        if (status.id == id) return status.state;
    }
    throw std::runtime_error("module missing from the snapshot");
}

}  // namespace

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, ModulesStartRestartAndStopTheWorkerAndTheRuntimeSeesIt) {
    Harness h(true);
    const fs::path lyricsRoot = h.resources / "FullPack";
    h.modules->install(OptionalModuleID::lyricsSync, lyricsRoot);
    h.modules->install(OptionalModuleID::vision, h.home / "vision");
    h.modules->setMessage("a note for the window only");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);

    // The socket was open before the server started, and the server got its address.
    auto nonce = h.onLoop([s = h.supervisor] { return s->componentIPCNonce(); });
    ASSERT_TRUE(nonce);
    auto launches = h.runtimeRecords("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["env"]["STAGORA_COMPONENTS_NONCE"], *nonce);
    EXPECT_EQ(launches[0]["env"]["STAGORA_COMPONENTS_SOCKET"], (h.paths.caches() / "Runtime" / "components.sock").string());
    EXPECT_FALSE(launches[0]["env"].contains("LYRICS_WORKER_PORT"));

    // The refresh after readiness starts the worker.
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    auto worker = h.worker();
    auto context = h.context();
    ASSERT_TRUE(context && context->port);
    const auto port = *context->port;
    EXPECT_EQ(context->token.size(), 43u);
    auto ready = h.events("worker_ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["pid"], worker->processIdentifier());
    EXPECT_EQ(ready[0]["port"], port);
    EXPECT_EQ(h.lease()->ports.lyricsWorker, port);

    // The worker's environment, with a module manager.
    auto workerLaunch = h.workerRecords("launch");
    ASSERT_EQ(workerLaunch.size(), 1u);
    auto env = workerLaunch[0]["env"].get<std::map<std::string, std::string>>();
    const auto readiness = h.paths.caches() / "LyricsWorker" / "readiness.json";
    std::map<std::string, std::string> expected{
        {"PATH", (lyricsRoot / "bin").string() + ":" + (lyricsRoot / "python" / "bin").string() + ":/usr/bin:/bin"},
        {"TMPDIR", (h.paths.caches() / "LyricsWorker").string()},
        {"STAGORA_RUNTIME_PROFILE", "packaged"},
        {"LYRICS_WORKER_AUTH_TOKEN", context->token},
        {"LYRICS_WORKER_READINESS_FILE", readiness.string()},
        {"LYRICS_WORKER_MODEL_ROOT", (lyricsRoot / "models").string()},
        {"LYRICS_WORKER_ALIGNMENT_ROOTS", "{}"},
        {"HF_HUB_OFFLINE", "1"},
        {"TRANSFORMERS_OFFLINE", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"LYRICS_WORKER_AUDIO_TOOL", (h.resources / "Runtime" / "bin" / "StagoraAudioTool").string()},
    };
    expectWorkerEnvironment(env, expected);
    EXPECT_EQ(workerLaunch[0]["cwd"], (h.resources / "Worker").string());
    EXPECT_EQ(TestFolder::mode(h.paths.caches() / "LyricsWorker"), 0700);

    // The runtime asks the socket: module states without messages, the worker, the vision folder.
    auto components = h.askRuntime("components");
    ASSERT_EQ(components["status"], 200) << components.dump();
    auto body = components["body"];
    EXPECT_EQ(body["worker"]["port"], port);
    EXPECT_EQ(body["worker"]["token"], context->token);
    EXPECT_EQ(body["visionRoot"], (h.home / "vision").string());
    EXPECT_EQ(body["runtimeSessionId"], h.supervisor->activeLeaseRuntimeSessionID()->lowercasedString());
    for (const auto& component : body["components"]) {
        EXPECT_FALSE(component.contains("message")) << component.dump();
        if (component["id"] == "lyrics-sync") {
            EXPECT_EQ(component["state"], "ready");
        }
        if (component["id"] == "lyrics-sync-ru") {
            EXPECT_EQ(component["state"], "available");
        }
    }
    auto asked = h.askRuntime("worker");
    EXPECT_EQ(asked["source"], "components") << asked.dump();
    EXPECT_EQ(asked["status"], 200) << asked.dump();

    // A second refresh without a change leaves the worker alone; two at once share one inspection.
    const int inspectionsBefore = h.modules->inspections();
    h.loop.runUntilComplete([](std::shared_ptr<RuntimeSupervisor> s) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first = spawnTask(executor, s->refreshOptionalModules());
        auto second = spawnTask(executor, s->refreshOptionalModules());
        co_await first.join();
        co_await second.join();
    }(h.supervisor), 2 * patience);
    EXPECT_EQ(h.modules->inspections(), inspectionsBefore + 1);
    EXPECT_EQ(h.worker(), worker);

    // A language pack installed while the worker runs: restarted on the same port with its folder.
    const fs::path ruPack = h.home / "ru-pack";
    fs::create_directories(ruPack / "models" / "alignment" / "ru");
    h.modules->install(OptionalModuleID::lyricsSyncRu, ruPack);
    h.refresh();
    ASSERT_TRUE(eventually([&] {
        auto ready = h.readyWorker();
        return ready && ready != worker;
    }));
    EXPECT_EQ(h.context()->port, port);
    EXPECT_EQ(h.context()->token, context->token);
    auto languages = h.onLoop([s = h.supervisor] { return s->workerAlignmentLanguages(); });
    EXPECT_EQ(languages, (std::set<std::string>{"ru"}));
    auto snapshot = h.snapshot();
    EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSyncRu), ModuleInstallationState::ready);
    EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSyncEn), ModuleInstallationState::available);
    auto relaunch = h.workerRecords("launch").back();
    EXPECT_EQ(relaunch["env"]["LYRICS_WORKER_PORT"], std::to_string(port));
    EXPECT_EQ(relaunch["env"]["LYRICS_WORKER_ALIGNMENT_ROOTS"],
              nlohmann::json({{"ru", (ruPack / "models" / "alignment" / "ru").string()}}).dump());

    // The lyrics module removed: the worker stops, its context goes, the lease forgets the port.
    auto last = h.worker();
    h.modules->remove(OptionalModuleID::lyricsSync);
    h.refresh();
    EXPECT_FALSE(h.worker());
    EXPECT_FALSE(h.context());
    EXPECT_FALSE(h.lease()->ports.lyricsWorker);
    EXPECT_TRUE(eventually([&] { return !isAlive(last->processIdentifier()); }));
    snapshot = h.snapshot();
    EXPECT_FALSE(snapshot.worker);
    EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSyncRu), ModuleInstallationState::verifying);
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, AKilledWorkerComesBackOnItsPortWithItsToken) {
    Harness h(true);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    auto first = h.worker();
    auto context = *h.context();

    ::kill(first->processIdentifier(), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto ready = h.readyWorker();
        return ready && ready != first;
    }));
    EXPECT_EQ(h.context(), context);
    auto exit = h.events("worker_exit_observed");
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0]["reason"], "signal_9");
    EXPECT_EQ(exit[0]["pid"], first->processIdentifier());
    auto scheduled = h.events("worker_restart_scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0]["attempt"], 1);
    EXPECT_EQ(scheduled[0]["port"], *context.port);
    auto completed = h.events("worker_restart_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["port"], *context.port);
    EXPECT_EQ(completed[0]["pid"], h.worker()->processIdentifier());
    EXPECT_TRUE(completed[0]["duration_ms"].is_number_integer());
    auto relaunch = h.workerRecords("launch").back();
    EXPECT_EQ(relaunch["env"]["LYRICS_WORKER_AUTH_TOKEN"], context.token);
    // With a module manager the server learns the endpoint from the socket and keeps running.
    EXPECT_TRUE(h.events("runtime_restart_requested").empty());

    // A worker that comes back elsewhere is refused, and asked again for the old port.
    h.workerControl({{"ignorePreferredPort", true}});
    auto second = h.worker();
    ::kill(second->processIdentifier(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !h.events("worker_restart_failed").empty(); }));
    EXPECT_EQ(h.events("worker_restart_failed")[0]["reason"], "lyrics_worker_restart_port_changed");
    EXPECT_EQ(h.context(), context);
    h.workerControl(nlohmann::json::object());
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    EXPECT_EQ(h.context(), context);
    EXPECT_EQ(h.lease()->ports.lyricsWorker, context.port);

    // Stop ends the worker with the runtime and forgets it.
    auto last = h.worker();
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_FALSE(isAlive(last->processIdentifier()));
    EXPECT_FALSE(h.context());
    EXPECT_FALSE(fs::exists(h.paths.caches() / "Runtime" / "components.sock"));
    EXPECT_FALSE(h.onLoop([s = h.supervisor] { return s->componentIPCNonce(); }));
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, WithoutAManagerTheFullPackWorkerStartsBeforeTheServer) {
    Harness h(false);
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(h.workerReady());
    auto context = *h.context();
    ASSERT_TRUE(context.port);
    auto launch = h.runtimeRecords("launch").at(0);
    EXPECT_EQ(launch["env"]["LYRICS_WORKER_PORT"], std::to_string(*context.port));
    EXPECT_EQ(launch["env"]["LYRICS_WORKER_AUTH_TOKEN"], context.token);
    EXPECT_EQ(launch["env"]["LYRICS_WORKER_URL"], "http://127.0.0.1:" + std::to_string(*context.port));
    EXPECT_FALSE(launch["env"].contains("STAGORA_COMPONENTS_SOCKET"));
    EXPECT_EQ(h.lease()->ports.lyricsWorker, context.port);

    // The worker's environment from the full pack: no module folders, no offline switches, no
    // port asked for on a first start; the bundle's audio tool is an executable stub, handed over.
    const fs::path pack = h.resources / "FullPack";
    expectWorkerEnvironment(h.workerRecords("launch").at(0)["env"].get<std::map<std::string, std::string>>(),
                            {
                                {"PATH", (pack / "bin").string() + ":" + (pack / "python" / "bin").string() + ":/usr/bin:/bin"},
                                {"TMPDIR", (h.paths.caches() / "LyricsWorker").string()},
                                {"STAGORA_RUNTIME_PROFILE", "packaged"},
                                {"LYRICS_WORKER_AUTH_TOKEN", context.token},
                                {"LYRICS_WORKER_READINESS_FILE", (h.paths.caches() / "LyricsWorker" / "readiness.json").string()},
                                {"LYRICS_WORKER_AUDIO_TOOL", (h.resources / "Runtime" / "bin" / "StagoraAudioTool").string()},
                            });
    EXPECT_EQ(h.workerRecords("launch").at(0)["cwd"], (h.resources / "FullPack").string());
    // The worker was ready before the server was launched.
    auto names = std::vector<std::string>{};
    for (auto& line : jsonLines(h.supervisorLog())) names.push_back(line["event"]);
    auto readyAt = std::find(names.begin(), names.end(), "worker_ready");
    auto launchedAt = std::find(names.begin(), names.end(), "runtime_process_started");
    EXPECT_LT(readyAt, launchedAt);
    EXPECT_TRUE(h.events("runtime_restart_requested").empty());
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, WithoutAManagerTheFirstKnownEndpointRestartsTheServer) {
    auto timings = Harness::shortWorkerTimings();
    timings.readinessTimeout = 800ms;
    auto supervisorTimings = Harness::shortTimings();
    supervisorTimings.restartPolicy.delays = {1000ms};
    Harness h(false, timings, supervisorTimings);
    h.workerControl({{"readiness", false}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    // The first start failed after it made the token: the server started without a worker.
    auto degraded = h.events("worker_degraded");
    ASSERT_EQ(degraded.size(), 1u);
    EXPECT_EQ(degraded[0]["reason"], "lyrics_worker_readiness_timeout");
    auto server = h.supervisor->process();
    EXPECT_FALSE(h.runtimeRecords("launch").at(0)["env"].contains("LYRICS_WORKER_PORT"));
    h.workerControl(nlohmann::json::object());

    ASSERT_TRUE(eventually([&] { return !h.events("worker_restart_completed").empty(); }));
    auto requested = h.events("runtime_restart_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["reason"], "worker_endpoint_available");
    EXPECT_EQ(requested[0]["pid"], server->processIdentifier());
    ASSERT_TRUE(eventually([&] { return !h.events("runtime_exit_observed").empty(); }));
    EXPECT_EQ(h.events("runtime_exit_observed")[0]["reason"], "worker_endpoint_available");
    auto port = h.context()->port;
    ASSERT_TRUE(port);
    // The server's next launch names the worker; a later restart on the known port asks for none.
    ASSERT_TRUE(eventually([&] { return h.runtimeRecords("launch").size() == 2 && h.supervisor->state().kind() == RuntimeState::Kind::running; }));
    auto relaunch = h.runtimeRecords("launch").at(1);
    EXPECT_EQ(relaunch["env"]["LYRICS_WORKER_PORT"], std::to_string(*port));
    EXPECT_EQ(relaunch["env"]["LYRICS_WORKER_AUTH_TOKEN"], h.context()->token);
    auto worker = h.worker();
    ::kill(worker->processIdentifier(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return h.events("worker_restart_completed").size() == 2 && h.workerReady(); }));
    EXPECT_EQ(h.events("runtime_restart_requested").size(), 1u);
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, AFirstStartRefusesBadReadinessAndUnhealthyWorkers) {
    struct Case {
        const char* name;
        nlohmann::json control;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong nonce", {{"readinessOverrides", {{"nonce", std::string(43, 'x')}}}}, "lyrics_worker_readiness_invalid"},
        {"foreign pid", {{"readinessOverrides", {{"pid", 1}}}}, "lyrics_worker_readiness_invalid"},
        {"version 2", {{"readinessOverrides", {{"version", 2}}}}, "lyrics_worker_readiness_invalid"},
        {"mode 0644", {{"readinessMode", 0644}}, "lyrics_worker_readiness_invalid"},
        {"oversized", {{"readinessPadTo", 16385}}, "lyrics_worker_readiness_invalid"},
        {"no document", {{"readiness", false}}, "lyrics_worker_readiness_timeout"},
        {"health 401", {{"healthStatus", 401}}, "lyrics_worker_health_timeout"},
        {"health 503", {{"healthStatus", 503}}, "lyrics_worker_health_timeout"},
        {"ok false", {{"healthOk", false}}, "lyrics_worker_health_timeout"},
        {"exits early", {{"readiness", false}, {"exitAfterMs", 100}}, "lyrics_worker_exited_before_readiness"},
    };
    for (const auto& c : cases) {
        const bool refused = std::string(c.reason) == "lyrics_worker_readiness_invalid";
        auto timings = Harness::shortWorkerTimings();
        // Only the missing document waits out the readiness time; every other case must end the
        // wait on its own (a refused document at once, a worker that exits when it exits, a bad
        // health answer after the document): give those a wait far longer than a start under load.
        const bool waitsOut = std::string(c.reason) == "lyrics_worker_readiness_timeout";
        timings.readinessTimeout = waitsOut ? 1500ms : patience;
        timings.healthTimeout = 800ms;
        Harness h(false, timings);
        h.workerControl(c.control);
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running) << c.name;
        auto degraded = h.events("worker_degraded");
        ASSERT_EQ(degraded.size(), 1u) << c.name;
        EXPECT_EQ(degraded[0]["reason"], c.reason) << c.name;
        EXPECT_EQ(degraded[0]["phase"], "initial_start") << c.name;
        if (refused) {
            // Refused at once, not waited out: the whole start, server included, ends sooner.
            EXPECT_LT(std::chrono::steady_clock::now() - started, timings.readinessTimeout) << c.name;
        }
        EXPECT_FALSE(h.worker()) << c.name;
        EXPECT_FALSE(h.lease()->ports.lyricsWorker) << c.name;
        EXPECT_FALSE(h.runtimeRecords("launch").at(0)["env"].contains("LYRICS_WORKER_PORT")) << c.name;
    }
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, ALinkedReadinessFolderIsRefused) {
    Harness h(false);
    fs::create_directories(h.home / "elsewhere");
    fs::create_directories(h.paths.caches());
    fs::create_directory_symlink(h.home / "elsewhere", h.paths.caches() / "LyricsWorker");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    auto degraded = h.events("worker_degraded");
    ASSERT_EQ(degraded.size(), 1u);
    EXPECT_EQ(degraded[0]["reason"], "lyrics_worker_readiness_invalid");
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, AWorkerBeingReadiedWhenItsSessionEndsNeverServesTheNext) {
    Harness h(true);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    // The first start is held between a good readiness document and a good health answer.
    h.workerControl({{"healthStatus", 503}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const pid_t first = h.readyingWorker();
    ASSERT_NE(first, 0);
    const auto firstSession = h.lease()->runtimeSessionId;
    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_FALSE(isAlive(first));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
    EXPECT_TRUE(h.events("worker_ready").empty());

    // The next session starts its own worker and publishes that worker's port.
    h.workerControl(nlohmann::json::object());
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    auto second = h.worker();
    auto lease = h.lease();
    ASSERT_TRUE(lease);
    EXPECT_NE(lease->runtimeSessionId, firstSession);
    auto written = h.workerRecords("readiness_written");
    ASSERT_EQ(written.back()["pid"], second->processIdentifier());
    EXPECT_EQ(lease->ports.lyricsWorker, written.back()["document"]["port"].get<std::int64_t>());
    EXPECT_EQ(lease->ports.lyricsWorker, h.context()->port);
    auto ready = h.events("worker_ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["pid"], second->processIdentifier());
    EXPECT_EQ(ready[0]["runtime_session_id"], lease->runtimeSessionId.lowercasedString());

    // A restart held the same way, and a stop during which its worker, deaf to the polite signal,
    // turns healthy: the restart must not complete into the stopping session.
    h.workerControl({{"healthStatus", 503}, {"ignoreSigterm", true}});
    ::kill(second->processIdentifier(), SIGKILL);
    const pid_t third = h.readyingWorker(second->processIdentifier());
    ASSERT_NE(third, 0);
    auto stopping = std::async(std::launch::async, [&] { return h.stop(); });
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : h.workerRecords("signal_ignored")) {
            if (line["pid"] == third) return true;
        }
        return false;
    }));
    h.workerControl({{"ignoreSigterm", true}});
    EXPECT_EQ(stopping.get(), RuntimeState::stopped());
    EXPECT_FALSE(isAlive(third));
    EXPECT_TRUE(h.events("worker_restart_completed").empty());
    EXPECT_EQ(h.events("worker_ready").size(), 1u);
    EXPECT_FALSE(fs::exists(h.leaseFile()));

    // Nothing of the stopped sessions' workers carries over: a fresh first start, a fresh port.
    h.workerControl(nlohmann::json::object());
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    EXPECT_FALSE(h.workerRecords("launch").back()["env"].contains("LYRICS_WORKER_PORT"));
    EXPECT_EQ(h.events("worker_ready").size(), 2u);
    EXPECT_EQ(h.lease()->ports.lyricsWorker, h.context()->port);
    for (pid_t gone : {first, second->processIdentifier(), third}) EXPECT_FALSE(isAlive(gone)) << gone;
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, AWorkerThatStaysReadyStartsItsBackOffAgain) {
    auto timings = Harness::shortTimings();
    timings.restartPolicy = {{100ms, 400ms}, 800ms, 3000ms};
    Harness h(true, Harness::shortWorkerTimings(), timings);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));

    // Two crashes right after readiness climb the back-off.
    for (int crash = 0; crash < 2; ++crash) {
        auto crashed = h.readyWorker();
        ASSERT_TRUE(crashed);
        ::kill(crashed->processIdentifier(), SIGKILL);
        ASSERT_TRUE(eventually([&] {
            auto ready = h.readyWorker();
            return ready && ready != crashed;
        }));
    }
    auto scheduled = h.events("worker_restart_scheduled");
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[0]["attempt"], 1);
    EXPECT_EQ(scheduled[1]["attempt"], 2);
    EXPECT_GE(scheduled[1]["delay_ms"].get<std::int64_t>(), 340);
    EXPECT_EQ(h.restartAttempt(), 2);

    // The survivor stays ready for the stable period: its restarts are forgotten, once.
    auto survivor = h.worker();
    ASSERT_TRUE(eventually([&] { return !h.events("worker_restart_backoff_reset").empty(); }));
    auto reset = h.events("worker_restart_backoff_reset");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0]["pid"], survivor->processIdentifier());
    EXPECT_EQ(h.restartAttempt(), 0);

    // Its crash is the first of a new series.
    ::kill(survivor->processIdentifier(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return h.events("worker_restart_scheduled").size() == 3; }));
    auto again = h.events("worker_restart_scheduled").back();
    EXPECT_EQ(again["attempt"], 1);
    EXPECT_GE(again["delay_ms"].get<std::int64_t>(), 85);
    EXPECT_LE(again["delay_ms"].get<std::int64_t>(), 115);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, ASnapshotDuringAWorkerStartAnswersAtOnceWithoutTheWorker) {
    Harness h(true);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    const fs::path ruPack = h.home / "ru-pack";
    fs::create_directories(ruPack / "models" / "alignment" / "ru");
    h.modules->install(OptionalModuleID::lyricsSyncRu, ruPack);
    h.workerControl({{"healthStatus", 503}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);

    // While a worker is being readied the runtime hears of no worker and of no ready lyrics module,
    // and the snapshot does not wait for the start: the socket answers within its deadline.
    auto expectStarting = [&](pid_t starting, const char* moment) {
        auto answer = h.askRuntime("components");
        ASSERT_EQ(answer["status"], 200) << moment << " " << answer.dump();
        const auto& body = answer["body"];
        EXPECT_FALSE(body.contains("worker")) << moment;
        EXPECT_EQ(body["runtimeSessionId"], h.lease()->runtimeSessionId.lowercasedString()) << moment;
        for (const auto& component : body["components"]) {
            if (component["id"] == "lyrics-sync" || component["id"] == "lyrics-sync-ru") {
                EXPECT_EQ(component["state"], "verifying") << moment << " " << component.dump();
            }
        }
        auto snapshot = h.snapshot();
        EXPECT_FALSE(snapshot.worker) << moment;
        EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSync), ModuleInstallationState::verifying) << moment;
        EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSyncRu), ModuleInstallationState::verifying) << moment;
        // Both answers came while the start was still waiting for its worker.
        EXPECT_EQ(h.readyingWorker(), starting) << moment;
        EXPECT_TRUE(h.events("worker_degraded").empty()) << moment;
        EXPECT_TRUE(h.events("worker_restart_failed").empty()) << moment;
    };

    // The first start, before any port is known.
    const pid_t first = h.readyingWorker();
    ASSERT_NE(first, 0);
    expectStarting(first, "first start");
    h.workerControl(nlohmann::json::object());
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    const auto context = *h.context();
    auto snapshot = h.snapshot();
    ASSERT_TRUE(snapshot.worker);
    EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSync), ModuleInstallationState::ready);

    // A restart, whose port is known from before and whose new process already runs.
    h.workerControl({{"healthStatus", 503}});
    ::kill(h.worker()->processIdentifier(), SIGKILL);
    const pid_t restarted = h.readyingWorker(first);
    ASSERT_NE(restarted, 0);
    expectStarting(restarted, "restart");
    h.workerControl(nlohmann::json::object());
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    snapshot = h.snapshot();
    ASSERT_TRUE(snapshot.worker);
    EXPECT_EQ(snapshot.worker->port, *context.port);
    EXPECT_EQ(stateOf(snapshot, OptionalModuleID::lyricsSyncRu), ModuleInstallationState::ready);
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, AStopWhileARestartReadiesTheFullPackWorkerLaunchesNoServer) {
    Harness h(false);
    // The first start finds no worker and keeps no context, so the automatic restart of the server
    // starts the worker first, before it launches the server.
    fs::rename(h.resources / "FullPack", h.home / "pack-aside");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_EQ(h.events("worker_degraded").size(), 1u);
    fs::rename(h.home / "pack-aside", h.resources / "FullPack");
    h.workerControl({{"healthStatus", 503}});
    ::kill(h.supervisor->process()->processIdentifier(), SIGKILL);
    const pid_t worker = h.readyingWorker();
    ASSERT_NE(worker, 0);

    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    // The interrupted attempt has given up its worker; right after that it would have launched.
    ASSERT_TRUE(eventually([&] { return h.events("worker_degraded").size() == 2; }));
    EXPECT_FALSE(h.onLoop([s = h.supervisor] { return s->process(); }));
    EXPECT_EQ(h.onLoop([s = h.supervisor] { return s->state(); }), RuntimeState::stopped());
    EXPECT_EQ(h.events("runtime_process_started").size(), 1u);
    EXPECT_TRUE(h.events("runtime_start_failed").empty());
    EXPECT_TRUE(h.events("worker_ready").empty());
    EXPECT_FALSE(isAlive(worker));
    EXPECT_FALSE(fs::exists(h.leaseFile()));
}

TEST(RuntimeSupervisorLyricsWorkerTest, DefaultWorkerTimingsAreTheSystemsOwn) {
    LyricsWorkerTimings defaults;
    EXPECT_EQ(defaults.readinessTimeout, 15s);
    EXPECT_EQ(defaults.readinessPollInterval, 100ms);
    EXPECT_EQ(defaults.healthTimeout, 15s);
    EXPECT_EQ(defaults.healthPollInterval, 200ms);
    EXPECT_EQ(defaults.healthRequestTimeout, 1s);
}

TEST(RuntimeSupervisorLyricsWorkerTest, ModuleRootsPutTheWorkerFirstThenLanguagesInOrder) {
    auto roots = RuntimeSupervisor::workerModuleRoots("/m/core", {{"ru", "/m/ru/models/alignment/ru"}, {"en", "/m/en/models/alignment/en"}});
    EXPECT_EQ(roots, (std::vector<fs::path>{"/m/core", "/m/en/models/alignment/en", "/m/ru/models/alignment/ru"}));
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, ANewSessionsLeaseNamesNoWorkerOfTheSessionBefore) {
    Harness h(true);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    const auto port = h.context()->port;
    ASSERT_TRUE(port);
    EXPECT_EQ(h.lease()->ports.lyricsWorker, port);
    ASSERT_EQ(h.stop(), RuntimeState::stopped());

    h.modules->remove(OptionalModuleID::lyricsSync);
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    auto lease = h.lease();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->ports.lyricsWorker) << *lease->ports.lyricsWorker;
    EXPECT_FALSE(h.runtimeRecords("launch").back()["env"].contains("LYRICS_WORKER_PORT"));
    EXPECT_FALSE(h.onLoop([s = h.supervisor] { return s->activeLeaseWorkerPort(); }));
}

namespace {

// One request on the components socket, as the runtime asks it; the whole answer.
std::string askComponentsSocket(const fs::path& socket, const std::string& nonce) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    const std::string request = "GET /v1/components/runtime HTTP/1.1\r\nAuthorization: Bearer " + nonce + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

}  // namespace

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, TheComponentsSocketAnswersInTimeWhileTheDiskIsSlowAndThePoolBusy) {
    Harness h(true);
    // A disk that takes 400 ms per lifecycle line once switched on.
    auto slowDisk = std::make_shared<std::atomic<bool>>(false);
    auto dependencies = h.dependencies(Harness::shortTimings());
    dependencies.workerTimings = Harness::shortWorkerTimings();
    dependencies.optionalModules = h.modules;
    dependencies.lifecycleLogAppender = [slowDisk](const ApplicationPaths& paths, const fs::path& log, const std::string& line) {
        if (*slowDisk) std::this_thread::sleep_for(400ms);
        RuntimeLifecycleLogger::appendLine(paths, log, line);
    };
    h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    const auto nonce = h.onLoop([s = h.supervisor] { return s->componentIPCNonce(); });
    ASSERT_TRUE(nonce);
    const auto socket = h.paths.caches() / "Runtime" / "components.sock";
    ASSERT_EQ(askComponentsSocket(socket, *nonce).rfind("HTTP/1.1 200", 0), 0u);

    // A burst of events for the slow disk, and every thread of the pool held by it besides.
    *slowDisk = true;
    asio::post(h.loop.executor(), [s = h.supervisor] {
        for (int index = 0; index < 8; ++index) s->recordLifecycle("disk_load", {{"index", index}});
    });
    for (int thread = 0; thread < 4; ++thread) {
        asio::post(h.loop.blockingPool(), [] { std::this_thread::sleep_for(1500ms); });
    }
    for (int request = 0; request < 5; ++request) {
        const auto asked = std::chrono::steady_clock::now();
        const auto answer = askComponentsSocket(socket, *nonce);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << request << ": " << answer.substr(0, 80);
        EXPECT_LT(took, 1000ms) << request;
        std::this_thread::sleep_for(100ms);
    }
    // Nothing was lost on the way: every line reaches the log, in order.
    *slowDisk = false;
    auto burst = h.events("disk_load");
    ASSERT_EQ(burst.size(), 8u);
    for (int index = 0; index < 8; ++index) EXPECT_EQ(burst[index]["index"], index);
}

TEST(RuntimeSupervisorLyricsWorkerFixedPortTest, WhatAWorkerThatDiedOnItsOwnLeftInItsGroupIsStoppedByTheNextStop) {
    // As the application does: orphans of the worker's tree come to us.
    ASSERT_TRUE(markAsChildSubreaper());
    Harness h(true);
    h.modules->install(OptionalModuleID::lyricsSync, h.resources / "FullPack");
    h.workerControl({{"spawnGrandchild", 1}});
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    ASSERT_TRUE(eventually([&] { return h.workerReady(); }));
    auto crashed = h.readyWorker();
    ASSERT_TRUE(crashed);
    const pid_t dead = crashed->processIdentifier();
    pid_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& spawned : h.workerRecords("grandchild_spawned")) {
            if (spawned["pid"] == dead) grandchild = spawned["childPid"].get<pid_t>();
        }
        return grandchild != 0;
    }));

    // The worker dies on its own; the one that replaces it starts nothing.
    h.workerControl(nlohmann::json::object());
    ::kill(dead, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto ready = h.readyWorker();
        return ready && ready != crashed;
    }));
    EXPECT_TRUE(isAlive(grandchild));
    using Roots = std::map<std::string, std::set<std::int32_t>>;
    EXPECT_EQ(h.onLoop([s = h.supervisor] { return s->leftoverShutdownRoots(); }), (Roots{{"lyrics_worker", {dead}}}));

    EXPECT_EQ(h.stop(), RuntimeState::stopped());
    EXPECT_TRUE(eventually([&] { return ProcessTable().read(grandchild).kind == ProcessLookup::Kind::gone; }));
    EXPECT_TRUE(h.onLoop([s = h.supervisor] { return s->leftoverShutdownRoots().empty(); }));
}
