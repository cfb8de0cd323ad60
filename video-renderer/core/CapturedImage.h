#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace stagora {

// A snapshot of the page: 32-bit pixels with premultiplied alpha, B, G, R, A in memory.
struct CapturedImage {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
    // Set while the pixels still sit in the engine's snapshot: copying them out
    // into bytes can then happen on the thread that needs them, off the one that
    // drives the page.
    std::function<void(CapturedImage&)> pendingPixels;

    // Fills bytes when they are still pending.
    void takePixels() {
        if (!pendingPixels) return;
        auto take = std::move(pendingPixels);
        pendingPixels = nullptr;
        take(*this);
    }
};

}  // namespace stagora
