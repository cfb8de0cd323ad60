#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "FontResourceError.h"

namespace stagora {

// Turns one font face into the bytes of a stand-alone TrueType or OpenType file:
// every table but the digital signature, a directory sorted by tag, each table padded
// to four bytes, every checksum and the head table's checkSumAdjustment recomputed.
class SFNTFont {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Tag (four ASCII characters, big-endian) to the table's bytes.
    using TableMap = std::map<std::uint32_t, Bytes>;

    static constexpr std::int64_t maximumBytes = 33'554'432;

    static constexpr std::uint32_t tag(const char (&text)[5])
    {
        return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
               (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
    }

    // Copies the face's tables one by one through FreeType and assembles them.
    static Bytes extract(FT_Face face);
    // Needs nothing of the platform: checks the tables and lays out the file.
    static Bytes assemble(TableMap tables);
    static std::uint32_t checksum(const std::uint8_t* bytes, std::size_t count);
    static std::uint32_t checksum(const Bytes& bytes) { return checksum(bytes.data(), bytes.size()); }

private:
    // The refusals, in their fixed order, decided from the tables' lengths alone; fsType is
    // asked for only once the OS/2 table is known to hold it.
    static void check(const std::map<std::uint32_t, std::uint64_t>& lengths, const std::function<std::uint16_t()>& fsType);
    static void append(std::uint32_t value, Bytes& to);
};

}  // namespace stagora
