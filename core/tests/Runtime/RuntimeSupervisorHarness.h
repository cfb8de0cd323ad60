#pragma once

// What the supervisor test programs share: a stand-in bundle laid out once, a temporary home
// with a supervisor over a copy of it, and readers of the JSON-lines files that the supervisor
// and the stand-ins write there.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Models/ActiveRuntimeLeasePayload.h"
#include "Credentials/InMemoryCredentialStore.h"
#include "ProcessTestSupport.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Runtime/RuntimeSupervisor.h"
#include "TestFolder.h"
#include "../../../testing/MachineLock.h"

namespace stagora::testing {

// The Resources folder of a stand-in bundle laid out once per test program; tests copy from it.
const std::filesystem::path& standInResources();

// The finished records of a JSON-lines file, empty lines skipped; a missing file has none.
std::vector<nlohmann::json> jsonLines(const std::filesystem::path& file);

// The records whose "event" is `name`, in their order.
std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& records, std::string_view name);

// The "event" of every record in a log, in order.
std::vector<std::string> eventNames(const std::filesystem::path& log);

// Takes the lease in `bridgeRoot` away from its holder as another party of the protocol would:
// under the claim lock, so that a renewal cannot write it back. A bare removal can fall between
// a renewal's read and its rename and be undone, and on a loaded machine, where every renewal
// waits for its fsync, it often is. While a renewal holds the lock it tries again; true once the
// lease is gone.
inline bool takeLeaseAway(const std::filesystem::path& bridgeRoot) {
    ActiveRuntimeLeaseStore store(bridgeRoot);
    const auto lease = ActiveRuntimeLeasePayload::decode(TestFolder::read(store.leasePath()));
    if (!lease) return false;
    return eventually([&] {
        store.release(lease->leaseToken, std::chrono::system_clock::now());
        return !std::filesystem::exists(store.leasePath());
    });
}

// Supervisor timings short enough for tests. Only a failing start waits for `readinessTimeout`:
// a start meant to succeed gets the whole patience (a loaded machine starts node slowly), and a
// test that exercises the time-out passes a short one.
RuntimeSupervisorTimings shortSupervisorTimings(std::chrono::milliseconds readinessTimeout = patience);

// A temporary home with a copy of the stand-in bundle; the test program makes the supervisor
// from `dependencies()`, adding what it exercises.
class RuntimeSupervisorHarness {
public:
    // The runtime's ports are fixed. CTest keeps its own fixed-port tests apart; this lock also keeps
    // apart test programs of several checkouts run at once on one machine. First member: it is
    // taken before anything starts and let go after the supervisor has stopped. Tests that never
    // start a runtime take nothing.
    std::optional<testing::MachineLock> portLock;
    TestFolder home;
    mutable CoreLoop loop;
    ApplicationPaths paths{home / "data", home / "cache", home / "config" / "REAPER", home / "home"};
    std::filesystem::path resources = home / "Resources";
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<RuntimeControlTokenProvider> tokens = std::make_shared<RuntimeControlTokenProvider>(credentials, true);
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());
    std::shared_ptr<RuntimeSupervisor> supervisor;

    // Whether the test starts a runtime (and so needs the fixed ports). A test that never does must
    // not wait for other programs' runtimes to let the ports go.
    enum class Ports { used, unused };

    // Copies the named folders of the stand-in bundle and its build identity.
    explicit RuntimeSupervisorHarness(std::initializer_list<const char*> bundleFolders = {"Runtime"}, Ports ports = Ports::used);
    // Stops the supervisor: no server may stay on the fixed ports for the next test.
    ~RuntimeSupervisorHarness();
    RuntimeSupervisorHarness(const RuntimeSupervisorHarness&) = delete;
    RuntimeSupervisorHarness& operator=(const RuntimeSupervisorHarness&) = delete;

    // The bundled runtime, the control token, the HTTP client and the loop's blocking pool.
    RuntimeSupervisor::Dependencies dependencies(RuntimeSupervisorTimings timings);

    // Room for a readiness wait of the whole patience, and for a worker started before the server.
    RuntimeState start(std::chrono::milliseconds limit = 2 * patience);
    RuntimeState stop(std::string reason = "explicit_stop");

    // Reads supervisor members on its loop.
    template <class F>
    auto onLoop(F read, std::chrono::milliseconds limit = patience) {
        return loop.runUntilComplete([](F read) -> asio::awaitable<decltype(read())> { co_return read(); }(std::move(read)), limit);
    }

    // The stand-ins read their switches from here and write their records here.
    std::filesystem::path standInFolder() const { return paths.caches() / "StandIn"; }
    // Switches of the runtime and of the worker stand-in, replaced whole so that a stand-in
    // never reads a half-written file.
    void control(const nlohmann::json& switches) const;
    void workerControl(const nlohmann::json& switches) const;

    // The lifecycle log, once every line recorded so far has been written.
    std::filesystem::path supervisorLog() const;
    std::vector<nlohmann::json> log() const { return jsonLines(supervisorLog()); }
    std::vector<nlohmann::json> events(std::string_view name) const { return eventsNamed(log(), name); }

    std::vector<nlohmann::json> runtimeRecords() const { return jsonLines(standInFolder() / "runtime-events.jsonl"); }
    std::vector<nlohmann::json> runtimeRecords(std::string_view name) const { return eventsNamed(runtimeRecords(), name); }
    std::vector<nlohmann::json> workerRecords(std::string_view name) const {
        return eventsNamed(jsonLines(standInFolder() / "worker-events.jsonl"), name);
    }

    std::filesystem::path leaseFile() const { return paths.bridgeIntegrationRoot() / "active-runtime.json"; }
    std::optional<ActiveRuntimeLeasePayload> lease() const { return ActiveRuntimeLeasePayload::decode(TestFolder::read(leaseFile())); }
};

}  // namespace stagora::testing
