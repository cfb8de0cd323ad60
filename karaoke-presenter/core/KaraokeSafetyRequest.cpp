/*
 * Parses and checks one request line, or extracts just its request identifier so a failure reply
 * can be addressed. parse rejects oversized lines, arrays and unknown keys, decodes the fields,
 * and then checks the identifier and which keys each command allows.
 */
#include "KaraokeSafetyRequest.h"

#include "KaraokeJSON.h"
#include "KaraokeSafetyProtocolError.h"
#include "KaraokeUUID.h"

namespace stagora {

KaraokeSafetyRequest KaraokeSafetyRequest::parse(std::string_view line) {
    // The size limit is checked before any parsing.
    if (line.size() > maximumLineBytes) throw KaraokeSafetyProtocolError::invalidRequest();
    const nlohmann::json document = readKaraokeJSONDocument(line);
    if (document.is_array()) throw KaraokeSafetyProtocolError::invalidRequest();
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.key() != "command" && it.key() != "requestId" && it.key() != "shortcut") {
            throw KaraokeSafetyProtocolError::invalidRequest();
        }
    }

    KaraokeSafetyRequest request;
    request.command = decodeString(document, "command");
    request.requestId = decodeString(document, "requestId");
    const auto shortcutValue = document.find("shortcut");
    const bool hasShortcutKey = shortcutValue != document.end();
    // A null shortcut counts as absent for decoding, but the key itself still counts as present in
    // the checks below.
    if (hasShortcutKey && !shortcutValue->is_null()) {
        if (!shortcutValue->is_object()) throw KaraokeJSONDecodeError("Expected an object for key \"shortcut\".");
        request.shortcut = KaraokeEmergencyShortcut::decode(*shortcutValue);
    }

    // Runs after the shortcut is decoded, so an error from a bad shortcut comes before one from a
    // bad identifier.
    if (!isKaraokeUUIDText(request.requestId)) throw KaraokeSafetyProtocolError::invalidRequest();

    if (request.command == "prepare-shortcut") {
        // A missing or null shortcut on prepare-shortcut is a shortcut error, not a request error.
        if (!hasShortcutKey || shortcutValue->is_null()) throw KaraokeSafetyProtocolError::invalidShortcut();
        // The shortcut is read again by its own parser so its size limit and exact key set apply.
        request.shortcut = KaraokeEmergencyShortcut::parse(shortcutValue->dump());
    } else if (request.command == "ticket" || request.command == "commit-shortcut" ||
               request.command == "rollback-shortcut" || request.command == "stop") {
        // Even "shortcut": null is refused for these commands.
        if (hasShortcutKey) throw KaraokeSafetyProtocolError::invalidRequest();
    } else {
        throw KaraokeSafetyProtocolError::invalidRequest();
    }
    return request;
}

// Any std::exception is turned into nothing. The line size limit is not applied here.
std::optional<std::string> KaraokeSafetyRequest::findRequestId(std::string_view line) {
    try {
        const nlohmann::json document = readKaraokeJSONDocument(line);
        if (!document.is_object()) return std::nullopt;
        auto found = document.find("requestId");
        if (found == document.end() || !found->is_string()) return std::nullopt;
        const std::string value = found->get<std::string>();
        if (!isKaraokeUUIDText(value)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace stagora
