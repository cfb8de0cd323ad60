#include <gtest/gtest.h>

#include "Modules/OptionalModuleError.h"
#include "Runtime/RuntimeRestartNotice.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using namespace std::chrono;

TEST(RuntimeRestartNoticeTest, WritesExactSortedBytesWithWholeMilliseconds) {
    struct Case {
        system_clock::time_point now;
        std::string from;
        std::string to;
        std::string expected;
    };
    const auto second = system_clock::time_point(seconds(1'700'000'000));
    const Case cases[] = {
        // 0.9995 s past a whole second: the fraction of a millisecond is dropped, never carried.
        {second + microseconds(999'500), "1.4.0", "1.5.0-rc.1",
         R"({"expiresAtMs":1700000180999,"fromVersion":"1.4.0","issuedAtMs":1700000000999,"reason":"update",)"
         R"("toVersion":"1.5.0-rc.1","version":1})"},
        {second, "1.0/dev", "Версия 2",
         R"({"expiresAtMs":1700000180000,"fromVersion":"1.0\/dev","issuedAtMs":1700000000000,"reason":"update",)"
         R"("toVersion":"Версия 2","version":1})"},
        // Before the epoch the floor still goes towards the past.
        {system_clock::time_point(microseconds(-1'500)), "a", "b",
         R"({"expiresAtMs":179998,"fromVersion":"a","issuedAtMs":-2,"reason":"update","toVersion":"b","version":1})"},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        RuntimeRestartNotice::write(folder.path(), c.from, c.to, c.now);
        fs::path notice = folder / "runtime-restart-notice.json";
        EXPECT_EQ(TestFolder::read(notice), c.expected);
        EXPECT_EQ(TestFolder::mode(notice), 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    }
}

TEST(RuntimeRestartNoticeTest, ReplacesRemovesAndRefusesUnsafeTargets) {
    TestFolder folder;
    fs::path notice = folder / "runtime-restart-notice.json";
    const auto now = system_clock::time_point(seconds(10));

    RuntimeRestartNotice::remove(folder.path());  // nothing there: no effect, no error
    TestFolder::write(notice, "old", 0644);
    RuntimeRestartNotice::write(folder.path(), "1", "2", now);
    RuntimeRestartNotice::write(folder.path(), "2", "3", now);
    EXPECT_NE(TestFolder::read(notice).find(R"("fromVersion":"2")"), std::string::npos);
    EXPECT_EQ(TestFolder::mode(notice), 0600u);
    RuntimeRestartNotice::remove(folder.path());
    EXPECT_FALSE(fs::exists(notice));

    // A link at the notice's place is never written through.
    TestFolder::write(folder / "elsewhere", "keep", 0600);
    fs::create_symlink(folder / "elsewhere", notice);
    EXPECT_THROW(RuntimeRestartNotice::write(folder.path(), "1", "2", now), OptionalModuleError);
    EXPECT_EQ(TestFolder::read(folder / "elsewhere"), "keep");
    // A version that has no JSON form is the writer's error, and nothing is written.
    fs::remove(notice);
    EXPECT_ANY_THROW(RuntimeRestartNotice::write(folder.path(), "\xff", "2", now));
    EXPECT_FALSE(fs::exists(notice));
}
