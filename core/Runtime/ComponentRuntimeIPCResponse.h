#pragma once

#include <string>

namespace stagora {

// One answer of the components socket: status, reason phrase and JSON body.
struct ComponentRuntimeIPCResponse {
    int status = 0;
    std::string reason;
    std::string body;

    // The complete HTTP answer: status line, the same four headers for every status,
    // an empty line, then the body unchanged.
    std::string httpData() const;

    // 401 or 503 with {"ok":false,"error":{"code":...}}.
    static ComponentRuntimeIPCResponse error(int status, const std::string& reason, const std::string& code);

    friend bool operator==(const ComponentRuntimeIPCResponse&, const ComponentRuntimeIPCResponse&) = default;
};

}  // namespace stagora
