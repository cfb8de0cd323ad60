#include <gtest/gtest.h>

#include "KaraokeDisplayDescriptor.h"
#include "KaraokeTestProcess.h"

#include <cstdlib>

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
