#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KaraokeMainQueue.h"
#include "KaraokeOcclusionWindow.h"
#include "KaraokePresenterState.h"

namespace stagora {

// Tells whether the revealed panel can be seen: after the window's visibility has settled for the
// delay, reports `active` (on screen, at least partly visible) or `occluded` (on screen, nothing of
// it visible). A burst of changes gives one report, a delay after the last. Superseded checks are
// recognised by a counter, not cancelled.
class KaraokeOcclusionWatcher : public std::enable_shared_from_this<KaraokeOcclusionWatcher> {
public:
    using Report = std::function<void(KaraokePresenterState)>;

    static constexpr std::chrono::milliseconds defaultDelay{1000};

    static std::shared_ptr<KaraokeOcclusionWatcher> create(std::shared_ptr<KaraokeOcclusionWindow> window,
                                                           std::shared_ptr<KaraokeMainQueue> queue, Report report,
                                                           std::chrono::milliseconds delay = defaultDelay);

    // Begins listening; does nothing when already listening.
    void start();
    // Schedules a report after the delay, replacing any check still pending.
    void check();
    // Stops listening and voids any pending check.
    void stop();

    bool isListening() const { return observer_.has_value(); }

private:
    struct Token {};

public:
    KaraokeOcclusionWatcher(Token, std::shared_ptr<KaraokeOcclusionWindow> window,
                            std::shared_ptr<KaraokeMainQueue> queue, Report report, std::chrono::milliseconds delay);

private:
    void checkDue(std::uint64_t scheduled);

    std::shared_ptr<KaraokeOcclusionWindow> window_;
    std::shared_ptr<KaraokeMainQueue> queue_;
    std::chrono::milliseconds delay_;
    Report report_;
    std::optional<std::uint64_t> observer_;
    std::uint64_t generation_ = 0;
};

}  // namespace stagora
