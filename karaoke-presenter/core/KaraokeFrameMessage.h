#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KaraokeRenderedFrame.h"

namespace stagora {

// One report the karaoke page posted about a frame, checked completely.
struct KaraokeFrameMessage {
    enum class State { loading, prepared, ready, failed };

    // The page's error text may hold at most this many user-perceived characters.
    static constexpr std::size_t maximumErrorLength = 2000;

    State state = State::loading;
    KaraokeRenderedFrame frame;
    std::optional<std::string> error;

    // The plain form, for messages the presenter makes itself.
    KaraokeFrameMessage(State state, KaraokeRenderedFrame frame, std::optional<std::string> error = std::nullopt);

    // The page's message body (a JSON object): exactly the keys renderState, frame and, optionally,
    // error; a known state; a frame object with exactly its four keys, exact types and a valid
    // identity; an error that is a string of at most 2000 characters. Nothing at the first rule
    // that fails.
    static std::optional<KaraokeFrameMessage> make(const nlohmann::json& body);

    bool operator==(const KaraokeFrameMessage&) const = default;
};

std::string_view wireValue(KaraokeFrameMessage::State state);
// Only the four wire texts, letter case included.
std::optional<KaraokeFrameMessage::State> karaokeFrameStateFromWire(std::string_view text);

}  // namespace stagora
