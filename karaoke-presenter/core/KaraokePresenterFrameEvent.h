#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KaraokeRenderedFrame.h"

namespace stagora {

// The frame line that tells the runtime what the page did with a frame.
struct KaraokePresenterFrameEvent {
    // A frame line holds at most this many bytes, its newline included.
    static constexpr std::size_t maximumLineBytes = 16384;

    std::string event = "frame";
    std::string displayId;
    std::string renderState;
    KaraokeRenderedFrame frame;
    std::optional<std::string> error;

    KaraokePresenterFrameEvent(std::string displayId, std::string renderState, KaraokeRenderedFrame frame,
                               std::optional<std::string> error);

    bool operator==(const KaraokePresenterFrameEvent&) const = default;

    // Keys in the order event, displayId, renderState, frame, error; error left out when absent.
    nlohmann::ordered_json toJSON() const;
    static std::optional<KaraokePresenterFrameEvent> fromJSON(const nlohmann::json& object);
};

void to_json(nlohmann::ordered_json& json, const KaraokePresenterFrameEvent& event);

}  // namespace stagora
