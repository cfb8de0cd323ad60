// The stand-ins as the supervisor meets them: laid out in a private bundle,
// started through the bundle's interpreters with a built environment, asked
// over HTTP and through their readiness document, stopped with signals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each instance owns a new folder named by mkdtemp under the system temporary folder and removes
// it, with everything inside, when dropped.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must live in a writable
        // buffer; data() of the non-const string provides one, and the rewritten text becomes the
        // path.
        std::string pattern = (fs::temp_directory_path() / "stagora-standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload of remove_all keeps a failed removal from throwing out of a
        // destructor; the leftover folder is simply abandoned.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using Environment = std::map<std::string, std::string>;

// The returned pointers borrow the strings' own storage, so items must stay alive and unresized
// while the result is used; the trailing null ends the list, as argv and envp arrays for
// posix_spawn require.
std::vector<char*> cStrings(std::vector<std::string>& items) {
    std::vector<char*> result;
    for (auto& item : items) result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

// A child started with exactly the given arguments, environment and working
// folder; its output goes to a log file. Killed and reaped when dropped.
class Child {
public:
    Child(std::vector<std::string> arguments, const Environment& environment, const fs::path& folder,
          const fs::path& log) {
        // A map iterates in key order, so the child's environment holds exactly these NAME=value
        // entries, sorted by name, and nothing inherited from the test program.
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        auto argv = cStrings(arguments);
        auto envp = cStrings(variables);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from /dev/null so the child never waits on a terminal. The dup2 of
        // 1 onto 2 must come after the open of 1, so that standard error shares the appended log.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // This _np action is a non-portable extension; it changes the child's working folder
        // before exec and leaves the test program's own folder alone.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // posix_spawn, not posix_spawnp, so argv[0] must be a usable path: PATH is not searched.
        // It reports failure as its return value, not through errno.
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(error));
    }
    ~Child() {
        // Only an unreaped child is killed and waited for; once waitForExit has reaped it the pid
        // may already belong to another process.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The wait status once the child has ended within the time, else nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 10 ms: a 300 ms limit gives about thirty looks. The value is
        // the raw wait status for WIFEXITED and friends. A second call after reaping finds no
        // child, so it returns nothing once the limit passes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Polls every 20 ms until the deadline, then checks once more, so a condition that turned true
// during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string readFile(const fs::path& path) {
    // A file that cannot be opened gives an empty string rather than an error; isRunning and the
    // readiness reader depend on that.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads a JSON Lines file: one event per line, parsed without exceptions.
std::vector<json> events(const fs::path& file) {
    std::vector<json> result;
    std::istringstream lines(readFile(file));
    for (std::string line; std::getline(lines, line);) {
        // A line still being written is skipped; the next look sees it whole.
        auto parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) result.push_back(parsed);
    }
    return result;
}

// Returns the first event with that name in file order; lines without an event key compare as the
// empty name.
std::optional<json> findEvent(const fs::path& file, const std::string& name) {
    for (const auto& event : events(file)) {
        if (event.value("event", "") == name) return event;
    }
    return std::nullopt;
}

// A status of 0 means no well-formed HTTP/1.1 answer arrived: the connection was refused, closed
// without a head, or began with something else.
struct Answer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 request on a fresh loopback connection, read to its end.
Answer request(int port, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}, const std::string& body = "") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // With three-second send and receive time-outs, a server that stops writing makes recv fail
    // after 3 s, ending the read loop with whatever had arrived.
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives the default answer, status 0 with an empty body.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return {};
    }
    // Connection: close makes the server end the stream after its reply, so reading until recv
    // returns 0 collects the whole answer without parsing Content-Length.
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& header : headers) head += header + "\r\n";
    // The two body headers are added only for a non-empty body, so callers must not pass them
    // again in headers.
    if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n" + body;
    // MSG_NOSIGNAL turns a write to an already closed connection into an EPIPE error instead of a
    // SIGPIPE that would end the test program.
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    Answer answer;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    // "HTTP/1.1 200 OK" begins with nine characters of version and space, so substr(9, 3) is
    // "200"; the body is everything after the first blank line.
    answer.status = std::stoi(raw.substr(9, 3));
    answer.body = raw.substr(end + 4);
    return answer;
}

// The bundle the tests run the stand-ins from: the fixture the build laid out,
// or, when other interpreters are asked for, a private one laid out here.
class StandInBundle {
public:
    // A function-local static is built once, on first use, and lives until the program exits, so
    // every test in the run shares one bundle and a private one is removed only at exit.
    static const StandInBundle& shared() {
        static StandInBundle bundle;
        return bundle;
    }
    fs::path resources() const { return bundle_ / "Contents" / "Resources"; }
    fs::path runtime() const { return resources() / "Runtime"; }
    fs::path fullPack() const { return resources() / "FullPack"; }

private:
    // Begins with the fixture path fixed at compile time; if either interpreter variable is set,
    // or that fixture has no Contents/Resources, a private bundle is laid out in a temporary
    // folder instead.
    StandInBundle() : bundle_(STAGORA_STANDIN_FIXTURE) {
        if (std::getenv("STAGORA_NODE") || std::getenv("STAGORA_PYTHON") || !fs::exists(resources())) {
            folder_.emplace();
            bundle_ = folder_->path() / "Stagora.app";
            const int status = layOut(bundle_, {});
            if (status != 0) throw std::runtime_error("lay-out-bundle failed");
        }
    }
    // Empty while the fixture is used; otherwise it owns the folder holding the private bundle.
    std::optional<TempFolder> folder_;
    fs::path bundle_;

public:
    static int layOut(const fs::path& bundle, const std::vector<std::string>& extra) {
        // The lay-out script runs from the source tree, with the bundle path first and any extra
        // arguments after it.
        std::vector<std::string> arguments{std::string(STAGORA_SOURCE_DIR) + "/testing/lay-out-bundle", bundle.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Other interpreters (another Node release) can be tried through the same variables.
        Environment environment{{"PATH", "/usr/bin:/bin"}};
        for (const char* name : {"PATH", "STAGORA_NODE", "STAGORA_PYTHON", "CC"}) {
            if (const char* value = std::getenv(name)) environment[name] = value;
        }
        // The log lands in the bundle's parent folder, which for callers here is a temporary
        // folder, and the script runs in the test program's current folder.
        Child child(arguments, environment, fs::current_path(), bundle.parent_path() / "lay-out.log");
        // Generous: a machine busy with a parallel build runs the script slowly.
        const auto status = child.waitForExit(120s);
        // An exit with code 2 gives 2; death by a signal, or still running after 120 s, gives -1,
        // and in the latter case the Child destructor kills the script.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
};

// Running means present in the process table and not a zombie: an orphan's
// exit status may wait for an init that reaps late.
bool isRunning(pid_t pid) {
    // A /proc stat line reads "pid (name) state ...", and a name may hold spaces or ')', so the
    // last ')' is found: in "1234 (node) S 1", ')' sits at index 10 and the state letter S at 12.
    // A missing process gives an empty read and false.
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool isRegularExecutable(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link to an executable counts as not regular; only
    // the owner's execute bit is tested.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

bool isLowerHex64(const json& value) {
    if (!value.is_string()) return false;
    const auto text = value.get<std::string>();
    // Exactly 64 characters, all lowercase hex; an uppercase digit or a 63-character string fails.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(StandInBundleIntegrationTest, LaysOutAPayloadThatPassesTheStartChecks) {
    const auto& bundle = StandInBundle::shared();
    // Links would be refused where the payload is checked without following them.
    EXPECT_TRUE(isRegularExecutable(bundle.runtime() / "node/bin/node"));
    EXPECT_TRUE(isRegularExecutable(bundle.runtime() / "bin/StagoraKaraokePresenter"));
    EXPECT_TRUE(isRegularExecutable(bundle.fullPack() / "python/bin/python3"));
    EXPECT_TRUE(fs::is_regular_file(bundle.runtime() / "server/index.js"));
    EXPECT_TRUE(fs::is_directory(bundle.runtime() / "web"));
    EXPECT_TRUE(fs::is_regular_file(bundle.resources() / "Worker/lyrics_worker/runtime_entry.py"));
    EXPECT_TRUE(fs::is_regular_file(bundle.fullPack() / "lyrics_worker/runtime_entry.py"));

    const auto identity = json::parse(readFile(bundle.resources() / "runtime-build-identity.json"));
    ASSERT_TRUE(identity.is_object());
    // Exactly three keys, so an extra field in the identity document fails the test.
    EXPECT_EQ(identity.size(), 3u);
    EXPECT_EQ(identity["version"], 1);
    // A JSON 1.0 would compare equal to 1 in the line above, so the integer type is checked on its
    // own.
    EXPECT_TRUE(identity["version"].is_number_integer());
    EXPECT_TRUE(isLowerHex64(identity["runtimeBuildHash"]));
    EXPECT_TRUE(isLowerHex64(identity["bridgeBuildHash"]));

    const auto bridge = readFile(bundle.resources() / "Installers/ReaScripts/Stagora.lua");
    // The first line must be the 19-character prefix, the 64-character bridge hash and a newline:
    // 19 + 64 + 1 = 84 characters.
    EXPECT_EQ(bridge.substr(0, 84), "-- Source SHA-256: " + identity["bridgeBuildHash"].get<std::string>() + "\n");
}

TEST(StandInBundleIntegrationTest, SecondLayOutKeepsBuiltProgramsAndTakesNewOnes) {
    TempFolder folder;
    const auto bundle = folder.path() / "Stagora.app";
    const auto bin = bundle / "Contents/Resources/Runtime/bin";
    // The first lay-out fills bin with its own programs; the stub's text is kept to tell it from
    // the built program later.
    ASSERT_EQ(StandInBundle::layOut(bundle, {}), 0);
    const auto stub = readFile(bin / "StagoraAudioTool");

    // A program the build copied in is never replaced by a stub.
    writeFile(bin / "StagoraVideoRenderer", "#!/bin/sh\nexit 0\n");
    const auto built = folder.path() / "built";
    fs::create_directories(built);
    writeFile(built / "StagoraAudioTool", "#!/bin/sh\necho built\n");
    // owner_all gives the built program its execute bit, which the copy in bin must keep.
    fs::permissions(built / "StagoraAudioTool", fs::perms::owner_all);
    ASSERT_EQ(StandInBundle::layOut(bundle, {"--programs-from", built.string()}), 0);

    EXPECT_EQ(readFile(bin / "StagoraVideoRenderer"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(readFile(bin / "StagoraAudioTool"), "#!/bin/sh\necho built\n");
    EXPECT_NE(stub, readFile(bin / "StagoraAudioTool"));
    EXPECT_TRUE(isRegularExecutable(bin / "StagoraAudioTool"));
    // An unknown option must make the script fail rather than be ignored.
    EXPECT_NE(StandInBundle::layOut(bundle, {"--no-such-option"}), 0);
}

namespace {

// The runtime stand-in started as the supervisor starts it, on a port of its
// own choosing so that tests can run side by side.
struct RuntimeRun {
    // Members initialise in declaration order, so data exists before standIn and eventsFile are
    // derived from its path; moving data lower would read an empty path.
    TempFolder data;
    fs::path standIn = data.path() / "caches/StandIn";
    fs::path eventsFile = standIn / "runtime-events.jsonl";
    Environment environment;
    std::optional<Child> child;
    int port = 0;

    explicit RuntimeRun(const std::string& control = "", const Environment& extra = {}) {
        const auto& bundle = StandInBundle::shared();
        fs::create_directories(standIn);
        if (!control.empty()) writeFile(standIn / "runtime-control.json", control);
        environment = {
            {"PATH", (bundle.runtime() / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
            {"PORT", "0"},
            {"STAGORA_HTTP_HOST", "127.0.0.1"},
            {"STAGORA_CONTROL_TOKEN", std::string(43, 'c')},
            {"STAGORA_WEB_DIST", (bundle.runtime() / "web").string()},
            {"STAGORA_DATA_ROOT", (data.path() / "support").string()},
            {"STAGORA_LYRICS_MIDI_TEMP_ROOT", (data.path() / "caches/LyricsMidi").string()},
            {"STAGORA_RUNTIME_CONTOUR", "packaged"},
            {"STAGORA_RUNTIME_SESSION_ID", "3f2c9a4e-1b7d-4c8e-9a51-0d6e2f4b8c17"},
            {"STAGORA_RUNTIME_GENERATION", "7"},
            {"STAGORA_RUNTIME_BUILD_HASH", std::string(64, 'a')},
            {"STAGORA_BRIDGE_BUILD_HASH", std::string(64, 'b')},
        };
        for (const auto& [name, value] : extra) environment[name] = value;
        // Node is started by full path on index.js, in the runtime folder, just as the launch
        // event is later compared.
        child.emplace(std::vector<std::string>{(bundle.runtime() / "node/bin/node").string(),
                                               (bundle.runtime() / "server/index.js").string()},
                      environment, bundle.runtime(), data.path() / "runtime.log");
        // Waits up to the default ten seconds for the listening event; a failure carries the
        // runtime's log so the cause shows in the test output.
        if (!eventually([&] { return findEvent(eventsFile, "listening").has_value(); })) {
            throw std::runtime_error("stand-in runtime did not listen: " + readFile(data.path() / "runtime.log"));
        }
        port = findEvent(eventsFile, "listening")->at("port").get<int>();
    }
    void control(const std::string& text) { writeFile(standIn / "runtime-control.json", text); }
};

}  // namespace

TEST(StandInRuntimeIntegrationTest, ReportsItsLaunchAndAnswersWithTheLaunchIdentity) {
    RuntimeRun run;
    const auto launch = findEvent(run.eventsFile, "launch");
    ASSERT_TRUE(launch.has_value());
    // The exec wrapper keeps the process: the recorded pid is the spawned one.
    EXPECT_EQ(launch->at("pid"), run.child->pid());
    // Exact equality: the launch event must show the environment as given, with no variable added
    // on the way through the interpreter wrapper.
    EXPECT_EQ(launch->at("env").get<Environment>(), run.environment);
    EXPECT_EQ(fs::path(launch->at("cwd").get<std::string>()), StandInBundle::shared().runtime());

    const auto ready = request(run.port, "GET", "/health/ready", {"Accept: application/json"});
    ASSERT_EQ(ready.status, 200);
    const auto document = json::parse(ready.body);
    EXPECT_EQ(document["ok"], true);
    EXPECT_EQ(document["runtimeSessionId"], "3f2c9a4e-1b7d-4c8e-9a51-0d6e2f4b8c17");
    EXPECT_EQ(document["generation"], 7);
    EXPECT_EQ(document["runtimeBuildHash"], std::string(64, 'a'));

    const auto runtime = request(run.port, "GET", "/health/runtime");
    ASSERT_EQ(runtime.status, 200);
    EXPECT_EQ(json::parse(runtime.body)["contour"], "packaged");

    const auto page = request(run.port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<h1>Stagora</h1>"), std::string::npos);
    // A path climbing out with encoded slashes must get 404, not a file from outside the web
    // folder.
    EXPECT_EQ(request(run.port, "GET", "/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd").status, 404);
}

TEST(StandInRuntimeIntegrationTest, ReadySwitchesTakeEffectWhileItRuns) {
    RuntimeRun run;
    struct Case {
        std::string control;
        int status;
        std::function<void(const Answer&)> check;
    };
    const Case cases[] = {
        {R"({"readyStatus":503})", 503, [](const Answer& a) { EXPECT_EQ(json::parse(a.body)["ok"], false); }},
        {R"({"readyOverrides":{"generation":6,"runtimeBuildHash":null}})", 200,
         [](const Answer& a) {
             const auto d = json::parse(a.body);
             EXPECT_EQ(d["generation"], 6);
             EXPECT_FALSE(d.contains("runtimeBuildHash"));
         }},
        {R"({"readyPadTo":65537})", 200,
         [](const Answer& a) {
             // The 65537-byte body is larger than the 4096-byte read buffer, so it is assembled
             // from several recv calls and must still parse.
             EXPECT_EQ(a.body.size(), 65537u);
             EXPECT_EQ(json::parse(a.body)["generation"], 7);
         }},
        {R"({"byGeneration":{"7":{"readyOverrides":{"runtimeSessionId":"other"}}}})", 200,
         [](const Answer& a) { EXPECT_EQ(json::parse(a.body)["runtimeSessionId"], "other"); }},
        {R"({"byGeneration":{"8":{"readyStatus":503}}})", 200,
         [](const Answer& a) { EXPECT_EQ(json::parse(a.body)["generation"], 7); }},
        {R"({"readyMode":"garbage"})", 200,
         [](const Answer& a) { EXPECT_TRUE(json::parse(a.body, nullptr, false).is_discarded()); }},
        {R"({"readyMode":"close"})", 0, [](const Answer&) {}},
        // The reader gives up after its receive time-out with what it has.
        {R"({"readyMode":"partial"})", 200,
         [](const Answer& a) { EXPECT_EQ(a.body, R"({"ok":true,"runtimeSessionId":")"); }},
    };
    // Each document replaces the previous one, so switches do not pile up. Generation "7" matches
    // the launch value and applies; "8" does not, so the default 200 stays. In close mode no head
    // arrives, giving status 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        run.control(c.control);
        const auto answer = request(run.port, "GET", "/health/ready");
        EXPECT_EQ(answer.status, c.status);
        c.check(answer);
    }
}

TEST(StandInRuntimeIntegrationTest, SettingsChangeOnlyWithAKnownLanguage) {
    RuntimeRun run(R"({"defaultLanguage":"ru"})");
    EXPECT_EQ(json::parse(request(run.port, "GET", "/api/settings").body)["interface"]["defaultLanguage"], "ru");
    // Only known language codes are accepted; "de" is refused with 400 and must leave the earlier
    // choice in place.
    EXPECT_EQ(request(run.port, "PATCH", "/api/settings/interface", {}, R"({"defaultLanguage":"de"})").status, 400);
    const auto changed = request(run.port, "PATCH", "/api/settings/interface", {}, R"({"defaultLanguage":"en"})");
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(json::parse(changed.body)["interface"]["defaultLanguage"], "en");
    EXPECT_EQ(json::parse(request(run.port, "GET", "/api/settings").body)["interface"]["defaultLanguage"], "en");
    // The test hooks reveal secrets: the control token is required.
    EXPECT_EQ(request(run.port, "GET", "/standin/worker").status, 403);
    // The header must carry the same 43-character token the run placed in STAGORA_CONTROL_TOKEN.
    EXPECT_EQ(request(run.port, "GET", "/standin/worker", {"X-Stagora-Control-Token: " + std::string(43, 'c')}).status,
              200);
}

TEST(StandInRuntimeIntegrationTest, KeepsTheDefaultLanguageInItsDataFolderAndHasNoneAtFirst) {
    TempFolder shared;
    const fs::path dataRoot = shared.path() / "support";
    const fs::path document = dataRoot / "settings.json";
    // Each run below gets its own temporary folder, but this override points all of them at one
    // shared data root.
    const Environment data{{"STAGORA_DATA_ROOT", dataRoot.string()}};
    const auto settingsOf = [](const RuntimeRun& run) { return json::parse(request(run.port, "GET", "/api/settings").body); };
    const auto choose = [](const RuntimeRun& run, const std::string& language) {
        return request(run.port, "PATCH", "/api/settings/interface", {}, R"({"defaultLanguage":")" + language + R"("})");
    };
    {
        RuntimeRun run("", data);
        // No interface section until a language is set.
        EXPECT_EQ(settingsOf(run), json::object());
        ASSERT_EQ(choose(run, "ru").status, 200);
    }
    {
        // Another launch over the same data folder still knows it.
        RuntimeRun run("", data);
        EXPECT_EQ(settingsOf(run)["interface"]["defaultLanguage"], "ru");
    }
    // The whole document is compared, so the version, the empty access sections and the interface
    // section must be exactly these.
    EXPECT_EQ(json::parse(readFile(document)),
              json::parse(R"({"version":6,"settings":{"interface":{"defaultLanguage":"ru"}},"connectionAccess":{},"karaokeAccess":{}})"));
    struct stat info {};
    ASSERT_EQ(lstat(document.c_str(), &info), 0);
    // Masking with 07777 also demands that setuid, setgid and sticky bits are clear, not just that
    // the permissions read 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // What else the document holds stays.
    writeFile(document, R"({"version":6,"settings":{"theme":"dark","interface":{"fontSize":3}},"connectionAccess":{"a":1},"karaokeAccess":{}})");
    {
        RuntimeRun run("", data);
        // The document holds a theme and a font size, yet the settings answer stays empty: only a
        // default language makes an interface section appear.
        EXPECT_EQ(settingsOf(run), json::object());
        ASSERT_EQ(choose(run, "en").status, 200);
    }
    // The new language is merged in beside the keys already there; theme, fontSize and
    // connectionAccess survive the write.
    EXPECT_EQ(json::parse(readFile(document)),
              json::parse(R"({"version":6,"settings":{"theme":"dark","interface":{"fontSize":3,"defaultLanguage":"en"}},)"
                          R"("connectionAccess":{"a":1},"karaokeAccess":{}})"));

    // A document it cannot read is never written over; the choice then lasts as long as the process.
    for (const std::string unreadable : {"{broken", R"({"version":6,"settings":[]})"}) {
        SCOPED_TRACE(unreadable);
        writeFile(document, unreadable);
        RuntimeRun run("", data);
        EXPECT_EQ(settingsOf(run), json::object());
        ASSERT_EQ(choose(run, "ru").status, 200);
        EXPECT_EQ(settingsOf(run)["interface"]["defaultLanguage"], "ru");
        // The file must be byte for byte as written, even though the choice took effect in the
        // running process.
        EXPECT_EQ(readFile(document), unreadable);
    }
}

TEST(StandInRuntimeIntegrationTest, StopsOnTermUnlessToldToIgnoreIt) {
    RuntimeRun run(R"({"ignoreSigterm":true})");
    kill(run.child->pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return findEvent(run.eventsFile, "signal_ignored").has_value(); }));
    EXPECT_FALSE(run.child->waitForExit(300ms).has_value());

    // An empty control document drops ignoreSigterm, so the second TERM must end it with status 0.
    run.control("{}");
    kill(run.child->pid(), SIGTERM);
    const auto status = run.child->waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(StandInRuntimeIntegrationTest, EndsWhenItsSupervisorHasGoneUnlessToldOtherwise) {
    TempFolder scratch;
    for (const bool orphanWanted : {false, true}) {
        SCOPED_TRACE(orphanWanted ? "ignoreSupervisorExit" : "default");
        Child supervisor({"/bin/sleep", "0.5"}, {}, scratch.path(), scratch.path() / "sleep.log");
        RuntimeRun run(orphanWanted ? R"({"ignoreSupervisorExit":true})" : "",
                       {{"STAGORA_RUNTIME_SUPERVISOR_PID", std::to_string(supervisor.pid())}});
        ASSERT_TRUE(supervisor.waitForExit(5s).has_value());
        const auto status = run.child->waitForExit(orphanWanted ? 1500ms : 5s);
        if (orphanWanted) {
            EXPECT_FALSE(status.has_value());
            EXPECT_FALSE(findEvent(run.eventsFile, "supervisor_gone").has_value());
        } else {
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_EQ(findEvent(run.eventsFile, "supervisor_gone")->at("supervisorPid"), supervisor.pid());
        }
    }
}

// Every event with that name, in file order.
std::vector<json> eventsNamed(const fs::path& file, const std::string& name) {
    std::vector<json> result;
    for (const auto& event : events(file)) {
        if (event.value("event", "") == name) result.push_back(event);
    }
    return result;
}

// Kills every recorded descendant when the test ends, however it ends.
struct DescendantReaper {
    fs::path eventsFile;
    ~DescendantReaper() {
        // Each pid reported in a descendant_started event receives SIGKILL, so processes that
        // ignore TERM are not left running after the test.
        for (const auto& event : eventsNamed(eventsFile, "descendant_started")) kill(event["pid"].get<pid_t>(), SIGKILL);
    }
};

TEST(StandInRuntimeIntegrationTest, CrashesOnRequestLeavingItsProcessChainBehind) {
    // The server kills itself 1500 ms after start and first starts a chain of three processes that
    // each ignore SIGTERM.
    RuntimeRun run(R"({"exitAfterMs":1500,"exitSignal":"SIGKILL","spawnGrandchild":3,"grandchildIgnoresSigterm":true})");
    DescendantReaper reaper{run.eventsFile};
    // All three descendants must have reported before the server dies, or the chain checks below
    // would see too few.
    ASSERT_TRUE(eventually([&] { return eventsNamed(run.eventsFile, "descendant_started").size() == 3; }));
    const auto status = run.child->waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    // The chain hangs together: server -> level 3 -> level 2 -> level 1.
    std::map<int, json> byLevel;
    for (const auto& event : eventsNamed(run.eventsFile, "descendant_started")) {
        // Keyed by levelsBelow, so the top process is 2 and the bottom is 0 with a null childPid;
        // a repeated level would overwrite, which the size check catches.
        byLevel[event["levelsBelow"].get<int>()] = event;
    }
    ASSERT_EQ(byLevel.size(), 3u);
    EXPECT_EQ(findEvent(run.eventsFile, "grandchild_spawned")->at("childPid"), byLevel[2]["pid"]);
    EXPECT_EQ(byLevel[2]["childPid"], byLevel[1]["pid"]);
    EXPECT_EQ(byLevel[1]["childPid"], byLevel[0]["pid"]);
    EXPECT_TRUE(byLevel[0]["childPid"].is_null());
    // After TERM and a 300 ms pause, kill with signal 0 returns 0 only while the pid still exists,
    // proving each level outlived the server.
    for (const auto& [level, event] : byLevel) kill(event["pid"].get<pid_t>(), SIGTERM);
    std::this_thread::sleep_for(300ms);
    for (const auto& [level, event] : byLevel) {
        EXPECT_EQ(kill(event["pid"].get<pid_t>(), 0), 0) << "level " << level << " ignores TERM and outlives the server";
    }
}

namespace {

// The worker stand-in started from the full pack as the supervisor starts it
// without a module manager.
struct WorkerRun {
    // As in RuntimeRun, data comes first so the paths below can be built from it.
    TempFolder data;
    fs::path caches = data.path() / "caches";
    fs::path readinessFile = caches / "LyricsWorker/readiness.json";
    fs::path standIn = caches / "StandIn";
    // Token and nonce are 43 characters each and differ, so the worker test can show that the
    // nonce is not accepted as a bearer.
    std::string token = std::string(42, 't') + "1";
    std::string nonce = std::string(42, 'n') + "2";
    Environment environment;
    std::optional<Child> child;

    explicit WorkerRun(const std::string& control = "", std::optional<int> preferredPort = std::nullopt,
                       std::optional<std::string> alignmentRoots = std::nullopt) {
        const auto root = StandInBundle::shared().fullPack();
        fs::create_directories(readinessFile.parent_path());
        // The readiness folder is made owner-only before launch, and TMPDIR below points into it.
        fs::permissions(readinessFile.parent_path(), fs::perms::owner_all);
        fs::create_directories(standIn);
        if (!control.empty()) writeFile(standIn / "worker-control.json", control);
        environment = {
            {"PATH", (root / "bin").string() + ":" + (root / "python/bin").string() + ":/usr/bin:/bin"},
            {"TMPDIR", readinessFile.parent_path().string()},
            {"STAGORA_RUNTIME_PROFILE", "packaged"},
            {"LYRICS_WORKER_AUTH_TOKEN", token},
            {"LYRICS_WORKER_READINESS_FILE", readinessFile.string()},
            {"LYRICS_WORKER_READINESS_NONCE", nonce},
        };
        // These variables exist only when asked for, so the default run shows the worker's
        // behaviour without them.
        if (preferredPort) environment["LYRICS_WORKER_PORT"] = std::to_string(*preferredPort);
        if (alignmentRoots) environment["LYRICS_WORKER_ALIGNMENT_ROOTS"] = *alignmentRoots;
        // The interpreter runs the entry module with -m from the full pack folder, so the package
        // is found from the working folder.
        child.emplace(std::vector<std::string>{(root / "python/bin/python3").string(), "-m",
                                               "lyrics_worker.runtime_entry"},
                      environment, root, data.path() / "worker.log");
    }
    std::optional<json> readiness() {
        // A missing file reads as empty and fails to parse, as does one caught half-written, so
        // both give nothing until a whole object is present.
        auto parsed = json::parse(readFile(readinessFile), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
        return parsed;
    }
};

}  // namespace

TEST(StandInWorkerIntegrationTest, AnnouncesItselfPrivatelyAndAnswersOnlyItsBearer) {
    WorkerRun run;
    ASSERT_TRUE(eventually([&] { return run.readiness().has_value(); }));
    struct stat info {};
    ASSERT_EQ(lstat(run.readinessFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the permission bits are compared: the readiness file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto launch = findEvent(run.standIn / "worker-events.jsonl", "launch");
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->at("env").get<Environment>(), run.environment);
    EXPECT_EQ(fs::path(launch->at("cwd").get<std::string>()), StandInBundle::shared().fullPack());

    const auto document = *run.readiness();
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["nonce"], run.nonce);
    EXPECT_EQ(document["pid"], run.child->pid());
    const int port = document["port"].get<int>();
    EXPECT_GT(port, 0);

    // Refused in turn: no header, a lowercase scheme, the token with one extra character, and the
    // nonce used as a bearer; only the exact "Bearer <token>" passes.
    EXPECT_EQ(request(port, "GET", "/health/ready").status, 401);
    EXPECT_EQ(request(port, "GET", "/health/ready", {"Authorization: bearer " + run.token}).status, 401);
    EXPECT_EQ(request(port, "GET", "/health/ready", {"Authorization: Bearer " + run.token + "x"}).status, 401);
    EXPECT_EQ(request(port, "GET", "/health", {"Authorization: Bearer " + run.nonce}).status, 401);
    const auto ready = request(port, "GET", "/health/ready", {"Authorization: Bearer " + run.token});
    ASSERT_EQ(ready.status, 200);
    EXPECT_EQ(json::parse(ready.body)["ok"], true);

    // A plain TERM must end the worker with status 0.
    kill(run.child->pid(), SIGTERM);
    const auto status = run.child->waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(StandInWorkerIntegrationTest, ComesBackOnTheAskedPortAndFollowsItsSwitches) {
    int port = 0;
    {
        // The first worker is killed at the end of this block, freeing its port for the next run
        // to ask for.
        WorkerRun first;
        ASSERT_TRUE(eventually([&] { return first.readiness().has_value(); }));
        port = (*first.readiness())["port"].get<int>();
    }
    // readinessMode 420 is 0644 in octal, which the mode check below expects; healthStatus makes
    // the ready probe answer 503.
    WorkerRun again(R"({"readinessMode":420,"readinessOverrides":{"version":2},"healthStatus":503})", port);
    ASSERT_TRUE(eventually([&] { return again.readiness().has_value(); }));
    const auto document = *again.readiness();
    EXPECT_EQ(document["port"], port);
    EXPECT_EQ(document["version"], 2);
    struct stat info {};
    ASSERT_EQ(lstat(again.readinessFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(request(port, "GET", "/health/ready", {"Authorization: Bearer " + again.token}).status, 503);

    // With readiness off, the worker must exit with code 3 after 300 ms without ever writing its
    // readiness file.
    WorkerRun silent(R"({"readiness":false,"exitAfterMs":300,"exitCode":3})");
    const auto status = silent.child->waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    EXPECT_FALSE(fs::exists(silent.readinessFile));
}

TEST(StandInWorkerIntegrationTest, ReportsItsAlignmentLanguagesAndRefusesMalformedRoots) {
    WorkerRun run("", std::nullopt, R"({"en":"/modules/en/models/alignment/en","ru":"/modules/ru/models/alignment/ru"})");
    ASSERT_TRUE(eventually([&] { return run.readiness().has_value(); }));
    const int port = (*run.readiness())["port"].get<int>();
    const auto ready = request(port, "GET", "/health/ready", {"Authorization: Bearer " + run.token});
    ASSERT_EQ(ready.status, 200);
    // The languages come back as the keys of the roots map, here "en" then "ru".
    EXPECT_EQ(json::parse(ready.body)["alignmentLanguages"], json::array({"en", "ru"}));

    // Refused roots: an array, a relative path, a path ending in a slash, and text that is not
    // JSON; each must end the worker with code 2 before any readiness file appears.
    for (const std::string roots : {R"(["en"])", R"({"en":"relative/en"})", R"({"en":"/a/en/"})", "{"}) {
        SCOPED_TRACE(roots);
        WorkerRun refused("", std::nullopt, roots);
        const auto status = refused.child->waitForExit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
        EXPECT_FALSE(fs::exists(refused.readinessFile));
    }
}

TEST(StandInWorkerIntegrationTest, EndsWhenTheProcessThatStartedItHasGone) {
    const auto root = StandInBundle::shared().fullPack();
    TempFolder data;
    const auto readinessFile = data.path() / "caches/LyricsWorker/readiness.json";
    const auto standIn = data.path() / "caches/StandIn";
    fs::create_directories(readinessFile.parent_path());
    fs::permissions(readinessFile.parent_path(), fs::perms::owner_all);
    fs::create_directories(standIn);
    // A parent that starts the worker and leaves it behind once it listens.
    const auto release = data.path() / "release";
    // sh takes the next two arguments as $0 and $1: it starts the worker in the background, then
    // polls every 0.05 s until the release file exists, and exits.
    Child parent({"/bin/sh", "-c",
                  "\"$0\" -m lyrics_worker.runtime_entry & while [ ! -e \"$1\" ]; do sleep 0.05; done",
                  (root / "python/bin/python3").string(), release.string()},
                 {{"PATH", "/usr/bin:/bin"},
                  {"LYRICS_WORKER_AUTH_TOKEN", std::string(43, 't')},
                  {"LYRICS_WORKER_READINESS_FILE", readinessFile.string()},
                  {"LYRICS_WORKER_READINESS_NONCE", std::string(43, 'n')}},
                 root, data.path() / "worker.log");
    ASSERT_TRUE(eventually([&] { return findEvent(standIn / "worker-events.jsonl", "listening").has_value(); }));
    // The worker's own pid comes from its launch event; the Child object knows only the shell's.
    const pid_t worker = findEvent(standIn / "worker-events.jsonl", "launch")->at("pid").get<pid_t>();
    // Creating the release file lets the shell exit, leaving the worker an orphan.
    writeFile(release, "");
    ASSERT_TRUE(parent.waitForExit(5s).has_value());
    EXPECT_TRUE(eventually([&] { return findEvent(standIn / "worker-events.jsonl", "parent_gone").has_value(); }));
    // isRunning rather than kill(pid, 0), since an exited orphan may linger as a zombie; a worker
    // still running after 5 s is killed so it does not outlast the test.
    if (!eventually([&] { return !isRunning(worker); }, 5s)) {
        kill(worker, SIGKILL);
        ADD_FAILURE() << "the orphaned worker kept running";
    }
}
