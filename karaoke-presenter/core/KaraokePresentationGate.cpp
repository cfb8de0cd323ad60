/*
 * Holds the presentation state as plain values. receive takes the page's loading, prepared, ready
 * and failed messages. beginSnapshot, completeSnapshot and showCover walk one token through
 * snapshot, cover and reveal. updateRequirements, viewportChanged and stop invalidate. canPresent
 * requires all requirements and a prepared frame matching the current one, and each invalidation
 * bumps the generation so older tokens stop matching.
 */
#include "KaraokePresentationGate.h"

namespace stagora {

bool KaraokePresentationGate::canPresent() const {
    return !stopped_ && authorized_ && connected_ && navigationFinished_ && currentFrame_ && preparedFrame_ &&
           currentFrame_->hasSameIdentity(*preparedFrame_);
}

// Drops attempts and the reveal but keeps the frames, so a restored requirement can present the
// same prepared frame again without a new loading.
void KaraokePresentationGate::withdraw() {
    ++generation_;
    snapshot_.reset();
    cover_.reset();
    isVisible_ = false;
    hasLiveFrame_ = false;
}

void KaraokePresentationGate::fullReset() {
    withdraw();
    currentFrame_.reset();
    preparedFrame_.reset();
    preparationOpen_ = false;
}

std::optional<KaraokePresentationToken> KaraokePresentationGate::visibleToken() const {
    if (!isVisible_ || !canPresent()) return std::nullopt;
    return KaraokePresentationToken{*currentFrame_, generation_};
}

bool KaraokePresentationGate::receive(const KaraokeFrameMessage& message) {
    if (stopped_ || !message.frame.isValid()) return false;
    const auto& frame = message.frame;
    const bool sameAsCurrent = currentFrame_ && currentFrame_->hasSameIdentity(frame);

    switch (message.state) {
    case KaraokeFrameMessage::State::loading:
        // A new loading voids everything pending and reopens preparation for this frame; any
        // prepared message must now match it.
        ++generation_;
        currentFrame_ = frame;
        preparedFrame_.reset();
        preparationOpen_ = true;
        snapshot_.reset();
        cover_.reset();
        // A live page keeps showing its frame while it loads the next one.
        isVisible_ = isVisible_ && hasLiveFrame_;
        return true;

    case KaraokeFrameMessage::State::prepared:
        // Only a prepared message for the frame whose loading opened preparation is taken, and it
        // may be repeated while preparation stays open.
        if (!preparationOpen_ || !sameAsCurrent) return false;
        preparedFrame_ = frame;
        return true;

    case KaraokeFrameMessage::State::ready: {
        const auto token = visibleToken();
        // Ready counts only for the frame currently revealed; from then on, a later loading or
        // failure keeps the panel visible.
        if (!token || !token->frame.hasSameIdentity(frame)) return false;
        hasLiveFrame_ = true;
        cover_.reset();
        return true;
    }

    case KaraokeFrameMessage::State::failed:
        if (!sameAsCurrent) return false;
        ++generation_;
        snapshot_.reset();
        cover_.reset();
        isVisible_ = isVisible_ && hasLiveFrame_;
        preparedFrame_.reset();
        preparationOpen_ = false;
        return true;
    }
    return false;
}

std::optional<KaraokePresentationToken> KaraokePresentationGate::beginSnapshot() {
    // Snapshots start only while the panel is hidden and no attempt or cover is outstanding, so at
    // most one token is in flight.
    if (!canPresent() || isVisible_ || snapshot_ || cover_) return std::nullopt;
    snapshot_ = KaraokePresentationToken{*currentFrame_, generation_};
    return snapshot_;
}

bool KaraokePresentationGate::completeSnapshot(const KaraokePresentationToken& token, bool succeeded) {
    // Example: a snapshot begun at generation 3 that completes after a loading moved the
    // generation to 4 is refused and leaves no cover behind.
    if (snapshot_ != token || token.generation != generation_ || !canPresent()) return false;
    snapshot_.reset();
    if (succeeded) cover_ = token;
    return true;
}

bool KaraokePresentationGate::showCover(const KaraokePresentationToken& token) {
    if (cover_ != token || token.generation != generation_ || !canPresent()) return false;
    isVisible_ = true;
    return true;
}

void KaraokePresentationGate::viewportChanged() {
    fullReset();
}

void KaraokePresentationGate::updateRequirements(bool authorized, bool connected, bool navigationFinished) {
    const bool dropped = (authorized_ && !authorized) || (connected_ && !connected) ||
                         (navigationFinished_ && !navigationFinished);
    if (dropped) withdraw();
    if (navigationFinished_ && !navigationFinished) {
        // A new navigation may bring another page: only a new "loading" opens a preparation again.
        preparedFrame_.reset();
        preparationOpen_ = false;
    }
    authorized_ = authorized;
    connected_ = connected;
    navigationFinished_ = navigationFinished;
}

void KaraokePresentationGate::stop() {
    withdraw();
    preparedFrame_.reset();
    preparationOpen_ = false;
    stopped_ = true;
}

}  // namespace stagora
