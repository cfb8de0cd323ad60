#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "Runtime/ComponentRuntimeIPCServing.h"

namespace stagora {

// The Unix-domain socket through which the runtime asks which optional modules are
// installed and where the Lyrics worker listens. One request and one answer per
// connection; at most eight connections are served at once, the rest are closed.
// Always held by a shared_ptr: connection threads hold it weakly, the accept thread
// keeps it alive while it listens.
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
    explicit ComponentRuntimeIPCServer(ComponentResponseEncoder responseEncoder);

    static void removeOwnedStaleSocket(const std::filesystem::path& path);
    void acceptLoop(int descriptor);
    void handle(int client);
    static std::optional<std::string> readBoundedHeaders(int descriptor, std::size_t maximumBytes);
    static void write(const std::string& bytes, int descriptor);

    mutable std::mutex stateLock_;
    int listener_ = -1;
    std::optional<std::filesystem::path> currentSocketURL_;
    std::string expectedNonce_;
    ComponentSnapshotProvider snapshotProvider_;
    std::atomic<int> freeClientSlots_{clientSlotCount};
    const ComponentResponseEncoder responseEncoder_;
};

}  // namespace stagora
