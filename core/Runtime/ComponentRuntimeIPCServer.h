#pragma once

#include <memory>

#include "Runtime/ComponentRuntimeIPCServing.h"

namespace stagora {

// The Unix-domain socket through which the runtime asks which optional modules are
// installed and where the Lyrics worker listens. One request and one answer per
// connection; at most eight connections are served at once, the rest are closed.
//
// Connections are served asynchronously on one loop thread of the server's own, so a
// connection costs no thread, and its slot comes back the moment its answer has been
// written. Snapshot providers may block, so they run on a fixed set of worker threads,
// never on the loop; a provider must still return promptly, since the server's end waits
// for it. Every thread the server starts is joined when it is destroyed. Nothing on those
// threads holds the server itself, so its end always comes from its owner's side; a
// listening server is stopped when its owner lets it go.
class ComponentRuntimeIPCServer final : public ComponentRuntimeIPCServing {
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
    struct State;
    struct Engine;
    struct Connection;

    explicit ComponentRuntimeIPCServer(ComponentResponseEncoder responseEncoder);

    static void removeOwnedStaleSocket(const std::filesystem::path& path);

    const std::shared_ptr<State> state_;
    const std::shared_ptr<Engine> engine_;
};

}  // namespace stagora
