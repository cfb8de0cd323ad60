#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KaraokeFrameMessage.h"
#include "KaraokePresentationGate.h"
#include "KaraokePresentationToken.h"
#include "KaraokePresenterSurface.h"
#include "KaraokeRenderedFrame.h"

namespace stagora {

// Carries out what the presentation gate decides: feeds it the page's messages and the three
// requirements, snapshots the prepared frame, reveals the panel over that snapshot, and tells the
// page by script events which frame to prepare and which frame is now visible. The panel stays
// off screen until the gate agrees. Lives on the main thread; every completion holds it weakly.
class KaraokeFirstFramePresenter : public std::enable_shared_from_this<KaraokeFirstFramePresenter> {
public:
    using Requirement = std::function<bool()>;
    using OnShown = std::function<void()>;
    // The failure's description and the frame that was current, if any.
    using OnFailure = std::function<void(const std::string& description, const std::optional<KaraokeRenderedFrame>&)>;

    // The payload of both page events: {"frameId":"..."}.
    struct Detail {
        std::string frameId;
        // The compact JSON text; nothing when it cannot be encoded.
        std::optional<std::string> encoded() const;
    };

    static constexpr const char* prepareEventName = "stagora-presenter-prepare";
    static constexpr const char* visibleEventName = "stagora-presenter-visible";

    // The script that dispatches the named event with the given detail; nothing when the detail
    // cannot be encoded. The frame identifier enters the script only as encoder output.
    static std::optional<std::string> eventScript(const char* eventName, const Detail& detail);

    static std::shared_ptr<KaraokeFirstFramePresenter> create(std::shared_ptr<KaraokePresenterSurface> surface,
                                                              Requirement authorized, Requirement connected,
                                                              Requirement navigationFinished, OnShown onShown,
                                                              OnFailure onFailure);

    // Moves and sizes the panel over the display; a change of size restarts the preparation.
    void setViewport(const KaraokeViewportRect& frame);
    // Takes one page message; true when the gate accepted it.
    bool receive(const KaraokeFrameMessage& message);
    // Re-evaluates the gate and acts on what it allows.
    void reconcile();
    // Ends the presentation for good.
    void stop();

    const KaraokePresentationGate& gate() const { return gate_; }

private:
    struct Token {};

public:
    KaraokeFirstFramePresenter(Token, std::shared_ptr<KaraokePresenterSurface> surface, Requirement authorized,
                               Requirement connected, Requirement navigationFinished, OnShown onShown,
                               OnFailure onFailure);

private:
    struct Size {
        double width = 0;
        double height = 0;
    };

    void refreshRequirements();
    void hideIfNeeded();
    void dispatchPreparation(const std::string& frameId);
    void dispatchVisible(const KaraokePresentationToken& token);
    void failPreparation(const std::string& description);
    void snapshotCompleted(const KaraokePresentationToken& token, std::shared_ptr<const KaraokeSnapshotImage> image,
                           const std::optional<std::string>& error);
    bool allRequirementsHold() const;

    std::shared_ptr<KaraokePresenterSurface> surface_;
    Requirement authorized_;
    Requirement connected_;
    Requirement navigationFinished_;
    OnShown onShown_;
    OnFailure onFailure_;
    KaraokePresentationGate gate_;
    std::optional<KaraokePresentationToken> lastVisibleEvent_;
    std::optional<Size> viewportSize_;
    std::optional<std::string> latestFrameId_;
    bool wasConnected_ = false;
    bool needsPreparation_ = false;
    std::uint64_t prepareSequence_ = 0;
    bool stopped_ = false;
};

}  // namespace stagora
