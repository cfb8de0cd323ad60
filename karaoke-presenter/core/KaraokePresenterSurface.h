#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace stagora {

// A rectangle in the display layout's global coordinates.
struct KaraokeViewportRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const KaraokeViewportRect&) const = default;
};

// A captured image of the web view; the platform side keeps its own pixels behind it.
class KaraokeSnapshotImage {
public:
    virtual ~KaraokeSnapshotImage() = default;
};

// What the first-frame presenter needs of the presenter window: the panel, the web view inside
// it and the cover image laid over the web view. The platform side implements it; tests use a
// recording fake. Completions are delivered later on the main thread, never from inside the call.
class KaraokePresenterSurface {
public:
    using SnapshotCompletion =
        std::function<void(std::shared_ptr<const KaraokeSnapshotImage> image, std::optional<std::string> error)>;
    using ScriptCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~KaraokePresenterSurface() = default;

    // Lays the web view and, above it, the hidden cover into the panel, both filling it.
    virtual void installContent() = 0;
    // Whether the panel is on screen (ordered in).
    virtual bool isPanelOnScreen() const = 0;
    // Takes the panel off the screen.
    virtual void orderPanelOut() = 0;
    // Brings the panel to the front on its display, whichever application is active.
    virtual void orderPanelFrontRegardless() = 0;
    // Moves and sizes the panel; the web view and the cover follow its content bounds.
    virtual void setPanelFrame(const KaraokeViewportRect& frame) = 0;
    // Puts the image into the cover and shows the cover over the web view.
    virtual void showCover(std::shared_ptr<const KaraokeSnapshotImage> image) = 0;
    // Hides the cover and lets go of its image.
    virtual void hideCover() = 0;
    // Lays the web view out and captures its bounds without waiting for pending screen updates.
    virtual void takeSnapshot(SnapshotCompletion completion) = 0;
    // Runs a script in the page; the completion carries the error, if any.
    virtual void evaluateScript(const std::string& script, ScriptCompletion completion) = 0;
};

}  // namespace stagora
