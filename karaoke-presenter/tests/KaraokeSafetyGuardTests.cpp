/*
 * Runs the presenter's safety guard as a child process on a private Xvfb server and drives it
 * through its line protocol. Each guard first prints ready with generation 0, then takes JSON
 * requests on standard input and writes replies and stopped events on standard output. Keys
 * pressed through xdotool or XTest reach the grabbed emergency shortcut. Each stop, whether from a
 * request, a key, the end of input, a dead parent or a lost display, raises the generation by one.
 * Every fixture instance uses a fresh session, and TearDown unlinks the cells of the guards it
 * started.
 */
#include <gtest/gtest.h>

#include "KaraokeForkedChild.h"
#include "KaraokeGuardProcess.h"
#include "KaraokePrivateDisplay.h"
#include "KaraokeSafetyChannel.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeUUID.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

using namespace stagora;
using stagora::testing::GuardProcess;
using namespace std::chrono_literals;

namespace {

const std::string requestId = "0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4D68";

// tail goes after requestId inside the object, so request("ticket") gives
// {"command":"ticket","requestId":"…"} with nothing between the id and the closing brace.
std::string request(const std::string& command, const std::string& tail = "") {
    return R"({"command":")" + command + R"(","requestId":")" + requestId + "\"" + tail + "}";
}

// The flags follow the request's own names: prepare("KeyK", false, true, true, false) asks for
// Control+Option+K, which xdotool presses as ctrl+alt+k.
std::string prepare(const std::string& code, bool command, bool control, bool option, bool shift) {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    return request("prepare-shortcut", std::string(R"(,"shortcut":{"code":")") + code + R"(","command":)" +
                                           flag(command) + R"(,"control":)" + flag(control) + R"(,"option":)" +
                                           flag(option) + R"(,"shift":)" + flag(shift) + "}");
}

// Tickets are answered with the current generation; stop and the shortcut requests are answered
// without one.
std::string okReply(std::optional<int> generation = std::nullopt) {
    std::string line = R"({"event":"reply","requestId":")" + requestId + R"(","ok":true)";
    if (generation) line += ",\"generation\":" + std::to_string(*generation);
    return line + "}";
}

std::string stopped(int generation) { return R"({"event":"stopped","generation":)" + std::to_string(generation) + "}"; }

// xdotool sends to the server named in DISPLAY, which the fixture's private display has set. A
// failing command fails the test, although the assertion returns only from press.
void press(const std::string& keys) {
    const std::string command = "xdotool key " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class KaraokeSafetyGuardGuiTest : public ::testing::Test {
protected:
    // Both variables are read before PrivateDisplay replaces DISPLAY with its own server, so a run
    // still needs an outer display and a session bus; the bus address is left as it was.
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs an X display and a session bus (scripts/with-display)";
        }
        display = std::make_unique<stagora::testing::PrivateDisplay>();
        ASSERT_TRUE(display->started()) << "Xvfb could not be started";
    }

    // The cell path is recorded before any output is read, so TearDown removes it even when the
    // test fails or kills the guard. The guard must report ready for this session with generation
    // 0 within ten seconds.
    std::unique_ptr<GuardProcess> startGuard(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"safety", "--session-id", session};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto guard = std::make_unique<GuardProcess>(arguments);
        cells.push_back(KaraokeSafetyEpoch::pathFor(session, static_cast<std::int32_t>(guard->pid())));
        const auto ready = guard->line(10s);
        EXPECT_EQ(ready, R"({"event":"ready","sessionId":")" + session + R"(","generation":0})");
        return guard;
    }

    void TearDown() override {
        // Guards that a test killed cannot remove their own cells.
        for (const auto& cell : cells) ::unlink(cell.c_str());
    }

    std::vector<std::string> cells;
    std::unique_ptr<stagora::testing::PrivateDisplay> display;
    // The ready line is compared against this text, which shows that the guard echoes the session
    // unchanged.
    std::string session = [] {
        // Lower case on purpose: the session is used exactly as given.
        std::string text = randomKaraokeUUID();
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
};

}  // namespace

// A stop request emits stopped before its own reply and raises the generation that later tickets
// report. Closing input acts as a final stop: stopped(2), then no further output, exit status 0
// and the cell removed.
TEST_F(KaraokeSafetyGuardGuiTest, AnswersRequestsAndStopsOnceMoreAtTheEndOfInput) {
    auto guard = startGuard();
    const std::string cell = KaraokeSafetyEpoch::pathFor(session, guard->pid());
    struct stat status {};
    ASSERT_EQ(::lstat(cell.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 8);
    EXPECT_EQ(status.st_nlink, 1u);

    guard->send(request("ticket") + "\n");
    EXPECT_EQ(guard->line(), okReply(0));
    guard->send(request("stop") + "\n");
    EXPECT_EQ(guard->line(), stopped(1));
    EXPECT_EQ(guard->line(), okReply());
    guard->send(request("ticket") + "\n");
    EXPECT_EQ(guard->line(), okReply(1));

    // A failed request still gets exactly one reply, addressed when its identifier can be read.
    guard->send("\n");
    auto reply = nlohmann::json::parse(guard->line().value_or("{}"));
    EXPECT_EQ(reply["event"], "reply");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply.contains("requestId"));
    EXPECT_TRUE(reply["error"].is_string());
    // Bytes that are not UTF-8 are refused like any other bad line and the guard carries on.
    guard->send("\xff\xfe\n");
    reply = nlohmann::json::parse(guard->line().value_or("{}"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].is_string());
    guard->send(request("pause") + "\n");
    EXPECT_EQ(guard->line(), R"({"event":"reply","requestId":")" + requestId +
                                 R"(","ok":false,"error":"Invalid karaoke safety request."})");
    guard->send(request("commit-shortcut") + "\n");
    EXPECT_EQ(guard->line(), R"({"event":"reply","requestId":")" + requestId +
                                 R"(","ok":false,"error":"No emergency shortcut change is pending."})");

    guard->closeInput();
    EXPECT_EQ(guard->line(), stopped(2));
    EXPECT_EQ(guard->line(1s), std::nullopt);
    EXPECT_EQ(guard->wait(), 0);
    EXPECT_NE(::access(cell.c_str(), F_OK), 0);
}

// The limit is 4096 bytes before the newline. The ticket is padded with spaces before its closing
// brace to exactly 4096 bytes and is answered. The next 4097 bytes have no newline and end the
// guard with a stop, no reply and exit status 0.
TEST_F(KaraokeSafetyGuardGuiTest, LineLimitEndsTheGuardWithoutAReply) {
    auto guard = startGuard();
    const std::string base = request("ticket");
    guard->send(base.substr(0, base.size() - 1) + std::string(4096 - base.size(), ' ') + "}\n");
    EXPECT_EQ(guard->line(), okReply(0));
    guard->send(std::string(4097, 'x'));
    EXPECT_EQ(guard->line(), stopped(1));
    EXPECT_EQ(guard->line(1s), std::nullopt);
    EXPECT_EQ(guard->wait(), 0);
}

// While a change is pending, both the default and the new shortcut stop the guard. After rollback
// only the default works: ctrl+alt+k is followed by a ticket reporting 4, not 5. After commit only
// the new shortcut works, so the default press leaves the ticket at 4 and ctrl+alt+k then gives 5.
TEST_F(KaraokeSafetyGuardGuiTest, HotKeyStopsAndChangesWithoutAGap) {
    auto guard = startGuard();
    press("super+shift+period");
    EXPECT_EQ(guard->line(), stopped(1));
    // Caps Lock on does not disable the shortcut.
    press("Caps_Lock super+shift+period Caps_Lock");
    EXPECT_EQ(guard->line(), stopped(2));

    guard->send(prepare("KeyK", false, true, true, false) + "\n");
    EXPECT_EQ(guard->line(), okReply());
    press("ctrl+alt+k");
    EXPECT_EQ(guard->line(), stopped(3));
    press("super+shift+period");
    EXPECT_EQ(guard->line(), stopped(4));

    guard->send(request("rollback-shortcut") + "\n");
    EXPECT_EQ(guard->line(), okReply());
    press("ctrl+alt+k");
    guard->send(request("ticket") + "\n");
    EXPECT_EQ(guard->line(), okReply(4));

    guard->send(prepare("KeyK", false, true, true, false) + "\n");
    EXPECT_EQ(guard->line(), okReply());
    guard->send(request("commit-shortcut") + "\n");
    EXPECT_EQ(guard->line(), okReply());
    press("super+shift+period");
    guard->send(request("ticket") + "\n");
    EXPECT_EQ(guard->line(), okReply(4));
    press("ctrl+alt+k");
    EXPECT_EQ(guard->line(), stopped(5));
}

// Another client holds Control+Alt+J, so preparing it fails with BadAccess, leaves nothing pending
// and keeps the default live. A guard told to start with that shortcut exits with status 2, prints
// the message to standard error, writes nothing to standard output and leaves no cell.
TEST_F(KaraokeSafetyGuardGuiTest, CombinationHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode j = XKeysymToKeycode(other, XStringToKeysym("j"));
    // Mod1Mask (1 << 3) is the bit that the shortcut's option flag sets.
    XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XSync puts the grab in force on the server before any guard tries the same combination.
    XSync(other, False);

    auto guard = startGuard();
    guard->send(prepare("KeyJ", false, true, true, false) + "\n");
    EXPECT_EQ(guard->line(), R"({"event":"reply","requestId":")" + requestId +
                                 R"(","ok":false,"error":"Emergency shortcut registration failed (X error BadAccess); choose another combination."})");
    guard->send(request("commit-shortcut") + "\n");
    EXPECT_EQ(guard->line(), R"({"event":"reply","requestId":")" + requestId +
                                 R"(","ok":false,"error":"No emergency shortcut change is pending."})");
    press("super+shift+period");
    EXPECT_EQ(guard->line(), stopped(1));

    // Taken at start: the guard does not start and leaves no cell behind.
    GuardProcess refused({"safety", "--session-id", session, "--shortcut-json",
                          R"({"code":"KeyJ","command":false,"control":true,"option":true,"shift":false})"});
    const std::string refusedCell = KaraokeSafetyEpoch::pathFor(session, refused.pid());
    EXPECT_EQ(refused.wait(10s), 2);
    EXPECT_NE(::access(refusedCell.c_str(), F_OK), 0);
    EXPECT_EQ(refused.line(1s), std::nullopt);
    EXPECT_EQ(refused.errors(),
              "StagoraKaraokePresenter: Emergency shortcut registration failed (X error BadAccess); choose another "
              "combination.\n");
    // The display is closed only here, so the grab is held through both refusals.
    XCloseDisplay(other);
}

// The script saves standard input as descriptor 3 and hands it to the guard, because a
// non-interactive shell gives a background command /dev/null as input. $0 is the guard binary and
// $1 the session. After the shell is killed with SIGKILL, the guard must emit stopped(1) within
// three seconds.
TEST_F(KaraokeSafetyGuardGuiTest, EndsSoonAfterItsParentDies) {
    // A shell plays the runtime: the guard is its child, reads our input and shares our output.
    GuardProcess runtime({"-c", "exec 3<&0; \"$0\" safety --session-id \"$1\" <&3 3<&- & wait",
                          STAGORA_KARAOKE_PRESENTER, session},
                         "/bin/sh");
    const auto ready = runtime.line(10s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_NE(ready->find("\"ready\""), std::string::npos);
    ::kill(runtime.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.line(3s), stopped(1));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3000ms);
    // The guard has gone: its end of the output pipe is closed.
    EXPECT_EQ(runtime.line(3s), std::nullopt);
    EXPECT_TRUE(runtime.line(0ms) == std::nullopt);
}

// For each table entry, the guard is switched to Control+Shift with that code and committed, and
// then the key's keycode is pressed through XTest. Each press must stop the guard once more, so
// the generation rises by one per key.
TEST_F(KaraokeSafetyGuardGuiTest, EveryKeyOfTheTableIsThePhysicalKeyItNames) {
    // Web key code and the key symbol it carries on the server's default (US) layout.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"KeyA", "a"}, {"KeyB", "b"}, {"KeyC", "c"}, {"KeyD", "d"}, {"KeyE", "e"}, {"KeyF", "f"}, {"KeyG", "g"},
        {"KeyH", "h"}, {"KeyI", "i"}, {"KeyJ", "j"}, {"KeyK", "k"}, {"KeyL", "l"}, {"KeyM", "m"}, {"KeyN", "n"},
        {"KeyO", "o"}, {"KeyP", "p"}, {"KeyQ", "q"}, {"KeyR", "r"}, {"KeyS", "s"}, {"KeyT", "t"}, {"KeyU", "u"},
        {"KeyV", "v"}, {"KeyW", "w"}, {"KeyX", "x"}, {"KeyY", "y"}, {"KeyZ", "z"}, {"Digit0", "0"}, {"Digit1", "1"},
        {"Digit2", "2"}, {"Digit3", "3"}, {"Digit4", "4"}, {"Digit5", "5"}, {"Digit6", "6"}, {"Digit7", "7"},
        {"Digit8", "8"}, {"Digit9", "9"}, {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"},
        {"F6", "F6"}, {"F7", "F7"}, {"F8", "F8"}, {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"},
        {"Equal", "equal"}, {"Minus", "minus"}, {"BracketRight", "bracketright"}, {"BracketLeft", "bracketleft"},
        {"Enter", "Return"}, {"Quote", "apostrophe"}, {"Semicolon", "semicolon"}, {"Backslash", "backslash"},
        {"Comma", "comma"}, {"Slash", "slash"}, {"Period", "period"}, {"Tab", "Tab"}, {"Space", "space"},
        {"Backquote", "grave"}, {"Backspace", "BackSpace"}, {"Home", "Home"}, {"PageUp", "Prior"},
        {"Delete", "Delete"}, {"End", "End"}, {"PageDown", "Next"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"},
        {"ArrowDown", "Down"}, {"ArrowUp", "Up"},
    };
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    const KeyCode control = XKeysymToKeycode(keyboard, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
    // Presses Control, Shift and the key, then releases them in reverse order. XSync delivers the
    // events before the stop is awaited. A keycode of 0 means the layout has no key for the
    // symbol.
    auto pressWithControlShift = [&](const std::string& symbol) {
        const KeyCode key = XKeysymToKeycode(keyboard, XStringToKeysym(symbol.c_str()));
        ASSERT_NE(key, 0) << symbol;
        for (KeyCode k : {control, shift, key}) XTestFakeKeyEvent(keyboard, k, True, CurrentTime);
        for (KeyCode k : {key, shift, control}) XTestFakeKeyEvent(keyboard, k, False, CurrentTime);
        XSync(keyboard, False);
    };
    auto guard = startGuard();
    int generation = 0;
    for (const auto& [code, symbol] : keys) {
        guard->send(prepare(code, false, true, false, true) + "\n");
        ASSERT_EQ(guard->line(), okReply()) << code;
        guard->send(request("commit-shortcut") + "\n");
        ASSERT_EQ(guard->line(), okReply()) << code;
        pressWithControlShift(symbol);
        EXPECT_EQ(guard->line(), stopped(++generation)) << code;
    }
    XCloseDisplay(keyboard);
}

// Standard input and output are one end of a socket pair, so they share one open file and its
// flags: a non-blocking mode set for output also applies to input. The guard is left 200 ms
// without input and must still answer the ticket that follows. SOCK_CLOEXEC keeps the originals
// out of the guard, while the dup2 copies at 0 and 1 are not marked close-on-exec.
TEST_F(KaraokeSafetyGuardGuiTest, InputSharingTheOutputsOpenFileStillWaitsForRequests) {
    // One socket as both standard input and output: the output's non-blocking mode is shared.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    std::vector<std::string> args = {STAGORA_KARAOKE_PRESENTER, "safety", "--session-id", session};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    // The parent has closed its copy of the guard's end, so only the guard holds it. The reader
    // gets a duplicate, which keeps pair[0] open for the write and the shutdown.
    stagora::testing::LineReader lines(::dup(pair[0]));
    EXPECT_NE(lines.next(10s).value_or("").find("\"ready\""), std::string::npos);
    ::usleep(200000);  // long enough for a reader that gives up on an empty non-blocking input
    const std::string ticket = request("ticket") + "\n";
    ASSERT_EQ(::write(pair[0], ticket.data(), ticket.size()), static_cast<ssize_t>(ticket.size()));
    EXPECT_EQ(lines.next(5s), okReply(0));
    ::shutdown(pair[0], SHUT_WR);
    // shutdown with SHUT_WR ends the guard's input while its output stays readable, so the guard
    // ends with stopped(1) and exit status 0.
    EXPECT_EQ(lines.next(5s), stopped(1));
    ::close(pair[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The line is an unterminated string of 1930 slashes and a control byte, and the reader's error
// quotes it. Each slash is written as \/, two bytes, so the slashes take 3860 bytes quoted once
// and 7720 quoted twice. The reply must still fit 4096 bytes with its newline and show slashes.
TEST_F(KaraokeSafetyGuardGuiTest, AMalformedRequestQuotedTwiceItsLengthGetsAFailedReplyThatFits) {
    auto guard = startGuard();
    // The reader's error quotes what it read, and every "/" is written as "\/" on the line.
    guard->send("\"" + std::string(1930, '/') + "\x01\n");
    const auto reply = guard->line();
    ASSERT_TRUE(reply.has_value());
    EXPECT_LE(reply->size() + 1, 4096u);
    const auto json = nlohmann::json::parse(*reply);
    EXPECT_EQ(json["event"], "reply");
    EXPECT_EQ(json["ok"], false);
    EXPECT_FALSE(json.contains("requestId"));
    EXPECT_NE(json["error"].get<std::string>().find("/////"), std::string::npos);
    // The guard keeps serving.
    guard->send(request("ticket") + "\n");
    EXPECT_EQ(guard->line(), okReply(0));
}

// A forked observer on the session bus prints each stop notification for the session, with whether
// the guard's process sent it and which generation it carried. Killing the private X server must
// end the guard as a request to end does: stopped(1) on its output and on the bus, exit status 0
// and the cell removed.
TEST_F(KaraokeSafetyGuardGuiTest, ALostDisplayEndsTheGuardAsARequestToEndDoes) {
    auto guard = startGuard();
    const std::string cell = KaraokeSafetyEpoch::pathFor(session, guard->pid());
    ASSERT_EQ(::access(cell.c_str(), F_OK), 0);
    const auto guardPID = static_cast<std::int32_t>(guard->pid());
    const std::string watchedSession = session;
    // A third process on the bus reports the guard's stop notifications.
    auto observer = stagora::testing::forkChild([&](GMainLoop* loop, int out) {
        KaraokeSafetyChannel channel("no bus");
        channel.observe(KaraokeSafetyChannel::stop(watchedSession), watchedSession,
                        [&](const KaraokeSafetyChannel::Received& r) {
                            dprintf(out, "stop from guard %d generation %lld\n", r.senderProcessID == guardPID ? 1 : 0,
                                    static_cast<long long>(karaokeInfoValue<std::int64_t>(r.info, "generation").value_or(-1)));
                        });
        // A notification to itself, observed after the stop: once it arrives, so would a stop.
        const std::string probe = randomKaraokeUUID();
        channel.observe(KaraokeSafetyChannel::request(probe), probe,
                        [&](const KaraokeSafetyChannel::Received&) { dprintf(out, "listening\n"); });
        channel.post(KaraokeSafetyChannel::request(probe), probe, {{"nonce", probe}});
        // Quits the observer's loop after fifteen seconds, so the child stops waiting on its own.
        g_timeout_add(15000, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
        g_main_loop_run(loop);
    });
    // Waiting for listening ensures the stop subscription is active before the display is killed.
    ASSERT_EQ(observer->next(10s), "listening");

    display->stop();
    EXPECT_EQ(guard->line(), stopped(1));
    EXPECT_EQ(observer->next(), "stop from guard 1 generation 1");
    EXPECT_EQ(guard->line(1s), std::nullopt);
    EXPECT_EQ(guard->wait(), 0);
    EXPECT_NE(::access(cell.c_str(), F_OK), 0);
}
