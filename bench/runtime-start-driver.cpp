// Start-to-ready of the runtime: one start() through the supervisor against the
// development bundle, then the same stand-in started alone with the environment the
// supervisor gave it and polled on /health/ready the same way. Prints both and the ratio.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Credentials/InMemoryCredentialStore.h"
#include "Platform/ChildProcess.h"
#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"
#include "Runtime/RuntimeControlTokenProvider.h"
#include "Runtime/RuntimeSupervisor.h"

using namespace stagora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the env map of the first line whose JSON object has event "launch". Lines that fail to
// parse are skipped, because parsing without exceptions yields a non-object. Throws if no such
// line exists, including when the file cannot be opened.
std::map<std::string, std::string> recordedEnvironment(const fs::path& records) {
    std::ifstream in(records);
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "launch") {
            return event.at("env").get<std::map<std::string, std::string>>();
        }
    }
    throw std::runtime_error("the stand-in recorded no launch");
}

// Sends requests until one answers 200 and sleeps `every` between attempts. Failed requests and
// other statuses are retried. Returns false once the deadline passes, though an attempt already in
// flight is allowed to finish.
asio::awaitable<bool> pollUntilReady(std::shared_ptr<HttpClient> http, std::string url, std::chrono::milliseconds every,
                                     std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        HttpRequest request;
        request.url = url;
        auto result = co_await http->send(request);
        if (auto* response = responseOf(result); response && response->status == 200) co_return true;
        co_await sleepFor(every);
    }
    co_return false;
}

}  // namespace

// Declared ahead so main can wrap the whole run in one exception handler.
int run(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "stagora-bench-runtime-start: " << error.what() << "\n";
        return 1;
    }
}

int run(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: stagora-bench-runtime-start <Stagora.app/Contents/Resources> <scratch folder>\n";
        return 64;
    }
    const fs::path resources = argv[1];
    const fs::path home = argv[2];
    CoreLoop loop;
    ApplicationPaths paths{home / "data", home / "cache", home / "config" / "REAPER", home};
    fs::create_directories(paths.caches() / "StandIn");  // the stand-in records its environment here
    auto credentials = std::make_shared<InMemoryCredentialStore>();
    auto tokens = std::make_shared<RuntimeControlTokenProvider>(credentials, true);
    auto http = makeCurlHttpClient(loop.blockingPool());
    RuntimeSupervisorTimings timings;
    // The same 50 ms interval drives the standalone polling below, so both measurements share the
    // same polling granularity.
    timings.readinessPollInterval = std::chrono::milliseconds(50);
    auto supervisor = RuntimeSupervisor::make(
        loop.executor(), {paths, BundledRuntimeLayout(resources / "Runtime"), tokens, http, &loop.blockingPool(), nullptr,
                          nullptr, timings});

    auto started = Clock::now();
    // Timed from start() to the supervisor reporting running, limited to 60 s.
    RuntimeState state = loop.runUntilComplete(supervisor->start(), std::chrono::seconds(60));
    double supervised = millisecondsSince(started);
    if (state.kind() != RuntimeState::Kind::running) {
        std::cerr << "the supervisor did not bring the runtime up\n";
        return 1;
    }
    // The supervised runtime is stopped first, because the standalone launch reuses the recorded
    // environment, PORT included.
    loop.runUntilComplete(supervisor->stop("benchmark_done"), std::chrono::seconds(30));

    auto environment = recordedEnvironment(paths.caches() / "StandIn" / "runtime-events.jsonl");
    // Removed so the next read of this folder does not pick up the supervised run's records.
    fs::remove(paths.caches() / "StandIn" / "runtime-events.jsonl");
    ChildProcessSpec launchSpec;
    launchSpec.executable = resources / "Runtime" / "node" / "bin" / "node";
    launchSpec.arguments = {"server/index.js"};
    launchSpec.environment = environment;
    launchSpec.workingDirectory = resources / "Runtime";
    started = Clock::now();
    // The output callback discards everything the child writes.
    auto child = ChildProcess::launch(loop.executor(), launchSpec, [](auto&, auto&) {});
    std::string url = "http://127.0.0.1:" + environment.at("PORT") + "/health/ready";
    bool ready = loop.runUntilComplete(pollUntilReady(http, url, timings.readinessPollInterval, std::chrono::seconds(30)),
                                       std::chrono::seconds(40));
    double alone = millisecondsSince(started);
    // The child is killed whether or not it became ready; the 200 ms pause gives it time to exit
    // before the program returns.
    child->signal(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!ready) {
        std::cerr << "the stand-in alone never became ready\n";
        return 1;
    }
    std::printf("start() to running through the supervisor: %.1f ms\n", supervised);
    std::printf("stand-in alone, polled the same way:        %.1f ms\n", alone);
    // For example, 900 ms supervised and 600 ms alone print a ratio of 1.50 and an overhead of
    // 300.0 ms.
    std::printf("ratio (supervisor / alone): %.2f; supervisor overhead %.1f ms\n", supervised / alone, supervised - alone);
    return 0;
}
