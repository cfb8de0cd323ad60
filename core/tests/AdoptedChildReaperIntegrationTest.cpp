#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "Platform/AdoptedChildReaper.h"
#include "ProcessTestSupport.h"
#include "TestFolder.h"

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


namespace {

// The system as the reaper reads it, with the faults a test puts in: a children list that skips a
// child (as one read while a sibling is reaped may), an entry whose read is refused (as for want
// of descriptors), looks that throw, and watches whose registration fails.
class FaultySources : public AdoptedChildReaper::Sources {
public:
    explicit FaultySources(std::filesystem::path unwatchable) : unwatchable_(std::move(unwatchable)) {}

    void hide(pid_t pid) { std::lock_guard guard(lock_); hidden_.insert(pid); }
    void refuse(pid_t pid) { std::lock_guard guard(lock_); refused_.insert(pid); }
    void heal() {
        std::lock_guard guard(lock_);
        hidden_.clear();
        refused_.clear();
    }
    // The next `count` children lists throw instead of being read.
    mutable std::atomic<int> throwingLists{0};
    // The next `count` watches get a descriptor that cannot be registered.
    mutable std::atomic<int> unregistrableWatches{0};

    std::optional<std::vector<pid_t>> childrenOf(pid_t parent) const override {
        if (takeOne(throwingLists)) throw std::runtime_error("a look that fails");
        auto children = ProcessTable::childrenOf(parent);
        if (children) std::erase_if(*children, [&](pid_t pid) { return isHidden(pid); });
        return children;
    }
    std::optional<std::vector<ProcessStat>> readAll() const override {
        auto table = ProcessTable::readAll();
        if (table) std::erase_if(*table, [&](const ProcessStat& entry) { return isHidden(entry.processIdentifier); });
        return table;
    }
    ProcessLookup read(pid_t pid) const override {
        {
            std::lock_guard guard(lock_);
            if (refused_.count(pid)) {
                errno = EMFILE;
                return {};
            }
        }
        return ProcessTable::read(pid);
    }
    int pin(pid_t pid) const override {
        // A path descriptor: epoll refuses it, so building the watch's stream fails.
        if (takeOne(unregistrableWatches)) return ::open(unwatchable_.c_str(), O_PATH | O_CLOEXEC);
        return Sources::pin(pid);
    }

    // How many of our descriptors name the file that the failed watches were given.
    int openUnwatchableDescriptors() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(entry.path(), ignored) == unwatchable_) ++count;
        }
        return count;
    }

private:
    static bool takeOne(std::atomic<int>& counter) {
        int left = counter.load();
        while (left > 0) {
            if (counter.compare_exchange_weak(left, left - 1)) return true;
        }
        return false;
    }
    bool isHidden(pid_t pid) const {
        std::lock_guard guard(lock_);
        return hidden_.count(pid) > 0;
    }

    std::filesystem::path unwatchable_;
    mutable std::mutex lock_;
    std::set<pid_t> hidden_;
    std::set<pid_t> refused_;
};

// A child forked here in a session of its own that waits until it is killed.
pid_t forkWaiting() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        for (;;) ::pause();
    }
    return pid;
}

// Returns once the reaper has finished a look that began after this call: it is handed a child
// that has ended already, which that look reaps.
bool aLookHasPassed(AdoptedChildReaper& reaper) {
    const pid_t probe = forkExiting(0, true);
    if (probe <= 0 || !eventually([&] { return isZombie(probe); })) return false;
    reaper.adopt(probe);
    if (eventually([&] { return isReaped(probe); }, 20s)) return true;
    ::waitpid(probe, nullptr, 0);
    return false;
}

// Kills and reaps a child of ours that a failed check left behind; once the reaper is stopped,
// a child that is still unreaped keeps its identifier, so nothing else can be hit.
void putDown(pid_t pid) {
    if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(AdoptedChildReaperIntegrationTest, AChildInCareIsKeptUntilALookAtItAloneShowsItGone) {
    ASSERT_TRUE(markAsChildSubreaper());
    TestFolder folder;
    struct Case {
        const char* name;
        void (FaultySources::*fault)(pid_t);
    };
    const Case cases[] = {
        {"the children lists skip it", &FaultySources::hide},
        {"reading its entry is refused", &FaultySources::refuse},
    };
    for (const auto& c : cases) {
        auto sources = std::make_shared<FaultySources>(folder / "unused");
        AdoptedChildReaper reaper(AdoptedChildReaper::Timings{20ms, 5ms}, sources);
        const pid_t handler = forkWaiting();
        KilledAtScopeEnd handlerKilled(handler);
        ASSERT_GT(handler, 0) << c.name;
        reaper.adopt(handler);
        // Looks go by while the fault lasts; then it passes, and the handler ends.
        (sources.get()->*c.fault)(handler);
        ASSERT_TRUE(aLookHasPassed(reaper)) << c.name;
        sources->heal();
        ASSERT_EQ(::kill(handler, SIGKILL), 0) << c.name;
        EXPECT_TRUE(eventually([&] { return isReaped(handler); }, 20s)) << c.name;
        reaper.stop();
        putDown(handler);
    }
}

TEST(AdoptedChildReaperIntegrationTest, ALookThatFailsLosesOnlyItself) {
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;
    TestFolder folder;
    TestFolder::write(folder / "unwatchable", "");
    struct Case {
        const char* name;
        int throwingLists;         // before the reaper starts: its first look throws
        int laterThrowingLists;    // once it runs: a periodic look throws
        int unregistrableWatches;  // the watch of a handed-over child that still runs
    };
    const Case cases[] = {
        {"its first look throws", 1, 0, 0},
        {"a later look throws", 0, 1, 0},
        {"a watch cannot be registered", 0, 0, 1},
    };
    // Each case runs to its end even when another one failed.
    auto check = [&](const Case& c) {
        auto sources = std::make_shared<FaultySources>(folder / "unwatchable");
        sources->throwingLists = c.throwingLists;
        AdoptedChildReaper reaper(AdoptedChildReaper::Timings{20ms, 5ms}, sources);
        std::optional<KilledAtScopeEnd> runningKilled;
        pid_t running = 0;
        if (c.laterThrowingLists > 0) {
            ASSERT_TRUE(aLookHasPassed(reaper)) << c.name;
            sources->throwingLists = c.laterThrowingLists;
        }
        if (c.unregistrableWatches > 0) {
            sources->unregistrableWatches = c.unregistrableWatches;
            running = forkWaiting();
            runningKilled.emplace(running);
            ASSERT_GT(running, 0) << c.name;
            reaper.adopt(running);
        }
        ASSERT_TRUE(eventually([&] { return sources->throwingLists == 0 && sources->unregistrableWatches == 0; }, 20s)) << c.name;
        // The look that failed is over once a later one has passed; it left no descriptor open.
        ASSERT_TRUE(aLookHasPassed(reaper)) << c.name;
        EXPECT_EQ(sources->openUnwatchableDescriptors(), 0) << c.name;

        // Later looks still come: an orphan that nobody announces is found and reaped once it
        // ends, and so is the handed-over child that could not be watched.
        std::filesystem::remove(folder / "unannounced");
        auto parent = launchShellReporting(loop, "sleep 30 & echo $! > \"$0\"", folder / "unannounced");
        const pid_t unannounced = reportedPid(folder / "unannounced");
        ASSERT_GT(unannounced, 0) << c.name;
        KilledAtScopeEnd unannouncedKilled(unannounced);
        ASSERT_EQ(parent.exitReport.wait_for(5s), std::future_status::ready) << c.name;
        ASSERT_EQ(::kill(unannounced, SIGKILL), 0) << c.name;
        EXPECT_TRUE(eventually([&] { return isReaped(unannounced); }, 20s)) << c.name;
        if (running > 0) {
            ASSERT_EQ(::kill(running, SIGKILL), 0);
            EXPECT_TRUE(eventually([&] { return isReaped(running); }, 20s)) << c.name;
        }
        reaper.stop();
        putDown(unannounced);
        putDown(running);
    };
    for (const auto& c : cases) check(c);
}

TEST(AdoptedChildReaperIntegrationTest, AnOrphanThatLedASessionOfItsOwnBelowALaunchedChildIsReaped) {
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;
    TestFolder folder;
    auto reaper = std::make_shared<AdoptedChildReaper>(AdoptedChildReaper::Timings{20ms, 5ms});
    // The launched child starts a process that calls setsid itself, then waits.
    auto launched = launchShellReporting(loop, "setsid sleep 30 & echo $! > \"$0\"; exec sleep 30", folder / "leader");
    KilledAtScopeEnd launchedKilled(launched.process->processIdentifier());
    const pid_t leader = reportedPid(folder / "leader");
    ASSERT_GT(leader, 0);
    KilledAtScopeEnd leaderKilled(leader);
    ASSERT_TRUE(eventually([&] { return ProcessTable().read(leader).stat.session == leader; }));
    // The reaper has looked below the launched child since.
    ASSERT_TRUE(aLookHasPassed(*reaper));

    // Its parent dies: it comes to us in a session that is its own, and then it ends.
    ASSERT_TRUE(launched.process->signal(SIGKILL));
    ASSERT_EQ(launched.exitReport.wait_for(5s), std::future_status::ready);
    // The launched child's own exit stays its watch's to report.
    EXPECT_EQ(launched.exitReport.get().text(), "signal_9");
    ASSERT_TRUE(eventually([&] { return ProcessTable().read(leader).stat.parentProcessIdentifier == ::getpid(); }));
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return isReaped(leader); }, 20s));
    reaper->stop();
    putDown(leader);
}
