/*
 * Exercises FontExtractor through its static entry points: weightRange and encode are checked on
 * plain values, while run is driven by a FakeSource that answers each of the four variant rows
 * (regular, bold, italic, bold italic) with a FakeCandidate built from a FakeFace. run takes
 * exactly a family and an output folder, writes each face it keeps into that folder as face-N,
 * where N is the row index, and returns a Result with the file, style, weight, format and weight
 * range of each face. Failures surface as a FontResourceError carrying a Case, or as a
 * FaceWriteError when a file cannot be created.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FontExtractor.h"
#include "FontFixtures.h"
#include "FontResourceError.h"

using stagora::FontCandidate;
using stagora::FontExtractor;
using stagora::FontResourceError;
using stagora::FontSource;
using stagora::FontVariationAxis;

namespace {

// Short aliases for the two axis tags FontExtractor exposes, so the axis lists in the cases read
// as {tag, minimum, maximum}.
constexpr std::uint32_t wght = FontExtractor::axisWeight;
constexpr std::uint32_t slnt = FontExtractor::axisSlant;

// Plain data behind one fake face. The default bytes begin 0, 1, 0, 0, the leading bytes of a
// TrueType file; faces with such bytes come out below with a .ttf name and the "truetype" format.
struct FakeFace {
    std::vector<std::string> families;
    std::string postscriptName;
    bool bold = false;
    bool italic = false;
    std::vector<FontVariationAxis> axes;
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 7};
};

// Hands back the FakeFace field by field; each call returns a copy, so a run cannot change the
// face stored in a source row.
class FakeCandidate final : public FontCandidate {
public:
    explicit FakeCandidate(FakeFace face) : face_(std::move(face)) {}
    std::vector<std::string> familyNames() const override { return face_.families; }
    std::string postscriptName() const override { return face_.postscriptName; }
    bool hasBoldTrait() const override { return face_.bold; }
    bool hasItalicTrait() const override { return face_.italic; }
    std::vector<FontVariationAxis> variationAxes() const override { return face_.axes; }
    std::vector<std::uint8_t> extract() const override { return face_.bytes; }

private:
    FakeFace face_;
};

// Installed families and, per variant row (regular, bold, italic, bold italic), the face
// that the font lookup answers with, or none.
class FakeSource final : public FontSource {
public:
    std::vector<std::string> families;
    std::optional<FakeFace> rows[4];

    std::vector<std::string> availableFamilies() override { return families; }
    // The family argument is ignored, and the answer depends only on the row: bold adds 1 and
    // italic adds 2, so bold italic reads row 3. The tests therefore control substitution through
    // the families that the returned face claims.
    std::unique_ptr<FontCandidate> font(const std::string&, bool bold, bool italic) override
    {
        const auto& row = rows[(bold ? 1 : 0) + (italic ? 2 : 0)];
        if (!row)
            return nullptr;
        // Each lookup builds a new candidate from a copy of the row, so asking for the same row
        // twice gives two equal candidates.
        return std::make_unique<FakeCandidate>(*row);
    }
};

// A face in family "Test Sans" whose last byte is the length of its name, so faces with names of
// different lengths have different contents.
FakeFace face(const std::string& name, bool bold = false, bool italic = false)
{
    return FakeFace{{"Test Sans"}, name, bold, italic, {}, {0, 1, 0, 0, std::uint8_t(name.size())}};
}

std::vector<std::string> fileNames(const FontExtractor::Result& result)
{
    std::vector<std::string> names;
    for (const auto& f : result.faces)
        names.push_back(f.file);
    return names;
}

// Runs the extractor and returns the Case of the FontResourceError it throws; an exception of any
// other type propagates to the test.
FontResourceError::Case failureOf(const std::vector<std::string>& arguments, FontSource& source)
{
    try {
        FontExtractor::run(arguments, source);
    } catch (const FontResourceError& error) {
        return error.value();
    }
    // A normal return is recorded as a non-fatal failure, so the caller's comparison still
    // executes.
    ADD_FAILURE() << "the run succeeded";
    return FontResourceError::Case::restricted;
}

}  // namespace

TEST(FontExtractorTest, WeightRangeComesFromTheFirstWeightAxisWithinBounds)
{
    // Each case either names the range weightRange must return or is marked malformed and must
    // throw. Only the first wght axis counts: if it lacks a minimum or a maximum, the result is
    // nullopt even when a later axis is complete, and if it is out of bounds (a minimum of 0, a
    // maximum of 99 or 1001, or a minimum above the maximum), the call throws without looking
    // further. Axes with other tags, such as slnt, are passed over.
    const struct {
        const char* label;
        std::vector<FontVariationAxis> axes;
        std::optional<std::pair<double, double>> range;
        bool malformed;
    } cases[] = {
        {"no axes", {}, std::nullopt, false},
        {"1 to 1000", {{wght, 1, 1000}}, std::pair{1.0, 1000.0}, false},
        {"after another axis", {{slnt, -12, 0}, {wght, 100, 900}}, std::pair{100.0, 900.0}, false},
        {"fractional", {{wght, 250.5, 800}}, std::pair{250.5, 800.0}, false},
        {"single weight 100", {{wght, 100, 100}}, std::pair{100.0, 100.0}, false},
        {"no maximum hides later axes", {{wght, 100, std::nullopt}, {wght, 100, 900}}, std::nullopt, false},
        {"no minimum", {{wght, std::nullopt, 900}}, std::nullopt, false},
        {"0 to 1000", {{wght, 0, 1000}}, std::nullopt, true},
        {"1 to 99", {{wght, 1, 99}}, std::nullopt, true},
        {"1 to 1001", {{wght, 1, 1001}}, std::nullopt, true},
        {"500 to 400", {{wght, 500, 400}}, std::nullopt, true},
        {"first bad, second good", {{wght, 0, 900}, {wght, 100, 900}}, std::nullopt, true},
    };
    // EXPECT_THROW and EXPECT_EQ do not stop the loop, so every case reports under its own label.
    for (const auto& c : cases) {
        if (c.malformed) {
            EXPECT_THROW(FontExtractor::weightRange(c.axes), FontResourceError) << c.label;
        } else {
            EXPECT_EQ(FontExtractor::weightRange(c.axes), c.range) << c.label;
        }
    }
}

TEST(FontExtractorTest, FaceNumbersFollowTheVariantRowsAndDuplicatesAreSkipped)
{
    fixtures::TemporaryFolder folder;
    // Every row is filled in each case, and a face that repeats one already taken is not written
    // again. "no regular face" shows that the number keeps the row index (face-1) when earlier
    // rows return nothing. "all four" shows the style following the row: the bold row stays
    // normal, while the italic and bold italic rows are italic.
    const struct {
        const char* label;
        std::optional<FakeFace> rows[4];
        std::vector<std::string> files;
        std::vector<std::string> styles;
    } cases[] = {
        {"single face", {face("Solo"), face("Solo"), face("Solo"), face("Solo")}, {"face-0.ttf"}, {"normal"}},
        {"regular and italic only",
         {face("Reg"), face("Reg"), face("Ita", false, true), face("Ita", false, true)},
         {"face-0.ttf", "face-2.ttf"},
         {"normal", "italic"}},
        {"no regular face", {std::nullopt, face("Bold", true), std::nullopt, std::nullopt}, {"face-1.ttf"}, {"normal"}},
        {"all four",
         {face("R"), face("B", true), face("I", false, true), face("BI", true, true)},
         {"face-0.ttf", "face-1.ttf", "face-2.ttf", "face-3.ttf"},
         {"normal", "normal", "italic", "italic"}},
    };
    int run = 0;
    for (const auto& c : cases) {
        FakeSource source;
        source.families = {"Other", "Test Sans"};
        // Rows are copied into a fresh source on every pass, so one case's faces never reach the
        // next.
        std::copy(std::begin(c.rows), std::end(c.rows), std::begin(source.rows));
        // Each case gets its own numbered subfolder, because run refuses to replace a face-N file
        // already present, and the earlier cases would otherwise leave such files behind.
        const auto out = folder.path() / std::to_string(run++);
        std::filesystem::create_directory(out);
        const auto result = FontExtractor::run({"Test Sans", out.string()}, source);
        EXPECT_EQ(fileNames(result), c.files) << c.label;
        std::vector<std::string> styles;
        for (const auto& f : result.faces)
            styles.push_back(f.style);
        EXPECT_EQ(styles, c.styles) << c.label;
        std::vector<std::string> written;
        // The listing is sorted because directory_iterator order is unspecified. Comparing it with
        // the expected files also checks that nothing beyond them was written.
        for (const auto& entry : std::filesystem::directory_iterator(out))
            written.push_back(entry.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.files) << c.label;
    }
}

TEST(FontExtractorTest, VariableFaceWithSlantAxisIsWrittenUprightAndItalic)
{
    fixtures::TemporaryFolder folder;
    FakeFace variable = face("Var-Regular");
    // The slnt axis lets this one upright face also serve the italic rows. It is written twice, as
    // face-0 normal and face-2 italic, while the bold rows 1 and 3 add nothing. The bytes begin
    // with 'OTTO', which yields the .otf name and the "opentype" format.
    variable.axes = {{slnt, -10, 0}, {wght, 100, 900}};
    variable.bytes = {'O', 'T', 'T', 'O', 1, 2, 3};
    FakeSource source;
    source.families = {"Test Sans"};
    for (auto& row : source.rows)
        row = variable;

    const auto result = FontExtractor::run({"Test Sans", folder.path().string()}, source);
    ASSERT_EQ(result.faces.size(), 2u);
    EXPECT_EQ(result.faces[0].file, "face-0.otf");
    EXPECT_EQ(result.faces[0].style, "normal");
    EXPECT_EQ(result.faces[1].file, "face-2.otf");
    EXPECT_EQ(result.faces[1].style, "italic");
    for (const auto& f : result.faces) {
        // The weight stays 400 because the face has no bold trait, even though its weight axis
        // spans 100 to 900.
        EXPECT_EQ(f.weight, 400);
        EXPECT_EQ(f.format, "opentype");
        EXPECT_EQ(f.weightRange, (std::pair{100.0, 900.0}));
        // Each file holds the candidate's extract() bytes unchanged.
        EXPECT_EQ(fixtures::readFile(folder.path() / f.file), variable.bytes);
    }
}

TEST(FontExtractorTest, WeightComesFromTheBoldTraitOnly)
{
    fixtures::TemporaryFolder folder;
    FakeFace heavy = face("Heavy");
    heavy.axes = {{wght, 700, 900}};
    FakeSource source;
    source.families = {"Test Sans"};
    source.rows[1] = heavy;  // asked for bold, but the face carries no bold trait
    const auto result = FontExtractor::run({"Test Sans", folder.path().string()}, source);
    ASSERT_EQ(result.faces.size(), 1u);
    // The 700 to 900 weight axis does not raise the weight: without the bold trait it is 400.
    EXPECT_EQ(result.faces[0].weight, 400);
}

TEST(FontExtractorTest, FamilyMustBeInstalledAndMatchedExactly)
{
    fixtures::TemporaryFolder folder;
    const std::string precomposed = "Caf\xC3\xA9 Sans";   // é as one code point
    const std::string decomposed = "Cafe\xCC\x81 Sans";   // e followed by a combining acute
    FakeSource source;
    source.families = {precomposed};
    FakeFace installed = face("Cafe-Regular");
    installed.families = {precomposed};
    source.rows[0] = installed;

    // A difference in letter case alone makes the family unavailable.
    EXPECT_EQ(failureOf({"caf\xC3\xA9 sans", folder.path().string()}, source), FontResourceError::Case::unavailable);
    EXPECT_EQ(failureOf({"Missing", folder.path().string()}, source), FontResourceError::Case::unavailable);
    // A family without an output folder, and a third argument, are both rejected as unavailable,
    // so run needs exactly two arguments.
    EXPECT_EQ(failureOf({precomposed}, source), FontResourceError::Case::unavailable);
    EXPECT_EQ(failureOf({precomposed, folder.path().string(), "extra"}, source), FontResourceError::Case::unavailable);
    // None of the rejected runs created a file.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // The decomposed spelling is canonically equivalent to the installed precomposed one and is
    // accepted, and the result reports the family as it was given.
    const auto result = FontExtractor::run({decomposed, folder.path().string()}, source);
    EXPECT_EQ(result.family, decomposed);
    EXPECT_EQ(fileNames(result), std::vector<std::string>{"face-0.ttf"});
}

TEST(FontExtractorTest, SubstitutesAndEmptyLookupsGiveNoFace)
{
    fixtures::TemporaryFolder folder;
    FakeSource source;
    source.families = {"Test Sans"};
    FakeFace substitute = face("Fallback-Regular");
    substitute.families = {"Fallback Sans"};
    FakeFace nameless = face("Nameless");
    nameless.families = {};
    source.rows[0] = substitute;
    source.rows[1] = nameless;
    // The family is installed, but row 0 answers with a face of another family and row 1 with a
    // face naming none. Neither counts, so no face is found, and the run fails as unavailable
    // without writing anything.
    EXPECT_EQ(failureOf({"Test Sans", folder.path().string()}, source), FontResourceError::Case::unavailable);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(FontExtractorTest, FailuresStopTheRunAndKeepEarlierFaces)
{
    fixtures::TemporaryFolder folder;
    FakeSource source;
    source.families = {"Test Sans"};
    source.rows[0] = face("Good");
    FakeFace broken = face("Broken", true);
    broken.axes = {{wght, 0, 900}};
    source.rows[1] = broken;
    source.rows[2] = face("Never", false, true);
    // Rows are processed in order. face-0 is written, then the bold row's weight axis starting at
    // 0 is malformed, and the run stops before the italic row while face-0 stays on disk.
    EXPECT_EQ(failureOf({"Test Sans", folder.path().string()}, source), FontResourceError::Case::malformed);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "face-0.ttf"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "face-2.ttf"));

    // A second run meets the file of the first and leaves it as it was.
    fixtures::writeFile(folder.path() / "face-0.ttf", {42});
    // With the bold row cleared, the second run reaches face-0 first and fails only because that
    // file already exists.
    source.rows[1] = std::nullopt;
    try {
        FontExtractor::run({"Test Sans", folder.path().string()}, source);
        ADD_FAILURE() << "an existing face file was overwritten";
    } catch (const stagora::FaceWriteError& error) {
        // The message is the path followed by the system error text for EEXIST, and the 42 written
        // above must survive.
        EXPECT_EQ(std::string(error.what()), (folder.path() / "face-0.ttf").string() + ": File exists");
    }
    EXPECT_EQ(fixtures::readFile(folder.path() / "face-0.ttf"), std::vector<std::uint8_t>{42});

    try {
        // A folder that does not exist makes creating face-0 fail with the ENOENT text; run does
        // not create the folder.
        FontExtractor::run({"Test Sans", (folder.path() / "missing").string()}, source);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const stagora::FaceWriteError& error) {
        EXPECT_EQ(std::string(error.what()), (folder.path() / "missing" / "face-0.ttf").string() + ": No such file or directory");
    }
}

TEST(FontExtractorTest, ResultIsCompactJsonInDeclarationOrder)
{
    FontExtractor::Result result{"A/B Sans",
                                 {{"face-0.ttf", "AB-Regular", 400, std::nullopt, "normal", "truetype"},
                                  {"face-2.otf", "AB-Italic", 700, std::pair{100.0, 850.5}, "italic", "opentype"}}};
    // Keys follow the member order of Result and its faces. weightRange is omitted when empty and
    // printed as a two-element array otherwise, whole numbers print without a decimal point (100),
    // and the slash in the family is escaped as \/.
    EXPECT_EQ(FontExtractor::encode(result),
              R"({"family":"A\/B Sans","faces":[{"file":"face-0.ttf","postscriptName":"AB-Regular","weight":400,"style":"normal","format":"truetype"},)"
              R"({"file":"face-2.otf","postscriptName":"AB-Italic","weight":700,"weightRange":[100,850.5],"style":"italic","format":"opentype"}]})");
}
