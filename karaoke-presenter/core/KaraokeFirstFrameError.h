#pragma once

#include <string_view>

namespace stagora {

// The first-frame presenter's own failure: a snapshot came back with neither image nor error.
struct KaraokeFirstFrameError {
    enum class Code { snapshotUnavailable };

    Code code = Code::snapshotUnavailable;

    std::string_view description() const {
        return "The karaoke presenter could not prepare its first visible frame.";
    }

    bool operator==(const KaraokeFirstFrameError&) const = default;
};

}  // namespace stagora
