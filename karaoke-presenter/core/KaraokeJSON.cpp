#include "KaraokeJSON.h"

#include <set>
#include <vector>

namespace stagora {

namespace {

std::string readerMessage(const std::exception& error) {
    std::string text = error.what();
    // nlohmann prefixes its messages with an internal tag such as "[json.exception.parse_error.101] ".
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return "The JSON text is not valid: " + text;
}

}  // namespace

nlohmann::json readKaraokeJSONDocument(std::string_view text) {
    std::vector<std::set<std::string>> keysSeen;
    bool duplicate = false;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
        case nlohmann::json::parse_event_t::object_start: keysSeen.emplace_back(); break;
        case nlohmann::json::parse_event_t::object_end:
            if (!keysSeen.empty()) keysSeen.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!keysSeen.empty() && !keysSeen.back().insert(parsed.get<std::string>()).second) duplicate = true;
            break;
        default: break;
        }
        return true;
    };
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const nlohmann::json::exception& error) {
        throw KaraokeJSONReadError(readerMessage(error));
    }
    if (duplicate) throw KaraokeJSONReadError("The JSON text is not valid: an object repeats a key.");
    if (!document.is_object() && !document.is_array()) {
        throw KaraokeJSONReadError("The JSON text is not valid: its top level is neither an object nor an array.");
    }
    return document;
}

std::string karaokeJSONText(const nlohmann::ordered_json& value) {
    // Texts that reach a line may quote bad input byte for byte (a reader error echoing what it
    // read); an invalid UTF-8 sequence becomes U+FFFD rather than costing the whole line.
    const std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A "/" can only occur inside a string in JSON text, so escaping every one is safe.
    std::string text;
    text.reserve(compact.size() + 8);
    for (char c : compact) {
        if (c == '/') text += "\\/";
        else text += c;
    }
    return text;
}

const nlohmann::json& requireKey(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) throw KaraokeJSONDecodeError("Expected a JSON object.");
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        throw KaraokeJSONDecodeError("No value for key \"" + key + "\".");
    }
    return *found;
}

std::string decodeString(const nlohmann::json& object, const std::string& key) {
    const auto& value = requireKey(object, key);
    if (!value.is_string()) throw KaraokeJSONDecodeError("Expected a string for key \"" + key + "\".");
    return value.get<std::string>();
}

bool decodeBool(const nlohmann::json& object, const std::string& key) {
    const auto& value = requireKey(object, key);
    if (!value.is_boolean()) throw KaraokeJSONDecodeError("Expected a Boolean for key \"" + key + "\".");
    return value.get<bool>();
}

std::int64_t decodeInt64(const nlohmann::json& object, const std::string& key) {
    const auto& value = requireKey(object, key);
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw KaraokeJSONDecodeError("The number for key \"" + key + "\" does not fit a 64-bit integer.");
        }
        return value.get<std::int64_t>();
    }
    throw KaraokeJSONDecodeError("Expected an integer for key \"" + key + "\".");
}

}  // namespace stagora
