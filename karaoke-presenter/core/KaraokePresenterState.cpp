/*
 * Maps presenter states to their wire strings and decodes those strings back.
 */
#include "KaraokePresenterState.h"

namespace stagora {

std::string_view wireValue(KaraokePresenterState state) {
    switch (state) {
    case KaraokePresenterState::active: return "active";
    case KaraokePresenterState::occluded: return "occluded";
    case KaraokePresenterState::waitingForDisplay: return "waiting-for-display";
    case KaraokePresenterState::failed: return "failed";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer,
    // which is reported as failed.
    return "failed";
}

// Decoding compares against wireValue for each state, so both directions use the same strings; the
// match is exact and case-sensitive.
std::optional<KaraokePresenterState> karaokePresenterStateFromWire(std::string_view text) {
    for (auto state : {KaraokePresenterState::active, KaraokePresenterState::occluded,
                       KaraokePresenterState::waitingForDisplay, KaraokePresenterState::failed}) {
        if (wireValue(state) == text) return state;
    }
    return std::nullopt;
}

}  // namespace stagora
