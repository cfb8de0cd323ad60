#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support/Error.h"

namespace stagora {

// The one way documents from disk, sockets and peers are read. The size is checked
// before any parsing; duplicate member names, ill-formed UTF-8 and absurd nesting are
// refused; the typed accessors never convert (a boolean is not a number, 1.0 is not
// an integer, "1" is not a number).
class StrictJSON {
public:
    class ParseError final : public Error {
    public:
        enum class Kind { tooLarge, syntax, duplicateKey, notAContainer };
        ParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
        Kind kind() const { return kind_; }
        std::string message() const override;
        std::string typeName() const override { return "StrictJSONParseError"; }

    private:
        Kind kind_;
        std::string detail_;
    };

    // Deeper documents are refused; nothing the system reads comes near it.
    static constexpr int maximumDepth = 512;

    // Parses `text` of at most `maximumBytes` bytes. Unless `allowScalarTopLevel`, the
    // top level must be an object or an array. Throws ParseError.
    static nlohmann::json parse(std::string_view text, std::size_t maximumBytes, bool allowScalarTopLevel = false);
    // The same, with every failure folded into nothing.
    static std::optional<nlohmann::json> tryParse(std::string_view text, std::size_t maximumBytes,
                                                  bool allowScalarTopLevel = false) noexcept;

    // True when `value` is an object whose member names are exactly `names`.
    static bool hasExactKeys(const nlohmann::json& value, std::initializer_list<std::string_view> names);
    // The member, or null when `object` is not an object or lacks it.
    static const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

    // Exact kinds. integer: a JSON integer literal within the signed 64-bit range.
    static std::optional<std::int64_t> integer(const nlohmann::json& value);
    static std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view name);
    // Any number (integer or fraction), never a boolean.
    static std::optional<double> number(const nlohmann::json& value);
    static std::optional<bool> boolean(const nlohmann::json& value);
    static std::optional<bool> boolean(const nlohmann::json& object, std::string_view name);
    static const std::string* string(const nlohmann::json& value);
    static const std::string* string(const nlohmann::json& object, std::string_view name);
};

}  // namespace stagora
