/*
 * Exercises ReaperSetupFiles, which reads a REAPER configuration file into a ReaperConfigSnapshot
 * under a byte cap, checks folder paths, and writes new content back only while the file still
 * matches its snapshot. Each test turns a call into the ReaperSetupFileError case it throws by way
 * of failure, so tables of paths or meddling actions can be checked row by row. The read tests
 * cover missing, empty, oversized, linked and non-regular files. The write tests pass a snapshot
 * from read to write, together with a callback that answers whether REAPER is running, and check
 * that a refused write leaves the file and the folder as they were.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "Reaper/ReaperSetupFiles.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

using Case = ReaperSetupFileError::Case;

// The error case a call throws, or nothing when it succeeds.
template <typename F>
std::optional<Case> failure(F&& call) {
    // The call runs inside the try so its error case can come back as a value, and tables compare
    // it as a std::optional in which nullopt means success.
    try {
        call();
    } catch (const ReaperSetupFileError& error) {
        // Only ReaperSetupFileError becomes a case; any other exception escapes and fails the test
        // as an unexpected throw.
        return error.value();
    }
    return std::nullopt;
}

// Looks for entries named like the temporary files the write tests expect to be gone afterwards,
// with a ".stagora-" prefix and a ".tmp" suffix.
bool hasTemporaryFiles(const fs::path& folder) {
    for (const auto& name : TestFolder::names(folder)) {
        if (name.starts_with(".stagora-") && name.ends_with(".tmp")) return true;
    }
    return false;
}

}  // namespace

TEST(ReaperSetupFilesTest, GuardedReadTable) {
    TestFolder folder;
    const fs::path resource = folder / "REAPER";
    fs::create_directories(resource / "sub");
    // The cap is inclusive: exact.ini holds 64 bytes and reads back whole, while over.ini holds 65
    // and is refused as unsafePath rather than cut short.
    const std::int64_t cap = 64;

    TestFolder::write(resource / "empty.ini", "");
    TestFolder::write(resource / "exact.ini", std::string(cap, 'x'));
    TestFolder::write(resource / "over.ini", std::string(cap + 1, 'x'));
    TestFolder::write(resource / "linked.ini", "a");
    // The hard link gives linked.ini a second name, so a regular file with plain content is
    // refused once another link to it exists.
    fs::create_hard_link(resource / "linked.ini", resource / "second-link.ini");
    TestFolder::write(resource / "target.ini", "a");
    // symlink.ini points at a plain, readable file, so the refusal comes from the link itself.
    fs::create_symlink(resource / "target.ini", resource / "symlink.ini");
    fs::create_directory(resource / "folder.ini");
    TestFolder::write(resource / "binary.ini", "ok\xff\xfe");
    // A FIFO named like a config file must be refused, because opening it normally would wait for
    // a writer.
    ASSERT_EQ(::mkfifo((resource / "fifo.ini").c_str(), 0600), 0);
    fs::create_directories(folder / "real/deeper/REAPER");
    TestFolder::write(folder / "real/deeper/REAPER/a.ini", "a");
    // alias is a link in a parent folder, so a.ini is a regular file reached through a linked path
    // component, and the row expects that to be refused too.
    fs::create_symlink(folder / "real", folder / "alias");

    struct Row {
        fs::path path;
        std::optional<Case> error;
        std::optional<std::string> data;
    };
    // A missing file and a missing parent folder both succeed with no data, because a snapshot of
    // absence is what a later write uses to create the file; a path that runs through a regular
    // file (empty.ini/x) is refused rather than reported missing.
    const std::vector<Row> rows = {
        {resource / "missing.ini", std::nullopt, std::nullopt},
        {resource / "not/yet/here.ini", std::nullopt, std::nullopt},
        {resource / "empty.ini", std::nullopt, std::string()},
        {resource / "exact.ini", std::nullopt, std::string(cap, 'x')},
        {resource / "over.ini", Case::unsafePath, std::nullopt},
        {resource / "linked.ini", Case::unsafePath, std::nullopt},
        {resource / "symlink.ini", Case::unsafePath, std::nullopt},
        {resource / "folder.ini", Case::unsafePath, std::nullopt},
        {resource / "binary.ini", Case::unsafePath, std::nullopt},
        {resource / "fifo.ini", Case::unsafePath, std::nullopt},
        {folder / "alias/deeper/REAPER/a.ini", Case::unsafePath, std::nullopt},
        {resource / "empty.ini/x", Case::unsafePath, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        std::optional<ReaperConfigSnapshot> snapshot;
        // read is called inside the lambda so failure can catch its error, and the snapshot is
        // assigned only on success.
        EXPECT_EQ(failure([&] { snapshot = ReaperSetupFiles::read(row.path, cap); }), row.error);
        if (row.error) continue;
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->data, row.data);
        // metadata is present exactly when data is, so a snapshot of a missing file carries
        // neither.
        EXPECT_EQ(snapshot->metadata.has_value(), row.data.has_value());
        // url keeps the path exactly as it was passed in.
        EXPECT_EQ(snapshot->url, row.path);
    }
}

TEST(ReaperSetupFilesTest, FileOfAnotherUserIsRefused) {
    // Giving a file to another user needs root; otherUserID comes from the forked-child helpers.
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a file away";
    TestFolder folder;
    TestFolder::write(folder / "reaper-kb.ini", "a");
    ASSERT_EQ(::chown((folder / "reaper-kb.ini").c_str(), otherUserID, otherUserID), 0);
    // The file is small and regular, so ownership alone triggers unsafePath.
    EXPECT_EQ(failure([&] { ReaperSetupFiles::read(folder / "reaper-kb.ini", 100); }), Case::unsafePath);
}

// read's third argument runs between the checks on the path and the open, so each Swap models a
// change that lands in that window.
TEST(ReaperSetupFilesTest, SwapsBetweenExaminationAndOpenAreCaught) {
    TestFolder folder;
    const fs::path file = folder / "reaper-menu.ini";
    struct Swap {
        std::string name;
        std::function<void()> act;
        Case expected;
    };
    const std::vector<Swap> swaps = {
        // A FIFO must be refused at once, never waited on for a writer.
        {"fifo", [&] { fs::remove(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Case::changed},
        {"link", [&] { fs::remove(file); TestFolder::write(folder / "elsewhere", "abc"); fs::create_symlink(folder / "elsewhere", file); }, Case::unsafePath},
        {"grown", [&] { std::ofstream(file, std::ios::app) << "more"; }, Case::changed},
        {"replaced", [&] { TestFolder::write(folder / "other", "abc"); fs::rename(folder / "other", file); }, Case::changed},
        {"removed", [&] { fs::remove(file); }, Case::changed},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        // Each swap starts from a fresh three-byte regular file, and elsewhere is removed too so
        // the link swap can write it again.
        fs::remove(file);
        fs::remove(folder / "elsewhere");
        TestFolder::write(file, "abc");
        // Only the link swap gives unsafePath; a FIFO or a grown, replaced or removed file gives
        // changed, so what gets reported is the mismatch with the first examination.
        EXPECT_EQ(failure([&] { ReaperSetupFiles::read(file, 1000, swap.act); }), swap.expected);
    }
}

// A path whose tail doesn't exist yet, a path with . and .. segments, and the root folder all
// pass; a link as the last or a middle component, a regular file used as a folder, and a relative
// path are refused.
TEST(ReaperSetupFilesTest, ValidateDirectory) {
    TestFolder folder;
    fs::create_directories(folder / "a/b");
    fs::create_symlink(folder / "a", folder / "link");
    TestFolder::write(folder / "file", "x");
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory(folder / "a/b/not/there"); }), std::nullopt);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory(folder / "a/../a/./b"); }), std::nullopt);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory("/"); }), std::nullopt);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory(folder / "link/b"); }), Case::unsafePath);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory(folder / "link"); }), Case::unsafePath);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory(folder / "file/x"); }), Case::unsafePath);
    EXPECT_EQ(failure([&] { ReaperSetupFiles::validateDirectory("relative/REAPER"); }), Case::unsafePath);
}

TEST(ReaperSetupFilesTest, WriteKeepsPermissionBitsAndCreatesPrivateFiles) {
    TestFolder folder;
    const fs::path existing = folder / "REAPER.ini";
    TestFolder::write(existing, "old", 0664);
    // With umask 022, a file created with the usual 0666 would end up 0644. The 0600 asserted
    // below therefore comes from write, and the existing file keeps 0664 even though the mask
    // would clear group write.
    mode_t previous = ::umask(022);
    auto snapshot = ReaperSetupFiles::read(existing, ReaperSetupFiles::configurationLimit);
    // The last argument answers whether REAPER is running; false lets the write go on.
    ReaperSetupFiles::write("new", snapshot, [] { return false; });
    // reaper-menu.ini doesn't exist yet, so this snapshot records its absence and the write
    // creates the file.
    auto created = ReaperSetupFiles::read(folder / "reaper-menu.ini", ReaperSetupFiles::configurationLimit);
    ReaperSetupFiles::write("made", created, [] { return false; });
    ::umask(previous);
    // The umask is shared by the whole test process, so it was restored just above, before any
    // check.
    EXPECT_EQ(TestFolder::read(existing), "new");
    EXPECT_EQ(TestFolder::mode(existing), 0664u);
    EXPECT_EQ(TestFolder::read(folder / "reaper-menu.ini"), "made");
    EXPECT_EQ(TestFolder::mode(folder / "reaper-menu.ini"), 0600u);
    EXPECT_FALSE(hasTemporaryFiles(folder.path()));
}

TEST(ReaperSetupFilesTest, RefusedWritesLeaveTheTargetAsItWas) {
    TestFolder folder;
    const fs::path file = folder / "reaper-kb.ini";
    // existing says whether the file is there when the snapshot is taken, meddle changes it
    // afterwards, and running is the answer the REAPER check gives.
    struct Row {
        std::string name;
        bool existing;
        std::function<void()> meddle;
        bool running;
        Case expected;
    };
    const std::vector<Row> rows = {
        {"touched with the same bytes", true,
         [&] {
             // Access time is left alone and the modification time is set to 12345 s and 678 ns.
             // The bytes stay "old", yet write must still report changed, so the check covers
             // metadata as well as content.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         false, Case::changed},
        {"created after a missing snapshot", false, [&] { TestFolder::write(file, "theirs"); }, false, Case::changed},
        {"edited", true, [&] { TestFolder::write(file, "OLD"); }, false, Case::changed},
        {"REAPER running", true, [] {}, true, Case::reaperRunning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(file);
        if (row.existing) TestFolder::write(file, "old");
        auto snapshot = ReaperSetupFiles::read(file, ReaperSetupFiles::configurationLimit);
        row.meddle();
        // before is taken after meddling, so the comparison shows that the refused write changed
        // nothing.
        const std::string before = TestFolder::read(file);
        int asked = 0;
        EXPECT_EQ(failure([&] {
                      // asked counts the REAPER checks, and each change row must fail before the
                      // first one.
                      ReaperSetupFiles::write("new", snapshot, [&] {
                          ++asked;
                          return row.running;
                      });
                  }),
                  row.expected);
        EXPECT_EQ(TestFolder::read(file), before);
        EXPECT_FALSE(hasTemporaryFiles(folder.path()));
        // REAPER is asked only after the change check passed.
        EXPECT_EQ(asked, row.expected == Case::reaperRunning ? 1 : 0);
    }
}

TEST(ReaperSetupFilesTest, ErrorTexts) {
    // message() follows the current AppLanguage, so each text is checked after setting the
    // language; the test leaves the language set to Russian.
    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(ReaperSetupFileError::unsafePath().message(), "A REAPER folder or file can’t be changed safely. Use manual setup.");
    EXPECT_EQ(ReaperSetupFileError::changed().message(),
              "The REAPER configuration changed during setup. Check the state before running it again.");
    EXPECT_EQ(ReaperSetupFileError::reaperRunning().message(),
              "REAPER is open. Quit REAPER and try again: Stagora doesn’t change its settings while it’s running.");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(ReaperSetupFileError::reaperRunning().message(),
              "REAPER открыт. Закройте REAPER и повторите: пока он работает, Stagora не меняет его настройки.");
}
