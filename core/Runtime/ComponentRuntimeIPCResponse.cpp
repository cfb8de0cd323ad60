/*
 * Serializes an answer as an HTTP/1.1 message with fixed headers and a Content-Length counted in
 * body bytes. It also builds error answers whose JSON keeps "ok" before "error", for example
 * {"ok":false,"error":{"code":"unauthorized_peer"}}.
 */
#include "Runtime/ComponentRuntimeIPCResponse.h"

#include <nlohmann/json.hpp>

namespace stagora {

std::string ComponentRuntimeIPCResponse::httpData() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

ComponentRuntimeIPCResponse ComponentRuntimeIPCResponse::error(int status, const std::string& reason,
                                                               const std::string& code) {
    nlohmann::ordered_json body{{"ok", false}, {"error", {{"code", code}}}};
    return {status, reason, body.dump()};
}

}  // namespace stagora
