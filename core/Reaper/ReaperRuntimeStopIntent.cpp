/*
 * Converts the bridge's stop intent between its JSON text and the struct. decode is strict about
 * size, shape, keys and value types, and any mismatch gives an empty result; encode writes the
 * three fields in a fixed order.
 */
#include "Reaper/ReaperRuntimeStopIntent.h"

#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

std::optional<ReaperRuntimeStopIntent> ReaperRuntimeStopIntent::decode(std::string_view json, std::size_t maximumBytes) {
    auto document = StrictJSON::tryParse(json, maximumBytes);
    if (!document || !document->is_object()) return std::nullopt;
    // The bridge writes exactly these keys; an extra one means a format this reader does not know.
    if (!StrictJSON::hasExactKeys(*document, {"version", "token", "stoppedAtMs"})) return std::nullopt;
    auto version = StrictJSON::integer(*document, "version");
    const std::string* token = StrictJSON::string(*document, "token");
    auto stoppedAtMs = StrictJSON::integer(*document, "stoppedAtMs");
    // A key of the wrong type, such as "version": "1", leaves its accessor empty and fails the
    // decode, while a version of 7 still passes.
    if (!version || !token || !stoppedAtMs) return std::nullopt;
    return ReaperRuntimeStopIntent{*version, *token, *stoppedAtMs};
}

std::string ReaperRuntimeStopIntent::encode() const {
    nlohmann::ordered_json document;
    document["version"] = version;
    document["token"] = token;
    document["stoppedAtMs"] = stoppedAtMs;
    return JSONWriter::ordered(document);
}

}  // namespace stagora
