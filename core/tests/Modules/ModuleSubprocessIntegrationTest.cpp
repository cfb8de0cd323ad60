#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <future>
#include <mutex>
#include <sstream>

#include "ModuleTestSupport.h"
#include "Modules/ModuleSubprocess.h"
#include "Modules/OptionalModuleInstallerIO.h"
#include "Platform/CoreLoop.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "ProcessTestSupport.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The live process lifecycle, with every signal it sends written down.
class RecordingLifecycle final : public RuntimeProcessLifecycle {
public:
    // One delivery: the signal, its targets in sending order, and when it was sent.
    struct Sent {
        int signal;
        std::vector<RuntimeProcessIdentity> processes;
        std::chrono::steady_clock::time_point at;
    };

    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t root) const override {
        // Delegates to the live lifecycle, then notes each member's depth under the lock, so
        // depthOf can later rank the processes that were signalled.
        auto tree = live_.captureOwnedProcessTree(root);
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& member : tree) depths_[member.identity] = member.depth;
        return tree;
    }
    void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Recorded under the lock, but the signal itself is sent after the lock is released.
            sent_.push_back({signal, processes, std::chrono::steady_clock::now()});
        }
        live_.send(signal, processes);
    }
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration timeout) const override {
        // Waiting is passed through unrecorded.
        return live_.waitForExit(std::move(processes), timeout);
    }
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    // The depth at which a process was last seen in a captured tree; -1 when never.
    std::int64_t depthOf(const RuntimeProcessIdentity& identity) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = depths_.find(identity);
        return found == depths_.end() ? -1 : found->second;
    }

private:
    LinuxRuntimeProcessLifecycle live_;
    // Mutable because the overrides are const yet must record.
    mutable std::mutex lock_;
    mutable std::vector<Sent> sent_;
    mutable std::map<RuntimeProcessIdentity, std::int64_t> depths_;
};

// Reports how a task ended: "ok", "cancelled", an OptionalModuleError's "failedPreflight" or
// "other". Its parameters live in the coroutine's own frame.
asio::awaitable<void> reportOutcome(Task<void> task, std::promise<std::string>* result) {
    // Stays "ok" only when join returns normally.
    std::string outcome = "ok";
    try {
        co_await task.join();
    } catch (const CancellationError&) {
        outcome = "cancelled";
    } catch (const OptionalModuleError&) {
        outcome = "failedPreflight";
    } catch (...) {
        outcome = "other";
    }
    // result is a raw pointer, so the promise must outlive this coroutine; each test keeps it on
    // its stack and waits on its future.
    result->set_value(outcome);
}

// Holds the task until it is cancelled, then starts the run in that cancelled task.
asio::awaitable<void> runAfterCancellation(fs::path executable, fs::path root) {
    // The hour-long sleep ends as soon as the task is cancelled; its result is ignored, so the run
    // is always attempted afterwards.
    const bool slept = co_await sleepForUnlessCancelled(std::chrono::hours(1));
    (void)slept;
    // Named: GCC 12 destroys an aggregate made inside a co_await expression twice.
    const ModuleSubprocess::Options options{nullptr, std::chrono::milliseconds(300)};
    // The run must notice the cancellation and throw without starting the executable, which the
    // test checks through ran().
    co_await ModuleSubprocess::run(executable, {}, root, std::chrono::seconds(10), {}, options);
}

// The stand-in interpreter copied to <root>/python/bin/python3, with what it records read back.
struct StandIn {
    fs::path root;
    fs::path executable;

    explicit StandIn(const fs::path& moduleRoot) : root(moduleRoot), executable(moduleRoot / "python/bin/python3") {
        fs::create_directories(executable.parent_path());
        fs::copy_file(STAGORA_OFFLINE_CHECK_STANDIN, executable);
        ::chmod(executable.c_str(), 0755);
    }
    void behave(const std::string& behaviour) const { TestFolder::write(executable.string() + ".behaviour", behaviour); }
    bool ran() const { return fs::exists(executable.string() + ".record"); }
    std::vector<std::string> values(const std::string& kind) const {
        std::vector<std::string> result;
        std::istringstream lines(TestFolder::read(executable.string() + ".record"));
        for (std::string line; std::getline(lines, line);) {
            // Record lines have the form kind, tab, value, so a line "argv" tab "one" adds "one"
            // to values("argv").
            if (line.rfind(kind + "\t", 0) == 0) result.push_back(line.substr(kind.size() + 1));
        }
        return result;
    }
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> result;
        // Splits at the first '=', so EXTRA=x=y gives the key EXTRA and the value x=y.
        for (const auto& entry : values("env")) result[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        return result;
    }
};

// Cuts the kill grace from the 2 s default to 300 ms, so timeout tests end quickly.
ModuleSubprocess::Options quickOptions(std::shared_ptr<const RuntimeProcessLifecycle> lifecycle = nullptr) {
    ModuleSubprocess::Options options;
    options.lifecycle = std::move(lifecycle);
    options.killGrace = 300ms;
    return options;
}

// A 10 s timeout instead of the 600 s default, with the short grace as well.
OptionalModuleInstallerIO::Timings quickTimings() {
    OptionalModuleInstallerIO::Timings timings;
    timings.subprocessTimeout = 10s;
    timings.subprocess = quickOptions();
    return timings;
}

}  // namespace

TEST(ModuleSubprocessTest, DefaultsAreTenMinutesAndTwoSeconds) {
    EXPECT_EQ(ModuleSubprocess::defaultTimeout, 600s);
    EXPECT_EQ(ModuleSubprocess::defaultKillGrace, 2s);
    EXPECT_EQ(ModuleSubprocess::Options{}.killGrace, 2s);
    EXPECT_EQ(OptionalModuleInstallerIO::Timings{}.subprocessTimeout, 600s);
    EXPECT_EQ(OptionalModuleInstallerIO::Timings{}.subprocess.killGrace, 2s);
}

TEST(ModuleSubprocessIntegrationTest, TheChildSeesOnlyItsOwnEnvironmentAndDescriptors) {
    TestFolder folder;
    StandIn standIn(folder / "core");
    fs::create_directory(folder / "work");
    // What the application has in its own environment must not leak through.
    ::setenv("http_proxy", "http://proxy.invalid:3128", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    CoreLoop loop(1);
    // Only the given pairs plus PYTHONDONTWRITEBYTECODE reach the child; the proxy and locale set
    // above are dropped.
    loop.runUntilComplete(ModuleSubprocess::run(standIn.executable, {"one", "two words"}, folder / "work", 10s,
                                                {{"HOME", "/custom/home"}, {"PATH", "/opt/bin"}, {"EXTRA", "x=y"}}, quickOptions()));
    ::unsetenv("http_proxy");
    ::unsetenv("LC_ALL");

    EXPECT_EQ(standIn.environment(), (std::map<std::string, std::string>{
                                         {"EXTRA", "x=y"}, {"HOME", "/custom/home"}, {"PATH", "/opt/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
    EXPECT_EQ(standIn.values("argv"), (std::vector<std::string>{standIn.executable.string(), "one", "two words"}));
    EXPECT_EQ(standIn.values("cwd"), (std::vector<std::string>{(folder / "work").string()}));
    // Only standard input, output and error are open in the child, so none of the parent's other
    // descriptors are inherited.
    EXPECT_EQ(standIn.values("fd"), (std::vector<std::string>{"0", "1", "2"}));
    // With no extra pairs, HOME becomes the given root and PATH is just the system directories.
    EXPECT_EQ(ModuleSubprocess::environment("/r", {}),
              (std::map<std::string, std::string>{{"HOME", "/r"}, {"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
}

TEST(ModuleSubprocessIntegrationTest, ExitStatusesAndLaunchErrors) {
    TestFolder folder;
    StandIn standIn(folder / "core");
    CoreLoop loop(1);
    // A non-zero exit becomes failedPreflight, while a missing executable ends with some other
    // error.
    auto outcome = [&](const fs::path& executable) {
        return outcomeOf([&] {
            loop.runUntilComplete(ModuleSubprocess::run(executable, {}, folder.path(), 10s, {}, quickOptions()));
        });
    };
    standIn.behave("exit 0");
    EXPECT_EQ(outcome(standIn.executable), "ok");
    standIn.behave("exit 3");
    EXPECT_EQ(outcome(standIn.executable), "failedPreflight");
    EXPECT_EQ(outcome(folder / "no-such-program"), "other");
}

TEST(ModuleSubprocessIntegrationTest, ATimeOutTerminatesTheTreeDeepestFirstAndKillsSurvivorsAfterTheGrace) {
    TestFolder folder;
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    CoreLoop loop(1);
    // sh -> sh (ignoring TERM) -> sleep (inheriting that); "; true" keeps each shell from
    // replacing itself with its last command.
    const std::string script = "/bin/sh -c 'trap \"\" TERM; sleep 30; true' & wait; true";
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = outcomeOf([&] {
        loop.runUntilComplete(ModuleSubprocess::run("/bin/sh", {"-c", script}, folder.path(), 400ms, {}, quickOptions(lifecycle)));
    });
    EXPECT_EQ(outcome, "failedPreflight");
    // The run does not end before its 400 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);

    // Polls until both the TERM round and the KILL round have been recorded.
    ASSERT_TRUE(eventually([&] { return lifecycle->sent().size() >= 2; }));
    const auto sent = lifecycle->sent();
    ASSERT_EQ(sent[0].signal, SIGTERM);
    // Three processes: the outer shell, the inner shell and sleep.
    ASSERT_EQ(sent[0].processes.size(), 3u);
    // Deepest first: the leaf, its parent, then the root.
    const auto& order = sent[0].processes;
    EXPECT_EQ(lifecycle->depthOf(order[0]), 2);
    EXPECT_EQ(lifecycle->depthOf(order[1]), 1);
    EXPECT_EQ(lifecycle->depthOf(order[2]), 0);
    EXPECT_EQ(sent[1].signal, SIGKILL);
    // KILL follows TERM after at least the 300 ms grace and goes to the same processes.
    EXPECT_GE(sent[1].at - sent[0].at, 300ms);
    EXPECT_EQ(sent[1].processes, sent[0].processes);
    // All three processes end up dead.
    EXPECT_TRUE(eventually([&] {
        return std::none_of(order.begin(), order.end(), [](const RuntimeProcessIdentity& p) { return isAlive(p.processIdentifier); });
    }));
}

TEST(ModuleSubprocessIntegrationTest, CancellationBeforeTheLaunchStartsNothing) {
    TestFolder folder;
    StandIn standIn(folder / "core");
    CoreLoop loop(1);
    std::promise<std::string> result;
    // Spawning, watching and cancelling happen in one posted call, so the cancel lands before the
    // task can reach ModuleSubprocess::run.
    asio::post(loop.executor(), [&] {
        auto task = spawnTask(loop.executor(), runAfterCancellation(standIn.executable, folder.path()));
        asio::co_spawn(loop.executor(), reportOutcome(task, &result), asio::detached);
        task.cancel();
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "cancelled");
    // No record was written, so no process was started.
    EXPECT_FALSE(standIn.ran());
}

TEST(ModuleSubprocessIntegrationTest, CancellationWhileRunningIsNotAFailure) {
    TestFolder folder;
    StandIn standIn(folder / "core");
    standIn.behave("sleep 30");
    CoreLoop loop(1);
    std::promise<std::string> result;
    // Declared outside the posted call, so the later post can cancel it.
    Task<void> task;
    asio::post(loop.executor(), [&] {
        task = spawnTask(loop.executor(), ModuleSubprocess::run(standIn.executable, {}, folder.path(), 60s, {}, quickOptions()));
        asio::co_spawn(loop.executor(), reportOutcome(task, &result), asio::detached);
    });
    ASSERT_TRUE(eventually([&] { return standIn.ran(); }));
    asio::post(loop.executor(), [&] { task.cancel(); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The child died of SIGTERM, yet the run reports the cancellation, not a failed check.
    EXPECT_EQ(future.get(), "cancelled");
}

TEST(OfflinePreflightIntegrationTest, ALanguageModelIsCheckedByTheInstalledCoreWithExactlyItsArgumentsAndEnvironment) {
    TestFolder folder;
    StandIn standIn(folder / "installed/lyrics-sync");
    fs::create_directories(folder / "Worker");
    fs::create_directories(folder / "staging/module");
    const auto moduleRoot = folder / "staging/module";
    CoreLoop loop(1);
    // A Russian model is checked by the installed lyrics core's interpreter, found through the
    // installed roots map, not by anything in staging.
    loop.runUntilComplete(OptionalModuleInstallerIO::runPreflight(
        loop.blockingPool(), folder / "Worker", packageOf({}, OptionalModuleID::lyricsSyncRu), moduleRoot,
        {{OptionalModuleID::lyricsSync, standIn.root}}, quickTimings()));

    const auto core = standIn.root.string();
    EXPECT_EQ(standIn.values("argv"),
              (std::vector<std::string>{standIn.executable.string(), "-m", "lyrics_worker.offline_preflight", "--root", core,
                                        "--language", "ru=" + (moduleRoot / "models/alignment/ru").string()}));
    // The scratch folders sit in the staged module root's parent.
    const auto scratch = (folder / "staging").string();
    // The environment is fixed: models come from the core, home and temp are private scratch
    // folders, the hub and transformers libraries are offline, threads are limited to one, and the
    // core's bin leads PATH.
    EXPECT_EQ(standIn.environment(), (std::map<std::string, std::string>{
                                         {"LYRICS_WORKER_MODEL_ROOT", core + "/models"},
                                         {"HOME", scratch + "/preflight-home"},
                                         {"TMPDIR", scratch + "/preflight-tmp"},
                                         {"HF_HUB_OFFLINE", "1"},
                                         {"TRANSFORMERS_OFFLINE", "1"},
                                         {"PYTHONDONTWRITEBYTECODE", "1"},
                                         {"PYTHONNOUSERSITE", "1"},
                                         {"OMP_NUM_THREADS", "1"},
                                         {"TOKENIZERS_PARALLELISM", "false"},
                                         {"PATH", core + "/bin:/usr/bin:/bin"},
                                     }));
    // The check runs with the Worker folder as its working directory.
    EXPECT_EQ(standIn.values("cwd"), (std::vector<std::string>{(folder / "Worker").string()}));
    // Both scratch folders are created for the owner only, mode 0700.
    EXPECT_EQ(TestFolder::mode(folder / "staging/preflight-home"), 0700u);
    EXPECT_EQ(TestFolder::mode(folder / "staging/preflight-tmp"), 0700u);
}

TEST(OfflinePreflightIntegrationTest, TheLyricsCoreIsCheckedForNativeCodeAndThenRunsItsOwnCheck) {
    TestFolder folder;
    StandIn standIn(folder / "staging/lyrics-sync");
    fs::create_directories(folder / "Worker");
    const std::vector<PackageFile> files{{"python/bin/python3", TestFolder::read(standIn.executable), true}};
    CoreLoop loop(1);
    // The core is checked from its own staging root, with no installed roots needed.
    loop.runUntilComplete(OptionalModuleInstallerIO::runPreflight(loop.blockingPool(), folder / "Worker",
                                                                  packageOf(files, OptionalModuleID::lyricsSync), standIn.root, {},
                                                                  quickTimings()));
    // Without a language there is no --language argument.
    EXPECT_EQ(standIn.values("argv"), (std::vector<std::string>{standIn.executable.string(), "-m", "lyrics_worker.offline_preflight",
                                                                "--root", standIn.root.string()}));
}

TEST(OfflinePreflightIntegrationTest, FailuresOfTheCheck) {
    TestFolder folder;
    fs::create_directories(folder / "Worker");
    fs::create_directories(folder / "staging/module");
    CoreLoop loop(1);
    auto preflight = [&](OptionalModuleID id, const OptionalModuleInstallerIO::InstalledRoots& installed) {
        return outcomeOf([&] {
            loop.runUntilComplete(OptionalModuleInstallerIO::runPreflight(loop.blockingPool(), folder / "Worker", packageOf({}, id),
                                                                          folder / "staging/module", installed, quickTimings()));
        });
    };

    // Without the installed core nothing is started, not even the scratch folders.
    EXPECT_EQ(preflight(OptionalModuleID::lyricsSyncEn, {}), "dependencyMissing");
    EXPECT_FALSE(fs::exists(folder / "staging/preflight-home"));

    StandIn standIn(folder / "installed/lyrics-sync");
    standIn.behave("exit 3");
    // A non-zero exit from the core's check becomes failedPreflight.
    EXPECT_EQ(preflight(OptionalModuleID::lyricsSyncEn, {{OptionalModuleID::lyricsSync, standIn.root}}), "failedPreflight");
    EXPECT_TRUE(standIn.ran());

    // A core root without an interpreter also gives failedPreflight rather than a launch error.
    EXPECT_EQ(preflight(OptionalModuleID::lyricsSyncEn, {{OptionalModuleID::lyricsSync, folder / "installed/absent"}}),
              "failedPreflight");
    ::chmod(standIn.executable.c_str(), 0644);
    // A non-executable interpreter fails the same way.
    EXPECT_EQ(preflight(OptionalModuleID::lyricsSyncEn, {{OptionalModuleID::lyricsSync, standIn.root}}), "failedPreflight");

    // A vision package without files passes this preflight.
    EXPECT_EQ(preflight(OptionalModuleID::vision, {}), "ok");
    // An empty VST3 package is reported as invalidSignature.
    EXPECT_EQ(preflight(OptionalModuleID::cuesVst3, {}), "invalidSignature");

    try {
        loop.runUntilComplete(OptionalModuleInstallerIO::runPreflight(loop.blockingPool(), folder / "Worker",
                                                                      packageOf({}, OptionalModuleID::lyricsSyncRu),
                                                                      folder / "staging/module", {}, quickTimings()));
        ADD_FAILURE() << "no error";
    } catch (const OptionalModuleError& error) {
        // The error names the missing core module, so its message can name it too.
        EXPECT_EQ(error, OptionalModuleError::dependencyMissing(OptionalModuleID::lyricsSync));
    }
}

TEST(OfflinePreflightIntegrationTest, AvailableBytesComeFromTheVolume) {
    TestFolder folder;
    // The test folder's volume reports some free space.
    EXPECT_GT(OptionalModuleInstallerIO::availableBytesOfVolume(folder.path()), 0);
    // A missing path raises a filesystem error rather than returning zero.
    EXPECT_EQ(outcomeOf([&] { OptionalModuleInstallerIO::availableBytesOfVolume(folder / "absent"); }), "filesystem");
}

namespace {

// A process table that never finds anything, so that no identity is ever recorded.
class BlindLifecycle final : public RuntimeProcessLifecycle {
public:
    // Returning no processes means no identity is ever recorded, so the run has to stop its child
    // without them.
    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t) const override { return {}; }
    void send(int, const std::vector<RuntimeProcessIdentity>&) const override {}
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration) const override {
        // Hands back the set it was given unchanged, without waiting.
        co_return processes;
    }
};

}  // namespace

TEST(ModuleSubprocessIntegrationTest, AChildWithoutARecordedIdentityIsStillStoppedAtTheTimeOut) {
    TestFolder folder;
    StandIn standIn(folder / "core");
    standIn.behave("sleep 30");
    CoreLoop loop(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf([&] {
                  // The 10 s argument bounds the wait; the 200 ms timeout must end the child well
                  // before it.
                  loop.runUntilComplete(ModuleSubprocess::run(standIn.executable, {}, folder.path(), 200ms, {},
                                                              quickOptions(std::make_shared<BlindLifecycle>())),
                                        10s);
              }),
              "failedPreflight");
    // Ending under the bound shows the child was stopped, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ModuleSubprocessIntegrationTest, ADaemonLeftBehindDoesNotHoldTheRun) {
    TestFolder folder;
    CoreLoop loop(1);
    // The sleeper's parent exits at once, so it leaves the child's tree; the run ends with the child.
    const std::string script = "(sleep 30 & echo $! > daemon.pid); exit 0";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf([&] {
                  loop.runUntilComplete(ModuleSubprocess::run("/bin/sh", {"-c", script}, folder.path(), 10s, {}, quickOptions()), 10s);
              }),
              "ok");
    // Under 5 s shows the run did not wait for the 30 s sleeper.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The script wrote the sleeper's pid into the working folder.
    const pid_t daemon = std::stoi(TestFolder::read(folder / "daemon.pid"));
    // The run left the sleeper running, so the test kills it itself.
    EXPECT_TRUE(isAlive(daemon));
    ::kill(daemon, SIGKILL);
}
