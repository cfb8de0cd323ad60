// Serves the components socket with a fixed snapshot until stdin closes, so that the
// benchmark measures the socket's own request handling.
#include <iostream>
#include <string>

#include "Runtime/ComponentRuntimeIPCServer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: stagora-bench-components-socket <socket path> <nonce>\n";
        return 64;
    }
    stagora::ComponentRuntimeSnapshot snapshot;
    snapshot.runtimeSessionId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    for (auto id : stagora::allOptionalModuleIDs) {
        snapshot.components.push_back({id, stagora::ModuleInstallationState::ready, "1.0.0", 1000, 2000, {}, {}});
    }
    auto server = stagora::ComponentRuntimeIPCServer::create();
    server->start(argv[1], argv[2], [snapshot](std::stop_token, auto done) { done(snapshot); });
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop();
    return 0;
}
