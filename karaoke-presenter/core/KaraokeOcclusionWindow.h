#pragma once

#include <cstdint>
#include <functional>

namespace stagora {

// What the occlusion watcher needs of the presenter window.
class KaraokeOcclusionWindow {
public:
    virtual ~KaraokeOcclusionWindow() = default;
    // The window is on screen (ordered in).
    virtual bool isShown() const = 0;
    // Some part of the window can be seen.
    virtual bool isComposited() const = 0;
    // Calls `changed` on the main thread whenever the window's visibility on screen changes;
    // answers a registration that `removeOcclusionObserver` takes back.
    virtual std::uint64_t addOcclusionObserver(std::function<void()> changed) = 0;
    virtual void removeOcclusionObserver(std::uint64_t registration) = 0;
};

}  // namespace stagora
