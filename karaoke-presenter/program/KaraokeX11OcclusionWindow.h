#pragma once

#include "KaraokeOcclusionWindow.h"

#include <glib.h>

#include <functional>
#include <map>

typedef struct _XDisplay Display;

namespace stagora {

// Visibility of the presenter window as the X server reports it. The server tells every client
// that asks how much of a window can be seen (unobscured, partly or fully obscured); this reads
// those reports on a connection of its own, so the toolkit's event handling stays untouched.
class KaraokeX11OcclusionWindow : public KaraokeOcclusionWindow {
public:
    // isShown answers whether the window is ordered in; the X window is the one watched.
    KaraokeX11OcclusionWindow(std::function<bool()> isShown, unsigned long xWindow);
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

    std::function<bool()> isShown_;
    unsigned long xWindow_;
    Display* display_ = nullptr;
    guint watch_ = 0;
    bool mapped_ = false;
    bool fullyObscured_ = true;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextRegistration_ = 1;
};

}  // namespace stagora
