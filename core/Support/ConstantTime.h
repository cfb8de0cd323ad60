#pragma once

#include <string_view>

namespace stagora {

// Comparison of secrets whose duration does not depend on where they differ.
class ConstantTime {
public:
    // Byte-wise over the UTF-8 text; different lengths are unequal at once (the
    // length of a token is no secret).
    static bool equal(std::string_view a, std::string_view b) noexcept;
};

}  // namespace stagora
