/*
 * Decodes and re-encodes UTF-8 under strict rules and classifies single Unicode scalars. `scalars`
 * walks the bytes once and fails on the first bad sequence. `isValid` is that same walk with the
 * result thrown away. `encode` writes each scalar in its shortest form, so for valid input
 * `encode(*scalars(x))` gives `x` back. The two classifiers look at one scalar and keep no state:
 * one asks GLib for the general category, the other uses a fixed table.
 */
#include "Support/UTF8.h"

#include <glib.h>

namespace stagora {

std::optional<std::vector<char32_t>> UTF8::scalars(std::string_view bytes) {
    std::vector<char32_t> out;
    // Every scalar takes at least one byte, so the vector never holds more than `bytes.size()`
    // entries and never has to grow.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t length;
        char32_t value;
        char32_t minimum;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            // Lead byte 110xxxxx carries five payload bits; the minimum 0x80 refuses overlong
            // forms, e.g. C0 80 decodes to 0, which is below 0x80.
            length = 2, value = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, value = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, value = b0 & 0x07, minimum = 0x10000;
        } else {
            // A continuation byte (10xxxxxx) or F8–FF in lead position is refused.
            return std::nullopt;
        }
        // A sequence cut short at the end of the text is refused.
        if (i + length > bytes.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits; e.g. E2 82 AC: 0x2, then 0x82, then (0x82 <<
            // 6) | 0x2C = 0x20AC.
            value = (value << 6) | (b & 0x3F);
        }
        // For example, F4 90 80 80 decodes to 0x110000, which is above the limit, and ED A0 80
        // decodes to 0xD800, a surrogate.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        out.push_back(value);
        i += length;
    }
    return out;
}

bool UTF8::isValid(std::string_view bytes) { return scalars(bytes).has_value(); }

std::string UTF8::encode(const std::vector<char32_t>& scalars) {
    std::string out;
    for (char32_t c : scalars) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Values at or above 0x10000 take four bytes; the top three bits come from `c >> 18`.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool UTF8::isAlphanumeric(char32_t scalar) {
    // Letters, marks and numbers of every kind count; punctuation, symbols, separators and
    // controls fall to the default.
    switch (g_unichar_type(static_cast<gunichar>(scalar))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER: return true;
    default: return false;
    }
}

bool UTF8::isWhiteSpace(char32_t scalar) {
    switch (scalar) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 to U+200A, the spaces of fixed widths, are taken as a range; U+200B just past
            // it is not counted.
            return scalar >= 0x2000 && scalar <= 0x200A;
    }
}

}  // namespace stagora
