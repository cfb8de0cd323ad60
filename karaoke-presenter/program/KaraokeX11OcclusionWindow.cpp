#include "KaraokeX11OcclusionWindow.h"

#include "KaraokeX11ConnectionWatch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib-unix.h>

#include <algorithm>
#include <vector>

namespace stagora {

namespace {

// Xlib sends protocol errors to one process-wide handler, which the toolkit owns. While this
// connection looks at windows that may vanish at any moment (a window closed between two
// questions answers with an error), errors of this connection are absorbed; those of every other
// connection still go to the toolkit's handler. Everything runs on the main thread.
Display* trappedDisplay = nullptr;
XErrorHandler previousHandler = nullptr;

int absorbError(Display* display, XErrorEvent* event) {
    if (display == trappedDisplay) return 0;
    return previousHandler ? previousHandler(display, event) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) {
        trappedDisplay = display;
        previousHandler = XSetErrorHandler(absorbError);
    }
    // The holder syncs the connection before the trap ends, so that the errors of its requests
    // arrive while they are still absorbed.
    ~ErrorTrap() {
        XSetErrorHandler(previousHandler);
        trappedDisplay = nullptr;
        previousHandler = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
};

class RegionHolder {
public:
    RegionHolder() : region_(XCreateRegion()) {}
    ~RegionHolder() { XDestroyRegion(region_); }
    RegionHolder(const RegionHolder&) = delete;
    RegionHolder& operator=(const RegionHolder&) = delete;
    Region get() const { return region_; }
    void add(int x, int y, int width, int height) {
        // A window lies within the 16-bit coordinate space of the protocol.
        XRectangle rectangle{static_cast<short>(std::clamp(x, -32768, 32767)),
                             static_cast<short>(std::clamp(y, -32768, 32767)),
                             static_cast<unsigned short>(std::clamp(width, 0, 65535)),
                             static_cast<unsigned short>(std::clamp(height, 0, 65535))};
        XUnionRectWithRegion(&rectangle, region_, region_);
    }

private:
    Region region_;
};

}  // namespace

KaraokeX11OcclusionWindow::KaraokeX11OcclusionWindow(std::function<bool()> isShown, unsigned long xWindow,
                                                     std::function<void()> displayLost)
    : isShown_(std::move(isShown)), xWindow_(xWindow) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    connection_ = std::make_unique<KaraokeX11ConnectionWatch>(display_, std::move(displayLost));
    if (xWindow_ == 0) return;
    // The window's own mapping and place, and every change of the top-level windows: mapped,
    // unmapped, moved, resized, restacked, made or gone.
    XSelectInput(display_, xWindow_, VisibilityChangeMask | StructureNotifyMask);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    refresh(true);
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, &KaraokeX11OcclusionWindow::readable, this);
}

KaraokeX11OcclusionWindow::~KaraokeX11OcclusionWindow() {
    if (watch_) g_source_remove(watch_);
    connection_.reset();
    if (display_) XCloseDisplay(display_);
}

bool KaraokeX11OcclusionWindow::isShown() const { return isShown_ && isShown_(); }

bool KaraokeX11OcclusionWindow::isComposited() const { return visible_; }

std::uint64_t KaraokeX11OcclusionWindow::addOcclusionObserver(std::function<void()> changed) {
    const auto registration = nextRegistration_++;
    observers_.emplace(registration, std::move(changed));
    return registration;
}

void KaraokeX11OcclusionWindow::removeOcclusionObserver(std::uint64_t registration) { observers_.erase(registration); }

gboolean KaraokeX11OcclusionWindow::readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<KaraokeX11OcclusionWindow*>(data);
    self->drain();
    // After the loss the descriptor stays readable; the watch goes before the loop spins on it.
    if (self->connection_ && self->connection_->isLost()) {
        self->watch_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void KaraokeX11OcclusionWindow::refresh(bool always) {
    ErrorTrap trap(display_);
    // Events read while the answer was worked out wait inside Xlib, where the connection's
    // descriptor no longer shows them; they are taken in the same pass. The closing sync also
    // brings in the errors of the requests made, while they are still absorbed.
    bool changed = always;
    do {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            changed = true;
        }
        if (changed) visible_ = computeVisible();
        changed = false;
        XSync(display_, False);
    } while (XQLength(display_) > 0);
}

void KaraokeX11OcclusionWindow::drain() {
    const bool wasVisible = visible_;
    refresh(false);
    if (visible_ == wasVisible) return;
    // An observer may remove itself while being told.
    std::vector<std::function<void()>> toTell;
    for (const auto& [registration, observer] : observers_) toTell.push_back(observer);
    for (const auto& observer : toTell) observer();
}

unsigned long KaraokeX11OcclusionWindow::topLevelOf(unsigned long window) {
    const Window root = DefaultRootWindow(display_);
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, current, &rootReturn, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root) return current;
        if (parent == 0) return 0;
        current = parent;
    }
    return 0;
}

bool KaraokeX11OcclusionWindow::computeVisible() {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes own{};
    if (!XGetWindowAttributes(display_, xWindow_, &own) || own.map_state != IsViewable) return false;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, xWindow_, root, 0, 0, &x, &y, &child)) return false;
    XWindowAttributes screen{};
    if (!XGetWindowAttributes(display_, root, &screen)) return false;

    RegionHolder seen;
    seen.add(x, y, own.width, own.height);
    RegionHolder onScreen;
    onScreen.add(0, 0, screen.width, screen.height);
    XIntersectRegion(seen.get(), onScreen.get(), seen.get());

    // Top-level windows come bottom to top; those after the window's own one lie over it.
    const Window top = topLevelOf(xWindow_);
    if (top == 0) return !XEmptyRegion(seen.get());
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &rootReturn, &parent, &children, &count)) return !XEmptyRegion(seen.get());
    bool above = false;
    for (unsigned int i = 0; i < count && !XEmptyRegion(seen.get()); ++i) {
        if (children[i] == top) {
            above = true;
            continue;
        }
        if (!above) continue;
        XWindowAttributes other{};
        // Input-only windows draw nothing, and a window that went away hides nothing.
        if (!XGetWindowAttributes(display_, children[i], &other) || other.c_class != InputOutput ||
            other.map_state != IsViewable) {
            continue;
        }
        RegionHolder cover;
        cover.add(other.x, other.y, other.width + 2 * other.border_width, other.height + 2 * other.border_width);
        XSubtractRegion(seen.get(), cover.get(), seen.get());
    }
    if (children) XFree(children);
    return !XEmptyRegion(seen.get());
}

}  // namespace stagora
