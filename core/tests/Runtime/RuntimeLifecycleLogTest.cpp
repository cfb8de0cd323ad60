/*
 * Tests the runtime lifecycle log, the log file it writes through, and two helpers: one that makes
 * text safe to log and one that jitters a delay. A logger built over a temporary folder, with a
 * fixed clock, turns each recorded event into one JSON line. RuntimeLogFile opens that file only
 * when it is the caller's own regular file, and rotates it once it reaches a size limit. Rotation
 * is tested on a path and on a descriptor that stays open, including one that a spawned shell
 * keeps writing to. The lifecycle-support cases pin exact outputs for reasons and delays.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ForkedChild.h"
#include "Models/ApplicationPaths.h"
#include "Runtime/RuntimeLifecycleLogger.h"
#include "Runtime/RuntimeLifecycleSupport.h"
#include "Runtime/RuntimeLogFile.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/ISO8601.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Puts every application path inside the test folder, so that the logger's log, which is created
// under Support/Logs, never reaches a real home directory.
ApplicationPaths pathsIn(const TestFolder& folder) {
    return ApplicationPaths(folder / "Support", folder / "Caches", folder / "config" / "REAPER", folder / "home");
}

// The clock is fixed, so every line gets the same timestamp. The 987 ms part never appears in the
// expected output, because the logged timestamp shows whole seconds only.
system_clock::time_point fixedTime() { return system_clock::time_point(seconds(1740852245)) + milliseconds(987); }

// Returns true only when the operation throws a RuntimeSupervisorError of kind
// runtimeLogUnavailable. Returning normally, throwing another kind, or throwing any other
// exception all give false, so a refusal for the wrong reason fails the test.
bool isLogUnavailable(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RuntimeSupervisorError& e) {
        return e.kind() == RuntimeSupervisorError::Case::runtimeLogUnavailable;
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST(RuntimeLifecycleLoggerTest, WritesOneSortedCompactLinePerEvent) {
    TestFolder folder;
    RuntimeLifecycleLogger logger(pathsIn(folder), fixedTime);
    ::umask(022);
    logger.record("runtime_ready", {{"pid", 42}});
    // The keys come out sorted, with event first and timestamp last among these fields. The
    // caller's forged event and timestamp are replaced by the logger's own values, '/' is escaped
    // as "\/", and non-ASCII text is written unescaped.
    logger.record("runtime_start_failed",
                  {{"reason", "Не удалось"}, {"path", "/opt/x"}, {"ok", false}, {"names", {"a", "b"}},
                   {"event", "forged"}, {"timestamp", "forged"}});
    EXPECT_EQ(TestFolder::read(logger.logFile()),
              "{\"event\":\"runtime_ready\",\"pid\":42,\"timestamp\":\"2025-03-01T18:04:05Z\"}\n"
              "{\"event\":\"runtime_start_failed\",\"names\":[\"a\",\"b\"],\"ok\":false,\"path\":\"\\/opt\\/x\","
              "\"reason\":\"Не удалось\",\"timestamp\":\"2025-03-01T18:04:05Z\"}\n");
    EXPECT_EQ(TestFolder::mode(logger.logFile()), 0600u);
    EXPECT_EQ(TestFolder::mode(folder / "Support" / "Logs"), 0700u);
}

// Four kinds of record are rejected: a non-finite number, a field value or an event name the
// encoder rejects, and fields given as an array instead of an object. Each leaves the file
// byte-for-byte unchanged, with no partial line. The later "after" record proves the logger still
// works after the failures.
TEST(RuntimeLifecycleLoggerTest, ALineThatCannotBeEncodedIsDroppedWhole) {
    TestFolder folder;
    RuntimeLifecycleLogger logger(pathsIn(folder), fixedTime);
    logger.record("first");
    const std::string before = TestFolder::read(logger.logFile());
    logger.record("bad", {{"value", std::numeric_limits<double>::infinity()}});
    logger.record("bad", {{"value", std::string("\xff\xfe")}});
    logger.record(std::string("\xc3"), {});
    logger.record("bad", nlohmann::json::array({1, 2}));
    EXPECT_EQ(TestFolder::read(logger.logFile()), before);
    logger.record("after");
    EXPECT_NE(TestFolder::read(logger.logFile()).find("\"event\":\"after\""), std::string::npos);
}

TEST(RuntimeLifecycleLoggerTest, RotatesAtTheSizeLimitKeepingThreeBackups) {
    TestFolder folder;
    RuntimeLifecycleLogger logger(pathsIn(folder), fixedTime);
    // The paths are prepared here because the test writes the log and its backups directly, before
    // the logger has recorded anything.
    pathsIn(folder).prepare();
    const fs::path log = logger.logFile();
    // The file is one byte short of the limit, and the "below" record is still appended to it.
    // This shows the size check is made on the existing size before writing, so the log may end up
    // slightly larger than the limit.
    TestFolder::write(log, std::string(RuntimeLogFile::defaultMaximumBytes - 1, 'x'));
    for (int i = 1; i <= 3; ++i) TestFolder::write(RuntimeLogFile::backupPath(log, i), "backup " + std::to_string(i));

    // One byte below the limit: appended to.
    logger.record("below");
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 1)), "backup 1");
    EXPECT_GT(fs::file_size(log), static_cast<std::uintmax_t>(RuntimeLogFile::defaultMaximumBytes));

    // At exactly the limit the next record rotates: the full file becomes backup 1, backup 1 moves
    // to 2, and backup 2 moves to 3. The old backup 3 is dropped, and no fourth backup is made.
    TestFolder::write(log, std::string(RuntimeLogFile::defaultMaximumBytes, 'y'));
    logger.record("rotated");
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 1)), std::string(RuntimeLogFile::defaultMaximumBytes, 'y'));
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 2)), "backup 1");
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 3)), "backup 2");
    EXPECT_FALSE(fs::exists(RuntimeLogFile::backupPath(log, 4)));
    EXPECT_EQ(TestFolder::read(log), "{\"event\":\"rotated\",\"timestamp\":\"2025-03-01T18:04:05Z\"}\n");
}

TEST(RuntimeLifecycleLoggerTest, UnsafeLogPathsDropTheLineAndAreLeftAlone) {
    TestFolder folder;
    RuntimeLifecycleLogger logger(pathsIn(folder), fixedTime);
    pathsIn(folder).prepare();
    const fs::path log = logger.logFile();

    // A wider mode of the user's own log is narrowed.
    TestFolder::write(log, "", 0644);
    // A log the user owns with mode 0644 is still used, and its mode is narrowed to 0600.
    logger.record("narrowed");
    EXPECT_EQ(TestFolder::mode(log), 0600u);
    EXPECT_FALSE(TestFolder::read(log).empty());
    fs::remove(log);

    // A link is neither followed nor chmod-ed.
    TestFolder::write(folder / "target", "target", 0644);
    fs::create_symlink(folder / "target", log);
    // The line is dropped, and the link's target keeps both its content and its 0644 mode.
    logger.record("through_link");
    EXPECT_EQ(TestFolder::read(folder / "target"), "target");
    EXPECT_EQ(TestFolder::mode(folder / "target"), 0644u);
    fs::remove(log);

    // A dangling link is not created through either.
    fs::create_symlink(folder / "created", log);
    logger.record("through_dangling_link");
    EXPECT_FALSE(fs::exists(folder / "created"));
    fs::remove(log);

    // A FIFO without a reader must not block the logger.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // The test would hang here if the logger opened the FIFO in blocking mode, since nothing reads
    // from it.
    logger.record("into_fifo");
    fs::remove(log);

    fs::create_directory(log);
    logger.record("into_folder");
    EXPECT_TRUE(fs::is_directory(log));
    fs::remove(log);

    // The foreign-owner case runs last because it can be skipped without root.
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a file away";
    TestFolder::write(log, "theirs", 0644);
    ASSERT_EQ(::chown(log.c_str(), otherUserID, otherUserID), 0);
    logger.record("foreign");
    EXPECT_EQ(TestFolder::read(log), "theirs");
    EXPECT_EQ(TestFolder::mode(log), 0644u);
}

TEST(RuntimeLogFileTest, OpenForAppendingRefusesUnsafeFilesAndRotatesFullOnes) {
    TestFolder folder;
    const fs::path log = folder / "runtime.log";
    {
        // A limit of 10 and 3 backups. The new file is created with mode 0600, and exactly 10
        // bytes are written, so the file reaches the limit.
        FileDescriptor fd = RuntimeLogFile::openForAppending(log, 10, 3);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "0123456789", 10), 10);
    }
    EXPECT_EQ(TestFolder::mode(log), 0600u);
    {
        // This second open finds the file at its limit, so it rotates the ten bytes into backup 1
        // and starts a new, empty file.
        FileDescriptor fd = RuntimeLogFile::openForAppending(log, 10, 3);
        ASSERT_EQ(::write(fd.get(), "new", 3), 3);
        // The descriptor appends even after something else moved the offset.
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(::write(fd.get(), "!", 1), 1);
    }
    EXPECT_EQ(TestFolder::read(log), "new!");
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 1)), "0123456789");

    TestFolder::write(folder / "elsewhere", "x");
    fs::create_symlink(folder / "elsewhere", folder / "link.log");
    fs::create_directory(folder / "dir.log");
    ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0600), 0);
    for (const char* name : {"link.log", "dir.log", "fifo.log"}) {
        EXPECT_TRUE(isLogUnavailable([&] { RuntimeLogFile::openForAppending(folder / name, 100, 3); })) << name;
    }
    // A FIFO with a reader opens, and is still refused as not a regular file.
    FileDescriptor reader(::open((folder / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(isLogUnavailable([&] { RuntimeLogFile::openForAppending(folder / "fifo.log", 100, 3); }));
    EXPECT_EQ(TestFolder::read(folder / "elsewhere"), "x");

    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a file away";
    TestFolder::write(folder / "foreign.log", "");
    ASSERT_EQ(::chown((folder / "foreign.log").c_str(), otherUserID, otherUserID), 0);
    EXPECT_TRUE(isLogUnavailable([&] { RuntimeLogFile::openForAppending(folder / "foreign.log", 100, 3); }));
}

TEST(RuntimeLogFileTest, RotatingAnOpenLogKeepsItsNewestBytes) {
    TestFolder folder;
    const fs::path log = folder / "runtime.log";
    // 5 MiB of a repeating alphabet is written through the open descriptor, so the content that
    // ends up in the backup can be located exactly.
    FileDescriptor fd = RuntimeLogFile::openForAppending(log, RuntimeLogFile::defaultMaximumBytes, 3);
    std::string content(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    TestFolder::write(RuntimeLogFile::backupPath(log, 1), "older");

    // Only the last defaultMaximumBytes bytes are copied into backup 1, which is created with mode
    // 0600. The existing backup 1 moves to backup 2, and the live file is emptied in place, so the
    // same descriptor keeps writing to it. The call returns true when it rotates.
    ASSERT_TRUE(RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, RuntimeLogFile::defaultMaximumBytes, 3));
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 1)),
              content.substr(content.size() - RuntimeLogFile::defaultMaximumBytes));
    EXPECT_EQ(TestFolder::mode(RuntimeLogFile::backupPath(log, 1)), 0600u);
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 2)), "older");
    EXPECT_EQ(fs::file_size(log), 0u);
    // Below the limit now: nothing to do.
    EXPECT_FALSE(RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, RuntimeLogFile::defaultMaximumBytes, 3));

    // Without backups the log is only emptied.
    ASSERT_EQ(::write(fd.get(), "0123456789", 10), 10);
    // With zero backups, the ten bytes are discarded and backup 1 from the earlier rotation is
    // left untouched.
    EXPECT_TRUE(RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, 10, 0));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(TestFolder::read(RuntimeLogFile::backupPath(log, 1)),
              content.substr(content.size() - RuntimeLogFile::defaultMaximumBytes));
}

TEST(RuntimeLogFileTest, ALogReplacedUnderItsNameIsNotRotated) {
    TestFolder folder;
    const fs::path log = folder / "runtime.log";
    FileDescriptor fd = RuntimeLogFile::openForAppending(log, 10, 3);
    ASSERT_EQ(::write(fd.get(), "0123456789abc", 13), 13);

    // The descriptor's file is renamed away and a different file is created under the log's name.
    // Rotation must then refuse, since the path no longer names the file the descriptor writes to.
    fs::rename(log, folder / "moved.log");
    TestFolder::write(log, "another file");
    EXPECT_FALSE(RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, 10, 3));
    fs::remove(log);
    // A symlink back to the descriptor's own file is refused too, because links are not followed.
    // The moved file keeps all 13 bytes, and no backup is made.
    fs::create_symlink(folder / "moved.log", log);
    EXPECT_FALSE(RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, 10, 3));
    EXPECT_EQ(TestFolder::read(folder / "moved.log"), "0123456789abc");
    EXPECT_FALSE(fs::exists(RuntimeLogFile::backupPath(log, 1)));
}

TEST(RuntimeLogFileIntegrationTest, AChildKeepsWritingToTheLiveLogThroughRotation) {
    TestFolder folder;
    const fs::path log = folder / "runtime.log";
    constexpr std::int64_t limit = 4096;
    FileDescriptor fd = RuntimeLogFile::openForAppending(log, limit, 3);

    // The child's standard output is the log, as the supervisor hands it over.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shared descriptor becomes the child's standard output. Rotation truncates the same open
    // file under the running writer, while the writer appends to it.
    posix_spawn_file_actions_adddup2(&actions, fd.get(), STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo \"line $i\"; done", nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Polls every 2 ms for up to 10 seconds and returns whether the condition became true before
    // the deadline.
    auto waitFor = [&](const std::function<bool()>& condition) {
        for (auto deadline = steady_clock::now() + seconds(10); steady_clock::now() < deadline;) {
            if (condition()) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    };
    auto size = [&] {
        struct stat st {};
        ::fstat(fd.get(), &st);
        return static_cast<std::int64_t>(st.st_size);
    };
    // Rotation is tried only once the file has reached the limit, because below it the call just
    // returns false.
    bool rotated = waitFor([&] { return size() >= limit && RuntimeLogFile::rotateOpenLogIfNeeded(fd.get(), log, limit, 3); });
    // The child's next lines land in the emptied live file, not at its old offset.
    bool writing = rotated && waitFor([&] { return size() > 0 && size() < limit * 64; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(rotated);
    ASSERT_TRUE(writing);

    const std::string backup = TestFolder::read(RuntimeLogFile::backupPath(log, 1));
    EXPECT_GT(backup.size(), 0u);
    EXPECT_LE(backup.size(), static_cast<std::size_t>(limit));
    const std::string live = TestFolder::read(log);
    // No hole of zero bytes where the old content was, and whole lines from the start.
    EXPECT_EQ(live.find('\0'), std::string::npos);
    // A hole of zero bytes would show up as NUL characters. Lines starting at byte 0 also show the
    // first write after truncation began at the new end of the file.
    EXPECT_TRUE(live.starts_with("line ")) << live.substr(0, 40);
}

TEST(RuntimeLifecycleSupportTest, SafeReasonKeepsLettersMarksDigitsAndThreeSigns) {
    // Letters, combining marks, digits and the signs '_', '-' and '.' are kept, and everything
    // else is removed. The result is cut to 64 characters after filtering. That is why 40 spaces
    // followed by 70 'b's gives 64 'b's.
    const std::pair<std::string, std::string> cases[] = {
        {"port (5173) busy/closed", "port5173busyclosed"},
        {"runtime_start-failed.v2", "runtime_start-failed.v2"},
        {"Ошибка запуска: №5", "Ошибказапуска5"},
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},  // a combining mark stays
        {"\"quoted\"\n{json}", "quotedjson"},
        {"!!! ??? ***", ""},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(40, ' ') + std::string(70, 'b'), std::string(64, 'b')},
        {"bad\xff utf8", "badutf8"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(RuntimeLifecycleSupport::safeReason(input), expected) << input;
    }
    std::string cyrillic;
    for (int i = 0; i < 70; ++i) cyrillic += "я";
    // Each "я" is two bytes in UTF-8, so the 64-character cap gives 128 bytes here. The cut never
    // falls inside a character.
    EXPECT_EQ(RuntimeLifecycleSupport::safeReason(cyrillic), cyrillic.substr(0, 128));
}

TEST(RuntimeLifecycleSupportTest, JitteredStaysWithinItsBounds) {
    for (int i = 0; i < 300; ++i) {
        const auto value = RuntimeLifecycleSupport::jittered(milliseconds(250), seconds(30));
        // The bounds let 250 ms vary by about 15 percent either way: 212.5 to 287.5 ms, taken
        // inward to whole milliseconds.
        ASSERT_GE(value, milliseconds(212));
        ASSERT_LE(value, milliseconds(287));
    }
    // A zero base still gives 1 ms, and a 40 s base is capped at the 30 s maximum.
    EXPECT_EQ(RuntimeLifecycleSupport::jittered(milliseconds(0), seconds(30)), milliseconds(1));
    EXPECT_EQ(RuntimeLifecycleSupport::jittered(seconds(40), seconds(30)), seconds(30));
    // Sub-millisecond parts are cut before the factor applies.
    EXPECT_EQ(RuntimeLifecycleSupport::jittered(microseconds(999), seconds(30)), milliseconds(1));
}
