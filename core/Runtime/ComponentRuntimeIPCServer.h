#pragma once

#include <memory>
#include <mutex>

#include "Runtime/ComponentRuntimeIPCServing.h"

namespace stagora {

// The Unix-domain socket through which the runtime asks which optional modules are
// installed and where the Lyrics worker listens. One request and one answer per
// connection; at most eight connections are served at once, the rest are closed.
//
// Connections are served asynchronously on one loop thread of the server's own, so a
// connection costs no thread, and its slot comes back the moment its answer has been
// written. Snapshot providers may block, so they run on a fixed set of worker threads,
// never on the loop. Always held by a shared_ptr: connection work holds the server
// weakly, the pending accept holds it strongly, so a listening server lives until it is
// stopped.
class ComponentRuntimeIPCServer final : public ComponentRuntimeIPCServing,
                                        public std::enable_shared_from_this<ComponentRuntimeIPCServer> {
public:
    static constexpr int clientSlotCount = 8;

    static std::shared_ptr<ComponentRuntimeIPCServer> create();
    static std::shared_ptr<ComponentRuntimeIPCServer> create(ComponentResponseEncoder responseEncoder);
    ~ComponentRuntimeIPCServer() override;

    std::optional<std::filesystem::path> socketURL() const override;
    // Throws ComponentIPCError, or the private folder helper's error for the socket's folder.
    void start(const std::filesystem::path& socketURL, const std::string& nonce,
               ComponentSnapshotProvider snapshotProvider) override;
    void stop() override;

private:
    struct Engine;
    struct Connection;

    explicit ComponentRuntimeIPCServer(ComponentResponseEncoder responseEncoder);

    static void removeOwnedStaleSocket(const std::filesystem::path& path);
    // Runs on the loop: accepts connections on `descriptor` while it is the listener.
    void acceptLoop(int descriptor);
    // Runs on the loop: serves an accepted connection in a free slot, or closes it at once.
    void serve(int client);
    bool isListening(int descriptor) const;

    mutable std::mutex stateLock_;
    int listener_ = -1;
    std::optional<std::filesystem::path> currentSocketURL_;
    std::string expectedNonce_;
    ComponentSnapshotProvider snapshotProvider_;
    const ComponentResponseEncoder responseEncoder_;
    const std::shared_ptr<Engine> engine_;
};

}  // namespace stagora
