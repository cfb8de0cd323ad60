/*
 * Launches real child processes on a CoreLoop and inspects them through /proc. The checks cover
 * the descriptors, working folder and environment the child receives, how a normal exit or death
 * by signal is reported, that failed launches leave no child behind, and how reapAdoptedOrphan
 * checks a process's identity before reaping. Every test builds its own loop, and those that make
 * a temporary folder remove it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ProcessTestSupport.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// mkdtemp fills in the XXXXXX in the string's own buffer, so the returned path is the unique
// folder it created.
std::filesystem::path makeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stagora-child-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// /proc/<pid>/fd has one entry per open descriptor, named by its number.
std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace

TEST(ChildProcessIntegrationTest, ChildGetsOnlyItsEnvironmentFolderAndThreeDescriptors) {
    CoreLoop loop;
    auto folder = makeTemporaryFolder();
    // The log is opened close-on-exec, yet the child is expected to have it as descriptors 1 and
    // 2.
    int log = ::open((folder / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A descriptor the child could inherit if the launcher did not close it.
    int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    ::setenv("STAGORA_TEST_LEAK", "1", 1);

    ChildProcessSpec launchSpec;
    launchSpec.executable = "/bin/sleep";
    launchSpec.arguments = {"5"};
    // The cases cover an empty value and a value holding a space and an "=".
    launchSpec.environment = {{"A", "1"}, {"EMPTY", ""}, {"WITH_SPACE", "x y=z"}};
    launchSpec.workingDirectory = folder;
    launchSpec.outputDescriptor = log;
    auto child = launchChild(loop, launchSpec);
    pid_t pid = child.process->processIdentifier();

    // While the program starts, its loader briefly opens libraries; a leaked descriptor stays.
    std::set<std::string> descriptors;
    // Polls until exactly 0, 1 and 2 remain. The last set seen is kept, so the EXPECT below shows
    // what was open if the wait ran out.
    eventually([&] { return (descriptors = descriptorsOf(pid)) == std::set<std::string>{"0", "1", "2"}; }, 2000ms);
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), folder / "out.log");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), folder / "out.log");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), folder);
    // The kernel fills in the new program's environment just after the launch returns.
    std::string environment;
    eventually([&] { return !(environment = readWhole("/proc/" + std::to_string(pid) + "/environ")).empty(); });
    // The length 28 is given because of the embedded NULs: 4 bytes for A=1, 7 for EMPTY=, and 17
    // for the last entry. Entries appear in the order given.
    EXPECT_EQ(environment, std::string("A=1\0EMPTY=\0WITH_SPACE=x y=z\0", 28));

    // Ends the five-second sleep. Waiting on exitReport means the child is reaped before the
    // folder is removed.
    EXPECT_TRUE(child.process->signal(SIGKILL));
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    ::unsetenv("STAGORA_TEST_LEAK");
    ::close(inheritable);
    ::close(log);
    std::filesystem::remove_all(folder);
}

TEST(ChildProcessIntegrationTest, OutputReachesTheGivenDescriptorAndExitIsReportedOnce) {
    CoreLoop loop;
    auto folder = makeTemporaryFolder();
    int log = ::open((folder / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildProcessSpec launchSpec;
    launchSpec.executable = "/bin/sh";
    // stdout and stderr both go to the log. stdin reads as empty, so x is empty and the last line
    // is "stdin:".
    launchSpec.arguments = {"-c", "echo out; echo err >&2; read x; echo \"stdin:$x\"; exit 3"};
    launchSpec.outputDescriptor = log;
    auto child = launchChild(loop, launchSpec);
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(child.exitReport.get(), (ChildExitStatus{ChildExitStatus::Reason::exit, 3}));
    EXPECT_EQ(child.process->exitStatus()->text(), "exit_3");
    EXPECT_FALSE(child.process->isRunning());
    // Once the process has ended, signal reports failure.
    EXPECT_FALSE(child.process->signal(SIGTERM));
    EXPECT_EQ(readWhole(folder / "out.log"), "out\nerr\nstdin:\n");
    // The child has been reaped: no zombie is left below us.
    EXPECT_EQ(ProcessTable().read(child.process->processIdentifier()).kind, ProcessLookup::Kind::gone);
    ::close(log);
    std::filesystem::remove_all(folder);
}

// SIGTERM is ignored before the launch and restored right after. An ignored disposition survives
// exec, so the expected death by signal 15 shows the launch resets it.
TEST(ChildProcessIntegrationTest, SignalDeathIsReportedWithTheSignalAndSignalsAreResetToDefault) {
    CoreLoop loop;
    // Ignored here; the child must still die of it.
    auto previous = ::signal(SIGTERM, SIG_IGN);
    auto child = launchShell(loop, "kill -TERM $$; sleep 5");
    ::signal(SIGTERM, previous);
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(child.exitReport.get().text(), "signal_15");
}

// A missing program or working folder throws system_error. A variable name containing "=" throws
// invalid_argument. Comparing the child lists shows no process, not even a zombie, was left.
TEST(ChildProcessIntegrationTest, ImpossibleLaunchesThrowAndLeaveNothingBehind) {
    CoreLoop loop;
    auto before = childrenOf(::getpid());
    ChildProcessSpec missing;
    missing.executable = "/nonexistent/program";
    EXPECT_THROW(ChildProcess::launch(loop.executor(), missing, nullptr), std::system_error);

    ChildProcessSpec badFolder;
    badFolder.executable = "/bin/true";
    badFolder.workingDirectory = "/nonexistent/folder";
    EXPECT_THROW(ChildProcess::launch(loop.executor(), badFolder, nullptr), std::system_error);

    ChildProcessSpec badName;
    badName.executable = "/bin/true";
    badName.environment = {{"A=B", "c"}};
    EXPECT_THROW(ChildProcess::launch(loop.executor(), badName, nullptr), std::invalid_argument);
    EXPECT_EQ(childrenOf(::getpid()), before);
}

// Once the test process is marked as a subreaper, the shell's background sleep is reparented to it
// when the shell exits.
TEST(ChildProcessIntegrationTest, AnAdoptedOrphanIsReapedOnlyAsTheProcessAskedFor) {
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;
    // The shell starts a grandchild and exits at once; the grandchild becomes ours.
    auto child = launchShell(loop, "sleep 0.3 & exit 0");
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    std::vector<pid_t> adopted;
    ASSERT_TRUE(eventually([&] {
        adopted = childrenOf(::getpid());
        return !adopted.empty();
    }));
    const pid_t orphan = adopted.front();
    // Start ticks tell this process apart from a later one given the same pid.
    const auto startTicks = ProcessTable().read(orphan).stat.startTicks;
    ASSERT_TRUE(eventually([&] { return ProcessTable().read(orphan).stat.state == 'Z'; }));

    // Another start time names another process: left alone.
    EXPECT_EQ(reapAdoptedOrphan(orphan, [&](const ProcessStat& now) { return now.startTicks == startTicks + 1; }),
              OrphanReaping::notAnOrphan);
    EXPECT_EQ(ProcessTable().read(orphan).stat.state, 'Z');
    EXPECT_EQ(reapAdoptedOrphan(orphan, [&](const ProcessStat& now) { return now.startTicks == startTicks; }), OrphanReaping::reaped);
    EXPECT_EQ(ProcessTable().read(orphan).kind, ProcessLookup::Kind::gone);
    EXPECT_EQ(reapAdoptedOrphan(orphan, [](const ProcessStat&) { return true; }), OrphanReaping::notAnOrphan);
}
