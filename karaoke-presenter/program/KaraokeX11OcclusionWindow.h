#pragma once

#include "KaraokeOcclusionWindow.h"

#include <glib.h>

#include <functional>
#include <map>
#include <memory>

typedef struct _XDisplay Display;

namespace stagora {

class KaraokeX11ConnectionWatch;

// Visibility of the presenter window on the X server. The server's own visibility reports cannot
// be relied on: the toolkit gives the window a visual with an alpha channel, and a window of
// another depth than the root is drawn off screen by the server's compositing, so the server
// counts it as unobscured whatever lies over it (the same holds for every window under a
// compositing manager). The visible part is therefore worked out from what the server does
// report reliably: the window's own place and mapping, and the stacking order and places of the
// top-level windows above it. A connection of its own follows the changes of those, so the
// toolkit's event handling stays untouched.
class KaraokeX11OcclusionWindow : public KaraokeOcclusionWindow {
public:
    // isShown answers whether the window is ordered in; the X window is the one watched.
    // displayLost is called once, from the main loop, when the server goes away.
    KaraokeX11OcclusionWindow(std::function<bool()> isShown, unsigned long xWindow, std::function<void()> displayLost);
    ~KaraokeX11OcclusionWindow() override;
    KaraokeX11OcclusionWindow(const KaraokeX11OcclusionWindow&) = delete;
    KaraokeX11OcclusionWindow& operator=(const KaraokeX11OcclusionWindow&) = delete;

    bool isShown() const override;
    bool isComposited() const override;
    std::uint64_t addOcclusionObserver(std::function<void()> changed) override;
    void removeOcclusionObserver(std::uint64_t registration) override;

private:
    static gboolean readable(gint fd, GIOCondition condition, gpointer data);
    void drain();
    // Takes every waiting event and works the visibility out again after any of them (or in
    // any case when `always`).
    void refresh(bool always);
    // Whether some part of the window is mapped, on the screen and under no other window.
    bool computeVisible();
    unsigned long topLevelOf(unsigned long window);

    std::function<bool()> isShown_;
    unsigned long xWindow_;
    Display* display_ = nullptr;
    std::unique_ptr<KaraokeX11ConnectionWatch> connection_;
    guint watch_ = 0;
    bool visible_ = false;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextRegistration_ = 1;
};

}  // namespace stagora
