#include <gtest/gtest.h>

#include "KaraokeGuardProcess.h"
#include "KaraokeLoopbackServer.h"
#include "KaraokePrivateDisplay.h"
#include "KaraokePresenterContentRules.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeTestProcess.h"
#include "KaraokeTwoMonitorSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

using namespace stagora;
using namespace std::chrono_literals;
using stagora::testing::GuardProcess;
using stagora::testing::LoopbackResponse;
using stagora::testing::LoopbackServer;
using stagora::testing::TwoMonitorSession;

// ---------------------------------------------------------------------------------------------
// The request rule list (no display needed).

TEST(KaraokePresenterContentRulesTest, AllowsOnlyTheOriginAndNothingInSubFrames) {
    const auto text = KaraokePresenterContentRules::json("http://127.0.0.1:8080/karaoke/presenter?x=1");
    ASSERT_TRUE(text.has_value());
    const auto rules = nlohmann::json::parse(*text);
    ASSERT_TRUE(rules.is_array());
    ASSERT_GE(rules.size(), 3u);
    // First everything is blocked, last nothing may load inside a sub-frame, whatever the address.
    EXPECT_EQ(rules.front()["trigger"]["url-filter"], ".*");
    EXPECT_EQ(rules.front()["action"]["type"], "block");
    EXPECT_EQ(rules.back()["action"]["type"], "block");
    EXPECT_EQ(rules.back()["trigger"]["load-context"], nlohmann::json::array({"child-frame"}));
    std::set<std::string> allowed;
    for (const auto& rule : rules) {
        if (rule["action"]["type"] == "ignore-previous-rules") allowed.insert(rule["trigger"]["url-filter"]);
    }
    EXPECT_EQ(allowed, (std::set<std::string>{"^http://127\\.0\\.0\\.1:8080/", "^ws://127\\.0\\.0\\.1:8080/",
                                              "^blob:http://127\\.0\\.0\\.1:8080/", "^data:"}));
}

TEST(KaraokePresenterContentRulesTest, OriginPrefixesAsTheEngineWritesAddresses) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* prefix;
    };
    const Case cases[] = {
        // The default port is not written, whether given or not.
        {"http://127.0.0.1/karaoke/presenter", "http", "http://127.0.0.1/"},
        {"http://127.0.0.1:80/karaoke/presenter", "http", "http://127.0.0.1/"},
        {"https://127.0.0.1:443/karaoke/presenter", "https", "https://127.0.0.1/"},
        {"https://127.0.0.1:8443/karaoke/presenter", "wss", "wss://127.0.0.1:8443/"},
        // An IPv6 host keeps its brackets; letter case of scheme and host does not matter.
        {"HTTP://[::1]:9000/karaoke/presenter", "http", "http://[::1]:9000/"},
        {"http://[::1]/karaoke/presenter", "ws", "ws://[::1]/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KaraokePresenterContentRules::originPrefix(c.url, c.scheme), std::optional<std::string>(c.prefix))
            << c.url << " as " << c.scheme;
    }
    EXPECT_EQ(KaraokePresenterContentRules::escapedPattern("[::1]:80/a.b?c"), "\\[::1\\]:80/a\\.b\\?c");
    EXPECT_FALSE(KaraokePresenterContentRules::json("not a url").has_value());
}

// ---------------------------------------------------------------------------------------------
// The presenter window, end to end, on two monitors under a window manager.

namespace {

const std::string session = "6B1F0E42-8C3D-4A57-9E21-3D5C7B9A0F14";
const std::string serverInstance = "0C4E6A2B-1D3F-4B5A-8C7E-9F0A1B2C3D4E";
const std::string firstFrame = "A1B2C3D4-E5F6-4A1B-9C2D-3E4F5A6B7C8D";
const std::string otherFrame = "F0E1D2C3-B4A5-4968-8776-655443322110";
constexpr int rightMonitorX = 1280;
constexpr int rightMonitorWidth = 1024;
constexpr int rightMonitorHeight = 768;

std::string frameJS(const std::string& frameId) {
    return "{serverInstanceId:'" + serverInstance + "',publicationRevision:1,frameId:'" + frameId + "',preparedAtMs:5}";
}

// A page in the way the runtime's page speaks: it announces its frame, prepares it, and confirms
// it once told that it is visible; asked to prepare again, it does so. `before` runs first.
std::string page(const std::string& before = "", bool prepares = true) {
    return "<!doctype html><html><body style='margin:0;background:#00ff00'><script>\n"
           "const post = (state, frame) => window.webkit.messageHandlers.stagoraFrame.postMessage("
           "{renderState: state, frame: frame});\n"
           "const frame = " + frameJS(firstFrame) + ";\n"
           "function prepare() { post('loading', frame); " +
           (prepares ? std::string("setTimeout(() => post('prepared', frame), 20);") : std::string()) +
           " }\n"
           "addEventListener('stagora-presenter-visible', () => post('ready', frame));\n"
           "addEventListener('stagora-presenter-prepare', () => prepare());\n"
           "(async () => {\n" + before + "\nprepare();\n})();\n"
           "</script></body></html>";
}

struct Line {
    nlohmann::json json;
    std::string text;
};

const std::string stopRequest = R"({"command":"stop","requestId":"0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4D68"})" "\n";

// One way of ending a showing presenter, done to its guard.
struct Ending {
    const char* name;
    std::function<void(GuardProcess&)> act;
};

class KaraokePresenterWindowGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A private Xorg server with a custom configuration needs root, as the tests have in CI.
        if (::geteuid() != 0 || ::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
            GTEST_SKIP() << "needs root and the Xorg dummy driver";
        }
        display = std::make_unique<TwoMonitorSession>();
        ASSERT_TRUE(display->ready()) << "the two-monitor session did not start";
        rightDisplayID = displayIDOf("DUMMY1");
        ASSERT_FALSE(rightDisplayID.empty()) << lastListing;
        guard = std::make_unique<GuardProcess>(std::vector<std::string>{"safety", "--session-id", session});
        const auto ready = guard->line(30s);
        ASSERT_TRUE(ready.has_value() && ready->find("\"ready\"") != std::string::npos);
    }

    // The identifier `list` gives the named monitor; a monitor the server has just set up may
    // take a moment to be listed.
    std::string displayIDOf(const std::string& name) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto listed = stagora::testing::runPresenterProgram({"list"}, 30s);
            if (listed.exitCode == 0) {
                const auto list = nlohmann::json::parse(listed.out, nullptr, false);
                if (!list.is_object() || !list.contains("displays")) continue;
                for (const auto& d : list["displays"]) {
                    if (d["name"] == name) return d["id"];
                }
            }
            lastListing = std::to_string(listed.exitCode) + " " + listed.out + listed.err;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    void startPresenter(const std::string& url, const std::string& displayID = {}) {
        presenter = std::make_unique<GuardProcess>(std::vector<std::string>{
            "present", "--display-id", displayID.empty() ? rightDisplayID : displayID, "--url", url,
            "--safety-session", session, "--safety-pid", std::to_string(guard->pid()), "--safety-generation", "0"});
    }

    std::optional<Line> nextLine(std::chrono::milliseconds limit = 60s) {
        const auto text = presenter->line(limit);
        if (!text) return std::nullopt;
        Line line{nlohmann::json::parse(*text, nullptr, false), *text};
        seen.push_back(*text);
        return line;
    }

    // Reads lines until one has the given state (status line) or render state (frame line);
    // fails on a failed status line on the way.
    std::optional<Line> expectLine(const std::string& kind, const std::string& value,
                                   std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            if (line->json.value(kind, "") == value) return line;
            if (line->json.value("state", "") == "failed") {
                ADD_FAILURE() << "presenter failed: " << line->text;
                return std::nullopt;
            }
        }
        ADD_FAILURE() << "no line with " << kind << " " << value << "; seen:\n" << seenText();
        return std::nullopt;
    }

    std::string seenText() const {
        std::string all;
        for (const auto& s : seen) all += s + "\n";
        return all;
    }

    // The presenter's client window, found by its title.
    Window presenterWindow() {
        Display* x = display->display();
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (const Window found = findByName(x, DefaultRootWindow(x), "Stagora Karaoke")) return found;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    static Window findByName(Display* x, Window window, const char* name) {
        char* title = nullptr;
        if (XFetchName(x, window, &title) && title) {
            const bool same = std::string(title) == name;
            XFree(title);
            if (same) return window;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x, window, &root, &parent, &children, &count)) return 0;
        Window found = 0;
        for (unsigned int i = 0; i < count && !found; ++i) found = findByName(x, children[i], name);
        if (children) XFree(children);
        return found;
    }

    bool isViewable(Window window) {
        XWindowAttributes attributes{};
        return window && XGetWindowAttributes(display->display(), window, &attributes) &&
               attributes.map_state == IsViewable;
    }

    std::set<std::string> windowStates(Window window) {
        Display* x = display->display();
        std::set<std::string> names;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                               &format, &count, &remaining, &data) == Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                if (char* name = XGetAtomName(x, atoms[i])) {
                    names.insert(name);
                    XFree(name);
                }
            }
            XFree(data);
        }
        return names;
    }

    // The whole screen as RGB bytes, through the same capture a person would use.
    std::vector<unsigned char> screenshot(int width, int height) {
        const std::string command = "ffmpeg -loglevel error -f x11grab -video_size " + std::to_string(width) + "x" +
                                    std::to_string(height) + " -i " + std::getenv("DISPLAY") +
                                    " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
        std::vector<unsigned char> pixels;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return pixels;
        unsigned char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) pixels.insert(pixels.end(), chunk, chunk + n);
        ::pclose(pipe);
        return pixels;
    }

    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    // A window of another program laid over part of the screen. It passes by the window manager
    // (override-redirect), so it lies above every managed window, the kept-above presenter too.
    Window coverScreen(int x, int y, int width, int height) {
        Display* x11 = display->display();
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(x11, DefaultScreen(x11));
        const Window cover =
            XCreateWindow(x11, DefaultRootWindow(x11), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(x11, cover);
        XSync(x11, False);
        return cover;
    }

    void uncover(Window cover) {
        XDestroyWindow(display->display(), cover);
        XSync(display->display(), False);
    }

    // Each ending, done to the guard of a presenter that shows the page, ends that presenter
    // with exit code 0 and without another line. Every ending gets a fresh guard and presenter.
    void expectEachEndsAShowingPresenter(const std::vector<Ending>& endings) {
        LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
        for (const auto& ending : endings) {
            SCOPED_TRACE(ending.name);
            if (!guard) {
                guard = std::make_unique<GuardProcess>(std::vector<std::string>{"safety", "--session-id", session});
                ASSERT_TRUE(guard->line(30s).has_value());
            }
            seen.clear();
            startPresenter(server.origin() + "/karaoke/presenter");
            ASSERT_TRUE(expectLine("renderState", "ready"));
            ending.act(*guard);
            EXPECT_EQ(presenter->wait(30s), 0);
            EXPECT_FALSE(presenter->line(1s).has_value()) << seenText();
            // An ended guard serves no further presenter, nor does a stopped one.
            guard.reset();
        }
    }

    // The presenter's web content processes, found below it in the process table.
    std::vector<pid_t> webProcessesOf(pid_t root) { return processesBelow(root, "WebKitWebProces"); }

    // The processes below root whose command name starts with the given one.
    std::vector<pid_t> processesBelow(pid_t root, const std::string& namePrefix) {
        std::vector<pid_t> found;
        std::set<pid_t> family{root};
        for (int pass = 0; pass < 6; ++pass) {
            DIR* proc = ::opendir("/proc");
            if (!proc) break;
            while (dirent* entry = ::readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (pid <= 0) continue;
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const auto close = all.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(all.substr(close + 2));
                char state;
                pid_t parent = 0;
                rest >> state >> parent;
                if (family.count(parent)) family.insert(pid);
            }
            ::closedir(proc);
        }
        for (const pid_t pid : family) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (pid != root && name.rfind(namePrefix, 0) == 0) found.push_back(pid);
        }
        return found;
    }

    // Gives the named output of the test's server an EDID, as a monitor plugged into it would.
    bool setEDID(const std::string& outputName, const std::string& edid) {
        Display* x = display->display();
        XRRScreenResources* resources = XRRGetScreenResources(x, DefaultRootWindow(x));
        if (!resources) return false;
        bool done = false;
        for (int i = 0; i < resources->noutput && !done; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(x, resources, resources->outputs[i]);
            if (info && outputName == info->name) {
                XRRChangeOutputProperty(x, resources->outputs[i], XInternAtom(x, RR_PROPERTY_RANDR_EDID, False),
                                        XA_INTEGER, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(edid.data()), static_cast<int>(edid.size()));
                done = true;
            }
            if (info) XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(resources);
        XSync(x, False);
        return done;
    }

    // The identifiers `list` gives, in its order, once it lists `count` displays.
    std::vector<std::string> listedIDs(std::size_t count) {
        std::vector<std::string> ids;
        for (int attempt = 0; attempt < 50; ++attempt) {
            ids.clear();
            const auto listed = stagora::testing::runPresenterProgram({"list"}, 30s);
            const auto list = nlohmann::json::parse(listed.out, nullptr, false);
            if (listed.exitCode == 0 && list.is_object() && list.contains("displays")) {
                for (const auto& d : list["displays"]) ids.push_back(d["id"]);
                if (ids.size() == count) return ids;
            }
            lastListing = std::to_string(listed.exitCode) + " " + listed.out + listed.err;
            std::this_thread::sleep_for(100ms);
        }
        return ids;
    }

    std::unique_ptr<TwoMonitorSession> display;
    std::unique_ptr<GuardProcess> guard;
    std::unique_ptr<GuardProcess> presenter;
    std::string rightDisplayID;
    std::vector<std::string> seen;
    std::string lastListing;
};

}  // namespace

TEST_F(KaraokePresenterWindowGuiTest, RevealsThePreparedPageOverExactlyTheChosenMonitor) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    startPresenter(server.origin() + "/karaoke/presenter");

    const auto loading = expectLine("renderState", "loading");
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->json["displayId"], rightDisplayID);
    EXPECT_EQ(loading->json["frame"]["frameId"], firstFrame);
    EXPECT_FALSE(loading->json.contains("error"));
    // Until the cover is up the window is not on screen.
    const Window window = presenterWindow();
    ASSERT_NE(window, 0u);

    const auto active = nextLine();
    ASSERT_TRUE(active) << seenText();
    EXPECT_EQ(active->json, nlohmann::json({{"state", "active"}, {"displayId", rightDisplayID}})) << active->text;
    // The window manager maps the window a moment after it was asked to.
    EXPECT_TRUE(eventually([&] { return isViewable(window); }));
    const auto ready = nextLine();
    ASSERT_TRUE(ready) << seenText();
    EXPECT_EQ(ready->json["renderState"], "ready");
    EXPECT_EQ(ready->json["frame"]["frameId"], firstFrame);

    // The page covers the right monitor and nothing else.
    const int width = rightMonitorX + rightMonitorWidth;
    const int height = 1024;
    std::vector<unsigned char> pixels;
    auto isPage = [&](int x, int y) {
        const auto* p = &pixels[static_cast<std::size_t>((y * width + x) * 3)];
        return p[0] < 40 && p[1] > 215 && p[2] < 40;
    };
    // The first composition of the shown window may still be under way; it is captured again
    // until the page shows in the middle of its monitor, or the wait ends.
    eventually([&] {
        pixels = screenshot(width, height);
        return pixels.size() == static_cast<std::size_t>(width * height * 3) && isPage(rightMonitorX + 500, 400);
    });
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width * height * 3));
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{rightMonitorX, 0},
                                                              {width - 1, 0},
                                                              {rightMonitorX, rightMonitorHeight - 1},
                                                              {width - 1, rightMonitorHeight - 1},
                                                              {rightMonitorX + 500, 400}}) {
        EXPECT_TRUE(isPage(x, y)) << "page missing at " << x << "," << y;
    }
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{rightMonitorX - 1, 0},
                                                              {640, 512},
                                                              {rightMonitorX, rightMonitorHeight},
                                                              {width - 1, height - 1}}) {
        EXPECT_FALSE(isPage(x, y)) << "page outside its monitor at " << x << "," << y;
    }

    // Above the others, out of the task bar and pager, no keyboard focus, no pointer input.
    const auto states = windowStates(window);
    EXPECT_TRUE(states.count("_NET_WM_STATE_ABOVE")) << "not kept above";
    EXPECT_TRUE(states.count("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(states.count("_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_TRUE(states.count("_NET_WM_STATE_FULLSCREEN"));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display->display(), &focus, &revert);
    EXPECT_NE(focus, window);
    int rectangles = -1;
    int ordering = 0;
    XRectangle* input = XShapeGetRectangles(display->display(), window, ShapeInput, &rectangles, &ordering);
    if (input) XFree(input);
    EXPECT_EQ(rectangles, 0) << "pointer input is not passed through";

    // The end of standard input ends the presenter without another line.
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_FALSE(presenter->line(1s).has_value());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/karaoke/presenter"});
}

TEST_F(KaraokePresenterWindowGuiTest, APageThatNeverPreparesIsNeverShown) {
    // The page announces a frame, then reports another frame prepared, and finally tells the
    // server it is done; the presenter must not show anything for it.
    const std::string marker = "/karaoke/never-prepared-done";
    const std::string before = "setTimeout(() => { post('prepared', " + frameJS(otherFrame) + "); fetch('" + marker +
                               "').catch(() => {}); }, 300);";
    LoopbackServer server([&](const std::string&) { return LoopbackResponse{200, "text/html", page(before, false)}; });
    startPresenter(server.origin() + "/karaoke/presenter");
    ASSERT_TRUE(expectLine("renderState", "loading"));
    ASSERT_TRUE(server.waitFor(marker, 60s));
    const Window window = presenterWindow();
    ASSERT_NE(window, 0u);
    EXPECT_FALSE(isViewable(window));
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
    while (nextLine(1s)) {
    }
    for (const auto& line : seen) EXPECT_EQ(line.find("\"active\""), std::string::npos) << line;
}

TEST_F(KaraokePresenterWindowGuiTest, ARouteAnswering404FailsOnceAndExitsCleanly) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{404, "text/html", "missing"}; });
    startPresenter(server.origin() + "/karaoke/presenter");
    const auto failed = nextLine();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->json, nlohmann::json({{"state", "failed"},
                                            {"displayId", rightDisplayID},
                                            {"error", "The karaoke presenter route returned HTTP 404."}}));
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_FALSE(presenter->line(1s).has_value()) << "only the first failure is reported";
}

TEST_F(KaraokePresenterWindowGuiTest, RefusesEveryOtherOriginAndMessagesFromSubFrames) {
    LoopbackServer other([](const std::string&) { return LoopbackResponse{200, "text/html", "<p>other</p>"}; });
    const std::string o = other.origin();
    // Each attempt is awaited before the page goes on; a message posted from inside a frame of
    // the page names a frame of its own, which must never be reported.
    const std::string before =
        "const settle = (el) => new Promise(r => { el.onload = r; el.onerror = r; setTimeout(r, 3000); });\n"
        "const img = new Image(); const imgDone = settle(img); img.src = '" + o + "/image.png'; await imgDone;\n"
        "await fetch('" + o + "/fetch').catch(() => {});\n"
        "const remote = document.createElement('iframe'); const remoteDone = settle(remote);"
        " remote.src = '" + o + "/karaoke/presenter'; document.body.appendChild(remote); await remoteDone;\n"
        "const own = document.createElement('iframe'); const ownDone = settle(own);"
        " own.src = '/karaoke/presenter?inside=1'; document.body.appendChild(own); await ownDone;\n"
        "const inner = document.createElement('iframe'); inner.srcdoc = '<p>inner</p>';"
        " const innerDone = settle(inner); document.body.appendChild(inner); await innerDone;\n"
        "try { inner.contentWindow.webkit.messageHandlers.stagoraFrame.postMessage("
        "{renderState: 'loading', frame: " + frameJS(otherFrame) + "}); } catch (e) {}\n"
        "location.href = '" + o + "/karaoke/presenter';\n";
    LoopbackServer server([&](const std::string&) { return LoopbackResponse{200, "text/html", page(before)}; });
    startPresenter(server.origin() + "/karaoke/presenter");

    ASSERT_TRUE(expectLine("state", "active"));
    ASSERT_TRUE(expectLine("renderState", "ready"));
    // The refused navigation left the page in place: it is still the one that answers.
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/karaoke/presenter"});
    for (const auto& line : seen) EXPECT_EQ(line.find(otherFrame), std::string::npos) << line;
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
}

TEST_F(KaraokePresenterWindowGuiTest, TheGuardEndsAShowingPresenterWithoutAStatusLine) {
    expectEachEndsAShowingPresenter({
        {"stop request", [](GuardProcess& g) { g.send(stopRequest); }},
        {"hot key", [](GuardProcess&) { ASSERT_TRUE(run("xdotool key super+shift+period")); }},
    });
}

TEST_F(KaraokePresenterWindowGuiTest, AWithdrawnTicketEndsAShowingPresenterWithoutAStatusLine) {
    expectEachEndsAShowingPresenter({
        // The generation moves on without the guard's notice reaching the presenter: the cell
        // alone withdraws the ticket.
        {"generation moved on",
         [](GuardProcess& g) {
             const int cell =
                 ::open(KaraokeSafetyEpoch::pathFor(session, static_cast<std::int32_t>(g.pid())).c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(cell, 0);
             std::int64_t generation = 0;
             ASSERT_EQ(::pread(cell, &generation, sizeof generation, 0), static_cast<ssize_t>(sizeof generation));
             ++generation;
             EXPECT_EQ(::pwrite(cell, &generation, sizeof generation, 0), static_cast<ssize_t>(sizeof generation));
             ::close(cell);
         }},
        // A guard that dies cannot say anything; the ticket it stood for is void.
        {"guard killed",
         [](GuardProcess& g) {
             const auto pid = static_cast<std::int32_t>(g.pid());
             ::kill(pid, SIGKILL);
             g.wait(30s);
             ::unlink(KaraokeSafetyEpoch::pathFor(session, pid).c_str());
         }},
    });
}

TEST_F(KaraokePresenterWindowGuiTest, ATicketOutdatedAtStartShowsAndLoadsNothing) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    // The guard stops its session, so the ticket of generation 0 is outdated before the start.
    ASSERT_TRUE(guard->send(stopRequest));
    const auto stopped = guard->line(30s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(nlohmann::json::parse(*stopped, nullptr, false), nlohmann::json({{"event", "stopped"}, {"generation", 1}}));
    startPresenter(server.origin() + "/karaoke/presenter");
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_FALSE(presenter->line(1s).has_value());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(KaraokePresenterWindowGuiTest, AWindowOverThePresenterGivesOccludedASecondLaterAndUncoveredActiveAgain) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    startPresenter(server.origin() + "/karaoke/presenter");
    ASSERT_TRUE(expectLine("renderState", "ready"));
    const Window window = presenterWindow();
    ASSERT_TRUE(eventually([&] { return isViewable(window); }));

    // A window over half of the presenter leaves it seen; one over all of it hides it.
    const Window half = coverScreen(rightMonitorX, 0, rightMonitorWidth / 2, rightMonitorHeight);
    const auto coveredAt = std::chrono::steady_clock::now();
    const Window whole = coverScreen(rightMonitorX, 0, rightMonitorWidth, rightMonitorHeight);
    const auto occluded = nextLine();
    ASSERT_TRUE(occluded) << seenText();
    EXPECT_EQ(occluded->json, nlohmann::json({{"state", "occluded"}, {"displayId", rightDisplayID}})) << occluded->text;
    // Told only once the change has settled for a second.
    EXPECT_GE(std::chrono::steady_clock::now() - coveredAt, 900ms);

    const auto uncoveredAt = std::chrono::steady_clock::now();
    uncover(whole);
    const auto active = nextLine();
    ASSERT_TRUE(active) << seenText();
    EXPECT_EQ(active->json, nlohmann::json({{"state", "active"}, {"displayId", rightDisplayID}})) << active->text;
    EXPECT_GE(std::chrono::steady_clock::now() - uncoveredAt, 900ms);

    uncover(half);
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_FALSE(presenter->line(1s).has_value()) << seenText();
}

TEST_F(KaraokePresenterWindowGuiTest, FollowsItsMonitorOffAndOnWithoutReloading) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    startPresenter(server.origin() + "/karaoke/presenter");
    ASSERT_TRUE(expectLine("renderState", "ready"));

    ASSERT_TRUE(run("xrandr --output DUMMY1 --off"));
    const auto waiting = nextLine();
    ASSERT_TRUE(waiting) << seenText();
    EXPECT_EQ(waiting->json, nlohmann::json({{"state", "waiting-for-display"}, {"displayId", rightDisplayID}}));

    ASSERT_TRUE(run("xrandr --output DUMMY1 --mode 1024x768 --right-of DUMMY0 && xrandr >/dev/null"));
    // Back on, the page prepares its frame again and is revealed again; no second waiting line.
    const auto loading = nextLine();
    ASSERT_TRUE(loading) << seenText();
    EXPECT_EQ(loading->json.value("renderState", ""), "loading") << loading->text;
    const auto active = nextLine();
    ASSERT_TRUE(active) << seenText();
    EXPECT_EQ(active->json.value("state", ""), "active") << active->text;
    ASSERT_TRUE(expectLine("renderState", "ready"));
    const Window window = presenterWindow();
    EXPECT_TRUE(eventually([&] { return isViewable(window); }));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/karaoke/presenter"});
}

TEST_F(KaraokePresenterWindowGuiTest, AWebContentProcessThatDiesFailsThePresenter) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    startPresenter(server.origin() + "/karaoke/presenter");
    ASSERT_TRUE(expectLine("renderState", "ready"));
    const auto web = webProcessesOf(presenter->pid());
    ASSERT_FALSE(web.empty());
    for (const pid_t pid : web) ::kill(pid, SIGKILL);
    // A page script that was running when the process died may first fail its frame; the
    // presenter's own status line follows.
    std::optional<Line> failed;
    while ((failed = nextLine()) && !failed->json.contains("state")) {
    }
    ASSERT_TRUE(failed) << seenText();
    EXPECT_EQ(failed->json, nlohmann::json({{"state", "failed"},
                                            {"displayId", rightDisplayID},
                                            {"error", "The karaoke web content process exited unexpectedly."}}));
    EXPECT_EQ(presenter->wait(30s), 0);
}

TEST_F(KaraokePresenterWindowGuiTest, ALostDisplayFailsThePresenterWithAStatusLineAndCleansUp) {
    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    // The presenter shows on an X server of its own, which goes away under it; the guard stays on
    // the session's server, so the ending is the lost display's and not a stop of the guard.
    stagora::testing::PrivateDisplay own;
    ASSERT_TRUE(own.started());
    const std::string id = displayIDOf("screen");
    ASSERT_FALSE(id.empty()) << lastListing;
    // A temporary folder of the presenter's own shows what its clean-up leaves behind.
    char folder[] = "/tmp/stagora-presenter-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const char* previousTemporary = std::getenv("TMPDIR");
    const std::string previous = previousTemporary ? previousTemporary : "";
    ::setenv("TMPDIR", folder, 1);
    startPresenter(server.origin() + "/karaoke/presenter", id);
    if (previousTemporary) ::setenv("TMPDIR", previous.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(expectLine("renderState", "ready"));
    EXPECT_FALSE(std::filesystem::is_empty(folder));

    own.stop();
    std::optional<Line> failed;
    while ((failed = nextLine(30s)) && !failed->json.contains("state")) {
    }
    ASSERT_TRUE(failed) << seenText();
    EXPECT_EQ(failed->json, nlohmann::json({{"state", "failed"},
                                            {"displayId", id},
                                            {"error", "The karaoke presenter lost its connection to the display."}}));
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_FALSE(presenter->line(1s).has_value()) << seenText();
    EXPECT_EQ(presenter->errors(), "");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST_F(KaraokePresenterWindowGuiTest, ATwinMonitorSwitchedOffLeavesThePresenterOnTheOtherShowing) {
    // Two monitors of one model without serial numbers send the same EDID, named "Twin".
    std::string edid(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x34, 0x12};
    for (std::size_t i = 0; i < sizeof header; ++i) edid[i] = static_cast<char>(header[i]);
    edid.replace(72, 18, std::string("\0\0\0\xFC\0", 5) + "Twin\n        ");
    ASSERT_TRUE(setEDID("DUMMY0", edid));
    ASSERT_TRUE(setEDID("DUMMY1", edid));
    const auto both = listedIDs(2);
    ASSERT_EQ(both.size(), 2u) << lastListing;
    ASSERT_NE(both[0], both[1]);
    const std::string right = both[1];  // the primary monitor, DUMMY0, is listed first

    LoopbackServer server([](const std::string&) { return LoopbackResponse{200, "text/html", page()}; });
    startPresenter(server.origin() + "/karaoke/presenter", right);
    ASSERT_TRUE(expectLine("renderState", "ready"));

    // The other twin goes: the one still connected keeps its identifier.
    ASSERT_TRUE(run("xrandr --output DUMMY0 --off"));
    EXPECT_EQ(listedIDs(1), std::vector<std::string>{right}) << lastListing;
    // The presenter keeps showing: what it reports next is a window laid over it, not a wait
    // for its display.
    const Window cover = coverScreen(0, 0, 4096, 4096);
    const auto next = nextLine();
    ASSERT_TRUE(next) << seenText();
    EXPECT_EQ(next->json, nlohmann::json({{"state", "occluded"}, {"displayId", right}})) << next->text;
    uncover(cover);
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
}

// A session bus of the test's own, with no services to start: on it there is no accessibility bus,
// as on a machine without one.
class BusWithoutServices {
public:
    BusWithoutServices() {
        char folder[] = "/tmp/stagora-bus-XXXXXX";
        if (!::mkdtemp(folder)) return;
        folder_ = folder;
        const std::string config = folder_ + "/session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir=" + folder_ + "</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stagora::testing::LineReader lines(out[0]);
        if (pid_ > 0) address_ = lines.next(10s).value_or("");
    }
    ~BusWithoutServices() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
};

TEST_F(KaraokePresenterWindowGuiTest, NeitherALongPageErrorNorAMissingAccessibilityBusBreaksTheOutput) {
    // 2000 family emoji: within the page's limit of 2000 characters, about 50 KB on the line.
    const std::string family = "'\\u{1F468}\\u200D\\u{1F469}\\u200D\\u{1F467}\\u200D\\u{1F466}'";
    const std::string before = "window.webkit.messageHandlers.stagoraFrame.postMessage({renderState: 'loading', frame: frame, "
                               "error: " + family + ".repeat(2000)});";
    LoopbackServer server([&](const std::string&) { return LoopbackResponse{200, "text/html", page(before)}; });

    // A guard and its presenter on a session bus that has no accessibility bus to offer.
    BusWithoutServices bus;
    ASSERT_FALSE(bus.address().empty());
    const std::string sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    const char* accessibilityBus = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::string previousAccessibilityBus = accessibilityBus ? accessibilityBus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    guard = std::make_unique<GuardProcess>(std::vector<std::string>{"safety", "--session-id", session});
    const auto ready = guard->line(30s);
    if (ready) startPresenter(server.origin() + "/karaoke/presenter");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.c_str(), 1);
    if (accessibilityBus) ::setenv("AT_SPI_BUS_ADDRESS", previousAccessibilityBus.c_str(), 1);
    ASSERT_TRUE(ready.has_value() && ready->find("\"ready\"") != std::string::npos);

    const auto loading = expectLine("renderState", "loading");
    ASSERT_TRUE(loading);
    EXPECT_LE(loading->text.size() + 1, 16384u);
    const std::string familyBytes = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                                    "\xF0\x9F\x91\xA6";
    const std::string error = loading->json.value("error", "");
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(error.size() % familyBytes.size(), 0u);
    EXPECT_EQ(error.substr(0, familyBytes.size()), familyBytes);
    // The presenter carries on with the page.
    ASSERT_TRUE(expectLine("renderState", "ready"));

    // The engine's processes (web content and network) write to a standard output and error that
    // are not the ones carrying our lines.
    const auto engine = processesBelow(presenter->pid(), "WebKit");
    ASSERT_GE(engine.size(), 2u);
    for (const pid_t pid : engine) {
        for (const int descriptor : {1, 2}) {
            char target[256] = {};
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null") << link;
        }
    }
    presenter->closeInput();
    EXPECT_EQ(presenter->wait(30s), 0);
    EXPECT_EQ(presenter->errors(), "");
}
