/*
 * Runs the built extractor as a child process and checks its exit status, output, error text and
 * written files. Cases use the installed DejaVu Sans, or private font folders whose faces are
 * rebuilt from DejaVu Sans tables. Those folders reach the child through a fontconfig file named
 * in its environment. Written faces are compared table by table with their installed sources. A
 * crafted file checks that the size limit holds before any table is copied.
 */
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <nlohmann/json.hpp>

#include "FontFixtures.h"

namespace fs = std::filesystem;
using fixtures::tag;

namespace {

const std::string program = STAGORA_FONT_EXTRACTOR;

// The file of an installed face, found by its PostScript name through the system's fonts.
fs::path installedFile(const std::string& postscriptName)
{
    // Each call loads and destroys its own fontconfig configuration; the path stays empty when no
    // installed font has that PostScript name.
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscriptName.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    fs::path path;
    FcChar8* file = nullptr;
    if (set != nullptr && set->nfont > 0 && FcPatternGetString(set->fonts[0], FC_FILE, 0, &file) == FcResultMatch)
        path = reinterpret_cast<const char*>(file);
    if (set != nullptr)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return path;
}

fixtures::Tables comparableTables(const fixtures::Bytes& file)
{
    auto tables = fixtures::readTables(file);
    // The extractor drops DSIG and recomputes head's checkSumAdjustment, which is bytes 8 to 11 of
    // head, so both are left out of the comparison.
    tables.erase(tag("DSIG"));
    auto& head = tables.at(tag("head"));
    std::fill(head.begin() + 8, head.begin() + 12, 0);
    return tables;
}

// A private font folder, seen by the extractor alone through its fontconfig file.
class PrivateFonts {
public:
    PrivateFonts() { fs::create_directory(fonts()); }
    fs::path fonts() const { return root_.path() / "fonts"; }
    void add(const std::string& name, const fixtures::Tables& tables) { fixtures::writeFile(fonts() / name, fixtures::buildFont(tables)); }
    std::map<std::string, std::string> environment() const
    {
        // Only the child's environment carries FONTCONFIG_FILE, so the test process itself keeps
        // the system fonts.
        return {{"FONTCONFIG_FILE", fixtures::writeFontconfigFile(root_.path(), fonts()).string()}};
    }

private:
    fixtures::TemporaryFolder root_;
};

fixtures::Tables dejaVu() { return fixtures::readTables(fixtures::readFile(fixtures::dejaVuSans())); }

}  // namespace

TEST(FontExtractorIntegrationTest, InstalledFamilyIsWrittenFaceByFace)
{
    fixtures::TemporaryFolder out;
    const auto run = fixtures::runProgram({program, "DejaVu Sans", out.path().string()});
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    ASSERT_FALSE(run.standardOutput.empty());
    // The output ends at the closing brace, with no newline.
    EXPECT_NE(run.standardOutput.back(), '\n');

    const auto result = nlohmann::json::parse(run.standardOutput);
    EXPECT_EQ(result.at("family"), "DejaVu Sans");
    const auto& faces = result.at("faces");
    ASSERT_GE(faces.size(), 2u);  // the regular and bold faces are always installed
    EXPECT_EQ(faces[0].at("file"), "face-0.ttf");
    EXPECT_EQ(faces[0].at("postscriptName"), "DejaVuSans");
    EXPECT_EQ(faces[0].at("weight"), 400);
    EXPECT_EQ(faces[1].at("file"), "face-1.ttf");
    EXPECT_EQ(faces[1].at("postscriptName"), "DejaVuSans-Bold");
    EXPECT_EQ(faces[1].at("weight"), 700);

    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    std::size_t files = 0;
    for (const auto& face : faces) {
        EXPECT_EQ(face.at("format"), "truetype");
        // None of the installed faces is expected to have a weight axis, so no range key may
        // appear.
        EXPECT_FALSE(face.contains("weightRange"));
        const auto written = fixtures::readFile(out.path() / face.at("file").get<std::string>());
        const auto postscriptName = face.at("postscriptName").get<std::string>();

        FT_Face opened = nullptr;
        ASSERT_EQ(FT_New_Memory_Face(library, written.data(), FT_Long(written.size()), 0, &opened), 0) << postscriptName;
        EXPECT_STREQ(FT_Get_Postscript_Name(opened), postscriptName.c_str());
        EXPECT_EQ(face.at("style") == "italic", (opened->style_flags & FT_STYLE_FLAG_ITALIC) != 0);
        FT_Done_Face(opened);

        const auto source = installedFile(postscriptName);
        ASSERT_FALSE(source.empty()) << postscriptName;
        // Apart from the dropped signature and the recomputed adjustment, each written table must
        // match its source byte for byte.
        EXPECT_EQ(comparableTables(written), comparableTables(fixtures::readFile(source))) << postscriptName;
        ++files;
    }
    FT_Done_FreeType(library);
    // The folder must hold exactly the files described, with nothing extra left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), std::ptrdiff_t(files));

    // A second run into the same folder reaches face-0.ttf first; exclusive creation refuses it,
    // and the message is the path followed by the system's text for EEXIST.
    const auto again = fixtures::runProgram({program, "DejaVu Sans", out.path().string()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.standardOutput, "");
    EXPECT_EQ(again.standardError, (out.path() / "face-0.ttf").string() + ": File exists\n");
}

TEST(FontExtractorIntegrationTest, PrivateFamilyWithoutBoldFacesHasGapsInItsNames)
{
    PrivateFonts fonts;
    // The private family has no bold files, so each bold request returns a face whose key is
    // already taken; face-1 and face-3 are missing while the italic face keeps number 2.
    fonts.add("regular.ttf", fixtures::restyled(dejaVu(), "Stagora Test Sans", "Regular", "StagoraTestSans-Regular", false, false));
    fonts.add("italic.ttf", fixtures::restyled(dejaVu(), "Stagora Test Sans", "Italic", "StagoraTestSans-Italic", false, true));
    fixtures::TemporaryFolder out;

    const auto run = fixtures::runProgram({program, "Stagora Test Sans", out.path().string()}, fonts.environment());
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput,
              R"({"family":"Stagora Test Sans","faces":[)"
              R"({"file":"face-0.ttf","postscriptName":"StagoraTestSans-Regular","weight":400,"style":"normal","format":"truetype"},)"
              R"({"file":"face-2.ttf","postscriptName":"StagoraTestSans-Italic","weight":400,"style":"italic","format":"truetype"}]})");
    EXPECT_TRUE(fs::exists(out.path() / "face-0.ttf"));
    EXPECT_TRUE(fs::exists(out.path() / "face-2.ttf"));
    EXPECT_FALSE(fs::exists(out.path() / "face-1.ttf"));
}

TEST(FontExtractorIntegrationTest, RestrictedFaceWritesNothing)
{
    PrivateFonts fonts;
    // The fsType here is one the extractor refuses, as the expected message shows; the refusal
    // comes before any file is created, so out stays empty.
    fonts.add("restricted.ttf", fixtures::withFsType(dejaVu(), 0x0002));
    fixtures::TemporaryFolder out;
    const auto run = fixtures::runProgram({program, "DejaVu Sans", out.path().string()}, fonts.environment());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "Selected font prohibits editable embedding.\n");
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(FontExtractorIntegrationTest, UsageAndUnknownFamiliesFailWithTheFixedText)
{
    fixtures::TemporaryFolder out;
    // Wrong argument counts and unknown families all give the same message.
    const std::vector<std::vector<std::string>> cases = {
        {program},
        {program, "DejaVu Sans"},
        {program, "DejaVu Sans", out.path().string(), "extra"},
        {program, "No Such Family Anywhere", out.path().string()},
        {program, "dejavu sans", out.path().string()},
    };
    for (const auto& arguments : cases) {
        const auto run = fixtures::runProgram(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments.size();
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, "Selected font is not installed on the host.\n") << arguments.back();
    }
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(FontExtractorIntegrationTest, TablesSharingOneBlobAreRefusedBeforeTheyAreCopied)
{
    // A real face plus 4,000 directory entries that all point at one 256 KiB blob: a small file
    // whose tables add up to a gigabyte.
    const auto tables = fixtures::restyled(dejaVu(), "Stagora Shared Sans", "Regular", "StagoraSharedSans", false, false);
    constexpr std::size_t sharedEntries = 4000;
    constexpr std::uint32_t blobBytes = 256 * 1024;
    const std::size_t count = tables.size() + sharedEntries;
    ASSERT_LE(count, 4095u);

    fixtures::Bytes file;
    const auto push16 = [&file](std::uint32_t value) {
        file.push_back(std::uint8_t(value >> 8));
        file.push_back(std::uint8_t(value));
    };
    const auto push32 = [&](std::uint32_t value) {
        push16(value >> 16);
        push16(value & 0xFFFF);
    };
    // sfnt version 0x00010000, then numTables; searchRange, entrySelector and rangeShift stay
    // zero, and every checksum below is zero too.
    push32(0x00010000);
    push16(std::uint32_t(count));
    push16(0);
    push16(0);
    push16(0);
    // Table data begins after the 12-byte header and 16 bytes for each directory entry.
    std::uint32_t offset = std::uint32_t(12 + 16 * count);
    for (const auto& [t, bytes] : tables) {
        push32(t);
        push32(0);
        push32(offset);
        push32(std::uint32_t(bytes.size()));
        // Each real table's offset is padded to four bytes: a 54-byte table advances it by 56.
        offset += std::uint32_t((bytes.size() + 3) / 4 * 4);
    }
    const std::uint32_t blobOffset = offset;
    for (std::uint32_t i = 0; i < sharedEntries; ++i) {
        // "Z" and three letters: distinct tags that sort after every real one in the face.
        push32(0x5A000000 | (std::uint32_t('a' + i / 676) << 16) | (std::uint32_t('a' + i / 26 % 26) << 8) |
               std::uint32_t('a' + i % 26));
        push32(0);
        // Every shared entry points at the same offset and claims 256 KiB, so the 4,000 of them
        // claim 1,024,000 KiB from a single blob.
        push32(blobOffset);
        push32(blobBytes);
    }
    // The real tables are laid out in the same order and with the same padding that their
    // directory offsets assume.
    for (const auto& [t, bytes] : tables) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        file.resize((file.size() + 3) / 4 * 4, 0);
    }
    // The blob is stored once, right after the padded real tables, at blobOffset.
    file.resize(file.size() + blobBytes, 0x5A);

    PrivateFonts fonts;
    fixtures::writeFile(fonts.fonts() / "shared.ttf", file);
    fixtures::TemporaryFolder out;
    const auto run = fixtures::runProgram({program, "Stagora Shared Sans", out.path().string()}, fonts.environment());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardOutput, "");
    // The total is refused from the directory lengths alone, so nothing is written to out.
    EXPECT_EQ(run.standardError, "Selected font exceeds 32 MiB.\n");
    EXPECT_TRUE(fs::is_empty(out.path()));
    // Nothing near the gigabyte the entries add up to is ever held; the limit itself is 32 MiB.
    EXPECT_LT(run.maximumResidentKilobytes, 96 * 1024);
}
