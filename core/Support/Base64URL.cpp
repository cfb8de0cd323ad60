/*
 * Encodes and decodes standard padded Base64 and its unpadded URL-safe variant. The URL-safe
 * functions are built on the standard ones: encoding writes standard text, then drops "=" and maps
 * "+" to "-" and "/" to "_"; decoding maps those back, pads to a multiple of four and hands the
 * result to the standard decoder.
 */
#include "Support/Base64URL.h"

#include <array>

namespace stagora {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the index of c in alphabet, or -1 for any other character, "=" included.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each pass packs three bytes into 24 bits and writes four 6-bit indices; the condition stops
    // before a group of fewer than three bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two trailing bytes become two or three characters plus padding: the single byte 0x41
    // gives "QQ==", and two bytes give three characters and one "=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // "=" counts as padding only in the third or fourth place of the final group; anywhere
            // else it reaches valueOf and fails.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[k] = valueOf(c);
            if (v[k] < 0) return std::nullopt;
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Each "=" drops one output byte: two padding characters leave one byte, one leaves two.
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string Base64URL::encode(std::span<const std::uint8_t> bytes) {
    std::string text = Base64::encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64URL::decode(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    while (standard.size() % 4 != 0) standard += '=';
    // One leftover character cannot carry a byte.
    if (standard.size() >= 4 && standard.compare(standard.size() - 3, 3, "===") == 0) return std::nullopt;
    // For example "QQ" becomes "QQ==" and decodes to one byte, while "Q" would become "Q===" and
    // is refused above. Empty text stays empty and decodes to no bytes.
    return Base64::decode(standard);
}

}  // namespace stagora
