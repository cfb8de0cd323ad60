#pragma once

#include <cstdint>

#include "KaraokeRenderedFrame.h"

namespace stagora {

// One presentation attempt: the frame it is about and the gate's generation when it was issued.
// Tokens compare every field of the frame and the generation, so an attempt from before any
// invalidation never matches a current one.
struct KaraokePresentationToken {
    KaraokeRenderedFrame frame;
    std::uint64_t generation = 0;

    bool operator==(const KaraokePresentationToken&) const = default;
};

}  // namespace stagora
