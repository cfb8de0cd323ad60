/*
 * Runs the installer script text from AppUpdateInstallation under /bin/sh against fake application
 * bundles in a temporary folder. Each bundle holds a version file and a program that writes the
 * launch marker, ends silently, or is a copy of sleep. A fake opener appends each bundle path it
 * gets to `opened` and starts that bundle's program. runScript writes the script, passes the old
 * app's process identifier and all paths, and waits for the script. The tests then check the
 * installed version, leftover folders, the opener's record and the timestamped log. TearDown kills
 * every process whose executable lies below the test folder, and the table tests also call it
 * between cases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "ForkedChild.h"
#include "Platform/FileDescriptor.h"
#include "ProcessTestSupport.h"
#include "SignedFeeds/AppUpdateError.h"
#include "TestFolder.h"
#include "Updates/AppUpdateInstallation.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the fake application does when it is opened.
enum class Program {
    writesMarker,  // confirms its launch and ends
    endsSilently,  // ends without confirming
    // Started with the argument 30, it lasts thirty seconds unless killed.
    keepsRunning,  // a copy of sleep: runs from the bundle's own path without confirming
};

// Splits on newlines. A final newline adds no empty entry, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// A process identifier that no longer names a process.
pid_t endedProcess() {
    // The child is reaped before its identifier is returned. A script waiting for that process to
    // quit finds it already gone.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class AppUpdateInstallScriptIntegrationTest : public ::testing::Test {
protected:
    // The opener records its first argument in `opened`, then starts the bundle's program in the
    // background with its streams closed. It returns at once rather than after thirty seconds.
    void SetUp() override {
        fs::create_directories(install);
        fs::create_directories(stagedParent);
        TestFolder::write(opener,
                          "#!/bin/sh\n"
                          "printf '%s\\n' \"$1\" >> '" + opened.string() + "'\n"
                          "\"$1/Contents/MacOS/StagoraApp\" 30 </dev/null >/dev/null 2>&1 &\n",
                          0755);
    }

    void TearDown() override {
        // Fake applications that keep running are copies of sleep below the test folder.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            fs::path executable = fs::read_symlink(entry.path() / "exe", error);
            if (error) continue;
            if (executable.string().rfind(folder.path().string() + "/", 0) == 0) {
                ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
            }
        }
    }

    void makeApp(const fs::path& bundle, const std::string& version, Program program) {
        const fs::path programs = bundle / "Contents" / "MacOS";
        fs::create_directories(programs);
        // versionOf reads this file, so it shows which bundle ended up at a path.
        TestFolder::write(bundle / "Contents" / "version", version);
        const fs::path executable = programs / "StagoraApp";
        switch (program) {
        case Program::writesMarker:
            // Every writesMarker bundle writes to the same marker path, launched-2.0.0, with its
            // own version as content.
            TestFolder::write(executable, "#!/bin/sh\nprintf '%s' '" + version + "' > '" + marker.string() + "'\n", 0755);
            break;
        case Program::endsSilently:
            TestFolder::write(executable, "#!/bin/sh\nexit 0\n", 0755);
            break;
        case Program::keepsRunning:
            // A real binary copied into the bundle makes /proc/<pid>/exe point inside the bundle.
            // The running-copy check and TearDown both rely on that.
            fs::copy_file("/bin/sleep", executable);
            ::chmod(executable.c_str(), 0755);
            break;
        }
    }

    static std::string versionOf(const fs::path& bundle) { return TestFolder::read(bundle / "Contents" / "version"); }

    // Starts a copy of the bundle's program from its own path, as a running application would be.
    LaunchedChild runCopy(const fs::path& bundle) {
        // The process is kept in `running` so its handle lasts as long as the fixture.
        ChildProcessSpec launchSpec;
        launchSpec.executable = bundle / "Contents" / "MacOS" / "StagoraApp";
        launchSpec.arguments = {"30"};
        auto child = launchChild(loop, launchSpec);
        running.push_back(child.process);
        return child;
    }

    // Runs the script as the application would start it, with short waits, and returns its exit.
    ChildExitStatus runScript(pid_t pid, const fs::path& installed) {
        // The script is written fresh for every run, because it deletes itself when it ends
        // (checked below).
        const fs::path script = updates / "install-update.sh";
        TestFolder::write(script, AppUpdateInstallation::scriptText());
        // Log lines are appended with mode 0600. The parent drops its descriptor right after
        // launch, so only the child writes to it.
        FileDescriptor log(::open((updates / "install-update.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ChildProcessSpec launchSpec;
        launchSpec.executable = "/bin/sh";
        // The order is: identifier to wait for, installed path, staged copy, backup, marker,
        // opener, then three waits of one second each, which keeps failing cases short.
        launchSpec.arguments = {script.string(), std::to_string(pid), installed.string(), staged.string(), backup.string(), marker.string(), opener.string(), "1", "1", "1"};
        // A fixed PATH lets the script find only the system tools.
        launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
        launchSpec.outputDescriptor = log.get();
        auto child = launchChild(loop, launchSpec);
        log.reset();
        // After 30 seconds the script is killed and reported as ended by SIGKILL, so the caller's
        // exit check fails as well.
        if (child.exitReport.wait_for(30s) != std::future_status::ready) {
            child.process->signal(SIGKILL);
            ADD_FAILURE() << "the script did not end";
            return {ChildExitStatus::Reason::uncaughtSignal, SIGKILL};
        }
        EXPECT_FALSE(fs::exists(script)) << "the script removes itself";
        return child.exitReport.get();
    }

    std::vector<std::string> logLines() const { return lines(TestFolder::read(updates / "install-update.log")); }

    void expectLogShape() const {
        // Every line starts with a UTC timestamp, then one space, then non-blank text.
        const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \S.*$)");
        auto all = logLines();
        ASSERT_FALSE(all.empty());
        for (const auto& line : all) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }

    std::string lastLogText() const {
        auto all = logLines();
        // The timestamp is 20 characters (4+1+2+1+2+1+2+1+2+1+2+1), plus the space gives 21. What
        // remains is the message alone.
        return all.empty() ? std::string() : all.back().substr(21);
    }

    // The paths below are built from folder, so folder must stay declared before them.
    TestFolder folder;
    CoreLoop loop;
    std::vector<std::shared_ptr<ChildProcess>> running;
    const fs::path install = folder / "opt";
    const fs::path updates = folder / "Updates";
    const fs::path app = install / "Stagora.app";
    const fs::path stagedParent = updates / "staged-1F0C2D3E-4B5A-6978-8796-A5B4C3D2E1F0.noindex";
    const fs::path staged = stagedParent / "Stagora.app";
    const fs::path backup = updates / "previous.noindex";
    const fs::path marker = updates / "launched-2.0.0";
    const fs::path opener = folder / "opener";
    const fs::path opened = folder / "opened";
};

}  // namespace

// One row per fate of the new version. If it never starts, the old one is restored and opened
// again, so `opened` holds the installed path twice and the script exits 1.
TEST_F(AppUpdateInstallScriptIntegrationTest, SwapsOpensAndKeepsOrRestoresByTheLaunch) {
    struct Case {
        const char* name;
        Program newProgram;
        int exitCode;
        const char* installedVersion;
        const char* lastLine;
        std::size_t opens;
    };
    const std::vector<Case> cases{
        {"confirmed", Program::writesMarker, 0, "2.0.0", "the new version confirmed its launch", 1},
        {"never started", Program::endsSilently, 1, "1.0.0", "the new version did not start; restoring the previous one", 2},
        {"running unconfirmed", Program::keepsRunning, 0, "2.0.0", "no launch confirmation yet; the new version keeps running", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts clean: leftover fake apps are killed and the install, updates and opener
        // record are removed.
        TearDown();
        fs::remove_all(install);
        fs::remove_all(updates);
        fs::remove(opened);
        fs::create_directories(install);
        makeApp(app, "1.0.0", Program::endsSilently);
        makeApp(staged, "2.0.0", c.newProgram);
        // A marker and a previous copy left by an earlier attempt must not count for this one.
        TestFolder::write(marker, "2.0.0");
        makeApp(backup, "0.9.0", Program::endsSilently);

        // A process that has already ended means the script skips waiting for the app to quit.
        auto status = runScript(endedProcess(), app);
        EXPECT_EQ(status, (ChildExitStatus{ChildExitStatus::Reason::exit, c.exitCode}));
        EXPECT_EQ(versionOf(app), c.installedVersion);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(stagedParent));
        EXPECT_FALSE(fs::exists(app.string() + ".failed"));
        // Every open targets the installed path, whichever version sits there.
        EXPECT_EQ(lines(TestFolder::read(opened)), std::vector<std::string>(c.opens, app.string()));
        expectLogShape();
        EXPECT_EQ(lastLogText(), c.lastLine);
    }
}

TEST_F(AppUpdateInstallScriptIntegrationTest, OnlyACopyRunningAtTheExactPathBlocksTheSwap) {
    // A pattern over command lines would read "(1)" as a group and match the neighbour, not itself.
    struct Case {
        const char* name;
        const char* runningBundle;
        int exitCode;
        const char* installedVersion;
    };
    const std::vector<Case> cases{
        {"at the installed path", "Stagora (1).app", 1, "1.0.0"},
        {"at a look-alike path", "Stagora 1.app", 0, "2.0.0"},
    };
    // The installed bundle's name holds parentheses, and its neighbour differs only by them.
    const fs::path installed = install / "Stagora (1).app";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(install);
        fs::remove_all(updates);
        fs::create_directories(install);
        const fs::path other = install / "Stagora 1.app";
        makeApp(installed, "1.0.0", Program::keepsRunning);
        makeApp(other, "1.0.0", Program::keepsRunning);
        makeApp(staged, "2.0.0", Program::writesMarker);
        auto copy = runCopy(install / c.runningBundle);
        // Polls until the copy's exe link points at the bundle's program. Before its exec it would
        // still show the launcher, and the script could miss it.
        ASSERT_TRUE(eventually([&] { return fs::read_symlink("/proc/" + std::to_string(copy.process->processIdentifier()) + "/exe") ==
                                            install / c.runningBundle / "Contents/MacOS/StagoraApp"; }));

        auto status = runScript(endedProcess(), installed);
        EXPECT_EQ(status, (ChildExitStatus{ChildExitStatus::Reason::exit, c.exitCode}));
        EXPECT_EQ(versionOf(installed), c.installedVersion);
        EXPECT_FALSE(fs::exists(stagedParent));
        expectLogShape();
        // Only the blocked row has its own message, and in that row nothing may be opened.
        if (c.exitCode == 1) {
            EXPECT_EQ(lastLogText(), "Stagora was opened again before the update could be installed; the update was not installed");
            EXPECT_FALSE(fs::exists(opened));
        }
        // The copy is killed each row, with up to five seconds for its exit report.
        copy.process->signal(SIGKILL);
        copy.exitReport.wait_for(5s);
    }
}

TEST_F(AppUpdateInstallScriptIntegrationTest, AnAppThatNeverQuitsKeepsItsPlaceAndTheStagedCopyGoes) {
    makeApp(app, "1.0.0", Program::endsSilently);
    makeApp(staged, "2.0.0", Program::writesMarker);
    // The old app is a live sleep of thirty seconds, which outlasts the one-second quit wait. The
    // script gives up, exits 1, removes the staged copy and opens nothing.
    auto oldApp = launchShell(loop, "exec sleep 30");

    auto status = runScript(oldApp.process->processIdentifier(), app);
    EXPECT_EQ(status, (ChildExitStatus{ChildExitStatus::Reason::exit, 1}));
    EXPECT_EQ(versionOf(app), "1.0.0");
    EXPECT_FALSE(fs::exists(stagedParent));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(opened));
    expectLogShape();
    EXPECT_EQ(lastLogText(), "Stagora did not quit; the update was not installed");
    oldApp.process->signal(SIGKILL);
    oldApp.exitReport.wait_for(5s);
}

TEST_F(AppUpdateInstallScriptIntegrationTest, ANewAppThatCannotBePlacedGivesTheOldOneBack) {
    // No staged copy was made, so the move into place has nothing to move.
    makeApp(app, "1.0.0", Program::endsSilently);
    // The staged copy is missing: the move into place fails after the old app was moved away.
    auto status = runScript(endedProcess(), app);
    EXPECT_EQ(status, (ChildExitStatus{ChildExitStatus::Reason::exit, 1}));
    EXPECT_EQ(versionOf(app), "1.0.0");
    EXPECT_FALSE(fs::exists(backup));
    // The restored old app is opened exactly once.
    EXPECT_EQ(lines(TestFolder::read(opened)), std::vector<std::string>{app.string()});
    // mv's own complaint shares the log; the script's line comes last.
    EXPECT_EQ(lastLogText(), "could not place the new app; restoring");
}

// The log already holds text, and start must leave it with mode 0600. The path passed in contains
// a "." component, and the bundle at the plain path is checked afterwards. No opener is set in
// timing, so the script uses its default one.
TEST_F(AppUpdateInstallScriptIntegrationTest, AStartedScriptOutlivesItsStarterAndOpensWithTheDefaultOpener) {
    makeApp(app, "1.0.0", Program::endsSilently);
    makeApp(staged, "2.0.0", Program::writesMarker);
    fs::create_directories(updates);
    TestFolder::write(updates / "install-update.log", "old");
    AppUpdateInstallationTiming timing;
    timing.confirm = 5s;
    timing.others = 1s;
    timing.quit = 5s;

    // The starter hands over its own process identifier and ends at once, as the application does.
    const int started = runInChild([&] {
        // getpid here is the forked starter's own identifier. The starter returns at once, so the
        // script sees its app quit and must outlive its parent.
        AppUpdateInstallation::start(staged, install / "." / "Stagora.app", updates, "2.0.0", ::getpid(), timing);
        return 0;
    });
    ASSERT_EQ(started, 0);
    EXPECT_EQ(TestFolder::mode(updates / "install-update.log"), 0600u);
    // The script deletes itself last, so its absence means it has finished. This waits up to 20
    // seconds.
    ASSERT_TRUE(eventually([&] { return !fs::exists(updates / "install-update.sh"); }, 20s));
    EXPECT_EQ(versionOf(app), "2.0.0");
    EXPECT_EQ(TestFolder::read(marker), "2.0.0");
    EXPECT_FALSE(fs::exists(backup));
    expectLogShape();
    EXPECT_EQ(lastLogText(), "the new version confirmed its launch");
}

TEST_F(AppUpdateInstallScriptIntegrationTest, StartRefusesWhatItCannotHandOver) {
    makeApp(app, "1.0.0", Program::endsSilently);
    // A missing updates folder throws, and an identifier of 0 or a version with a path component
    // throws invalid_argument.
    EXPECT_ANY_THROW(AppUpdateInstallation::start(staged, app, folder / "missing", "2.0.0", ::getpid()));
    EXPECT_THROW(AppUpdateInstallation::start(staged, app, updates, "2.0.0", 0), std::invalid_argument);
    EXPECT_THROW(AppUpdateInstallation::start(staged, app, updates, "../2.0.0", ::getpid()), std::invalid_argument);
    // Refused starts leave nothing in updates beyond the staged folder made by SetUp.
    EXPECT_EQ(TestFolder::names(updates), std::vector<std::string>{stagedParent.filename().string()});

    // A log that cannot be made anew is a folder the app cannot write to.
    fs::create_directories(updates / "install-update.log" / "kept");
    try {
        AppUpdateInstallation::start(staged, app, updates, "2.0.0", ::getpid());
        ADD_FAILURE() << "start went on without its log";
    } catch (const AppUpdateError& error) {
        EXPECT_EQ(error.value(), AppUpdateError::Case::notWritable);
    }
    EXPECT_TRUE(fs::exists(updates / "install-update.log" / "kept"));
}
