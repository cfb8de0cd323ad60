#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace stagora {

// A signed 64-bit decimal integer: one optional "+" or "-", then ASCII digits only, and
// nothing that does not fit (std::from_chars refuses the "+").
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace stagora
