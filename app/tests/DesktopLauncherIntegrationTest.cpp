#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Platform/AdoptedChildReaper.h"
#include "Platform/ChildProcess.h"
#include "ProcessTestSupport.h"
#include "Stores/InterfaceLauncherController.h"
#include "TestFolder.h"
#include "Views/FileRevealer.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The desktop's handlers are looked up in the folders the process starts with, so the scenario
// runs in a fresh copy of this test program whose desktop is a folder of stand-ins.
constexpr const char* scenarioHome = "STAGORA_TEST_DESKTOP_HOME";
constexpr const char* testName = "DesktopLauncherIntegrationTest.HandlersStartedForTheDesktopLeaveNoZombies";

// "name=value", as an environment entry or an option.
std::string assignment(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append("=").append(value);
    return text;
}

std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> zombies;
    for (const auto& entry : ProcessTable().readAll().value_or(std::vector<ProcessStat>{})) {
        if (entry.parentProcessIdentifier == ::getpid() && entry.hasEnded()) zombies.push_back(entry.processIdentifier);
    }
    return zombies;
}

std::size_t lineCount(const fs::path& file) {
    std::istringstream text(TestFolder::read(file));
    std::size_t count = 0;
    for (std::string line; std::getline(text, line);) ++count;
    return count;
}

// A stand-in handler: reads its mode, records its launch, and in the mode "forks" starts a child
// that outlives it a little and records its end; then exits at once.
std::string standInScript(const fs::path& home, const std::string& name) {
    const std::string folder = home.string();
    return "#!/bin/sh\n"
           "mode=$(cat '" + folder + "/" + name + "-mode')\n"
           "echo \"$$ $1\" >> '" + folder + "/" + name + "-launches'\n"
           "if [ \"$mode\" = forks ]; then\n"
           "  (sleep 0.2; echo done >> '" + folder + "/" + name + "-children') &\n"
           "fi\n"
           "exit 0\n";
}

void layOutDesktop(const fs::path& home) {
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    fs::create_directories(home / "shown");
    for (auto [name, types] : {std::pair{"browser", "x-scheme-handler/http;"}, std::pair{"files", "inode/directory;"}}) {
        TestFolder::write(home / (std::string(name) + ".sh"), standInScript(home, name), 0700);
        TestFolder::write(home / (std::string(name) + "-mode"), "exits");
        TestFolder::write(home / "data" / "applications" / ("stand-in-" + std::string(name) + ".desktop"),
                          "[Desktop Entry]\nType=Application\nName=Stand-in " + std::string(name) + "\nExec=" +
                              (home / (std::string(name) + ".sh")).string() + " %u\nMimeType=" + types + "\n");
    }
    TestFolder::write(home / "config" / "mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
                      "inode/directory=stand-in-files.desktop\n");
}

// What the application does, in a process of its own.
void runScenario(const fs::path& home) {
    ASSERT_TRUE(markAsChildSubreaper());
    auto reaper = std::make_shared<AdoptedChildReaper>();
    AdoptedChildReaper::install(reaper);

    // Open interface three times with a browser that exits at once, then once with one that
    // leaves a child behind; the file manager's fallback likewise.
    InterfaceLauncherController launcher;
    for (int click = 0; click < 3; ++click) EXPECT_TRUE(launcher.openBrowser(InterfaceLauncherController::packagedAdminURL())) << click;
    // The browsers read their mode as they start.
    ASSERT_TRUE(eventually([&] { return lineCount(home / "browser-launches") == 3; }, 20s));
    TestFolder::write(home / "browser-mode", "forks");
    EXPECT_TRUE(launcher.openBrowser(InterfaceLauncherController::packagedAdminURL()));
    TestFolder::write(home / "files-mode", "forks");
    EXPECT_TRUE(FileRevealer::defaultFolderOpener()(FileRevealer::uri(home / "shown")));

    ASSERT_TRUE(eventually([&] { return lineCount(home / "browser-launches") == 4 && lineCount(home / "files-launches") == 1; }, 20s));
    EXPECT_NE(TestFolder::read(home / "browser-launches").find(InterfaceLauncherController::packagedAdminURL()), std::string::npos);
    ASSERT_TRUE(eventually([&] { return lineCount(home / "browser-children") == 1 && lineCount(home / "files-children") == 1; }, 20s));
    // Everything has ended; nothing of it may stay a zombie of ours.
    EXPECT_TRUE(eventually([] { return zombieChildren().empty(); }, 5s)) << zombieChildren().size() << " zombies";
    EXPECT_TRUE(eventually([] { return childrenOf(::getpid()).empty(); }, 5s));
}

}  // namespace

TEST(DesktopLauncherIntegrationTest, HandlersStartedForTheDesktopLeaveNoZombies) {
    if (const char* home = std::getenv(scenarioHome)) return runScenario(home);

    TestFolder home;
    layOutDesktop(home.path());
    std::vector<std::string> environment{
        assignment(scenarioHome, home.path().string()),
        assignment("HOME", home.path().string()),
        assignment("XDG_DATA_HOME", (home / "data").string()),
        assignment("XDG_CONFIG_HOME", (home / "config").string()),
        // Only the stand-ins: no handler of this machine is ever started.
        assignment("XDG_DATA_DIRS", (home / "data").string()),
        assignment("XDG_CONFIG_DIRS", (home / "config").string()),
        assignment("PATH", "/usr/bin:/bin"),
    };
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
        if (const char* value = std::getenv(name)) environment.push_back(assignment(name, value));
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = assignment("--gtest_filter", testName);
    char* argv[] = {program.data(), filter.data(), nullptr};
    const auto output = home / "scenario.log";

    pid_t scenario = ::fork();
    if (scenario == 0) {
        int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(scenario, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(scenario, &status, 0), scenario);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TestFolder::read(output);
}
