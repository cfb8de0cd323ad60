/*
 * Launches the built application on a private D-Bus session through shell scripts and checks how
 * it handles a second launch, a quit over the bus and SIGTERM. runOnPrivateBus writes each script
 * into a temporary home, runs it with HOME pointing there and returns its stdout. Each test then
 * looks for the marker words its script echoes and prints the whole output when one is missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "TestFolder.h"

namespace {

// Runs a shell script on a session bus of its own, so that the application's bus name is never
// shared with another test running at the same time; returns what the script printed.
std::string runOnPrivateBus(const std::string& script, const TestFolder& home) {
    auto file = home / "scenario.sh";
    std::ofstream(file) << script;
    // The emptied XDG variables make the application fall back on the temporary HOME; timeout ends
    // a hung script after 60 seconds, and stderr is dropped so only the echoed markers are read.
    std::string command = "HOME='" + home.path().string() +
                          "' GTK_A11Y=none XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= timeout 60 dbus-run-session -- bash '" +
                          file.string() + "' 2>/dev/null";
    std::string output;
    // If popen fails, the output stays empty and every expectation fails, printing that empty
    // output.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

const std::string application = std::string(STAGORA_BINARY_DIR) + "/Stagora.app/Contents/MacOS/StagoraApp";

}  // namespace

// The script polls up to 200 times at 0.05 s for the bus name. A second launch must exit 0 while
// the first stays alive, the quit action sent over the bus must end the first with 0, and the Logs
// folder must exist.
TEST(StagoraAppProcessGuiTest, ASecondLaunchReachesTheRunningInstanceAndTheBusQuitTakesTheSameRoad) {
    TestFolder home;
    std::string script = R"(
app=')" + application + R"('
owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner com.stagora.app 2>/dev/null | grep -q true; }
"$app" >/dev/null 2>&1 &
first=$!
for i in $(seq 1 200); do owned && break; sleep 0.05; done
owned && echo registered
"$app" >/dev/null 2>&1
echo "second=$?"
kill -0 "$first" 2>/dev/null && echo "first-alive"
gdbus call --session --dest com.stagora.app --object-path /com/stagora/app \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null
wait "$first"
echo "first=$?"
[ -d "$HOME/.local/share/Stagora/Logs" ] && echo "bootstrapped"
)";
    std::string output = runOnPrivateBus(script, home);
    EXPECT_NE(output.find("registered"), std::string::npos) << output;
    EXPECT_NE(output.find("second=0"), std::string::npos) << output;
    EXPECT_NE(output.find("first-alive"), std::string::npos) << output;
    EXPECT_NE(output.find("first=0"), std::string::npos) << output;
    EXPECT_NE(output.find("bootstrapped"), std::string::npos) << output;
}

TEST(StagoraAppProcessGuiTest, SigtermEndsTheApplicationThroughItsShutdown) {
    TestFolder home;
    // The script waits up to 10 s (200 × 0.05 s) for the Logs folder before sending TERM, and then
    // expects exit status 0.
    std::string script = R"(
app=')" + application + R"('
"$app" >/dev/null 2>&1 &
pid=$!
for i in $(seq 1 200); do [ -d "$HOME/.local/share/Stagora/Logs" ] && break; sleep 0.05; done
kill -TERM "$pid"
wait "$pid"
echo "status=$?"
)";
    std::string output = runOnPrivateBus(script, home);
    EXPECT_NE(output.find("status=0"), std::string::npos) << output;
}
