#pragma once

#include <functional>
#include <memory>

typedef struct _XDisplay Display;

namespace stagora {

// Xlib's answer to a server that went away (and the toolkit's, which replaces it) is to end the
// process from inside whichever call noticed, which skips every clean-up and every last line.
// A watched connection instead is marked broken: calls on it return, and `lost` runs once, from
// the main loop, never from inside Xlib. The takeover is process-wide; connections that are not
// watched are then marked broken the same way, without a report.
class KaraokeX11ConnectionWatch {
public:
    KaraokeX11ConnectionWatch(Display* display, std::function<void()> lost);
    // A report still queued on the main loop is dropped.
    ~KaraokeX11ConnectionWatch();
    KaraokeX11ConnectionWatch(const KaraokeX11ConnectionWatch&) = delete;
    KaraokeX11ConnectionWatch& operator=(const KaraokeX11ConnectionWatch&) = delete;

    bool isLost() const { return lost_; }
    // Makes a round trip, so that a server that has gone shows now: false when it has (the
    // report then follows on the main loop as ever).
    bool confirmAlive();

private:
    void connectionLost();

    Display* display_;
    std::function<void()> report_;
    bool lost_ = false;
    // Lets a report of the loss that is still queued see that the watch is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace stagora
