/*
 * Converts the frame event record to and from JSON, handing the nested frame to
 * KaraokeRenderedFrame's own toJSON and fromJSON.
 */
#include "KaraokePresenterFrameEvent.h"

#include <utility>

namespace stagora {

KaraokePresenterFrameEvent::KaraokePresenterFrameEvent(std::string displayId, std::string renderState,
                                                       KaraokeRenderedFrame frame, std::optional<std::string> error)
    : displayId(std::move(displayId)), renderState(std::move(renderState)), frame(std::move(frame)),
      error(std::move(error)) {}

nlohmann::ordered_json KaraokePresenterFrameEvent::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["event"] = event;
    json["displayId"] = displayId;
    json["renderState"] = renderState;
    json["frame"] = frame.toJSON();
    if (error) json["error"] = *error;
    return json;
}

// Decoding refuses instead of throwing: a non-object, a missing required key, a wrong type, an
// event other than "frame" or a frame that does not decode all give nothing.
std::optional<KaraokePresenterFrameEvent> KaraokePresenterFrameEvent::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto event = object.find("event");
    const auto display = object.find("displayId");
    const auto state = object.find("renderState");
    const auto frame = object.find("frame");
    if (event == object.end() || display == object.end() || state == object.end() || frame == object.end()) {
        return std::nullopt;
    }
    if (!event->is_string() || *event != "frame" || !display->is_string() || !state->is_string()) {
        return std::nullopt;
    }
    auto decodedFrame = KaraokeRenderedFrame::fromJSON(*frame);
    if (!decodedFrame) return std::nullopt;
    std::optional<std::string> error;
    // A null error reads the same as an absent one, so "error": null decodes to no error. Any
    // other non-string value rejects the whole event.
    if (const auto value = object.find("error"); value != object.end() && !value->is_null()) {
        if (!value->is_string()) return std::nullopt;
        error = value->get<std::string>();
    }
    return KaraokePresenterFrameEvent(display->get<std::string>(), state->get<std::string>(), std::move(*decodedFrame),
                                      std::move(error));
}

// Lets nlohmann place an event inside an ordered_json, with the same key order as toJSON.
void to_json(nlohmann::ordered_json& json, const KaraokePresenterFrameEvent& event) {
    json = event.toJSON();
}

}  // namespace stagora
