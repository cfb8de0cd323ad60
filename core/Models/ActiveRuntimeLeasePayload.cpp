/*
 * Converts the active-runtime lease between its struct and JSON. Encoding fills an ordered JSON
 * object, so keys always come out in the same order. Decoding is strict: the text is capped at the
 * lease's maximum bytes, the document and its ports object must have exactly the listed keys, and
 * every field must have the expected type and range, or the whole decode yields nothing. An absent
 * optional port is written as null and read back as absent.
 */
#include "Models/ActiveRuntimeLeasePayload.h"

#include <limits>

#include "Generated/GeneratedRuntimeContours.h"
#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

nlohmann::ordered_json optionalPort(const std::optional<std::int64_t>& port) {
    // An absent port is written as an explicit null, never left out, because decode requires every
    // port key.
    return port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
}

// A present integer, or an explicit null; anything else fails the document.
bool readOptionalPort(const nlohmann::json& ports, const char* name, std::optional<std::int64_t>& out) {
    const nlohmann::json* value = StrictJSON::member(ports, name);
    if (!value) return false;
    if (value->is_null()) {
        out.reset();
        return true;
    }
    // A value that is neither null nor an integer leaves out empty and fails the decode.
    out = StrictJSON::integer(*value);
    return out.has_value();
}

}  // namespace

nlohmann::ordered_json ActiveRuntimeLeasePayload::toJSON() const {
    nlohmann::ordered_json portsJSON;
    portsJSON["web"] = ports.web;
    portsJSON["api"] = ports.api;
    portsJSON["secureApi"] = optionalPort(ports.secureApi);
    portsJSON["lyricsWorker"] = optionalPort(ports.lyricsWorker);
    portsJSON["cue"] = optionalPort(ports.cue);

    nlohmann::ordered_json document;
    document["version"] = version;
    // The session id is always written in lowercase.
    document["runtimeSessionId"] = runtimeSessionId.lowercasedString();
    document["generation"] = generation;
    document["runtimeKind"] = runtimeKind;
    document["runtimeContour"] = runtimeContour;
    document["pid"] = pid;
    document["processStartedAt"] = processStartedAt;
    document["issuedAt"] = issuedAt;
    document["expiresAt"] = expiresAt;
    document["ports"] = std::move(portsJSON);
    document["bridgeProtocolVersion"] = bridgeProtocolVersion;
    document["runtimeBuildHash"] = runtimeBuildHash;
    document["bridgeBuildHash"] = bridgeBuildHash;
    document["leaseToken"] = leaseToken;
    return document;
}

std::string ActiveRuntimeLeasePayload::encoded() const { return JSONWriter::ordered(toJSON()); }

std::optional<ActiveRuntimeLeasePayload> ActiveRuntimeLeasePayload::decode(std::string_view bytes) {
    auto parsed = StrictJSON::tryParse(bytes, static_cast<std::size_t>(GeneratedRuntimeContours::ActiveRuntimeLease::maximumBytes));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& d = *parsed;
    if (!StrictJSON::hasExactKeys(d, {"version", "runtimeSessionId", "generation", "runtimeKind", "runtimeContour", "pid",
                                      "processStartedAt", "issuedAt", "expiresAt", "ports", "bridgeProtocolVersion",
                                      "runtimeBuildHash", "bridgeBuildHash", "leaseToken"})) {
        return std::nullopt;
    }
    // Both lookups are safe because hasExactKeys has just required "ports".
    const nlohmann::json& p = d["ports"];
    if (!StrictJSON::hasExactKeys(p, {"web", "api", "secureApi", "lyricsWorker", "cue"})) return std::nullopt;

    ActiveRuntimeLeasePayload lease;
    // Each helper copies a field only when it has the right type and reports whether it did; the
    // || chains below stop at the first failure.
    auto integerInto = [&d](const char* name, std::int64_t& out) {
        auto value = StrictJSON::integer(d, name);
        if (value) out = *value;
        return value.has_value();
    };
    auto stringInto = [&d](const char* name, std::string& out) {
        const std::string* value = StrictJSON::string(d, name);
        if (value) out = *value;
        return value != nullptr;
    };
    std::int64_t pid = 0;
    if (!integerInto("version", lease.version) || !integerInto("generation", lease.generation) ||
        !integerInto("pid", pid) || !integerInto("bridgeProtocolVersion", lease.bridgeProtocolVersion)) {
        return std::nullopt;
    }
    // The pid is read as 64-bit and range-checked, so 4294967296 is rejected rather than
    // truncated.
    if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    lease.pid = static_cast<std::int32_t>(pid);
    std::string session;
    if (!stringInto("runtimeSessionId", session) || !stringInto("runtimeKind", lease.runtimeKind) ||
        !stringInto("runtimeContour", lease.runtimeContour) || !stringInto("processStartedAt", lease.processStartedAt) ||
        !stringInto("issuedAt", lease.issuedAt) || !stringInto("expiresAt", lease.expiresAt) ||
        !stringInto("runtimeBuildHash", lease.runtimeBuildHash) || !stringInto("bridgeBuildHash", lease.bridgeBuildHash) ||
        !stringInto("leaseToken", lease.leaseToken)) {
        return std::nullopt;
    }
    auto uuid = UUID::parse(session);
    // A session id that UUID::parse does not accept fails the whole lease.
    if (!uuid) return std::nullopt;
    lease.runtimeSessionId = *uuid;

    auto web = StrictJSON::integer(p["web"]);
    auto api = StrictJSON::integer(p["api"]);
    // Unlike the other three ports, web and api must be integers; null is refused.
    if (!web || !api) return std::nullopt;
    lease.ports.web = *web;
    lease.ports.api = *api;
    if (!readOptionalPort(p, "secureApi", lease.ports.secureApi) ||
        !readOptionalPort(p, "lyricsWorker", lease.ports.lyricsWorker) || !readOptionalPort(p, "cue", lease.ports.cue)) {
        return std::nullopt;
    }
    return lease;
}

}  // namespace stagora
