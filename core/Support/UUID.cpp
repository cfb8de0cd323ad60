/*
 * Creates, reads and writes 128-bit identifiers. `random` fills 16 bytes from the secure source
 * and then sets the version and variant bits. `parse` reads 32 hex digits around four fixed
 * hyphens. Both text forms come from one helper that is given a digit table, upper-case or
 * lower-case.
 */
#include "Support/UUID.h"

#include <span>
#include <system_error>

#include "Support/SecureRandom.h"

namespace stagora {

namespace {

// Hyphens sit after groups of 8, 4, 4 and 4 digits, at text positions 8, 13, 18 and 23.
constexpr bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string text(const UUID::Bytes& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

UUID UUID::random() {
    Bytes bytes{};
    // A nonzero result is taken as an errno-style code.
    if (int error = SecureRandom::fill(std::span(bytes))) {
        throw std::system_error(error, std::generic_category(), "secure random generation failed");
    }
    // The high nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10
    // (the variant).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (isHyphenAt(i)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        // An even nibble fills the high half and an odd one the low half; e.g. "A1" gives 0xA0 and
        // then 0xA1.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const { return text(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowercasedString() const { return text(bytes_, "0123456789abcdef"); }

}  // namespace stagora
