#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stagora::Base64URL {

// Unpadded base64url (RFC 4648 section 5); 32 bytes give 43 characters.
std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Strict: any character outside the alphabet or an impossible length gives nothing.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace stagora::Base64URL

namespace stagora::Base64 {

// Standard padded Base64 without line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
// Strict standard Base64: padding required, nothing outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace stagora::Base64
