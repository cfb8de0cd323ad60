#include "KaraokeX11OcclusionWindow.h"

#include <X11/Xlib.h>
#include <glib-unix.h>

#include <vector>

namespace stagora {

KaraokeX11OcclusionWindow::KaraokeX11OcclusionWindow(std::function<bool()> isShown, unsigned long xWindow)
    : isShown_(std::move(isShown)), xWindow_(xWindow) {
    display_ = XOpenDisplay(nullptr);
    if (!display_ || xWindow_ == 0) return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, xWindow_, &attributes)) mapped_ = attributes.map_state == IsViewable;
    XSelectInput(display_, xWindow_, VisibilityChangeMask | StructureNotifyMask);
    XFlush(display_);
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, &KaraokeX11OcclusionWindow::readable, this);
}

KaraokeX11OcclusionWindow::~KaraokeX11OcclusionWindow() {
    if (watch_) g_source_remove(watch_);
    if (display_) XCloseDisplay(display_);
}

bool KaraokeX11OcclusionWindow::isShown() const { return isShown_ && isShown_(); }

bool KaraokeX11OcclusionWindow::isComposited() const { return mapped_ && !fullyObscured_; }

std::uint64_t KaraokeX11OcclusionWindow::addOcclusionObserver(std::function<void()> changed) {
    const auto registration = nextRegistration_++;
    observers_.emplace(registration, std::move(changed));
    return registration;
}

void KaraokeX11OcclusionWindow::removeOcclusionObserver(std::uint64_t registration) { observers_.erase(registration); }

gboolean KaraokeX11OcclusionWindow::readable(gint, GIOCondition, gpointer data) {
    static_cast<KaraokeX11OcclusionWindow*>(data)->drain();
    return G_SOURCE_CONTINUE;
}

void KaraokeX11OcclusionWindow::drain() {
    bool changed = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
        case VisibilityNotify:
            fullyObscured_ = event.xvisibility.state == VisibilityFullyObscured;
            changed = true;
            break;
        case MapNotify:
            mapped_ = true;
            changed = true;
            break;
        case UnmapNotify:
            mapped_ = false;
            fullyObscured_ = true;
            changed = true;
            break;
        default:
            break;
        }
    }
    if (!changed) return;
    // An observer may remove itself while being told.
    std::vector<std::function<void()>> toTell;
    for (const auto& [registration, observer] : observers_) toTell.push_back(observer);
    for (const auto& observer : toTell) observer();
}

}  // namespace stagora
