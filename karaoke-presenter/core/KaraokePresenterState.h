#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// What a presenter reports about itself on its status lines.
enum class KaraokePresenterState { active, occluded, waitingForDisplay, failed };

std::string_view wireValue(KaraokePresenterState state);
// Only the four wire strings decode; anything else is refused.
std::optional<KaraokePresenterState> karaokePresenterStateFromWire(std::string_view text);

}  // namespace stagora
