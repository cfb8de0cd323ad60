#pragma once

#include <chrono>
#include <functional>

namespace stagora {

// Runs work later on the main thread. The platform side schedules on the main loop; tests use a
// clock they advance by hand.
class KaraokeMainQueue {
public:
    virtual ~KaraokeMainQueue() = default;
    virtual void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) = 0;
};

}  // namespace stagora
