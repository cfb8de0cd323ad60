#include <gtest/gtest.h>

#include "KaraokeDisplayDescriptor.h"
#include "KaraokeTestProcess.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

using namespace stagora;
using stagora::testing::runPresenterProgram;

namespace {

const std::string uuid = "5f0c1c9e-8f4d-4a51-9b7a-0d3c2e1f4a6b";
const std::string url = "http://127.0.0.1:4173/karaoke/presenter";

}  // namespace

TEST(KaraokePresenterEntryIntegrationTest, FailuresBeforeTheRunLoopWriteOneErrorLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{}, "StagoraKaraokePresenter: Expected `list`, `present`, or `safety`.\n"},
        {{"present", "--display-id", uuid, "--url", url},
         "StagoraKaraokePresenter: Karaoke presentation requires a native safety ticket.\n"},
        {{"safety", "--session-id", "nope"},
         "StagoraKaraokePresenter: Safety ticket requires a session UUID, non-system process ID, and nonnegative "
         "generation.\n"},
    };
    for (const auto& c : cases) {
        const auto finished = runPresenterProgram(c.arguments);
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_EQ(finished.err, c.err);
        EXPECT_EQ(finished.out, "");
    }
}

TEST(KaraokePresenterListGuiTest, ListsTheDisplaysOfTheServer) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-display)";
    const auto finished = runPresenterProgram({"list"});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    ASSERT_FALSE(finished.out.empty());
    EXPECT_EQ(finished.out.back(), '\n');
    EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1);
    const auto list = KaraokeDisplayList::fromJSON(nlohmann::json::parse(finished.out));
    ASSERT_FALSE(list.displays.empty());
    EXPECT_TRUE(list.displays.front().isPrimary);
    for (const auto& display : list.displays) {
        EXPECT_GT(display.width, 0);
        EXPECT_GT(display.height, 0);
        EXPECT_EQ(display.id.size(), 36u);
    }
    // Asking again names the same displays the same way.
    EXPECT_EQ(runPresenterProgram({"list"}).out, finished.out);
}

TEST(KaraokePresenterListGuiTest, TwoMonitorsKeepTheirIdentifiersWhenSwitchedOffAndOn) {
    // A private Xorg server with a custom configuration needs root, as the tests have in CI.
    if (::geteuid() != 0 || ::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
        GTEST_SKIP() << "needs root and the Xorg dummy driver";
    }
    const std::string script = std::string(STAGORA_SOURCE_DIR) + "/scripts/with-two-monitors";
    const auto finished = stagora::testing::runProgram(
        script,
        {"/bin/sh", "-c",
         "\"$0\" list && xrandr --output DUMMY1 --off && \"$0\" list && "
         "xrandr --output DUMMY1 --mode 1024x768 --left-of DUMMY0 && xrandr >/dev/null && \"$0\" list",
         STAGORA_KARAOKE_PRESENTER},
        std::chrono::seconds(60));
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    std::istringstream lines(finished.out);
    std::vector<KaraokeDisplayList> lists;
    for (std::string line; std::getline(lines, line);) lists.push_back(KaraokeDisplayList::fromJSON(nlohmann::json::parse(line)));
    ASSERT_EQ(lists.size(), 3u) << finished.out;

    const auto& both = lists[0].displays;
    ASSERT_EQ(both.size(), 2u) << finished.out << finished.err;
    EXPECT_TRUE(both[0].isPrimary);
    EXPECT_FALSE(both[1].isPrimary);
    EXPECT_EQ(both[0].width, 1280);
    EXPECT_EQ(both[0].height, 1024);
    EXPECT_EQ(both[1].width, 1024);
    EXPECT_EQ(both[1].height, 768);
    EXPECT_NE(both[0].id, both[1].id);

    ASSERT_EQ(lists[1].displays.size(), 1u);
    EXPECT_EQ(lists[1].displays[0], both[0]);
    // Back on, now to the left: the primary still comes first and both keep their identifiers.
    EXPECT_EQ(lists[2].displays, both);
}
