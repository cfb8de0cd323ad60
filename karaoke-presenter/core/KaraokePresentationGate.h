#pragma once

#include <cstdint>
#include <optional>

#include "KaraokeFrameMessage.h"
#include "KaraokePresentationToken.h"
#include "KaraokeRenderedFrame.h"

namespace stagora {

// Decides when the presenter may be revealed and which frame the page may be told is on screen.
// A plain value: no input or output, no timers. The panel is revealed only for a frame that the
// page announced ("loading") and then prepared ("prepared"), while the safety authorisation, the
// display and the finished navigation all hold, and only once a snapshot of that frame covers the
// panel. Every invalidation moves the generation on; tokens of an older generation are refused,
// which is how late snapshots and script completions are dropped.
class KaraokePresentationGate {
public:
    KaraokePresentationGate() = default;

    bool isVisible() const { return isVisible_; }
    const std::optional<KaraokeRenderedFrame>& currentFrame() const { return currentFrame_; }

    // Takes one page message; true when accepted. A refused message changes nothing.
    bool receive(const KaraokeFrameMessage& message);
    // The token of the frame that may be announced as visible, if any.
    std::optional<KaraokePresentationToken> visibleToken() const;
    // Starts a snapshot attempt; nothing when not allowed now.
    std::optional<KaraokePresentationToken> beginSnapshot();
    // Records the end of a snapshot; true when the token was still current.
    bool completeSnapshot(const KaraokePresentationToken& token, bool succeeded);
    // Marks the panel revealed over a placed cover; true when allowed.
    bool showCover(const KaraokePresentationToken& token);
    // Forgets all frames and attempts after a change of the display size.
    void viewportChanged();
    // Stores the three requirements, withdrawing what a lost requirement invalidates.
    void updateRequirements(bool authorized, bool connected, bool navigationFinished);
    // Stops the gate for good; the current frame stays readable.
    void stop();

private:
    bool canPresent() const;
    void withdraw();
    void fullReset();

    bool isVisible_ = false;
    std::optional<KaraokeRenderedFrame> currentFrame_;
    std::optional<KaraokeRenderedFrame> preparedFrame_;
    std::optional<KaraokePresentationToken> snapshot_;
    std::optional<KaraokePresentationToken> cover_;
    std::uint64_t generation_ = 0;
    bool hasLiveFrame_ = false;
    bool preparationOpen_ = false;
    bool authorized_ = false;
    bool connected_ = false;
    bool navigationFinished_ = false;
    bool stopped_ = false;
};

}  // namespace stagora
