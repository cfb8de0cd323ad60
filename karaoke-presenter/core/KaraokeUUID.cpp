#include "KaraokeUUID.h"

#include <glib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>

namespace stagora {

bool isKaraokeUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (hyphenPlace ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

std::string canonicalKaraokeUUID(std::string_view text) {
    std::string result(text);
    for (auto& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

namespace {

std::string formatUUID(const std::array<std::uint8_t, 16>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Fixed namespace of the display identifiers; changing it would rename every display.
constexpr std::array<std::uint8_t, 16> displayNamespace = {0x5b, 0x0e, 0x4c, 0x7a, 0x93, 0x1d, 0x4f, 0x62,
                                                           0xa8, 0x3c, 0x27, 0x11, 0xd6, 0x40, 0x9e, 0x85};

}  // namespace

std::string nameBasedKaraokeUUID(std::string_view name) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(checksum, displayNamespace.data(), displayNamespace.size());
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
    std::uint8_t digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return formatUUID(bytes);
}

std::string randomKaraokeUUID() {
    gchar* text = g_uuid_string_random();
    std::string result = canonicalKaraokeUUID(text);
    g_free(text);
    return result;
}

bool parseKaraokeDecimal(std::string_view text, long long minimum, long long maximum, long long& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    // Accumulate as a negative number so that the minimum of a 64-bit integer stays representable.
    long long accumulated = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (accumulated < (std::numeric_limits<long long>::min() + digit) / 10) return false;
        accumulated = accumulated * 10 - digit;
    }
    if (!negative) {
        if (accumulated == std::numeric_limits<long long>::min()) return false;
        accumulated = -accumulated;
    }
    if (accumulated < minimum || accumulated > maximum) return false;
    value = accumulated;
    return true;
}

}  // namespace stagora
