#pragma once

#include <cstdint>
#include <vector>

namespace stagora {

// One video frame in memory: 32-bit pixels with premultiplied alpha, stored
// B, G, R, A byte by byte, rows bytesPerRow apart.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;

    PixelBuffer(int w, int h) : width(w), height(h), bytesPerRow(w * 4), bytes(static_cast<std::size_t>(w) * h * 4) {}
    std::uint8_t* row(int y) { return bytes.data() + static_cast<std::size_t>(y) * bytesPerRow; }
    const std::uint8_t* row(int y) const { return bytes.data() + static_cast<std::size_t>(y) * bytesPerRow; }
};

}  // namespace stagora
