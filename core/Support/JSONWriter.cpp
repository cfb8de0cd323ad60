/*
 * Writes nlohmann JSON values as compact text after checking that the whole tree has a JSON form.
 */
#include "Support/JSONWriter.h"

#include <cmath>

namespace stagora {

namespace {

template <typename Json>
void requireFinite(const Json& value) {
    // Walks every nested value, because the library would write a non-finite float as null instead
    // of failing.
    if (value.is_number_float()) {
        if (!std::isfinite(value.template get<double>())) throw JSONWriter::EncodingError("a number is not finite");
    } else if (value.is_structured()) {
        for (const auto& element : value) requireFinite(element);
    }
}

template <typename Json>
std::string dumpCompact(const Json& value) {
    requireFinite(value);
    try {
        // Indent -1 writes no whitespace, false keeps non-ASCII as UTF-8, and the strict handler
        // throws on text that is not UTF-8; that exception is turned into EncodingError.
        return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JSONWriter::EncodingError(e.what());
    }
}

}  // namespace

std::string JSONWriter::sorted(const nlohmann::json& value) { return dumpCompact(value); }

std::string JSONWriter::ordered(const nlohmann::ordered_json& value) { return dumpCompact(value); }

std::string JSONWriter::escapingSolidus(std::string_view jsonText) {
    std::string out;
    out.reserve(jsonText.size());
    for (char c : jsonText) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace stagora
