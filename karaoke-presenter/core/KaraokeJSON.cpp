#include "KaraokeJSON.h"

#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

nlohmann::json readKaraokeJSONDocument(std::string_view text) {
    try {
        // The callers bound their texts (a request line, an argument), so the text's own size is the limit.
        return StrictJSON::parse(text, text.size());
    } catch (const StrictJSON::ParseError& error) {
        throw KaraokeJSONReadError(error.message());
    }
}

std::string karaokeJSONText(const nlohmann::ordered_json& value) {
    // Unlike the shared writer, a line never fails on a text that is not UTF-8: lines may quote bad
    // input byte for byte (a reader error echoing what it read), and U+FFFD takes its place.
    return JSONWriter::escapingSolidus(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
