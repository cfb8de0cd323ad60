#include "Models/ComponentRuntimeSnapshot.h"

#include "Support/JSONWriter.h"

namespace stagora {

namespace {

std::optional<ModuleInstallationStatus> decodeStatus(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto id = object.find("id");
    auto state = object.find("state");
    if (id == object.end() || !id->is_string() || state == object.end() || !state->is_string()) return std::nullopt;
    auto moduleID = optionalModuleIDFromRawValue(id->get<std::string>());
    auto moduleState = moduleInstallationStateFromRawValue(state->get<std::string>());
    if (!moduleID || !moduleState) return std::nullopt;
    ModuleInstallationStatus status{*moduleID, *moduleState, {}, {}, {}, {}};
    auto optionalString = [&](const char* key, std::optional<std::string>& out) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto optionalInteger = [&](const char* key, std::optional<std::int64_t>& out) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return true;
        if (!it->is_number_integer()) return false;
        out = it->get<std::int64_t>();
        return true;
    };
    if (!optionalString("version", status.version) || !optionalInteger("downloadBytes", status.downloadBytes) ||
        !optionalInteger("installedBytes", status.installedBytes) || !optionalString("message", status.message)) {
        return std::nullopt;
    }
    return status;
}

}  // namespace

std::string ComponentRuntimeSnapshot::encoded() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["schemaVersion"] = schemaVersion;
    object["runtimeSessionId"] = runtimeSessionId;
    object["components"] = nlohmann::ordered_json::array();
    for (const auto& status : components) object["components"].push_back(status.toJSON());
    if (visionRoot) object["visionRoot"] = *visionRoot;
    if (worker) object["worker"] = nlohmann::ordered_json{{"port", worker->port}, {"token", worker->token}};
    return JSONWriter::escapingSolidus(JSONWriter::ordered(object));
}

std::optional<ComponentRuntimeSnapshot> ComponentRuntimeSnapshot::decode(std::string_view json) {
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto version = document.find("schemaVersion");
    auto session = document.find("runtimeSessionId");
    auto components = document.find("components");
    if (version == document.end() || !version->is_number_integer() || session == document.end() ||
        !session->is_string() || components == document.end() || !components->is_array()) {
        return std::nullopt;
    }
    ComponentRuntimeSnapshot snapshot;
    snapshot.schemaVersion = version->get<std::int64_t>();
    snapshot.runtimeSessionId = session->get<std::string>();
    for (const auto& entry : *components) {
        auto status = decodeStatus(entry);
        if (!status) return std::nullopt;
        snapshot.components.push_back(*status);
    }
    if (auto vision = document.find("visionRoot"); vision != document.end() && !vision->is_null()) {
        if (!vision->is_string()) return std::nullopt;
        snapshot.visionRoot = vision->get<std::string>();
    }
    if (auto worker = document.find("worker"); worker != document.end() && !worker->is_null()) {
        if (!worker->is_object()) return std::nullopt;
        auto port = worker->find("port");
        auto token = worker->find("token");
        if (port == worker->end() || !port->is_number_integer() || token == worker->end() || !token->is_string()) {
            return std::nullopt;
        }
        snapshot.worker = Worker{port->get<std::int64_t>(), token->get<std::string>()};
    }
    return snapshot;
}

}  // namespace stagora
