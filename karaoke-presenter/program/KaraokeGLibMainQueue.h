#pragma once

#include "KaraokeMainQueue.h"

namespace stagora {

// Schedules work on the default GLib main context, which the presenter's main thread runs.
class KaraokeGLibMainQueue : public KaraokeMainQueue {
public:
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) override;
};

}  // namespace stagora
