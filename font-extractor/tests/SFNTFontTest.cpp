/*
 * Tests SFNTFont's three static operations: checksum over big-endian words, assemble from a
 * tag-keyed TableMap into a complete SFNT file, and extract from an open FreeType face. assemble
 * is checked on small synthetic tables for the directory header, table order and padding,
 * checksums and the head checkSumAdjustment. It is also checked for the order of its refusals: too
 * many tables, then missing or short required tables, then restricted embedding rights, with the
 * size limit checked after the table count. The extract tests use the installed DejaVu Sans file,
 * either as read or rebuilt with fixtures::buildFont after editing its tables, and reopen the
 * result with FreeType.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "FontFixtures.h"
#include "SFNTFont.h"

using stagora::FontResourceError;
using stagora::SFNTFont;
using fixtures::read16;
using fixtures::read32;
using fixtures::tag;

namespace {

using Case = FontResourceError::Case;

SFNTFont::Bytes filled(std::size_t size, std::uint8_t value = 0x11) { return SFNTFont::Bytes(size, value); }

// The four tables every face must carry, with an OS/2 whose fsType is given.
SFNTFont::TableMap minimalTables(std::uint16_t fsType = 0)
{
    SFNTFont::TableMap tables;
    // A 54-byte head and a 10-byte OS/2 are the shortest lengths assemble accepts, as the test of
    // missing tables shows; fsType is stored big-endian in OS/2 bytes 8 and 9.
    tables[tag("head")] = filled(54, 0x21);
    auto os2 = filled(10, 0x00);
    os2[8] = std::uint8_t(fsType >> 8);
    os2[9] = std::uint8_t(fsType);
    tables[tag("OS/2")] = os2;
    tables[tag("cmap")] = filled(8, 0x33);
    tables[tag("name")] = filled(12, 0x44);
    return tables;
}

// Returns the Case that assemble throws; a normal return is recorded as a non-fatal failure.
Case failureOf(const SFNTFont::TableMap& tables)
{
    try {
        SFNTFont::assemble(tables);
    } catch (const FontResourceError& error) {
        return error.value();
    }
    ADD_FAILURE() << "assemble succeeded";
    return Case::unavailable;
}

SFNTFont::TableMap withFillerTables(SFNTFont::TableMap tables, std::size_t total)
{
    // Adds one-byte tables tagged 0x7A000000 + i until the map holds total tables; the tables
    // already present count toward total.
    for (std::uint32_t i = 0; tables.size() < total; ++i)
        tables[0x7A000000 + i] = filled(1);  // "z\0.." sorts after every real tag used here
    return tables;
}

}  // namespace

TEST(SFNTFontTest, ChecksumAddsBigEndianWordsWithWrapAround)
{
    // An empty input sums to 0. A trailing partial word is padded with zeros, so "abc" reads as
    // 0x61626300. The sum wraps modulo 2^32: 0xFFFFFFFF + 2 gives 1.
    const struct {
        SFNTFont::Bytes bytes;
        std::uint32_t expected;
    } cases[] = {
        {{}, 0},
        {{'a', 'b', 'c'}, 0x61626300},
        {{'a', 'b', 'c', 'd', 'e'}, 0x61626364u + 0x65000000u},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02}, 0x00000001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SFNTFont::checksum(c.bytes), c.expected) << c.bytes.size() << " bytes";
}

TEST(SFNTFontTest, DirectoryHeaderFollowsTheTableCount)
{
    const struct {
        std::size_t tables;
        std::uint16_t searchRange, entrySelector, rangeShift;
    } cases[] = {{4, 64, 2, 0}, {9, 128, 3, 16}, {16, 256, 4, 0}, {17, 256, 4, 16}, {4095, 32768, 11, 32752}};
    for (const auto& c : cases) {
        const auto file = SFNTFont::assemble(withFillerTables(minimalTables(), c.tables));
        EXPECT_EQ(read16(file, 4), c.tables);
        EXPECT_EQ(read16(file, 6), c.searchRange) << c.tables;
        EXPECT_EQ(read16(file, 8), c.entrySelector) << c.tables;
        EXPECT_EQ(read16(file, 10), c.rangeShift) << c.tables;
    }
}

TEST(SFNTFontTest, TooManyTablesIsMalformedBeforeTheSizeCheck)
{
    // 4096 tables is one more than the 4095 accepted above. The glyf table alone would also exceed
    // the size limit, so a malformed result shows the table count is checked first.
    auto tables = withFillerTables(minimalTables(), 4096);
    tables[tag("glyf")] = filled(std::size_t(SFNTFont::maximumBytes));
    EXPECT_EQ(failureOf(tables), Case::malformed);
}

TEST(SFNTFontTest, MissingOrShortRequiredTablesAreMalformedEvenWhenEmbeddingIsForbidden)
{
    const struct {
        const char* label;
        void (*change)(SFNTFont::TableMap&);
    } cases[] = {
        {"no head", [](SFNTFont::TableMap& t) { t.erase(tag("head")); }},
        {"head of 53 bytes", [](SFNTFont::TableMap& t) { t[tag("head")].resize(53); }},
        {"no OS/2", [](SFNTFont::TableMap& t) { t.erase(tag("OS/2")); }},
        {"OS/2 of 9 bytes", [](SFNTFont::TableMap& t) { t[tag("OS/2")].resize(9); }},
        {"no cmap", [](SFNTFont::TableMap& t) { t.erase(tag("cmap")); }},
        {"no name", [](SFNTFont::TableMap& t) { t.erase(tag("name")); }},
    };
    for (const auto& c : cases) {
        // fsType 0x0002 alone is refused as restricted, so a malformed result here shows that the
        // table checks come before the rights check.
        auto tables = minimalTables(0x0002);
        c.change(tables);
        EXPECT_EQ(failureOf(tables), Case::malformed) << c.label;
    }
}

TEST(SFNTFontTest, EmbeddingRightsDecideRefusal)
{
    const struct {
        std::uint16_t fsType;
        bool refused;
    } cases[] = {
        {0x0000, false}, {0x0008, false}, {0x000C, false}, {0x0100, false}, {0x0108, false}, {0x8001, false},
        {0x0004, true},  {0x0204, true},  {0x0002, true},  {0x0200, true},  {0x000E, true},
    };
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_EQ(failureOf(minimalTables(c.fsType)), Case::restricted) << std::hex << c.fsType;
        } else {
            EXPECT_NO_THROW(SFNTFont::assemble(minimalTables(c.fsType))) << std::hex << c.fsType;
        }
    }
}

TEST(SFNTFontTest, SizeLimitAppliesToTheEstimate)
{
    // 12 + 16 × 4 + (54 + 3) + (10 + 3) + (8 + 3) + (length + 3) for the name table.
    const std::size_t fixedPart = 12 + 64 + 57 + 13 + 11 + 3;
    // The estimate adds 3 to each table length instead of rounding up to four. With the name table
    // at maximumBytes − 160, the estimate is exactly maximumBytes and accepted; one more byte
    // makes it tooLarge.
    auto atLimit = minimalTables();
    atLimit[tag("name")] = filled(std::size_t(SFNTFont::maximumBytes) - fixedPart);
    EXPECT_NO_THROW(SFNTFont::assemble(atLimit));

    auto overLimit = minimalTables();
    overLimit[tag("name")] = filled(std::size_t(SFNTFont::maximumBytes) - fixedPart + 1);
    EXPECT_EQ(failureOf(overLimit), Case::tooLarge);
}

TEST(SFNTFontTest, RecordsAreSortedPaddedAndChecksummed)
{
    auto tables = minimalTables();
    tables[tag("OS/2")][4] = 0x7F;
    tables[tag("CFF ")] = {1, 2, 3, 4, 5};
    tables[tag("GDEF")] = {};
    tables[tag("post")] = {9, 9, 9};
    const auto file = SFNTFont::assemble(tables);

    const auto records = fixtures::tableRecords(file);
    // Tags sort as big-endian numbers, so the uppercase tags come first ('C' before 'G' before
    // 'O'), followed by the lowercase ones.
    const std::vector<std::uint32_t> expectedOrder = {tag("CFF "), tag("GDEF"), tag("OS/2"), tag("cmap"),
                                                      tag("head"), tag("name"), tag("post")};
    ASSERT_EQ(records.size(), expectedOrder.size());
    // Table data starts after the 12-byte header and seven 16-byte records.
    std::uint32_t expectedOffset = 12 + 16 * 7;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        EXPECT_EQ(record.tag, expectedOrder[i]) << i;
        EXPECT_EQ(record.offset, expectedOffset) << i;
        auto source = tables.at(record.tag);
        // assemble rewrites head bytes 8 to 11 (checkSumAdjustment). The recorded head checksum is
        // taken with those bytes zeroed, and the head data is not compared byte for byte.
        if (record.tag == tag("head"))
            std::fill(source.begin() + 8, source.begin() + 12, 0);
        EXPECT_EQ(record.length, source.size()) << i;
        EXPECT_EQ(record.checksum, SFNTFont::checksum(source)) << i;
        if (record.tag != tag("head")) {
            EXPECT_TRUE(std::equal(source.begin(), source.end(), file.begin() + record.offset)) << i;
        }
        const std::uint32_t padded = (record.length + 3) / 4 * 4;
        for (std::uint32_t at = record.offset + record.length; at < record.offset + padded; ++at)
            EXPECT_EQ(file[at], 0) << "padding after table " << i;
        expectedOffset += padded;
    }
    EXPECT_EQ(file.size(), expectedOffset);

    // The five-byte table is followed by three zero bytes; the empty one takes no room.
    EXPECT_EQ(records[1].offset, records[0].offset + 8);
    EXPECT_EQ(records[1].checksum, 0u);
    EXPECT_EQ(records[2].offset, records[1].offset);
}

TEST(SFNTFontTest, ChecksumAdjustmentMakesTheWholeFileSumToTheConstant)
{
    auto tables = minimalTables();
    // Whatever the source held in checkSumAdjustment is ignored.
    tables[tag("head")][8] = 0xDE;
    tables[tag("head")][9] = 0xAD;
    tables[tag("head")][10] = 0xBE;
    tables[tag("head")][11] = 0xEF;
    tables[tag("glyf")] = {1, 2, 3, 4, 5, 6, 7};
    const auto file = SFNTFont::assemble(tables);
    // The whole file sums to 0xB1B0AFBA, the constant the OpenType format sets for
    // checkSumAdjustment.
    EXPECT_EQ(SFNTFont::checksum(file), 0xB1B0AFBAu);

    for (const auto& record : fixtures::tableRecords(file)) {
        if (record.tag != tag("head"))
            continue;
        SFNTFont::Bytes head(file.begin() + record.offset, file.begin() + record.offset + record.length);
        const std::uint32_t adjustment = read32(head, 8);
        std::fill(head.begin() + 8, head.begin() + 12, 0);
        EXPECT_EQ(record.checksum, SFNTFont::checksum(head));
        auto zeroed = file;
        std::fill(zeroed.begin() + record.offset + 8, zeroed.begin() + record.offset + 12, 0);
        // The adjustment is that constant minus the sum of the file with the field zeroed, in
        // wrapping 32-bit arithmetic.
        EXPECT_EQ(adjustment, 0xB1B0AFBAu - SFNTFont::checksum(zeroed));
        auto expectedHead = tables.at(tag("head"));
        std::fill(expectedHead.begin() + 8, expectedHead.begin() + 12, 0);
        // Apart from those four bytes, head is copied exactly as given, so the 0xDEADBEEF from the
        // source does not survive.
        EXPECT_EQ(head, expectedHead);
    }
}

TEST(SFNTFontTest, VersionIsOpenTypeExactlyWhenCompactFontTablesArePresent)
{
    const struct {
        std::vector<const char*> extra;
        std::uint32_t version;
    } cases[] = {
        {{}, 0x00010000},
        {{"glyf", "loca"}, 0x00010000},
        {{"CFF "}, 0x4F54544F},
        {{"CFF2"}, 0x4F54544F},
        {{"glyf", "CFF "}, 0x4F54544F},
        {{"CFF1"}, 0x00010000},
    };
    for (const auto& c : cases) {
        auto tables = minimalTables();
        for (const char* name : c.extra) {
            // tag() takes a five-character array, not a const char*, so the same big-endian
            // packing is done inline.
            const std::uint32_t t = (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
                                    (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
            tables[t] = filled(4);
        }
        EXPECT_EQ(read32(SFNTFont::assemble(tables), 0), c.version) << c.extra.size();
    }
}

class SFNTFontExtractTest : public ::testing::Test {
protected:
    // Each test gets a fresh FreeType library, released in TearDown.
    void SetUp() override { ASSERT_EQ(FT_Init_FreeType(&library), 0); }
    void TearDown() override { FT_Done_FreeType(library); }

    SFNTFont::Bytes extractFrom(const SFNTFont::Bytes& fontFile)
    {
        FT_Face face = nullptr;
        // FT_New_Memory_Face does not copy the buffer, so fontFile must outlive the face, which is
        // closed before returning. If opening fails, face stays null and the empty result trips
        // the callers' ASSERT_FALSE(empty).
        EXPECT_EQ(FT_New_Memory_Face(library, fontFile.data(), FT_Long(fontFile.size()), 0, &face), 0);
        if (face == nullptr)
            return {};
        auto bytes = SFNTFont::extract(face);
        FT_Done_Face(face);
        return bytes;
    }

    FT_Library library = nullptr;
};

TEST_F(SFNTFontExtractTest, InstalledFaceIsCopiedTableForTableAndReopens)
{
    const auto source = fixtures::readFile(fixtures::dejaVuSans());
    const auto rebuilt = extractFrom(source);
    ASSERT_FALSE(rebuilt.empty());
    // The rebuilt file carries a fresh checkSumAdjustment, so its whole sum is the constant.
    EXPECT_EQ(SFNTFont::checksum(rebuilt), 0xB1B0AFBAu);

    auto expected = fixtures::readTables(source);
    // The expected tables are the source tables without DSIG. checkSumAdjustment is zeroed on both
    // sides because the rebuilt value differs from the source's.
    expected.erase(tag("DSIG"));
    std::fill(expected.at(tag("head")).begin() + 8, expected.at(tag("head")).begin() + 12, 0);
    auto actual = fixtures::readTables(rebuilt);
    std::fill(actual.at(tag("head")).begin() + 8, actual.at(tag("head")).begin() + 12, 0);
    EXPECT_EQ(actual, expected);

    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(library, rebuilt.data(), FT_Long(rebuilt.size()), 0, &face), 0);
    EXPECT_STREQ(face->family_name, "DejaVu Sans");
    EXPECT_GT(face->num_glyphs, 1000);
    // Rendering 'g' at 32 pixels checks that the outline and character map data survived the
    // rebuild.
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, 32), 0);
    EXPECT_EQ(FT_Load_Char(face, 'g', FT_LOAD_RENDER), 0);
    EXPECT_GT(face->glyph->bitmap.rows, 0u);
    FT_Done_Face(face);
}

TEST_F(SFNTFontExtractTest, SignatureTableIsDropped)
{
    auto tables = fixtures::readTables(fixtures::readFile(fixtures::dejaVuSans()));
    const auto withoutSignature = tables.size();
    // DSIG is added to tables that lack it, so the rebuilt table count must equal the count from
    // before it was added.
    tables[tag("DSIG")] = {0, 0, 0, 1, 0, 0, 0, 0};
    const auto rebuilt = extractFrom(fixtures::buildFont(tables));
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(read16(rebuilt, 4), withoutSignature);
    for (const auto& record : fixtures::tableRecords(rebuilt))
        EXPECT_NE(record.tag, tag("DSIG"));
}

TEST_F(SFNTFontExtractTest, RestrictedFaceIsRefused)
{
    // The installed face rebuilt with fsType 0x0002 is opened by FreeType but refused by extract,
    // as restricted and with the fixed message.
    auto tables = fixtures::withFsType(fixtures::readTables(fixtures::readFile(fixtures::dejaVuSans())), 0x0002);
    const auto font = fixtures::buildFont(tables);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &face), 0);
    try {
        SFNTFont::extract(face);
        ADD_FAILURE() << "a restricted face was rebuilt";
    } catch (const FontResourceError& error) {
        EXPECT_EQ(error.value(), Case::restricted);
        EXPECT_STREQ(error.what(), "Selected font prohibits editable embedding.");
    }
    FT_Done_Face(face);
}
