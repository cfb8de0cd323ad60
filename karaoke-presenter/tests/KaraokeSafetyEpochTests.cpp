/*
 * Checks the generation cell that a guard shares with presenters, and the reading of process
 * identities. A guard (last constructor argument true) creates the cell at the path pathFor
 * derives from session and process number, counts it up and removes it on destruction. A presenter
 * only opens the cell, reads the generation and rejects files whose mode, size or link count
 * differ from the guard's. KaraokeProcessIdentity::read names only live processes, and a start
 * time tells a reused number apart.
 */
#include <gtest/gtest.h>

#include "KaraokeProcessIdentity.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeSafetyProtocolError.h"
#include "KaraokeUUID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace stagora;

namespace {

// Returns the message of the std::exception that f throws, or an empty string when f returns, so
// tests compare messages; exceptions of other types escape.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A cell path of its own for each test, named as the guard would name it.
struct CellName {
    std::string session = randomKaraokeUUID();
    // The number ranges from 4,000,000 to 4,099,999 and follows this test process: a process
    // numbered 12345 gives 4012345.
    std::int32_t pid = 4000000 + static_cast<std::int32_t>(::getpid() % 100000);
    std::string path = KaraokeSafetyEpoch::pathFor(session, pid);
    // Removes whatever a failed assertion left behind; unlinking a path that is already gone just
    // fails quietly.
    ~CellName() { ::unlink(path.c_str()); }
};

}  // namespace

// The cell is a regular file of eight bytes with mode 0600 and one link, and its name joins the
// session and the process number.
TEST(KaraokeSafetyEpochTest, GuardCreatesAPrivateCellAndPresentersSeeItsIncrements) {
    CellName name;
    {
        KaraokeSafetyEpoch guard(name.session, name.pid, true);
        struct stat status {};
        ASSERT_EQ(::lstat(name.path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_size, 8);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(name.path, "/tmp/stagora-karaoke-safety-" + name.session + "-" + std::to_string(name.pid) + ".epoch");

        // A presenter on the same session and number sees the guard's 0 and then the 1 that the
        // guard's increment returns, but it may not count up itself.
        KaraokeSafetyEpoch presenter(name.session, name.pid, false);
        EXPECT_EQ(presenter.generation(), 0);
        EXPECT_EQ(guard.increment(), 1);
        EXPECT_EQ(presenter.generation(), 1);
        EXPECT_THROW(presenter.increment(), std::logic_error);

        // A second guard for the same session and process is refused and leaves the first alone.
        const std::string second = failure([&] { KaraokeSafetyEpoch again(name.session, name.pid, true); });
        // rfind at position 0 is a prefix check, because the cause after the colon varies.
        EXPECT_EQ(second.rfind("Native safety generation cell unavailable: ", 0), 0u) << second;
        EXPECT_EQ(second.back(), '.');
        EXPECT_EQ(presenter.generation(), 1);
    }
    EXPECT_NE(::access(name.path.c_str(), F_OK), 0);
}

// Here the cells are written by the test. A wrong mode, a wrong size and a second link each give
// the fixed invalid message, while a path that cannot be opened gives the unavailable prefix.
TEST(KaraokeSafetyEpochTest, PresenterRefusesCellsThatAreNotTheGuards) {
    CellName name;
    const std::string invalid = "Invalid native safety generation cell.";
    auto writeCell = [&](mode_t mode, std::size_t size) {
        ::unlink(name.path.c_str());
        const int fd = ::open(name.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        // The umask cuts the mode given to open, so fchmod sets the exact bits each case needs.
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    writeCell(0644, 8);
    EXPECT_EQ(failure([&] { KaraokeSafetyEpoch presenter(name.session, name.pid, false); }), invalid);
    EXPECT_EQ(::access(name.path.c_str(), F_OK), 0);  // a presenter never removes the file

    writeCell(0600, 16);
    EXPECT_EQ(failure([&] { KaraokeSafetyEpoch presenter(name.session, name.pid, false); }), invalid);

    writeCell(0600, 8);
    const std::string link = name.path + ".link";
    // The hard link raises st_nlink to 2 while mode and size stay right.
    ASSERT_EQ(::link(name.path.c_str(), link.c_str()), 0);
    EXPECT_EQ(failure([&] { KaraokeSafetyEpoch presenter(name.session, name.pid, false); }), invalid);
    ::unlink(link.c_str());

    ::unlink(name.path.c_str());
    // A symbolic link is reported like a missing file, as unavailable rather than invalid.
    ASSERT_EQ(::symlink("/tmp", name.path.c_str()), 0);
    EXPECT_EQ(failure([&] { KaraokeSafetyEpoch presenter(name.session, name.pid, false); })
                  .rfind("Native safety generation cell unavailable: ", 0),
              0u);
    ::unlink(name.path.c_str());
    EXPECT_EQ(failure([&] { KaraokeSafetyEpoch presenter(name.session, name.pid, false); })
                  .rfind("Native safety generation cell unavailable: ", 0),
              0u);
}

// When the guard is destroyed, it leaves in place a file that replaced its own cell, and leaves
// that file's contents untouched.
TEST(KaraokeSafetyEpochTest, GuardLeavesAReplacedCellInPlace) {
    CellName name;
    {
        KaraokeSafetyEpoch guard(name.session, name.pid, true);
        ASSERT_EQ(::unlink(name.path.c_str()), 0);
        std::ofstream(name.path) << "someone else";
    }
    std::ifstream kept(name.path);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone else");
}

// read refuses 0, negative numbers and, here, number 1. For this process it returns the parent's
// number and a start time whose microseconds part stays below one second.
TEST(KaraokeProcessIdentityTest, NamesLiveProcessesOnly) {
    EXPECT_FALSE(KaraokeProcessIdentity::read(1).has_value());
    EXPECT_FALSE(KaraokeProcessIdentity::read(0).has_value());
    EXPECT_FALSE(KaraokeProcessIdentity::read(-5).has_value());

    const auto self = KaraokeProcessIdentity::read(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->parentProcessID, static_cast<std::int32_t>(::getppid()));
    EXPECT_TRUE(self->isAlive());
    EXPECT_LT(self->startMicroseconds, 1000000u);

    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const auto identity = KaraokeProcessIdentity::read(child);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->isAlive());
    ::kill(child, SIGKILL);
    // Until it is reaped the child is a zombie, which counts as gone.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    // waitid with WNOWAIT waited without reaping, so the child is now a zombie. A new read and the
    // identity taken while it lived both report it gone, before reaping and after it.
    EXPECT_FALSE(KaraokeProcessIdentity::read(child).has_value());
    EXPECT_FALSE(identity->isAlive());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(identity->isAlive());

    // The same identifier with another start time is another process.
    KaraokeProcessIdentity reused = *self;
    // The start time moves one microsecond later and carries into seconds on wrap: 999999 becomes
    // 0 with seconds plus one. The number still names this live process, but the identity no
    // longer matches it.
    reused.startMicroseconds = (reused.startMicroseconds + 1) % 1000000;
    reused.startSeconds += reused.startMicroseconds == 0 ? 1 : 0;
    EXPECT_FALSE(reused.isAlive());
}

// The child drops to group 65534 and then user 65534. The group goes first because setuid would
// forbid changing it afterwards, and the byte is written only after both calls succeed.
TEST(KaraokeProcessIdentityTest, AnotherUsersProcessIsNotNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Once the byte arrives, the child already runs as the other user; a child whose drop failed
    // closes the pipe instead, and read returns 0.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(KaraokeProcessIdentity::read(child).has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
