#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KaraokeFrameMessage.h"
#include "KaraokePresenterFrameEvent.h"

namespace stagora {

// A script message as the web view hands it over, reduced to what the bridge checks: the handler
// it was posted to, whether the posting frame is the page's main frame, that frame's address and
// the body in its JSON form (discarded when the page posted something JSON cannot hold).
struct KaraokeScriptMessage {
    std::string handlerName;
    bool isMainFrame = false;
    std::optional<std::string> frameURL;
    nlohmann::json body;
};

// Receives the page's frame messages: checks where each comes from and what it says, hands it to
// the first-frame presenter, and reports every accepted message except "prepared" as a frame line.
class KaraokeFrameBridge {
public:
    static constexpr const char* handlerName = "stagoraFrame";

    // Whether an address may speak for the page (the presenter's one-page rule).
    using OriginCheck = std::function<bool(const std::string& url)>;
    // Hands a message on; true when the presenter took it.
    using Receive = std::function<bool(const KaraokeFrameMessage&)>;
    // Writes one frame line under the given byte limit; throws when the line cannot be written.
    using WriteLine = std::function<void(const KaraokePresenterFrameEvent&, std::size_t maximumBytes)>;
    // Ends the program; the coordinator's clean-up runs on the way.
    using Terminate = std::function<void()>;

    KaraokeFrameBridge(std::string displayID, OriginCheck allows, Receive receive, WriteLine writeLine,
                       Terminate terminate);

    // Called on the main thread for every message posted to the handler. Bad or foreign messages
    // are dropped without a word.
    void didReceive(const KaraokeScriptMessage& message) const;

    const std::string& displayID() const { return displayID_; }

private:
    std::string displayID_;
    OriginCheck allows_;
    Receive receive_;
    WriteLine writeLine_;
    Terminate terminate_;
};

}  // namespace stagora
