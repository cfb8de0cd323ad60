/*
 * Checks SecureLocalFileReader::read, which takes a path, a byte limit, an exact permission mode
 * and an optional Interleave callback, and returns either nothing or a snapshot holding the file's
 * data and modification date. Each scenario builds a fresh Fixture, changes one thing, and expects
 * either a given text or a refusal. The Interleave callback is told each Moment the reader
 * reaches, such as afterExamination and afterRead. This lets a test rename, grow, truncate or
 * change the mode of the file between the reader's own steps. Owner checks need root and run one
 * read as another user.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "SecureFiles/SecureLocalFileReader.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using Moment = SecureLocalFileReader::Moment;

namespace {

// A private bridge-like folder holding "heartbeat" (0600, "beat") inside a 0755 folder.
struct Fixture {
    TestFolder top;
    fs::path folder = top / "bridge";
    fs::path file = folder / "heartbeat";

    // Each mode is set explicitly, so the folder is 0700 and the file 0600 whatever the process
    // umask. Each case then loosens or replaces exactly one of them.
    Fixture() {
        fs::permissions(top.path(), fs::perms(0755));
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
        TestFolder::write(file, "beat", 0600);
    }
};

}  // namespace

TEST(SecureLocalFileReaderTest, RefusesEverythingButAPrivateFileInAPrivateFolder) {
    // Fields after arrange have defaults, so a case given only a description and an arrange step
    // uses a 1024-byte limit, the fixture's file and no interleaving, and expects a refusal.
    struct Case {
        const char* description;
        std::function<void(Fixture&)> arrange;
        std::int64_t limit = 1024;
        std::function<fs::path(const Fixture&)> path = {};  // the fixture's file when empty
        std::function<void(Fixture&, Moment)> interleave = {};
        const char* expected = nullptr;  // nothing when refused
    };
    // Writes a second file with the same text and mode and renames it over heartbeat. The path
    // then names a different file with identical bytes, so a refusal shows the reader notices a
    // change of file, not only of content.
    auto replaceByRename = [](Fixture& f) {
        TestFolder::write(f.folder / "next", "beat", 0600);
        fs::rename(f.folder / "next", f.file);
    };
    // Limits are traced against the four bytes of "beat": a limit of 4 accepts it, 3 refuses it,
    // and 0 and -1 are refused as well.
    const Case cases[] = {
        {"private file", [](Fixture&) {}, 1024, {}, {}, "beat"},
        {"exactly the limit", [](Fixture&) {}, 4, {}, {}, "beat"},
        {"one byte over the limit", [](Fixture&) {}, 3},
        {"limit of zero", [](Fixture&) {}, 0},
        {"negative limit", [](Fixture&) {}, -1},
        {"empty file", [](Fixture& f) { TestFolder::write(f.file, "", 0600); }},
        {"read-only file where 0600 is asked", [](Fixture& f) { fs::permissions(f.file, fs::perms(0400)); }},
        {"readable by others", [](Fixture& f) { fs::permissions(f.file, fs::perms(0644)); }},
        {"folder open to the group", [](Fixture& f) { fs::permissions(f.folder, fs::perms(0750)); }},
        {"missing file", [](Fixture& f) { fs::remove(f.file); }},
        {"folder in place of the file", [](Fixture& f) {
             // The name is freed first because a folder cannot be created over an existing file.
             fs::remove(f.file);
             fs::create_directory(f.file);
         }},
        {"FIFO in place of the file", [](Fixture& f) {
             fs::remove(f.file);
             ::mkfifo(f.file.c_str(), 0600);
         }},
        {"link in place of a valid file", [](Fixture& f) {
             TestFolder::write(f.folder / "real", "beat", 0600);
             fs::remove(f.file);
             fs::create_symlink(f.folder / "real", f.file);
         }},
        {"link in place of the folder", [](Fixture& f) { fs::create_directory_symlink(f.folder, f.top / "alias"); },
         1024, [](const Fixture& f) { return f.top / "alias" / "heartbeat"; }},
        {"relative path", [](Fixture&) {}, 1024, [](const Fixture&) { return fs::path("bridge/heartbeat"); }},
        {"dot segments resolved before any check", [](Fixture& f) { fs::create_directory(f.folder / "sub"); }, 1024,
         [](const Fixture& f) { return f.folder / "sub" / ".." / "." / "heartbeat"; }, {}, "beat"},
        {"replaced between examination and open", [](Fixture&) {}, 1024, {},
         [&](Fixture& f, Moment m) { if (m == Moment::afterExamination) replaceByRename(f); }},
        {"replaced after the read", [](Fixture&) {}, 1024, {},
         [&](Fixture& f, Moment m) { if (m == Moment::afterRead) replaceByRename(f); }},
        {"grown after the read", [](Fixture&) {}, 1024, {},
         [](Fixture& f, Moment m) { if (m == Moment::afterRead) std::ofstream(f.file, std::ios::app) << "more"; }},
        {"truncated after the read", [](Fixture&) {}, 1024, {},
         [](Fixture& f, Moment m) { if (m == Moment::afterRead) ::truncate(f.file.c_str(), 2); }},
        {"grown before the open beyond what was examined", [](Fixture&) {}, 1024, {},
         [](Fixture& f, Moment m) { if (m == Moment::afterExamination) std::ofstream(f.file, std::ios::app) << "more"; },
         "beatmore"},
        {"mode changed after the read", [](Fixture&) {}, 1024, {},
         [](Fixture& f, Moment m) { if (m == Moment::afterRead) fs::permissions(f.file, fs::perms(0644)); }},
    };
    // A new Fixture per case keeps one case's mode, rename or link changes out of the next.
    for (const auto& c : cases) {
        Fixture fixture;
        c.arrange(fixture);
        SecureLocalFileReader::Interleave interleave;
        // Stays empty when the case has none; otherwise each Moment is forwarded with this case's
        // fixture, captured by reference, so the changes land on the live files.
        if (c.interleave) interleave = [&](Moment m) { c.interleave(fixture, m); };
        fs::path path = c.path ? c.path(fixture) : fixture.file;
        auto snapshot = SecureLocalFileReader::read(path, c.limit, 0600, interleave);
        // In the grown-before-open case only four bytes were examined, yet "beatmore" is expected.
        // The data therefore comes from what the opened file holds, still bounded by the 1024-byte
        // limit.
        if (c.expected) {
            EXPECT_TRUE(snapshot) << c.description;
            if (snapshot) {
                // Compared only when a snapshot exists, so a refusal reports one failure instead
                // of dereferencing an empty result.
                EXPECT_EQ(snapshot->data, c.expected) << c.description;
            }
        } else {
            EXPECT_FALSE(snapshot) << c.description;
        }
    }
}

// The mode argument must equal the file's permission bits exactly. A 0400 file passes for 0400 but
// not for 0600. 0100400, which adds the regular-file type bits to 0400, is refused too.
TEST(SecureLocalFileReaderTest, ExactPermissionsAreTheOnesAsked) {
    Fixture fixture;
    fs::permissions(fixture.file, fs::perms(0400));
    EXPECT_TRUE(SecureLocalFileReader::read(fixture.file, 64, 0400));
    EXPECT_FALSE(SecureLocalFileReader::read(fixture.file, 64, 0600));
    EXPECT_FALSE(SecureLocalFileReader::read(fixture.file, 64, 0100400));
}

TEST(SecureLocalFileReaderTest, KeepsSubSecondModificationTimeAndRefusesOneItCannotHold) {
    Fixture fixture;
    // The first timespec is the access time and the second the modification time. They share
    // seconds but differ in nanoseconds, so the check below proves the snapshot keeps the
    // modification time with its full nanosecond part.
    struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fixture.file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    auto snapshot = SecureLocalFileReader::read(fixture.file, 64, 0600);
    ASSERT_TRUE(snapshot);
    using namespace std::chrono;
    EXPECT_EQ(snapshot->modificationDate.time_since_epoch(), seconds(1'700'000'000) + nanoseconds(987'654'321));

    // 2300-01-01: beyond what the clock's nanosecond time points hold. The file is
    // refused rather than handed over with a wrapped date.
    struct timespec far[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fixture.file.c_str(), far, AT_SYMLINK_NOFOLLOW), 0);
    struct stat stored {};
    ASSERT_EQ(::stat(fixture.file.c_str(), &stored), 0);
    // A file system that cannot hold the far value stores something else, and the test is then
    // skipped rather than failed.
    if (stored.st_mtim.tv_sec != far[1].tv_sec) GTEST_SKIP() << "the file system cannot store the year 2300";
    EXPECT_FALSE(SecureLocalFileReader::read(fixture.file, 64, 0600));
}

TEST(SecureLocalFileReaderTest, ForeignOwnersAreRefused) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give files away";
    {
        Fixture fixture;
        // Only the folder is given away while the file stays the test user's, so the folder's
        // owner is checked on its own.
        ASSERT_EQ(::chown(fixture.folder.c_str(), otherUserID, otherUserID), 0);
        EXPECT_FALSE(SecureLocalFileReader::read(fixture.file, 64, 0600)) << "foreign folder";
    }
    {
        Fixture fixture;
        ASSERT_EQ(::chown(fixture.file.c_str(), otherUserID, otherUserID), 0);
        EXPECT_FALSE(SecureLocalFileReader::read(fixture.file, 64, 0600)) << "foreign file";
    }
    {
        // The owner is the one the process acts as: the other user reads its own file.
        Fixture fixture;
        ASSERT_EQ(::chown(fixture.folder.c_str(), otherUserID, otherUserID), 0);
        ASSERT_EQ(::chown(fixture.file.c_str(), otherUserID, otherUserID), 0);
        // The lambda maps a successful read to 0, so 0 means the other user could read its own
        // file through its own folder.
        EXPECT_EQ(runAsOtherUser([&] { return SecureLocalFileReader::read(fixture.file, 64, 0600) ? 0 : 1; }), 0);
    }
}
