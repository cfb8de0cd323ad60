#pragma once

#include <cstdint>
#include <vector>

namespace stagora {

// A snapshot of the page: 32-bit pixels with premultiplied alpha, B, G, R, A in memory.
struct CapturedImage {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
};

}  // namespace stagora
