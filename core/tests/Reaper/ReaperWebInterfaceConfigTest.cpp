/*
 * Checks ReaperWebInterfaceConfig on ini text. isEnabled looks in the single [reaper] section,
 * matched in any letter case, for a csurf_N line with N below csurf_cnt whose fields are HTTP, any
 * value, then 8080. enable returns the text unchanged when that holds, an edited copy carrying the
 * surface line when it does not, or std::nullopt when the section or count cannot be used. The
 * table runs both calls on every case, and the golden test compares whole fixture files in both
 * line-ending styles.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Reaper/ReaperWebInterfaceConfig.h"

using namespace stagora;

namespace {

// The surface line enable writes; EnableTable also pins ReaperWebInterfaceConfig::surface to it.
const std::string web = "HTTP 0 8080 '' 'index.html' 0 ''";

}  // namespace

TEST(ReaperWebInterfaceConfigTest, EnableTable) {
    struct Case {
        std::string name, text;
        bool enabled;
        std::optional<std::string> result;
    };
    std::string sixtyThree = "[reaper]\ncsurf_cnt=63\n";
    // Without a count line, csurf_0 and csurf_cnt=1 go right after the header. Otherwise the count
    // rises by one and the new line takes the old count as its index, replacing a line of that
    // index in place or following the last csurf line. Inserted lines take the file's CRLF while a
    // rewritten line keeps its own ending, and only the first of duplicate keys is read. A count
    // of 64 or more, a negative, letters, an empty value or one beyond int64 gives std::nullopt,
    // as does a missing or repeated section; a leading + is read as a number.
    const std::vector<Case> cases = {
        {"enabled at index 0", "[reaper]\ncsurf_cnt=1\ncsurf_0=HTTP 0 8080 '' 'x.html' 0 ''\n", true,
         "[reaper]\ncsurf_cnt=1\ncsurf_0=HTTP 0 8080 '' 'x.html' 0 ''\n"},
        {"several spaces between fields", "[reaper]\ncsurf_cnt=1\ncsurf_0=HTTP   1  8080\n", true,
         "[reaper]\ncsurf_cnt=1\ncsurf_0=HTTP   1  8080\n"},
        {"no count, no surfaces", "[reaper]\nautosave=1\n", false, "[reaper]\ncsurf_0=" + web + "\ncsurf_cnt=1\nautosave=1\n"},
        {"surface beyond the count is replaced in place", "[reaper]\ncsurf_cnt=1\ncsurf_0=OSC x\ncsurf_1=HTTP 0 8080\n[x]\n",
         false, "[reaper]\ncsurf_cnt=2\ncsurf_0=OSC x\ncsurf_1=" + web + "\n[x]\n"},
        {"inserted after the last surface line", "[reaper]\ncsurf_0=OSC x\ncsurf_cnt=1\nz=1\n", false,
         "[reaper]\ncsurf_0=OSC x\ncsurf_cnt=2\ncsurf_1=" + web + "\nz=1\n"},
        {"CRLF: inserted lines get CRLF, replaced keep theirs", "[reaper]\r\ncsurf_cnt=0\na=1\r\n", false,
         "[reaper]\r\ncsurf_cnt=1\ncsurf_0=" + web + "\r\na=1\r\n"},
        {"header without ending", "[REAPER]", false, "[REAPER]\ncsurf_0=" + web + "\ncsurf_cnt=1\n"},
        {"count 63", sixtyThree, false, "[reaper]\ncsurf_cnt=64\ncsurf_63=" + web + "\n"},
        {"count 64", "[reaper]\ncsurf_cnt=64\n", false, std::nullopt},
        {"count -1", "[reaper]\ncsurf_cnt=-1\ncsurf_0=HTTP 0 8080\n", false, std::nullopt},
        {"count letters", "[reaper]\ncsurf_cnt=two\ncsurf_0=HTTP 0 8080\n", false, std::nullopt},
        {"count empty", "[reaper]\ncsurf_cnt=\ncsurf_0=HTTP 0 8080\n", false, std::nullopt},
        {"count +1", "[reaper]\ncsurf_cnt=+1\ncsurf_0=HTTP 0 8080\n", true, "[reaper]\ncsurf_cnt=+1\ncsurf_0=HTTP 0 8080\n"},
        {"count beyond int64", "[reaper]\ncsurf_cnt=9223372036854775808\n", false, std::nullopt},
        {"upper-case header", " [REAPER] \ncsurf_cnt=1\ncsurf_0=HTTP 0 8080\n", true, " [REAPER] \ncsurf_cnt=1\ncsurf_0=HTTP 0 8080\n"},
        {"two headers", "[reaper]\ncsurf_cnt=1\ncsurf_0=HTTP 0 8080\n[Reaper]\n", false, std::nullopt},
        {"no section", "[audio]\ncsurf_cnt=1\ncsurf_0=HTTP 0 8080\n", false, std::nullopt},
        {"duplicate keys: the first counts", "[reaper]\ncsurf_cnt=1\ncsurf_0=OSC a\nx=1\ncsurf_0=HTTP 0 8080\ncsurf_cnt=5\n", false,
         "[reaper]\ncsurf_cnt=2\ncsurf_0=OSC a\ncsurf_1=" + web + "\nx=1\ncsurf_0=HTTP 0 8080\ncsurf_cnt=5\n"},
        {"wrong port or type", "[reaper]\ncsurf_cnt=2\ncsurf_0=HTTP 0 8081\ncsurf_1=HTTPS 0 8080\n", false,
         "[reaper]\ncsurf_cnt=3\ncsurf_0=HTTP 0 8081\ncsurf_1=HTTPS 0 8080\ncsurf_2=" + web + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReaperWebInterfaceConfig::isEnabled(c.text), c.enabled);
        EXPECT_EQ(ReaperWebInterfaceConfig::enable(c.text), c.result);
    }
    EXPECT_EQ(ReaperWebInterfaceConfig::surface, web);
}

// With csurf_cnt at INT64_MAX, isEnabled must look only at csurf lines that exist. csurf_07 is not
// index 7, so the second text has no web surface, and enable refuses it as it refuses any count of
// 64 or more.
TEST(ReaperWebInterfaceConfigTest, LargestCountEndsAtOnce) {
    // A loop over every index below the count would not end; only existing lines count.
    const std::string text = "[reaper]\ncsurf_cnt=9223372036854775807\ncsurf_0=OSC a\ncsurf_7=HTTP 0 8080\n";
    EXPECT_TRUE(ReaperWebInterfaceConfig::isEnabled(text));
    EXPECT_EQ(ReaperWebInterfaceConfig::enable(text), text);
    const std::string none = "[reaper]\ncsurf_cnt=9223372036854775807\ncsurf_0=OSC a\ncsurf_07=HTTP 0 8080\n";
    EXPECT_FALSE(ReaperWebInterfaceConfig::isEnabled(none));
    EXPECT_EQ(ReaperWebInterfaceConfig::enable(none), std::nullopt);
}

TEST(ReaperWebInterfaceConfigTest, GoldenREAPERiniInBothLineEndings) {
    // Reads in binary mode so the fixture's bytes, line endings included, reach enable unchanged.
    auto read = [](const char* name) {
        std::ifstream in(std::filesystem::path(STAGORA_SOURCE_DIR) / "core/tests/Reaper/fixtures" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string before = read("REAPER.ini");
    std::string after = read("enabled-REAPER.ini");
    // Stops the test if the fixture is missing, since read would then return an empty string.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ReaperWebInterfaceConfig::enable(before), after);
    // Turns every line feed into CRLF, so the same fixtures check that enable writes CRLF
    // throughout a CRLF file.
    auto crlf = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    EXPECT_EQ(ReaperWebInterfaceConfig::enable(crlf(before)), crlf(after));
    EXPECT_TRUE(ReaperWebInterfaceConfig::isEnabled(after));
}
