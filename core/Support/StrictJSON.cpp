/*
 * Parses JSON text under stricter rules than the library's and reads typed members out of the
 * result. parse refuses oversized text and NUL bytes first, then runs the nlohmann parser with a
 * callback that limits nesting and refuses repeated member names, and can finally insist on an
 * object or array at top level. tryParse turns any failure into an empty optional. The accessors
 * give null or an empty optional on a type mismatch, so member and a conversion can be chained
 * without throwing.
 */
#include "Support/StrictJSON.h"

#include <limits>
#include <set>
#include <vector>

namespace stagora {

using nlohmann::json;

std::string StrictJSON::ParseError::message() const {
    switch (kind_) {
    case Kind::tooLarge: return "The JSON document is larger than its limit.";
    case Kind::duplicateKey: return "The JSON document repeats the member name \"" + detail_ + "\".";
    case Kind::notAContainer: return "The JSON document is not an object or an array.";
    case Kind::syntax: break;
    }
    // Syntax errors leave the switch and get the generic message with the parser's text.
    return "The data is not valid JSON: " + detail_;
}

json StrictJSON::parse(std::string_view text, std::size_t maximumBytes, bool allowScalarTopLevel) {
    if (text.size() > maximumBytes) throw ParseError(ParseError::Kind::tooLarge, {});
    // JSON text holds no raw NUL, and the parser takes one for the end of its input: a
    // document followed by a NUL and anything at all would pass as the document alone.
    if (text.find('\0') != std::string_view::npos) throw ParseError(ParseError::Kind::syntax, "a NUL byte in the text");
    // One set of names per open object; a name seen twice in one object is refused
    // instead of silently keeping the last value.
    std::vector<std::set<std::string>> names;
    auto callback = [&names](int depth, json::parse_event_t event, json& parsed) -> bool {
        // A ParseError thrown here is not a json::exception, so it passes the catch below
        // unchanged and keeps its kind.
        if (depth > maximumDepth) throw ParseError(ParseError::Kind::syntax, "nesting too deep");
        switch (event) {
        // Only objects push a set and arrays do not, so a key is always checked against the
        // innermost open object.
        case json::parse_event_t::object_start: names.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!names.empty()) names.pop_back();
            break;
        case json::parse_event_t::key: {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!names.empty() && !names.back().insert(key).second) {
                throw ParseError(ParseError::Kind::duplicateKey, key);
            }
            break;
        }
        default: break;
        }
        return true;
    };
    json result;
    try {
        // The callback returns true for every event, so no value is dropped; exceptions are on and
        // comments are refused.
        result = json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const json::exception& e) {
        throw ParseError(ParseError::Kind::syntax, e.what());
    }
    if (!allowScalarTopLevel && !result.is_object() && !result.is_array()) {
        throw ParseError(ParseError::Kind::notAContainer, {});
    }
    return result;
}

std::optional<json> StrictJSON::tryParse(std::string_view text, std::size_t maximumBytes,
                                         bool allowScalarTopLevel) noexcept {
    try {
        return parse(text, maximumBytes, allowScalarTopLevel);
    } catch (...) {
        return std::nullopt;
    }
}

bool StrictJSON::hasExactKeys(const json& value, std::initializer_list<std::string_view> names) {
    // Matching size plus every listed name being present: {"a":1,"b":2} matches {"a","b"} but not
    // {"a"}.
    if (!value.is_object() || value.size() != names.size()) return false;
    for (std::string_view name : names) {
        if (!value.contains(name)) return false;
    }
    return true;
}

const json* StrictJSON::member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> StrictJSON::integer(const json& value) {
    // is_number_integer is also true for unsigned numbers, so those are kept only up to the int64
    // maximum; floats such as 1.0 give nothing.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> StrictJSON::integer(const json& object, std::string_view name) {
    const json* m = member(object, name);
    return m ? integer(*m) : std::nullopt;
}

std::optional<double> StrictJSON::number(const json& value) {
    if (!value.is_number()) return std::nullopt;
    // Any number, integer or float, is converted to double.
    return value.get<double>();
}

std::optional<bool> StrictJSON::boolean(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<bool> StrictJSON::boolean(const json& object, std::string_view name) {
    const json* m = member(object, name);
    return m ? boolean(*m) : std::nullopt;
}

const std::string* StrictJSON::string(const json& value) {
    // The pointer points into `value` and lives only as long as it does.
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

const std::string* StrictJSON::string(const json& object, std::string_view name) {
    const json* m = member(object, name);
    return m ? string(*m) : nullptr;
}

}  // namespace stagora
