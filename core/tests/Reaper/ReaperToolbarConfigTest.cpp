/*
 * Checks how ReaperToolbarConfig reads and edits toolbar menu text. add returns the text with one
 * new item line for a given toolbar, or std::nullopt when the section cannot be extended as the
 * rules require. locations and titles report which toolbars already carry the item and which have
 * titles of their own. ReaperToolbar values give each toolbar its section header, default title
 * and display name, and only displayName is checked against the AppLanguage set just before it.
 */
#include <gtest/gtest.h>

#include "Reaper/ReaperToolbarConfig.h"
#include "Support/AppLanguage.h"

using namespace stagora;

namespace {

// Builds count contiguous item lines from index first, each command number being 4000 followed by
// the index: items(2) gives "item_0=40000 x" and "item_1=40001 x", each ending in a line feed.
std::string items(int count, int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += "item_" + std::to_string(i) + "=4000" + std::to_string(i) + " x\n";
    return text;
}

}  // namespace

TEST(ReaperToolbarConfigTest, ToolbarNames) {
    const auto& all = ReaperToolbar::all();
    // Seventeen toolbars, with the main one at index 0 and floating(16) at index 16; section() is
    // the bracketed header text and defaultTitle() the title written into new floating sections.
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all[0], ReaperToolbar::main());
    EXPECT_EQ(all[16], ReaperToolbar::floating(16));
    EXPECT_EQ(ReaperToolbar::main().section(), "Main toolbar");
    EXPECT_EQ(ReaperToolbar::floating(7).section(), "Floating toolbar 7");
    EXPECT_EQ(ReaperToolbar::floating(7).defaultTitle(), "Toolbar 7");
    // displayName follows the current language, so each expectation comes right after the
    // setCurrent call it relies on; the language is left set to ru when this test ends.
    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(ReaperToolbar::floating(3).displayName(), "Floating toolbar 3");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(ReaperToolbar::main().displayName(), "Основная панель");
    EXPECT_EQ(ReaperToolbar::floating(3).displayName(), "Плавающая панель 3");
}

TEST(ReaperToolbarConfigTest, CreatedSections) {
    // The expected section holds the 17 factory items at indices 0 to 16, then the new item at
    // index 17, then the title line, so a missing menu file yields the full factory toolbar plus
    // one item.
    std::string main = "[Main toolbar]\n";
    for (std::size_t i = 0; i < 17; ++i) {
        main += "item_" + std::to_string(i) + "=" + std::string(ReaperToolbarConfig::factoryMainItems[i]) + "\n";
    }
    main += "item_17=_RSab Stagora\ntitle=Main toolbar\n";
    // The new item's command is an underscore followed by the id passed in, then the label.
    EXPECT_EQ(ReaperToolbarConfig::add(std::nullopt, ReaperToolbar::main(), "RSab"), main);
    // An empty string is treated the same as no file at all.
    EXPECT_EQ(ReaperToolbarConfig::add(std::string(), ReaperToolbar::main(), "RSab"), main);
    // Pins two factory entries, including the last one at index 16.
    EXPECT_EQ(ReaperToolbarConfig::factoryMainItems[8], "-1");
    EXPECT_EQ(ReaperToolbarConfig::factoryMainItems[16], "42618 Razor editing");

    EXPECT_EQ(ReaperToolbarConfig::add(std::nullopt, ReaperToolbar::floating(3), "RSab"),
              "[Floating toolbar 3]\nitem_0=_RSab Stagora\ntitle=Toolbar 3\n");
    // CRLF text without a final break gets one before the new section.
    EXPECT_EQ(ReaperToolbarConfig::add(std::string("[Other]\r\nx=1"), ReaperToolbar::floating(2), "RSab"),
              "[Other]\r\nx=1\r\n[Floating toolbar 2]\r\nitem_0=_RSab Stagora\r\ntitle=Toolbar 2\r\n");
    // A header in other letter case is not the main toolbar's: a new section is appended.
    const std::string other = "[main toolbar]\nitem_0=40023 New\ntitle=Main toolbar\n";
    // The lower-case header does not match, so the original text is kept whole and a fresh main
    // section follows it.
    auto added = ReaperToolbarConfig::add(other, ReaperToolbar::main(), "RSab");
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->starts_with(other + "[Main toolbar]\n"));
}

TEST(ReaperToolbarConfigTest, ExtendingExistingSections) {
    struct Case {
        std::string name, menu;
        ReaperToolbar toolbar;
        std::optional<std::string> result;
    };
    const std::string next = "[Floating toolbar 9]\nitem_0=1 y\n";
    // add extends a section only when its item keys form one run from 0 to n-1, each index once
    // and in decimal; the new item takes index n. A gap, a duplicate, a run starting above 0, a
    // second copy of the header or a main section without a title line gives std::nullopt. So do
    // more than 1000 items: 1000 existing items get item_1000, while 1001 are refused. Keys may be
    // padded with no-break or ideographic spaces, and the new line goes before the next section's
    // header.
    const std::vector<Case> cases = {
        {"floating items 0..2, last line unterminated", "[Floating toolbar 2]\n" + items(2) + "item_2=3 c", ReaperToolbar::floating(2),
         "[Floating toolbar 2]\n" + items(2) + "item_2=3 c\nitem_3=_RSab Stagora\n"},
        {"inserted before the next header", "[Floating toolbar 2]\n" + items(3) + next, ReaperToolbar::floating(2),
         "[Floating toolbar 2]\n" + items(3) + "item_3=_RSab Stagora\n" + next},
        {"floating without title", "[Floating toolbar 1]\n", ReaperToolbar::floating(1),
         "[Floating toolbar 1]\nitem_0=_RSab Stagora\n"},
        {"main with title", "[Main toolbar]\ntitle=Main toolbar\n" + items(2), ReaperToolbar::main(),
         "[Main toolbar]\ntitle=Main toolbar\n" + items(2) + "item_2=_RSab Stagora\n"},
        {"items written with no-break and ideographic spaces",
         "[Floating toolbar 2]\nitem_0=1 a\n\u00A0item_1\u3000=2 b\n\u3000item_2 = 3 c\n", ReaperToolbar::floating(2),
         "[Floating toolbar 2]\nitem_0=1 a\n\u00A0item_1\u3000=2 b\n\u3000item_2 = 3 c\nitem_3=_RSab Stagora\n"},
        {"main without title", "[Main toolbar]\n" + items(2), ReaperToolbar::main(), std::nullopt},
        {"gap", "[Floating toolbar 2]\nitem_0=1 a\nitem_2=2 b\n", ReaperToolbar::floating(2), std::nullopt},
        {"duplicate", "[Floating toolbar 2]\nitem_0=1 a\nitem_1=2 b\nitem_1=3 c\n", ReaperToolbar::floating(2), std::nullopt},
        {"not decimal", "[Floating toolbar 2]\nitem_0=1 a\nitem_x=2 b\n", ReaperToolbar::floating(2), std::nullopt},
        {"start above 0", "[Floating toolbar 2]\n" + items(2, 1), ReaperToolbar::floating(2), std::nullopt},
        {"two headers", "[Floating toolbar 2]\n" + items(1) + " [Floating toolbar 2] \n", ReaperToolbar::floating(2), std::nullopt},
        {"1000 items", "[Floating toolbar 5]\n" + items(1000), ReaperToolbar::floating(5),
         "[Floating toolbar 5]\n" + items(1000) + "item_1000=_RSab Stagora\n"},
        {"1001 items", "[Floating toolbar 5]\n" + items(1001), ReaperToolbar::floating(5), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReaperToolbarConfig::add(c.menu, c.toolbar, "RSab"), c.result);
    }
}

TEST(ReaperToolbarConfigTest, LocationsAndTitles) {
    const std::string menu =
        "[Floating toolbar 2]\nitem_0=RSab x\ntitle=Loops\n"
        "[Main toolbar]\nitem_0=_RSab Stagora\ntitle=Main toolbar\n"
        "[main toolbar]\nitem_0=_RSab Stagora\ntitle=Shouting\n"
        "[Floating toolbar 17]\nitem_0=_RSab Stagora\ntitle=Seventeen\n"
        "[Floating toolbar 2]\nitem_1=_RSab again\ntitle=Later\ntitle=Ignored\n"
        "[Floating toolbar 4]\ntitle=Toolbar 4\n"
        "[Floating toolbar 5]\ntitle=  \n"
        "[Floating toolbar 6]\ntitle= Set list \t\n";
    // Each toolbar appears once, in ReaperToolbar order rather than file order, when an item's
    // command starts with an underscore and the id. The first Floating toolbar 2 section's "RSab
    // x" lacks the underscore, yet the repeated section later in the file counts. The lower-case
    // main header and Floating toolbar 17 match no toolbar.
    EXPECT_EQ(ReaperToolbarConfig::locations(menu, "RSab"),
              (std::vector<ReaperToolbar>{ReaperToolbar::main(), ReaperToolbar::floating(2)}));
    EXPECT_TRUE(ReaperToolbarConfig::locations(menu, "RSother").empty());
    EXPECT_TRUE(ReaperToolbarConfig::locations(std::nullopt, "RSab").empty());
    // Only custom titles are kept. The repeated Floating toolbar 2 section's first title wins,
    // giving Later over Loops and Ignored. Surrounding whitespace is trimmed. Titles that are
    // blank or equal the default (Main toolbar, Toolbar 4) are left out.
    EXPECT_EQ(ReaperToolbarConfig::titles(menu),
              (std::map<ReaperToolbar, std::string>{{ReaperToolbar::floating(2), "Later"},
                                                    {ReaperToolbar::floating(6), "Set list"}}));
}
