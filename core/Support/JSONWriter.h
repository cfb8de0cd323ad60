#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support/Error.h"

namespace stagora {

// Compact JSON text: no spaces, no indentation, non-ASCII written as UTF-8.
// A value that has no JSON form (a non-finite number, a string that is not UTF-8)
// throws EncodingError; nothing partial is ever returned.
class JSONWriter {
public:
    class EncodingError final : public Error {
    public:
        explicit EncodingError(std::string detail) : detail_(std::move(detail)) {}
        std::string message() const override { return "The value cannot be written as JSON: " + detail_; }
        std::string typeName() const override { return "JSONEncodingError"; }

    private:
        std::string detail_;
    };

    // Members in ascending order of their names (byte order).
    static std::string sorted(const nlohmann::json& value);
    // Members in the order they were inserted.
    static std::string ordered(const nlohmann::ordered_json& value);
    // Writes every "/" as "\/", as the documents shared with the payloads always had it.
    // Takes compact JSON text; a solidus can only occur inside a string there.
    static std::string escapingSolidus(std::string_view jsonText);
};

}  // namespace stagora
