#include "KaraokeUUID.h"

#include "Support/UUID.h"

#include <glib.h>

#include <cstdint>
#include <limits>

namespace stagora {

bool isKaraokeUUIDText(std::string_view text) { return UUID::parse(text).has_value(); }

std::string canonicalKaraokeUUID(std::string_view text) {
    const auto identifier = UUID::parse(text);
    return identifier ? identifier->uuidString() : std::string(text);
}

namespace {

// Fixed namespace of the display identifiers; changing it would rename every display.
constexpr UUID::Bytes displayNamespace = {0x5b, 0x0e, 0x4c, 0x7a, 0x93, 0x1d, 0x4f, 0x62,
                                          0xa8, 0x3c, 0x27, 0x11, 0xd6, 0x40, 0x9e, 0x85};

}  // namespace

// The shared UUID type makes random and parsed identifiers only; the display identifiers are
// name-based, so that the same display always gets the same one.
std::string nameBasedKaraokeUUID(std::string_view name) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(checksum, displayNamespace.data(), displayNamespace.size());
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
    std::uint8_t digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    UUID::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes).uuidString();
}

std::string randomKaraokeUUID() { return UUID::random().uuidString(); }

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
