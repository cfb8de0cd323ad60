#include "RuntimeSupervisorHarness.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ProcessTestSupport.h"

namespace stagora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path& standInResources() {
    static TestFolder folder;
    // Both statics are built on the first call only. If the script fails, the exception leaves
    // resources uninitialized, so a later call runs the script again into the same folder.
    static fs::path resources = [] {
        CoreLoop loop;
        ChildProcessSpec launchSpec;
        launchSpec.executable = "/bin/bash";
        launchSpec.arguments = {std::string(STAGORA_SOURCE_DIR) + "/testing/lay-out-bundle", (folder / "Stagora.app").string()};
        // The script sees only PATH and HOME, so the layout does not depend on the calling shell's
        // environment.
        launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
        if (const char* home = std::getenv("HOME")) launchSpec.environment["HOME"] = home;
        auto child = launchChild(loop, launchSpec);
        if (child.exitReport.wait_for(120s) != std::future_status::ready || child.exitReport.get().status != 0) {
            throw std::runtime_error("lay-out-bundle failed");
        }
        return folder / "Stagora.app" / "Contents" / "Resources";
    }();
    return resources;
}

std::vector<nlohmann::json> jsonLines(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only lines ended by their newline count: the writers append while tests poll, so a last
    // line without one may be half written. Every finished line must still parse.
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        // The end > begin check skips empty lines. A missing file gives an empty text and so no
        // records. A finished line that is not JSON throws from parse.
        if (end > begin) lines.push_back(nlohmann::json::parse(text.substr(begin, end - begin)));
    }
    return lines;
}

std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& records, std::string_view name) {
    std::vector<nlohmann::json> found;
    for (const auto& line : records) {
        if (line["event"] == name) found.push_back(line);
    }
    return found;
}

std::vector<std::string> eventNames(const fs::path& log) {
    std::vector<std::string> names;
    for (const auto& line : jsonLines(log)) names.push_back(line["event"].get<std::string>());
    return names;
}

RuntimeSupervisorTimings shortSupervisorTimings(std::chrono::milliseconds readinessTimeout) {
    RuntimeSupervisorTimings timings;
    timings.readinessTimeout = readinessTimeout;
    timings.readinessPollInterval = 50ms;
    timings.leaseRenewInterval = 150ms;
    timings.shutdownGracefulTimeout = 1000ms;
    timings.shutdownForcedTimeout = 1000ms;
    timings.terminationGracePeriod = 300ms;
    timings.terminationForcedTimeout = 1000ms;
    return timings;
}

RuntimeSupervisorHarness::RuntimeSupervisorHarness(std::initializer_list<const char*> bundleFolders, Ports ports)
    : portLock(ports == Ports::used ? std::make_optional<testing::MachineLock>("runtime-ports") : std::nullopt) {
    fs::create_directories(resources);
    // Every harness copies from the one shared layout, so the first harness in a program also pays
    // for building it. The build identity is copied whatever folders are asked for.
    for (const char* name : bundleFolders) {
        fs::copy(standInResources() / name, resources / name, fs::copy_options::recursive);
    }
    fs::copy(standInResources() / "runtime-build-identity.json", resources / "runtime-build-identity.json");
    fs::create_directories(standInFolder());
}

RuntimeSupervisorHarness::~RuntimeSupervisorHarness() {
    if (supervisor) {
        try {
            // Exceptions are swallowed: a stop that fails or runs out of patience must not leave a
            // destructor, where it would end the program.
            loop.runUntilComplete(supervisor->stop("test_cleanup"), patience);
        } catch (...) {
        }
        // The harness's reference is moved into a handler on the loop's executor, so the
        // supervisor is released there and the member is left empty.
        asio::post(loop.executor(), [s = std::move(supervisor)]() mutable { s.reset(); });
    }
}

RuntimeSupervisor::Dependencies RuntimeSupervisorHarness::dependencies(RuntimeSupervisorTimings timings) {
    // Returned by value, so each test can add what it exercises, such as worker timings or a
    // module manager, before making the supervisor.
    RuntimeSupervisor::Dependencies dependencies{.paths = paths, .runtime = BundledRuntimeLayout(resources / "Runtime")};
    dependencies.controlTokenProvider = tokens;
    dependencies.httpClient = http;
    dependencies.blockingPool = &loop.blockingPool();
    dependencies.timings = timings;
    return dependencies;
}

fs::path RuntimeSupervisorHarness::supervisorLog() const {
    // Lines are written on the disk lane; reading them is only meaningful after it drained.
    if (supervisor) loop.runUntilComplete(supervisor->flushLifecycleLog(), patience);
    return paths.logs() / "supervisor.log";
}

RuntimeState RuntimeSupervisorHarness::start(std::chrono::milliseconds limit) {
    return loop.runUntilComplete(supervisor->start(), limit);
}

RuntimeState RuntimeSupervisorHarness::stop(std::string reason) {
    return loop.runUntilComplete(supervisor->stop(std::move(reason)), patience);
}

namespace {

void replaceWhole(const fs::path& file, const nlohmann::json& switches) {
    auto staged = file;
    staged += ".new";
    // The stream is a temporary that is closed at the end of this statement. The whole document is
    // therefore on disk before the rename replaces the old file in one step.
    std::ofstream(staged) << switches.dump();
    fs::rename(staged, file);
}

}  // namespace

void RuntimeSupervisorHarness::control(const nlohmann::json& switches) const {
    replaceWhole(standInFolder() / "runtime-control.json", switches);
}

void RuntimeSupervisorHarness::workerControl(const nlohmann::json& switches) const {
    replaceWhole(standInFolder() / "worker-control.json", switches);
}

}  // namespace stagora::testing
