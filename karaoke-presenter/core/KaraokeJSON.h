#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace stagora {

// The reader refused the text: not JSON, a bare scalar at the top, or a key given twice.
class KaraokeJSONReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The document is JSON but a value is missing or of the wrong type for the record.
class KaraokeJSONDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a document whose top level must be an object or an array; keys are unique (the shared
// strict reader, its refusals raised as the presenter's reader error).
nlohmann::json readKaraokeJSONDocument(std::string_view text);

// Compact text with "/" escaped as "\/", the form every protocol line has always used.
// Invalid UTF-8 in a string is replaced by U+FFFD.
std::string karaokeJSONText(const nlohmann::ordered_json& value);

// Typed look-ups that raise decoder errors naming the key; the shared reader's look-ups answer
// nothing instead, and the presenter's records report which key failed.
const nlohmann::json& requireKey(const nlohmann::json& object, const std::string& key);
std::string decodeString(const nlohmann::json& object, const std::string& key);
bool decodeBool(const nlohmann::json& object, const std::string& key);
std::int64_t decodeInt64(const nlohmann::json& object, const std::string& key);

}  // namespace stagora
