/*
 * Drives a web page's first-frame handshake. The page's messages and three requirement callbacks
 * feed the presentation gate, and the presenter acts on its answers: it asks the page to prepare a
 * frame, snapshots the surface, shows the snapshot as a cover, reveals the panel, then announces
 * the visible frame. Script and snapshot completions hold the presenter weakly and re-read the
 * requirements before acting. prepareSequence_ counts attempts so that only the newest
 * preparation's failure is reported, and stop sets a flag that blocks any further preparation.
 */
#include "KaraokeFirstFramePresenter.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "KaraokeFirstFrameError.h"

namespace stagora {

std::optional<std::string> KaraokeFirstFramePresenter::Detail::encoded() const {
    try {
        nlohmann::json json = nlohmann::json::object();
        json["frameId"] = frameId;
        // dump throws on a frame id that is not valid UTF-8; that case gives nothing instead.
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Example: frame id f1 with the prepare name gives window.dispatchEvent(new
// CustomEvent('stagora-presenter-prepare', {detail: {"frameId":"f1"}})).
std::optional<std::string> KaraokeFirstFramePresenter::eventScript(const char* eventName, const Detail& detail) {
    const auto json = detail.encoded();
    if (!json) return std::nullopt;
    // The event name is one of our two constants; the detail is JSON, which is also a script literal.
    return std::string("window.dispatchEvent(new CustomEvent('") + eventName + "', {detail: " + *json + "}))";
}

std::shared_ptr<KaraokeFirstFramePresenter> KaraokeFirstFramePresenter::create(
    std::shared_ptr<KaraokePresenterSurface> surface, Requirement authorized, Requirement connected,
    Requirement navigationFinished, OnShown onShown, OnFailure onFailure) {
    // The private Token lets make_shared call the public constructor while only create can supply
    // a Token. Shared ownership is what weak_from_this needs in the completions.
    return std::make_shared<KaraokeFirstFramePresenter>(Token{}, std::move(surface), std::move(authorized),
                                                        std::move(connected), std::move(navigationFinished),
                                                        std::move(onShown), std::move(onFailure));
}

KaraokeFirstFramePresenter::KaraokeFirstFramePresenter(Token, std::shared_ptr<KaraokePresenterSurface> surface,
                                                       Requirement authorized, Requirement connected,
                                                       Requirement navigationFinished, OnShown onShown,
                                                       OnFailure onFailure)
    : surface_(std::move(surface)), authorized_(std::move(authorized)), connected_(std::move(connected)),
      navigationFinished_(std::move(navigationFinished)), onShown_(std::move(onShown)),
      onFailure_(std::move(onFailure)) {
    surface_->installContent();
}

bool KaraokeFirstFramePresenter::allRequirementsHold() const {
    // Read afresh: the answers may have changed while the script ran.
    return authorized_() && connected_() && navigationFinished_();
}

void KaraokeFirstFramePresenter::refreshRequirements() {
    const bool isConnected = connected_();
    const bool isFinished = navigationFinished_();
    const bool isAuthorized = authorized_();
    // The display came back while the page had announced a frame: the page must prepare it again.
    if (isConnected && !wasConnected_ && latestFrameId_) needsPreparation_ = true;
    gate_.updateRequirements(isAuthorized, isConnected, isFinished);
    // Updated only after the reconnection check above, which needs the previous value to see the
    // false-to-true edge.
    wasConnected_ = isConnected;
    // Preparation waits until the presenter is running, every requirement holds and a frame id is
    // known; until then needsPreparation_ stays set.
    if (needsPreparation_ && !stopped_ && isAuthorized && isConnected && isFinished && latestFrameId_) {
        needsPreparation_ = false;
        gate_.viewportChanged();
        dispatchPreparation(*latestFrameId_);
    }
}

void KaraokeFirstFramePresenter::hideIfNeeded() {
    if (gate_.isVisible()) return;
    surface_->orderPanelOut();
    surface_->hideCover();
    // Clearing the announced token lets the same frame be announced again once it becomes visible
    // anew.
    lastVisibleEvent_.reset();
}

void KaraokeFirstFramePresenter::setViewport(const KaraokeViewportRect& frame) {
    // The first call only records the size. After that, only a change of width or height
    // invalidates the prepared frame.
    if (viewportSize_ && (viewportSize_->width != frame.width || viewportSize_->height != frame.height)) {
        // The frame was prepared for the old size; the next refresh asks the page for a new one.
        gate_.viewportChanged();
        needsPreparation_ = true;
    }
    viewportSize_ = Size{frame.width, frame.height};
    surface_->setPanelFrame(frame);
    hideIfNeeded();
}

bool KaraokeFirstFramePresenter::receive(const KaraokeFrameMessage& message) {
    refreshRequirements();
    // The page can only confirm what it was shown.
    if (message.state == KaraokeFrameMessage::State::ready && !surface_->isPanelOnScreen()) return false;
    if (!gate_.receive(message)) return false;
    if (message.state == KaraokeFrameMessage::State::ready) {
        surface_->hideCover();
    } else if (message.state == KaraokeFrameMessage::State::loading) {
        // Bumping the sequence on each loading message makes failures of earlier prepare scripts
        // count as stale.
        latestFrameId_ = message.frame.frameId;
        ++prepareSequence_;
    }
    reconcile();
    return true;
}

void KaraokeFirstFramePresenter::reconcile() {
    refreshRequirements();
    hideIfNeeded();
    // A visible token needs only its announcement. Otherwise the gate may hand out a token for a
    // new snapshot, or nothing.
    if (const auto token = gate_.visibleToken()) {
        dispatchVisible(*token);
        return;
    }
    const auto token = gate_.beginSnapshot();
    if (!token) return;
    std::weak_ptr<KaraokeFirstFramePresenter> weakSelf = weak_from_this();
    surface_->takeSnapshot([weakSelf, token = *token](std::shared_ptr<const KaraokeSnapshotImage> image,
                                                      std::optional<std::string> error) {
        if (auto self = weakSelf.lock()) self->snapshotCompleted(token, std::move(image), error);
    });
}

void KaraokeFirstFramePresenter::snapshotCompleted(const KaraokePresentationToken& token,
                                                   std::shared_ptr<const KaraokeSnapshotImage> image,
                                                   const std::optional<std::string>& error) {
    refreshRequirements();
    const bool succeeded = image && !error;
    if (!gate_.completeSnapshot(token, succeeded)) {
        // A stale attempt: something invalidated it while the snapshot was taken.
        hideIfNeeded();
        return;
    }
    if (!succeeded) {
        // When there is no error text, the presenter's own snapshotUnavailable description is
        // reported.
        failPreparation(error ? *error : std::string(KaraokeFirstFrameError{}.description()));
        return;
    }
    surface_->showCover(std::move(image));
    // The cover is set before the gate is asked. If the gate refuses, hideIfNeeded removes the
    // cover again while the gate is not visible.
    if (!gate_.showCover(token)) {
        hideIfNeeded();
        return;
    }
    surface_->orderPanelFrontRegardless();
    if (onShown_) onShown_();
    dispatchVisible(token);
}

void KaraokeFirstFramePresenter::dispatchPreparation(const std::string& frameId) {
    const auto script = eventScript(prepareEventName, Detail{frameId});
    if (!script) return;
    // The captured attempt number lets the completion tell whether a newer preparation, a loading
    // message, a failure or stop happened in the meantime.
    const auto attempt = ++prepareSequence_;
    std::weak_ptr<KaraokeFirstFramePresenter> weakSelf = weak_from_this();
    surface_->evaluateScript(*script, [weakSelf, attempt](std::optional<std::string> error) {
        auto self = weakSelf.lock();
        if (!self || !error) return;
        self->refreshRequirements();
        self->hideIfNeeded();
        // Only the newest attempt of a running presenter counts, and only while it could present.
        if (self->stopped_ || self->prepareSequence_ != attempt) return;
        if (!self->allRequirementsHold()) return;
        self->failPreparation(*error);
    });
}

void KaraokeFirstFramePresenter::dispatchVisible(const KaraokePresentationToken& token) {
    // Each token is announced once, and only while the panel is on screen and the gate still shows
    // that token.
    if (lastVisibleEvent_ == token) return;
    if (!surface_->isPanelOnScreen()) return;
    if (gate_.visibleToken() != token) return;
    const auto script = eventScript(visibleEventName, Detail{token.frame.frameId});
    if (!script) return;
    // Recorded before the script runs, so reconcile calls made in the meantime do not dispatch it
    // twice.
    lastVisibleEvent_ = token;
    std::weak_ptr<KaraokeFirstFramePresenter> weakSelf = weak_from_this();
    surface_->evaluateScript(*script, [weakSelf, token](std::optional<std::string> error) {
        auto self = weakSelf.lock();
        if (!self || !error) return;
        self->refreshRequirements();
        self->hideIfNeeded();
        if (self->gate_.visibleToken() == token) self->failPreparation(*error);
    });
}

void KaraokeFirstFramePresenter::failPreparation(const std::string& description) {
    const auto frame = gate_.currentFrame();
    // With a current frame, the gate is told that frame failed; with none, the gate is stopped.
    if (frame) {
        gate_.receive(KaraokeFrameMessage(KaraokeFrameMessage::State::failed, *frame));
    } else {
        gate_.stop();
    }
    // Cancels outstanding prepare completions so they cannot report a second failure.
    ++prepareSequence_;
    hideIfNeeded();
    if (onFailure_) onFailure_(description, frame);
}

void KaraokeFirstFramePresenter::stop() {
    // refreshRequirements and the prepare completions both check stopped_, so no new preparation
    // starts after this.
    stopped_ = true;
    ++prepareSequence_;
    gate_.stop();
    hideIfNeeded();
}

}  // namespace stagora
