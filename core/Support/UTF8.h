#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
class UTF8 {
public:
    static bool isValid(std::string_view bytes);
    // The Unicode scalars of the text, or nothing when it is not valid UTF-8.
    static std::optional<std::vector<char32_t>> scalars(std::string_view bytes);
    static std::string encode(const std::vector<char32_t>& scalars);
    // A letter, mark or digit of any script (general categories L*, M* and N*).
    static bool isAlphanumeric(char32_t scalar);
    // Unicode's White_Space property (not the C locale's isspace).
    static bool isWhiteSpace(char32_t scalar);
};

}  // namespace stagora
