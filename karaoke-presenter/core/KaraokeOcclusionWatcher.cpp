/*
 * Watches the presenter window's visibility. start registers an observer whose callbacks call
 * check; check schedules a delayed checkDue on the main queue, tagged with a fresh generation.
 * checkDue reports active or occluded only if no later check or stop has moved the generation
 * since. The callbacks hold weak references, so a destroyed watcher is never called back.
 */
#include "KaraokeOcclusionWatcher.h"

#include <utility>

namespace stagora {

std::shared_ptr<KaraokeOcclusionWatcher> KaraokeOcclusionWatcher::create(std::shared_ptr<KaraokeOcclusionWindow> window,
                                                                         std::shared_ptr<KaraokeMainQueue> queue,
                                                                         Report report, std::chrono::milliseconds delay) {
    // Token is private, so only create builds watchers, and always inside a shared_ptr, which the
    // weak_from_this calls in start and check rely on.
    return std::make_shared<KaraokeOcclusionWatcher>(Token{}, std::move(window), std::move(queue), std::move(report),
                                                     delay);
}

KaraokeOcclusionWatcher::KaraokeOcclusionWatcher(Token, std::shared_ptr<KaraokeOcclusionWindow> window,
                                                 std::shared_ptr<KaraokeMainQueue> queue, Report report,
                                                 std::chrono::milliseconds delay)
    : window_(std::move(window)), queue_(std::move(queue)), delay_(delay), report_(std::move(report)) {}

void KaraokeOcclusionWatcher::start() {
    if (observer_) return;
    std::weak_ptr<KaraokeOcclusionWatcher> weakSelf = weak_from_this();
    observer_ = window_->addOcclusionObserver([weakSelf] {
        if (auto self = weakSelf.lock()) self->check();
    });
}

void KaraokeOcclusionWatcher::check() {
    if (!observer_) return;
    // Example with the default delay: changes at 0 ms and 400 ms schedule generations 1 and 2; the
    // first fires at 1000 ms and is ignored, the second reports at 1400 ms.
    const auto scheduled = ++generation_;
    std::weak_ptr<KaraokeOcclusionWatcher> weakSelf = weak_from_this();
    queue_->asyncAfter(delay_, [weakSelf, scheduled] {
        if (auto self = weakSelf.lock()) self->checkDue(scheduled);
    });
}

void KaraokeOcclusionWatcher::checkDue(std::uint64_t scheduled) {
    if (!observer_ || generation_ != scheduled) return;
    // An ordered-out panel is neither seen nor hidden behind something: nothing to tell.
    if (!window_->isShown()) return;
    if (report_) report_(window_->isComposited() ? KaraokePresenterState::active : KaraokePresenterState::occluded);
}

void KaraokeOcclusionWatcher::stop() {
    if (observer_) window_->removeOcclusionObserver(*observer_);
    observer_.reset();
    ++generation_;
}

}  // namespace stagora
