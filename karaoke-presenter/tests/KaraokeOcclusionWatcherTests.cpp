/*
 * Checks the occlusion watcher against a queue whose time moves only when the test advances it,
 * and a window whose state and notifications the test sets. A notification or an explicit check
 * leads, one second after the last trigger, to a single report of the window's state at that
 * moment. Nothing is reported before start, after stop, for a window that is not shown, or once
 * the watcher is gone. The fixture's callback records each state with the queue's current time, so
 * expectations compare exact times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "KaraokeOcclusionWatcher.h"

using namespace stagora;
using namespace std::chrono_literals;

namespace {

// A main queue whose time only moves when the test advances it.
struct ManualClock : KaraokeMainQueue {
    // Blocks due at the same time run in the order they were queued, which order records.
    struct Pending {
        std::chrono::milliseconds due;
        std::uint64_t order;
        std::function<void()> block;
    };
    std::chrono::milliseconds now{0};
    std::uint64_t nextOrder = 0;
    std::vector<Pending> pending;

    // Nothing runs here; the block waits until advance reaches its due time.
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) override {
        pending.push_back({now + delay, nextOrder++, std::move(block)});
    }

    // Runs due blocks one at a time, earliest first, setting now to each block's due time before
    // calling it. A block queued by another is measured from that moment and also runs if it falls
    // within the window. Example: with blocks due at 1000ms and 1500ms, advance(1200ms) from 0
    // runs only the first and leaves now at 1200ms.
    void advance(std::chrono::milliseconds by) {
        const auto end = now + by;
        for (;;) {
            auto next = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == pending.end() || next->due > end) break;
            now = next->due;
            // The block leaves the vector before it is called, since the call may push onto
            // pending and move the element.
            auto block = std::move(next->block);
            pending.erase(next);
            block();
        }
        now = end;
    }
};

struct FakeWindow : KaraokeOcclusionWindow {
    bool shown = true;
    bool composited = true;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t nextRegistration = 1;

    bool isShown() const override { return shown; }
    bool isComposited() const override { return composited; }
    std::uint64_t addOcclusionObserver(std::function<void()> changed) override {
        observers[nextRegistration] = std::move(changed);
        return nextRegistration++;
    }
    void removeOcclusionObserver(std::uint64_t registration) override { observers.erase(registration); }

    void occlusionChanged() {
        // Notifies from a copy, so an observer that unregisters during the call does not change
        // the map being iterated.
        auto current = observers;
        for (auto& [id, observer] : current) observer();
    }
};

struct Report {
    std::chrono::milliseconds at;
    KaraokePresenterState state;
    bool operator==(const Report&) const = default;
};

struct WatcherFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::vector<Report> reports;
    // Members are initialised in declaration order, so clock, window and reports exist before the
    // watcher is created with them.
    std::shared_ptr<KaraokeOcclusionWatcher> watcher = KaraokeOcclusionWatcher::create(
        window, clock, [this](KaraokePresenterState state) { reports.push_back({clock->now, state}); });
};

}  // namespace

TEST(KaraokeOcclusionWatcherTest, BurstOfChangesGivesOneReportASecondAfterTheLast) {
    WatcherFixture f;
    f.watcher->start();
    f.window->composited = false;
    f.window->occlusionChanged();
    f.clock->advance(500ms);
    // The second change at 500ms restarts the one-second wait, so the single report comes at
    // 1500ms rather than 1000ms.
    f.window->occlusionChanged();
    f.clock->advance(999ms);
    EXPECT_TRUE(f.reports.empty());
    f.clock->advance(1ms);
    EXPECT_EQ(f.reports, (std::vector<Report>{{1500ms, KaraokePresenterState::occluded}}));

    // The report describes the window when the delay ends, not when the change came.
    f.window->occlusionChanged();
    // The change at 1500ms sets a report for 2500ms; at 1800ms the window becomes composited
    // again, and that is the state reported.
    f.clock->advance(300ms);
    f.window->composited = true;
    f.clock->advance(5s);
    EXPECT_EQ(f.reports, (std::vector<Report>{{1500ms, KaraokePresenterState::occluded},
                                              {2500ms, KaraokePresenterState::active}}));
}

TEST(KaraokeOcclusionWatcherTest, ExplicitCheckReportsTheShownWindow) {
    WatcherFixture f;
    f.watcher->start();
    f.watcher->check();
    f.clock->advance(1s);
    EXPECT_EQ(f.reports, (std::vector<Report>{{1000ms, KaraokePresenterState::active}}));
}

TEST(KaraokeOcclusionWatcherTest, NothingIsReportedWhenNotListeningOrNotShown) {
    {
        WatcherFixture f;
        f.watcher->check();
        f.window->occlusionChanged();
        f.clock->advance(5s);
        EXPECT_TRUE(f.reports.empty()) << "before start";
    }
    {
        WatcherFixture f;
        f.watcher->start();
        f.watcher->check();
        f.clock->advance(500ms);
        // Stops at 500ms, halfway through the wait; the queued block stays in the fake queue and
        // still runs later, but must report nothing.
        f.watcher->stop();
        f.clock->advance(5s);
        EXPECT_TRUE(f.reports.empty()) << "stopped while a check was pending";
        EXPECT_TRUE(f.window->observers.empty());
        f.window->occlusionChanged();
        f.clock->advance(5s);
        EXPECT_TRUE(f.reports.empty()) << "after stop";
    }
    {
        WatcherFixture f;
        f.watcher->start();
        f.window->occlusionChanged();
        // The window is hidden after the notification but before the delay ends, and the state is
        // read only at the end.
        f.window->shown = false;
        f.window->composited = false;
        f.clock->advance(5s);
        EXPECT_TRUE(f.reports.empty()) << "ordered out when the delay ended";
    }
}

TEST(KaraokeOcclusionWatcherTest, StartRegistersOnceAndListensAgainAfterStop) {
    WatcherFixture f;
    f.watcher->start();
    f.watcher->start();
    EXPECT_EQ(f.window->observers.size(), 1u);
    f.watcher->stop();
    f.watcher->start();
    EXPECT_EQ(f.window->observers.size(), 1u);
    f.window->occlusionChanged();
    f.clock->advance(1s);
    EXPECT_EQ(f.reports.size(), 1u);
}

TEST(KaraokeOcclusionWatcherTest, PendingCheckDoesNotOutliveTheWatcher) {
    WatcherFixture f;
    f.watcher->start();
    f.watcher->check();
    std::weak_ptr<KaraokeOcclusionWatcher> weak = f.watcher;
    // The queue still holds the pending block when the last strong reference goes, so the block
    // must not own the watcher; when it runs later it reports nothing.
    f.watcher.reset();
    EXPECT_TRUE(weak.expired());
    f.clock->advance(5s);
    EXPECT_TRUE(f.reports.empty());
}
