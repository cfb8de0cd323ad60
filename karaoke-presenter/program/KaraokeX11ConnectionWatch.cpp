#include "KaraokeX11ConnectionWatch.h"

#include <X11/Xlib.h>
#include <glib.h>

namespace stagora {

namespace {

// Returning from the process-wide handler hands over to the connection's exit handler.
int keepRunning(Display*) { return 0; }

// The default exit handler of a connection ends the process; an unwatched one just stays broken.
void markBroken(Display*, void*) {}

}  // namespace

KaraokeX11ConnectionWatch::KaraokeX11ConnectionWatch(Display* display, std::function<void()> lost)
    : display_(display), report_(std::move(lost)) {
    XSetIOErrorHandler(keepRunning);
    if (!display_) return;
    XSetIOErrorExitHandler(
        display_, [](Display*, void* data) { static_cast<KaraokeX11ConnectionWatch*>(data)->connectionLost(); }, this);
}

KaraokeX11ConnectionWatch::~KaraokeX11ConnectionWatch() {
    *alive_ = false;
    if (display_) XSetIOErrorExitHandler(display_, markBroken, nullptr);
}

bool KaraokeX11ConnectionWatch::confirmAlive() {
    if (!display_ || lost_) return !lost_;
    XNoOp(display_);
    XSync(display_, False);
    return !lost_;
}

void KaraokeX11ConnectionWatch::connectionLost() {
    // Every later call on the broken connection comes here again; one report is enough.
    if (lost_) return;
    lost_ = true;
    struct Report {
        std::weak_ptr<bool> alive;
        KaraokeX11ConnectionWatch* watch;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* report = static_cast<Report*>(data);
            const auto alive = report->alive.lock();
            if (!alive || !*alive) return G_SOURCE_REMOVE;
            // The report may end the watch's owner, and the watch with it.
            const auto lost = report->watch->report_;
            if (lost) lost();
            return G_SOURCE_REMOVE;
        },
        new Report{alive_, this}, [](gpointer data) { delete static_cast<Report*>(data); });
}

}  // namespace stagora
