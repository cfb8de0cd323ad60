/*
 * Checks ReaperSetupConfig, which plans edits to the text of reaper-kb.ini and reaper-menu.ini
 * without touching disk. plan finds the system's SCR lines, keeps one action in canonical form and
 * repoints keys, custom-action steps and menu items of dropped ids. It appends a new action when
 * none is found and places a toolbar button. removal takes the action and its items out again.
 * Golden fixtures are compared in LF and CRLF form, and table tests cover the tokenizer, slot
 * numbers and huge or broken input.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Reaper/ReaperSetupConfig.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"

using namespace stagora;

namespace {

// The resource folder that the cases' absolute and relative script paths are resolved against.
const std::filesystem::path resource = "/home/performer/.config/REAPER";

// Fixtures are stored with LF endings, and CRLF mode puts a CR before every LF, so a fixture
// already holding CR LF would gain a second CR. The emptiness check flags a fixture that was not
// read.
std::string fixture(const std::string& name, bool crlf) {
    std::string text = TestFolder::read(std::filesystem::path(STAGORA_SOURCE_DIR) / "core/tests/Reaper/fixtures" / name);
    EXPECT_FALSE(text.empty()) << name;
    if (!crlf) return text;
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// The exact line plan writes for the action it keeps, before the file's line ending is added.
std::string canonicalLine(const std::string& id) {
    return "SCR 4 0 " + id + " \"Custom: Stagora.lua\" \"Stagora/Stagora.lua\"";
}

}  // namespace

TEST(ReaperSetupConfigTest, GoldenPlanAndRemovalTouchOnlyTheSystemsLinesInBothLineEndings) {
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CRLF" : "LF");
        const std::string kb = fixture("reaper-kb.ini", crlf);
        const std::string menu = fixture("reaper-menu.ini", crlf);

        // The fixture already holds the system's action RSc0ffee03, so the supplied new id
        // RSunused is not used.
        ReaperSetupConfigPlan plan = ReaperSetupConfig::plan(kb, menu, resource, std::nullopt, "RSunused");
        EXPECT_EQ(plan.commandID, "RSc0ffee03");
        EXPECT_EQ(plan.keyboard, fixture("planned-reaper-kb.ini", crlf));
        EXPECT_EQ(plan.menu, fixture("planned-reaper-menu.ini", crlf));
        EXPECT_EQ(plan.toolbar, ReaperSetupState::ready());
        EXPECT_EQ(ReaperSetupConfig::installedCommandID(kb, menu, resource), "RSc0ffee03");

        auto [keyboard, removedMenu] = ReaperSetupConfig::removal(kb, menu, resource);
        EXPECT_EQ(keyboard, fixture("removed-reaper-kb.ini", crlf));
        EXPECT_EQ(removedMenu, fixture("removed-reaper-menu.ini", crlf));

        // A planned file is already what a second plan wants.
        ReaperSetupConfigPlan again = ReaperSetupConfig::plan(plan.keyboard, plan.menu, resource, std::nullopt, "RSunused");
        // Planning its own output changes nothing, so repeated set-ups leave the files as they
        // are.
        EXPECT_EQ(again.keyboard, plan.keyboard);
        EXPECT_EQ(again.menu, plan.menu);
    }
}

TEST(ReaperSetupConfigTest, RecognisesOnlyTheSystemsActionLines) {
    struct Case {
        std::string line;
        std::optional<std::string> id;  // nothing: not the system's
        bool canonical;
    };
    const std::vector<Case> cases = {
        // A backslash is a separator: plain outside quotes, escaped inside them.
        {"SCR 4 0 _RSab12 \"Custom: Stagora.lua\" Stagora\\Stagora.lua\n", "RSab12", true},
        {"SCR 4 0 _RSab12 \"Custom: Stagora.lua\" \"Stagora\\\\Stagora.lua\"\n", "RSab12", true},
        // Inside quotes a single backslash only escapes the next character.
        {"SCR 4 0 _RSab12 \"Custom: Stagora.lua\" \"Stagora\\/Stagora.lua\"\n", "RSab12", true},
        {"SCR 4 0 _RSab12 \"Custom: Stagora.lua\" \"Stagora\\Stagora.lua\"\n", std::nullopt, false},
        {"SCR 4 0 RSab12 \"x\" \"/home/performer/.config/REAPER/Scripts/Stagora/Stagora.lua\"\n", "RSab12", true},
        {"SCR 4 0 RSab12 \"x\" \"Scripts/Stagora/Stagora.lua\"\n", "RSab12", true},
        {"SCR 4 0 RSab12 \"x\" \"./Stagora/Stagora.lua\"\n", "RSab12", true},
        {"SCR 4 0 RSab12 x Stagora/Stagora.lua\r\n", "RSab12", true},
        {"SCR 4 0 RSab12 \"x\" \"Stagora Owner/Stagora Owner.lua\"\n", "RSab12", false},
        {"SCR 4 0 RSab12 \"x\" \"/opt/other/Scripts/Stagora/Stagora.lua\"\n", std::nullopt, false},
        {"SCR 4 0 RSab12 \"Stagora/Stagora.lua\"\n", std::nullopt, false},                      // 5 tokens
        {"SCR 4 0 RSab12 \"x\" \"Stagora/Stagora.lua\" extra\n", std::nullopt, false},        // 7 tokens
        {"SCR 4 1 RSab12 \"x\" \"Stagora/Stagora.lua\"\n", std::nullopt, false},              // "1" third
        {"SCR 4 0 XSab12 \"x\" \"Stagora/Stagora.lua\"\n", std::nullopt, false},              // not "RS"
        {"SCR 4 0 RSab-12 \"x\" \"Stagora/Stagora.lua\"\n", std::nullopt, false},
        {"SCR 4 0 RSab12 \"x\" \"Stagora/Stagora.lua\n", std::nullopt, false},                // unterminated quote
        {"SCR 4 0 RSab12 \"x\" \"Stagora/Stagora.lua\\", std::nullopt, false},                // trailing backslash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto actions = ReaperSetupConfig::records(c.line, resource);
        // A line that is not the system's yields no records. plan copies it unchanged to the start
        // of the file, ahead of the appended action.
        if (!c.id) {
            EXPECT_TRUE(actions.empty());
            // Not the system's: a plan passes it through and appends its own Action.
            EXPECT_EQ(ReaperSetupConfig::plan(c.line, std::nullopt, resource, std::nullopt, "RSnew").keyboard.substr(0, c.line.size()),
                      c.line);
            continue;
        }
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].commandID, *c.id);
        EXPECT_EQ(actions[0].canonical, c.canonical);
    }
}

TEST(ReaperSetupConfigTest, NFDScriptFolderIsComposedBeforeComparison) {
    // A resource folder whose name holds "é" written decomposed in reaper-kb.ini and
    // composed in the folder path.
    const std::filesystem::path composedResource = "/home/perform\u00e9r/REAPER";
    // The line spells é as e followed by a combining acute accent, while the path uses the single
    // composed character.
    const std::string line = "SCR 4 0 RSab12 \"x\" \"/home/performe\u0301r/REAPER/Scripts/Stagora/Stagora.lua\"\n";
    auto actions = ReaperSetupConfig::records(line, composedResource);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].canonical);
}

TEST(ReaperSetupConfigTest, TokenizerQuotesEscapesAndUnicodeBlanks) {
    auto texts = [](std::string_view line) {
        std::vector<std::string> out;
        for (auto& token : ReaperSetupConfig::tokenize(line)) out.push_back(token.text);
        return out;
    };
    using V = std::vector<std::string>;
    // Quotes group blanks and may be empty. Inside quotes a backslash escapes the next character;
    // outside them it is literal. An unterminated quote or a trailing escape gives no tokens at
    // all.
    EXPECT_EQ(texts("a \"b c\" \"\" d\r\n"), (V{"a", "b c", "", "d"}));
    EXPECT_EQ(texts("\"a\\\"b\\\\\" c\\d"), (V{"a\"b\\", "c\\d"}));
    // U+3000 and U+00A0 separate tokens like a space; inside quotes they are kept.
    EXPECT_EQ(texts("a\u3000b\u00a0\"c\u3000d\""), (V{"a", "b", "c\u3000d"}));
    EXPECT_TRUE(texts("a \"b").empty());
    EXPECT_TRUE(texts("a \"b\\").empty());
    EXPECT_TRUE(texts("").empty());
    // Invalid bytes and NUL are ordinary characters.
    EXPECT_EQ(texts(std::string("\xff\x00z q", 5)), (V{std::string("\xff\x00z", 3), "q"}));
}

TEST(ReaperSetupConfigTest, ChoosesWhichActionToKeep) {
    const std::string first = canonicalLine("RS01") + "\n";
    const std::string second = canonicalLine("RS02") + "\n";
    const std::string dev = "SCR 4 0 RS03 \"Custom: Dev\" \"Stagora Dev/Stagora Dev Bridge.lua\"\r\n";
    const std::string region = "SCR 4 0 RS04 \"Custom: r\" \"Stagora/stagora-region-bridge.lua\"\n";
    struct Case {
        std::string name, kb;
        std::optional<std::string> menu;
        std::string kept, keyboard;
    };
    // The order of choice is: a canonical action that a menu item references, then any referenced
    // action, then the first canonical one, then a lone non-canonical one. The kept action is
    // rewritten to the canonical line with its own ending and every other system line is dropped;
    // in the second case RS04 replaces RS01.
    const std::vector<Case> cases = {
        {"referenced canonical wins", first + second, "[Main toolbar]\nitem_0=_RS02 Stagora\ntitle=Main toolbar\n", "RS02",
         second},
        {"referenced non-canonical beats unreferenced canonical", region + first, "[X]\nitem_0=RS04 a\n", "RS04",
         canonicalLine("RS04") + "\n"},
        {"first canonical without references", dev + first + second, std::nullopt, "RS01", first},
        {"only a non-canonical: rewritten with its own ending", dev, std::nullopt, "RS03",
         canonicalLine("RS03") + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = ReaperSetupConfig::plan(c.kb, c.menu, resource, std::nullopt, "RSnew");
        EXPECT_EQ(plan.commandID, c.kept);
        EXPECT_EQ(plan.keyboard, c.keyboard);
    }
}

TEST(ReaperSetupConfigTest, NewActionIsAppendedWithTheFilesLineEnding) {
    EXPECT_EQ(ReaperSetupConfig::plan("", std::nullopt, resource, std::nullopt, "RSab").keyboard, canonicalLine("RSab") + "\n");
    // Without a trailing line break, the last line first gets the file's ending, here CR LF, and
    // the action then follows with the same ending.
    EXPECT_EQ(ReaperSetupConfig::plan("KEY 1 65 40001 0\r\nKEY 1 66 40002 0", std::nullopt, resource, std::nullopt, "RSab").keyboard,
              "KEY 1 65 40001 0\r\nKEY 1 66 40002 0\r\n" + canonicalLine("RSab") + "\r\n");

    std::regex form("RS[0-9a-f]{40}");
    std::string a = ReaperSetupConfig::newActionCommandID();
    std::string b = ReaperSetupConfig::newActionCommandID();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
    // Without an id argument, plan draws a new id of the same form.
    auto plan = ReaperSetupConfig::plan("", std::nullopt, resource, std::nullopt);
    EXPECT_TRUE(std::regex_match(plan.commandID, form)) << plan.commandID;
}

TEST(ReaperSetupConfigTest, MenuItemsAndKeysOfDroppedActionsPointAtTheKeptOne) {
    // RS01 and RS02 are both canonical and no menu is given, so the first, RS01, is kept and
    // RS02's line is removed. Every key bound to RS02 is rebound to RS01 and keeps its own
    // underscore form.
    const std::string kb = canonicalLine("RS01") + "\n" + canonicalLine("RS02") + "\nKEY 1 65 _RS02 0\nKEY 1 66 RS02 0\nKEY 1 67 _RS01 0\n";
    // A custom action's steps follow its id and name; a step is repointed only when it is
    // the dropped id itself, with or without "_" and not in quotes. Its name is no step.
    const std::string custom = "ACT 0 0 \"c1\" \"Custom: mine\" 40001 _RS02 RS02 _RS021 \"_RS02\" RS01\r\n"
                               "ACT 0 0 RS02 RS02 _RS02\n";
    EXPECT_EQ(ReaperSetupConfig::plan(kb + custom, std::nullopt, resource, ReaperToolbar::floating(1), "RSnew").keyboard,
              canonicalLine("RS01") + "\nKEY 1 65 _RS01 0\nKEY 1 66 RS01 0\nKEY 1 67 _RS01 0\n"
              "ACT 0 0 \"c1\" \"Custom: mine\" 40001 _RS01 RS01 _RS021 \"_RS02\" RS01\r\n"
              "ACT 0 0 RS02 RS02 _RS01\n");

    // The kept id's item is untouched; a dropped id's item keeps its number and the rest of
    // its line byte for byte, a lone CR inside the label included.
    const std::string menu = "[Main toolbar]\nitem_0 = RS01 keep\r\n  item_1=  RS02 Label\rwith CR \x01 end\r\ntitle=Main toolbar\n";
    // A repointed menu item is written as _RS01, with the underscore, even when its old id had
    // none.
    auto plan = ReaperSetupConfig::plan(kb, menu, resource, std::nullopt, "RSnew");
    EXPECT_EQ(plan.commandID, "RS01");
    EXPECT_EQ(plan.keyboard, canonicalLine("RS01") + "\nKEY 1 65 _RS01 0\nKEY 1 66 RS01 0\nKEY 1 67 _RS01 0\n");
    EXPECT_EQ(plan.menu, "[Main toolbar]\nitem_0 = RS01 keep\r\n  item_1=  _RS01 Label\rwith CR \x01 end\r\ntitle=Main toolbar\n");
}

TEST(ReaperSetupConfigTest, ToolbarButtonIsAddedWhereAsked) {
    const std::string kb = canonicalLine("RS01") + "\n";
    // No menu file: a main toolbar is created.
    auto created = ReaperSetupConfig::plan(kb, std::nullopt, resource, std::nullopt, "RSnew");
    // Without a menu file a main toolbar is made from a default item list, ending with the button
    // as item_17 and a title line.
    ASSERT_TRUE(created.menu);
    EXPECT_TRUE(created.menu->starts_with("[Main toolbar]\nitem_0=40023 New project...\n"));
    EXPECT_NE(created.menu->find("item_17=_RS01 Stagora\ntitle=Main toolbar\n"), std::string::npos);
    EXPECT_EQ(created.toolbar, ReaperSetupState::ready());

    // Already on a context menu: ready without a toolbar choice, added when one is chosen.
    const std::string menu = "[Media item context]\nitem_0=_RS01 Stagora\n";
    auto anywhere = ReaperSetupConfig::plan(kb, menu, resource, std::nullopt, "RSnew");
    EXPECT_EQ(anywhere.menu, menu);
    auto floating = ReaperSetupConfig::plan(kb, menu, resource, ReaperToolbar::floating(4), "RSnew");
    EXPECT_EQ(floating.menu, menu + "[Floating toolbar 4]\nitem_0=_RS01 Stagora\ntitle=Toolbar 4\n");

    // A main toolbar that cannot be changed safely: manual, the Action is still planned.
    AppLanguage::setCurrent(AppLanguage::en);
    // AppLanguage is global, so the instruction text follows whichever language is current. This
    // main toolbar has no title line: plan leaves it as it is, reports manual and still plans the
    // action.
    const std::string untitled = "[Main toolbar]\nitem_0=40023 New\n";
    auto manual = ReaperSetupConfig::plan("", untitled, resource, std::nullopt, "RSnew");
    EXPECT_EQ(manual.toolbar.kind(), ReaperSetupState::Case::manual);
    EXPECT_TRUE(manual.toolbar.text().starts_with("In REAPER, open Actions → Show action list"));
    EXPECT_EQ(manual.menu, untitled);
    EXPECT_EQ(manual.keyboard, canonicalLine("RSnew") + "\n");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_TRUE(ReaperSetupConfig::toolbarInstruction().starts_with("В REAPER откройте"));
}

TEST(ReaperSetupConfigTest, RemovalRenumbersPerSectionAndSparesForeignMenus) {
    const std::string kb = canonicalLine("RS01") + "\n";
    // Removing item_2 of Floating toolbar 3 moves items 3 and 4 down to 2 and 3 and shifts their
    // icon lines the same way, dropping icon_2. Renumbered lines lose the blanks around their key
    // but keep their ending. The stray item before any section and the blank-padded item of
    // Floating toolbar 4, with its icon, go too.
    const std::string menu =
        "item_0=RS01 stray\n"
        "[Floating toolbar 3]\n"
        "item_0=40001 a\nitem_1=40002 b\n  item_2 = _RS01 Stagora\nitem_3=40003 c\nitem_4=40004 d\n"
        "icon_2=one.png\nicon_3=two.png\nicon_4 =three.png\r\n"
        "[Main toolbar]\nitem_0=40023 New\nitem_1=40025 Open\n"
        // An item line written with a no-break and an ideographic space is an item all the same.
        "[Floating toolbar 4]\nitem_0=40001 a\n\u00A0item_1\u3000=\u3000_RS01 Stagora\n\u3000item_2 =40002 b\n"
        "icon_1\u00A0=x.png\n";
    auto [keyboard, removed] = ReaperSetupConfig::removal(kb, menu, resource);
    EXPECT_EQ(keyboard, "");
    EXPECT_EQ(removed,
              "[Floating toolbar 3]\n"
              "item_0=40001 a\nitem_1=40002 b\nitem_2=40003 c\nitem_3=40004 d\n"
              "icon_2=two.png\nicon_3=three.png\r\n"
              "[Main toolbar]\nitem_0=40023 New\nitem_1=40025 Open\n"
              "[Floating toolbar 4]\nitem_0=40001 a\nitem_1=40002 b\n");

    // No Action of the system in kb: the menu stays, even with "RS" items.
    const std::string foreign = "[Main toolbar]\nitem_0=_RSforeign x\nitem_1=_RS01 y\n";
    auto untouched = ReaperSetupConfig::removal("KEY 1 65 40001 0\n", foreign, resource);
    EXPECT_EQ(untouched.first, "KEY 1 65 40001 0\n");
    EXPECT_EQ(untouched.second, foreign);
    EXPECT_EQ(ReaperSetupConfig::removal(kb, std::nullopt, resource).second, std::nullopt);
}

TEST(ReaperSetupConfigTest, InstalledCommandIDCountsOnlyTheCanonicalScript) {
    const std::string region = "SCR 4 0 RS04 \"Custom: r\" \"Stagora/stagora-region-bridge.lua\"\n";
    // The region bridge script is the system's but not canonical, so no installed id is reported.
    EXPECT_EQ(ReaperSetupConfig::installedCommandID(region, std::nullopt, resource), std::nullopt);
    const std::string two = canonicalLine("RS01") + "\n" + canonicalLine("RS02") + "\n";
    EXPECT_EQ(ReaperSetupConfig::installedCommandID(two, std::nullopt, resource), "RS01");
    // With two canonical actions the first counts, unless a menu item references another.
    EXPECT_EQ(ReaperSetupConfig::installedCommandID(two, std::string("[M]\nitem_5=RS02 x\n"), resource), "RS02");
}

TEST(ReaperSetupConfigTest, SlotNumbers) {
    struct Case {
        std::string line, prefix;
        std::optional<std::int64_t> number;
    };
    // Blanks may surround the prefix, the number and "=", and a sign is allowed. The number must
    // fit in int64, and a line without "=" gives nothing.
    const std::vector<Case> cases = {
        {" \titem_ 12 \t= x\n", "item_", 12},
        {"item_+3=x", "item_", 3},
        {"icon_-2=x", "icon_", -2},
        {"item_9223372036854775807=x", "item_", INT64_MAX},
        {"item_9223372036854775808=x", "item_", std::nullopt},
        {"item_x=y", "item_", std::nullopt},
        {"item_1", "item_", std::nullopt},
        {"title=1", "item_", std::nullopt},
        // The blanks the menu item pattern skips: no-break and ideographic spaces.
        {"\u00A0item_1\u3000=\u3000_RS01 Stagora\n", "item_", 1},
        {"\u3000icon_2\u00A0= two.png\r\n", "icon_", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(ReaperSetupConfig::slot(c.line, c.prefix), c.number) << c.line;
}

TEST(ReaperSetupConfigTest, SurvivesHugeAndBrokenInput) {
    // One line of 4 MiB without a newline, with NUL bytes and invalid UTF-8.
    std::string huge(4 * 1024 * 1024, 'a');
    huge.replace(0, 8, "item_0=_");
    huge[100] = '\0';
    huge[200] = '\xc3';
    huge[1000] = ' ';
    // The id runs from after "item_0=_" to the space at index 1000: 1000 − 8 = 992 bytes, the NUL
    // and the invalid byte included.
    auto ids = ReaperSetupConfig::commandIDs(huge);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.begin()->size(), 1000u - 8u);
    // Neither file holds a system action, so the new action and a floating toolbar section are
    // appended, each after a \n that ends the unterminated line.
    auto plan = ReaperSetupConfig::plan(huge, huge, resource, ReaperToolbar::floating(1), "RSnew");
    EXPECT_EQ(plan.keyboard, huge + "\n" + canonicalLine("RSnew") + "\n");
    EXPECT_EQ(plan.menu, huge + "\n[Floating toolbar 1]\nitem_0=_RSnew Stagora\ntitle=Toolbar 1\n");
}
