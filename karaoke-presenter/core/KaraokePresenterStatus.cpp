/*
 * Encodes status records. KaraokeStatusEmitter writes them: it cuts the error text to the line
 * limit, drops a status equal to the last one and reports write failures through a callback.
 */
#include "KaraokePresenterStatus.h"

#include "KaraokeJSON.h"

namespace stagora {

nlohmann::ordered_json KaraokePresenterStatus::toJSON() const {
    nlohmann::ordered_json object;
    object["state"] = std::string(wireValue(state));
    object["displayId"] = displayId;
    if (error) object["error"] = *error;
    return object;
}

KaraokePresenterStatus KaraokePresenterStatus::fromJSON(const nlohmann::json& object) {
    KaraokePresenterStatus status;
    const std::string stateText = decodeString(object, "state");
    const auto state = karaokePresenterStateFromWire(stateText);
    if (!state) throw KaraokeJSONDecodeError("Unknown presenter state \"" + stateText + "\".");
    status.state = *state;
    status.displayId = decodeString(object, "displayId");
    // A null error decodes as no error, which matches toJSON leaving the key out.
    if (object.contains("error") && !object.at("error").is_null()) status.error = decodeString(object, "error");
    return status;
}

KaraokeStatusEmitter::KaraokeStatusEmitter(std::string displayID, std::function<void()> onWriteFailure,
                                           std::shared_ptr<KaraokeLineWriter> output)
    : displayID_(std::move(displayID)), onWriteFailure_(std::move(onWriteFailure)), output_(std::move(output)) {}

void KaraokeStatusEmitter::emit(KaraokePresenterState state, std::optional<std::string> error) {
    // The error is cut before the comparison, so two long errors that cut to the same text count
    // as the same status.
    const auto status = KaraokePresenterProtocolEncoder::fittingError(
        KaraokePresenterStatus{state, displayID_, std::move(error)}, KaraokePresenterStatus::maximumLineBytes);
    if (lastStatus_ && *lastStatus_ == status) return;
    // lastStatus_ is updated before the write, so a status whose write failed is not retried when
    // the same status is emitted again.
    lastStatus_ = status;
    try {
        output_->write(status, KaraokePresenterStatus::maximumLineBytes);
    } catch (const std::exception&) {
        // Any std::exception from the writer is turned into the callback, so emit itself does not
        // throw when a write fails.
        if (onWriteFailure_) onWriteFailure_();
    }
}

}  // namespace stagora
