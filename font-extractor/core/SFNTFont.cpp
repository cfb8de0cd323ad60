#include "SFNTFont.h"

#include <algorithm>

#include FT_TRUETYPE_TABLES_H

namespace stagora {

namespace {

constexpr std::uint32_t tagHead = SFNTFont::tag("head");
constexpr std::uint32_t tagOS2 = SFNTFont::tag("OS/2");
constexpr std::uint32_t tagCmap = SFNTFont::tag("cmap");
constexpr std::uint32_t tagName = SFNTFont::tag("name");
constexpr std::uint32_t tagDSIG = SFNTFont::tag("DSIG");
constexpr std::uint32_t tagCFF = SFNTFont::tag("CFF ");
constexpr std::uint32_t tagCFF2 = SFNTFont::tag("CFF2");

constexpr std::uint32_t wholeFileChecksum = 0xB1B0AFBA;
constexpr std::size_t maximumTables = 4095;

[[noreturn]] void fail(FontResourceError::Case value) { throw FontResourceError(value); }

void append16(std::uint16_t value, SFNTFont::Bytes& to)
{
    to.push_back(std::uint8_t(value >> 8));
    to.push_back(std::uint8_t(value));
}

// Preview & Print without Editable, Restricted License, or Bitmap only: the face's
// outlines may not be carried into a document that someone can edit.
bool embeddingForbidden(std::uint16_t fsType)
{
    return (fsType & 0x000C) == 0x0004 || (fsType & 0x0002) != 0 || (fsType & 0x0200) != 0;
}

}  // namespace

void SFNTFont::append(std::uint32_t value, Bytes& to)
{
    to.push_back(std::uint8_t(value >> 24));
    to.push_back(std::uint8_t(value >> 16));
    to.push_back(std::uint8_t(value >> 8));
    to.push_back(std::uint8_t(value));
}

std::uint32_t SFNTFont::checksum(const std::uint8_t* bytes, std::size_t count)
{
    std::uint32_t sum = 0;
    for (std::size_t offset = 0; offset < count; offset += 4) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            word <<= 8;
            if (offset + i < count)
                word |= bytes[offset + i];
        }
        sum += word;
    }
    return sum;
}

SFNTFont::Bytes SFNTFont::extract(FT_Face face)
{
    if (face == nullptr || !FT_IS_SFNT(face))
        fail(FontResourceError::Case::malformed);
    FT_ULong count = 0;
    if (FT_Sfnt_Table_Info(face, 0, nullptr, &count) != 0)
        fail(FontResourceError::Case::malformed);

    // The directory alone says how many tables there are and how long each is. A file may point
    // thousands of entries at one blob, so the file's size bounds nothing: the count and the total
    // are checked on the directory, before a single table is copied.
    std::map<std::uint32_t, std::uint64_t> lengths;
    for (FT_UInt index = 0; index < count; ++index) {
        FT_ULong tableTag = 0;
        FT_ULong length = 0;
        if (FT_Sfnt_Table_Info(face, index, &tableTag, &length) != 0)
            fail(FontResourceError::Case::malformed);
        if (std::uint32_t(tableTag) == tagDSIG)
            continue;
        lengths[std::uint32_t(tableTag)] = length;  // a tag that comes twice keeps the later entry
    }
    check(lengths, [face] {
        // Only the embedding field is read here; check() asked for it after OS/2's length passed.
        Bytes os2(10);
        FT_ULong loaded = os2.size();
        if (FT_Load_Sfnt_Table(face, FT_ULong(tagOS2), 0, os2.data(), &loaded) != 0 || loaded != os2.size())
            fail(FontResourceError::Case::malformed);
        return std::uint16_t((os2[8] << 8) | os2[9]);
    });

    // One copy per tag: the platform hands out a table by its tag, so a repeated entry would
    // only copy the same bytes again.
    TableMap tables;
    for (const auto& [tableTag, length] : lengths) {
        Bytes bytes(length);
        if (length > 0) {
            FT_ULong loaded = FT_ULong(length);
            if (FT_Load_Sfnt_Table(face, FT_ULong(tableTag), 0, bytes.data(), &loaded) != 0 || loaded != length)
                fail(FontResourceError::Case::malformed);
        }
        tables[tableTag] = std::move(bytes);
    }
    return assemble(std::move(tables));
}

void SFNTFont::check(const std::map<std::uint32_t, std::uint64_t>& lengths, const std::function<std::uint16_t()>& fsType)
{
    const auto head = lengths.find(tagHead);
    if (head == lengths.end() || head->second < 54)
        fail(FontResourceError::Case::malformed);
    const auto os2 = lengths.find(tagOS2);
    if (os2 == lengths.end() || os2->second < 10)
        fail(FontResourceError::Case::malformed);
    if (!lengths.contains(tagCmap) || !lengths.contains(tagName))
        fail(FontResourceError::Case::malformed);
    if (embeddingForbidden(fsType()))
        fail(FontResourceError::Case::restricted);
    if (lengths.size() > maximumTables)
        fail(FontResourceError::Case::malformed);
    std::uint64_t estimate = 12 + 16 * std::uint64_t(lengths.size());
    for (const auto& entry : lengths)
        estimate += entry.second + 3;
    if (estimate > std::uint64_t(maximumBytes))
        fail(FontResourceError::Case::tooLarge);
}

SFNTFont::Bytes SFNTFont::assemble(TableMap tables)
{
    std::map<std::uint32_t, std::uint64_t> lengths;
    for (const auto& [tableTag, bytes] : tables)
        lengths[tableTag] = bytes.size();
    check(lengths, [&tables] {
        const Bytes& os2 = tables.at(tagOS2);
        return std::uint16_t((os2[8] << 8) | os2[9]);
    });

    // The adjustment is computed over the finished file with these bytes zero.
    auto& head = tables.at(tagHead);
    std::fill(head.begin() + 8, head.begin() + 12, std::uint8_t(0));

    // The map is ordered by tag as an unsigned integer, which is the directory order.
    const std::size_t n = tables.size();
    const bool cff = tables.contains(tagCFF) || tables.contains(tagCFF2);
    std::uint16_t power = 1;
    std::uint16_t log2 = 0;
    while (std::size_t(power) * 2 <= n) {
        power = std::uint16_t(power * 2);
        ++log2;
    }
    const auto searchRange = std::uint16_t(16 * power);

    Bytes out;
    std::size_t size = 12 + 16 * n;
    for (const auto& entry : tables)
        size += (entry.second.size() + 3) & ~std::size_t(3);
    out.reserve(size);
    append(cff ? 0x4F54544F : 0x00010000, out);
    append16(std::uint16_t(n), out);
    append16(searchRange, out);
    append16(log2, out);
    append16(std::uint16_t(16 * n - searchRange), out);

    std::uint32_t offset = std::uint32_t(12 + 16 * n);
    std::uint32_t headOffset = 0;
    for (const auto& [tableTag, bytes] : tables) {
        if (tableTag == tagHead)
            headOffset = offset;
        append(tableTag, out);
        append(checksum(bytes), out);
        append(offset, out);
        append(std::uint32_t(bytes.size()), out);
        offset += (std::uint32_t(bytes.size()) + 3) & ~std::uint32_t(3);
    }
    for (const auto& [tableTag, bytes] : tables) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        while (out.size() % 4 != 0)
            out.push_back(0);
    }

    const std::uint32_t adjustment = wholeFileChecksum - checksum(out);
    out[headOffset + 8] = std::uint8_t(adjustment >> 24);
    out[headOffset + 9] = std::uint8_t(adjustment >> 16);
    out[headOffset + 10] = std::uint8_t(adjustment >> 8);
    out[headOffset + 11] = std::uint8_t(adjustment);
    return out;
}

}  // namespace stagora
