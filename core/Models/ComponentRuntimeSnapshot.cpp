/*
 * Writes and reads the components-socket snapshot as JSON. encoded builds an ordered object and
 * hands it to JSONWriter for compact output with "/" escaped. decode parses without exceptions and
 * rebuilds the struct, with each component going through ModuleInstallationStatus::fromJSON.
 */
#include "Models/ComponentRuntimeSnapshot.h"

#include "Support/JSONWriter.h"

namespace stagora {

namespace {

std::optional<ModuleInstallationStatus> decodeStatus(const nlohmann::json& object) {
    return ModuleInstallationStatus::fromJSON(object);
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
    // With exceptions disabled, a syntax error yields a discarded value instead of throwing.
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
    // One unreadable entry rejects the whole snapshot, not just that entry; an empty array is
    // accepted.
    for (const auto& entry : *components) {
        auto status = decodeStatus(entry);
        if (!status) return std::nullopt;
        snapshot.components.push_back(*status);
    }
    // A null value is treated as absent, which matches encoded leaving the member out.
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
        // Any members of the worker object other than port and token are ignored.
        snapshot.worker = Worker{port->get<std::int64_t>(), token->get<std::string>()};
    }
    return snapshot;
}

}  // namespace stagora
