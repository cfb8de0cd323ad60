#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Platform/AdoptedChildReaper.h"
#include "ProcessTestSupport.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

bool isZombie(pid_t pid) {
    auto lookup = ProcessTable().read(pid);
    return lookup.kind == ProcessLookup::Kind::found && lookup.stat.hasEnded();
}

bool isReaped(pid_t pid) { return ProcessTable().read(pid).kind == ProcessLookup::Kind::gone; }

void pause(long milliseconds) {
    timespec span{0, milliseconds * 1'000'000};
    ::nanosleep(&span, nullptr);
}

// A child forked here (so in our session) that exits with `code`; with `ownSession` it first
// moves into a session of its own. Only async-signal-safe calls in the child.
pid_t forkExiting(int code, bool ownSession, long afterMilliseconds = 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (ownSession) ::setsid();
        pause(afterMilliseconds);
        ::_exit(code);
    }
    return pid;
}

// An orphan in our own session: a child forked here starts a grandchild and exits; the
// grandchild comes to us once its parent is reaped. Returns the grandchild.
pid_t orphanInOurSession(int code) {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            pause(100);
            ::_exit(code);
        }
        (void)!::write(ends[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(ends[1]);
    pid_t grandchild = -1;
    (void)!::read(ends[0], &grandchild, sizeof grandchild);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    return grandchild;
}

// The orphan that a child launched through ChildProcess (in a session of its own) leaves when it
// exits right after starting it.
pid_t orphanOfALaunchedTree(CoreLoop& loop, const std::string& grandchild) {
    auto before = childrenOf(::getpid());
    auto parent = launchShell(loop, grandchild + " & exit 0");
    if (parent.exitReport.wait_for(5s) != std::future_status::ready) return -1;
    pid_t orphan = -1;
    eventually([&] {
        for (pid_t pid : childrenOf(::getpid())) {
            if (std::find(before.begin(), before.end(), pid) == before.end()) orphan = pid;
        }
        for (const auto& entry : ProcessTable().readAll().value_or(std::vector<ProcessStat>{})) {
            const bool fresh = std::find(before.begin(), before.end(), entry.processIdentifier) == before.end();
            if (entry.parentProcessIdentifier == ::getpid() && entry.hasEnded() && fresh) orphan = entry.processIdentifier;
        }
        return orphan > 0;
    });
    return orphan;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(AdoptedChildReaperIntegrationTest, ReapsOnlyWhatProvablyCameToUsAndLeavesOtherExitsToTheirOwners) {
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;

    struct Case {
        const char* name;
        std::function<pid_t()> make;
        bool handedOver = false;
        int leftWithCode = -1;  // a child that is not ours to reap keeps this exit code for its owner
    };
    Case cases[] = {
        {"the orphan of a launched tree", [&] { return orphanOfALaunchedTree(loop, "exit 0"); }},
        {"a child forked here", [] { return forkExiting(7, false); }, false, 7},
        {"a child forked here that leads a session of its own", [] { return forkExiting(9, true); }, false, 9},
        {"an orphan in our own session, which cannot be told from a child forked here", [] { return orphanInOurSession(11); }, false, 11},
        {"a child handed over by its launcher", [] { return forkExiting(13, true); }, true},
    };
    // Every one has ended before the reaper first looks: that one look judges them all.
    std::vector<pid_t> pids;
    for (auto& c : cases) {
        pids.push_back(c.make());
        ASSERT_GT(pids.back(), 0) << c.name;
        ASSERT_TRUE(eventually([&] { return isZombie(pids.back()); })) << c.name;
    }
    auto reaper = std::make_shared<AdoptedChildReaper>(AdoptedChildReaper::Timings{50ms, 5ms});
    ASSERT_TRUE(eventually([&] { return isReaped(pids[0]); })) << cases[0].name;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].handedOver) reaper->adopt(pids[i]);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].handedOver) {
            EXPECT_TRUE(eventually([&] { return isReaped(pids[i]); })) << cases[i].name;
        } else if (cases[i].leftWithCode >= 0) {
            // The same looks judged it and left it to its owner.
            EXPECT_EQ(exitCodeOf(pids[i]), cases[i].leftWithCode) << cases[i].name;
        }
    }

    // An orphan that is still running when it comes is watched and reaped as it ends, and the
    // launcher's own children keep their exit reports.
    const pid_t running = orphanOfALaunchedTree(loop, "sleep 0.3");
    ASSERT_GT(running, 0);
    EXPECT_FALSE(isZombie(running));
    auto launched = launchShell(loop, "exit 3");
    ASSERT_EQ(launched.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(launched.exitReport.get().text(), "exit_3");
    EXPECT_TRUE(eventually([&] { return isReaped(running); }));

    reaper->stop();
    // Once stopped, nothing is reaped any more.
    const pid_t late = orphanOfALaunchedTree(loop, "exit 0");
    ASSERT_GT(late, 0);
    ASSERT_TRUE(eventually([&] { return isZombie(late); }));
    EXPECT_EQ(exitCodeOf(late), 0);
}

