/*
 * Checks the text helpers the setup code builds on. Files split into lines that keep their own
 * endings and join back byte for byte, an added line gets an ending chosen from the file, toolbar
 * item lines are matched, signed 64-bit integers are parsed strictly, and blanks are trimmed.
 */
#include <gtest/gtest.h>

#include "Reaper/ReaperConfigLines.h"
#include "Reaper/ReaperSetupConfig.h"

using namespace stagora;

TEST(ReaperConfigLinesTest, SplitKeepsEndingsAndJoinsBack) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V lines;
    };
    // A lone CR is no line break and NUL bytes are ordinary characters; the length-taking string
    // constructor keeps the NUL inside the literal. Empty text gives no lines.
    const std::vector<Case> cases = {
        {"a\r\nb", V{"a\r\n", "b"}},
        {"a\n", V{"a\n"}},
        {"\n\n", V{"\n", "\n"}},
        {"", V{}},
        {"a\rb\n", V{"a\rb\n"}},
        {std::string("x\0y\n", 4), V{std::string("x\0y\n", 4)}},
    };
    for (const auto& c : cases) {
        auto lines = ReaperSetupConfig::splitLines(c.text);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(ReaperConfigLines::join(lines), c.text);
    }
    // In both cases the added ending is that of the last line that has one. The trailing lone CR
    // in the first text does not count.
    EXPECT_EQ(ReaperConfigLines::addedLineEnding("a\rb\nc\r"), "\n");
    EXPECT_EQ(ReaperConfigLines::addedLineEnding("a\nb\r\n"), "\r\n");
    EXPECT_EQ(ReaperConfigLines::ownEnding("a\r\n"), "\r\n");
    EXPECT_EQ(ReaperConfigLines::ownEnding("a\r"), "");
}

TEST(ReaperConfigLinesTest, MenuItemPattern) {
    struct Case {
        std::string line;
        std::optional<std::string> id;
        bool underscore = false;
    };
    // Only one leading underscore is a prefix: "__x" gives "_x", while a lone "_" is taken as the
    // id itself. Unicode blanks around the key, "=" and the id are skipped.
    const std::vector<Case> cases = {
        {"item_12 = _RSab Stagora\n", "RSab", true},
        {"item_12 = RSab Stagora\n", "RSab", false},
        {"\u3000 item_3=\u00a0_40001\u2003label", "40001", true},
        {"item_0=_ x", "_", false},
        {"item_0=__x", "_x", true},
        {"item_0=", std::nullopt},
        {"item_0= \r\n", std::nullopt},
        {"item_=x", std::nullopt},
        {"item_a=x", std::nullopt},
        {"title=Main toolbar", std::nullopt},
        {"icon_0=x.png", std::nullopt},
        {"xitem_0=a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto item = ReaperConfigLines::menuItem(c.line);
        ASSERT_EQ(item.has_value(), c.id.has_value());
        if (!item) continue;
        EXPECT_EQ(item->commandID, *c.id);
        EXPECT_EQ(item->underscore, c.underscore);
    }
}

TEST(ReaperConfigLinesTest, IntegersAndTrimming) {
    EXPECT_EQ(ReaperConfigLines::parseInteger("+7"), 7);
    EXPECT_EQ(ReaperConfigLines::parseInteger("-0"), 0);
    EXPECT_EQ(ReaperConfigLines::parseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ReaperConfigLines::parseInteger("9223372036854775807"), INT64_MAX);
    for (std::string bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1 ", " 1", "1e3", "0x1", "٣"}) {
        EXPECT_EQ(ReaperConfigLines::parseInteger(bad), std::nullopt) << bad;
    }
    // Unicode blanks and line breaks are trimmed, but invalid bytes such as \xff are not blanks,
    // so that text stays whole. trimSpacesAndTabs leaves the CR LF in place.
    EXPECT_EQ(ReaperConfigLines::trimWhiteSpace("\u2028 \t[reaper]\u3000\r\n"), "[reaper]");
    EXPECT_EQ(ReaperConfigLines::trimWhiteSpace(" \r\n"), "");
    EXPECT_EQ(ReaperConfigLines::trimWhiteSpace("\xff x \xff"), "\xff x \xff");
    EXPECT_EQ(ReaperConfigLines::trimSpacesAndTabs(" \ta\r\n"), "a\r\n");
}
