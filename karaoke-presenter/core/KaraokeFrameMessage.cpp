/*
 * Maps frame states to and from their wire texts and validates a page's frame message body rule by
 * rule. It returns nothing at the first rule that is broken.
 */
#include "KaraokeFrameMessage.h"

#include <array>
#include <utility>

#include "KaraokeGraphemeText.h"

namespace stagora {

namespace {

// Every state in enum order, so the reverse lookup can try each wire text in turn.
constexpr std::array<KaraokeFrameMessage::State, 4> allStates = {
    KaraokeFrameMessage::State::loading, KaraokeFrameMessage::State::prepared, KaraokeFrameMessage::State::ready,
    KaraokeFrameMessage::State::failed};

}  // namespace

std::string_view wireValue(KaraokeFrameMessage::State state) {
    switch (state) {
    case KaraokeFrameMessage::State::loading: return "loading";
    case KaraokeFrameMessage::State::prepared: return "prepared";
    case KaraokeFrameMessage::State::ready: return "ready";
    case KaraokeFrameMessage::State::failed: return "failed";
    }
    // Reached only for a value outside the four enumerators.
    return "failed";
}

std::optional<KaraokeFrameMessage::State> karaokeFrameStateFromWire(std::string_view text) {
    for (auto state : allStates) {
        if (wireValue(state) == text) return state;
    }
    return std::nullopt;
}

KaraokeFrameMessage::KaraokeFrameMessage(State state, KaraokeRenderedFrame frame, std::optional<std::string> error)
    : state(state), frame(std::move(frame)), error(std::move(error)) {}

std::optional<KaraokeFrameMessage> KaraokeFrameMessage::make(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    for (const auto& item : body.items()) {
        const auto& key = item.key();
        // Any key other than the three allowed ones refuses the whole body.
        if (key != "renderState" && key != "frame" && key != "error") return std::nullopt;
    }

    const auto stateValue = body.find("renderState");
    if (stateValue == body.end() || !stateValue->is_string()) return std::nullopt;
    const auto state = karaokeFrameStateFromWire(stateValue->get_ref<const std::string&>());
    if (!state) return std::nullopt;

    const auto frameValue = body.find("frame");
    if (frameValue == body.end() || !frameValue->is_object()) return std::nullopt;
    // A size of four plus the presence of all four names means the frame holds exactly these keys.
    if (frameValue->size() != 4) return std::nullopt;
    for (const char* key : {"serverInstanceId", "publicationRevision", "frameId", "preparedAtMs"}) {
        if (!frameValue->contains(key)) return std::nullopt;
    }
    auto frame = KaraokeRenderedFrame::fromJSON(*frameValue);
    // The frame must both decode and pass isValid.
    if (!frame || !frame->isValid()) return std::nullopt;

    std::optional<std::string> error;
    if (const auto errorValue = body.find("error"); errorValue != body.end()) {
        if (!errorValue->is_string()) return std::nullopt;
        const auto& text = errorValue->get_ref<const std::string&>();
        // The limit counts grapheme clusters, not bytes. Text that cannot be segmented is refused.
        if (!KaraokeGraphemeText::fits(text, maximumErrorLength)) return std::nullopt;
        error = text;
    }
    return KaraokeFrameMessage(*state, std::move(*frame), std::move(error));
}

}  // namespace stagora
