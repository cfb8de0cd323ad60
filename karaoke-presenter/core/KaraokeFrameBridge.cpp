#include "KaraokeFrameBridge.h"

#include <utility>

#include "KaraokePresenterProtocolEncoder.h"

namespace stagora {

KaraokeFrameBridge::KaraokeFrameBridge(std::string displayID, OriginCheck allows, Receive receive, WriteLine writeLine,
                                       Terminate terminate)
    : displayID_(std::move(displayID)), allows_(std::move(allows)), receive_(std::move(receive)),
      writeLine_(std::move(writeLine)), terminate_(std::move(terminate)) {}

void KaraokeFrameBridge::didReceive(const KaraokeScriptMessage& message) const {
    if (message.handlerName != handlerName) return;
    // Sub-frames may hold anything; only the page itself speaks for the frames.
    if (!message.isMainFrame) return;
    if (!message.frameURL || !allows_ || !allows_(*message.frameURL)) return;
    if (!message.body.is_object()) return;
    const auto frameMessage = KaraokeFrameMessage::make(message.body);
    if (!frameMessage) return;
    if (!receive_ || !receive_(*frameMessage)) return;
    // The runtime learns of a frame when it starts, is live or failed; preparing is internal.
    if (frameMessage->state == KaraokeFrameMessage::State::prepared) return;

    const auto event = KaraokePresenterProtocolEncoder::fittingError(
        KaraokePresenterFrameEvent(displayID_, std::string(wireValue(frameMessage->state)), frameMessage->frame,
                                   frameMessage->error),
        KaraokePresenterFrameEvent::maximumLineBytes);
    try {
        writeLine_(event, KaraokePresenterFrameEvent::maximumLineBytes);
    } catch (...) {
        // The runtime can no longer hear us; the gate has already taken the message.
        if (terminate_) terminate_();
    }
}

}  // namespace stagora
