/*
 * Tests KaraokeFrameBridge, which screens script messages from the web view by handler name, main
 * frame, frame URL and body shape before building a frame message. Each message that passes is
 * handed to the presenter callback; if the presenter accepts it and it is not prepared, the bridge
 * writes a frame line for the display with a byte limit. A failed write calls the termination
 * callback rather than throwing. BridgeFixture records each of these calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KaraokeFrameBridge.h"
#include "KaraokePresenterProtocolEncoder.h"

using namespace stagora;
using nlohmann::json;

namespace {

// The origin rule accepts only this exact address; the cases change just its port or its path.
const char* const presenterURL = "http://127.0.0.1:4173/karaoke/presenter?session=1";
const char* const frameId = "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF";

// A well-formed body; adding any other key makes it invalid.
json body(const char* state) {
    return json{{"renderState", state},
                {"frame",
                 {{"serverInstanceId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                  {"publicationRevision", 2},
                  {"frameId", frameId},
                  {"preparedAtMs", 5}}}};
}

// A message as the page sends it: the right handler name, the main frame and the presenter
// address.
KaraokeScriptMessage fromPage(json messageBody) {
    return KaraokeScriptMessage{"stagoraFrame", true, std::string(presenterURL), std::move(messageBody)};
}

// The bridge with recording collaborators. The origin rule here stands in for the presenter's
// one-page rule: only the exact presenter address speaks for the page.
struct BridgeFixture {
    std::vector<KaraokeFrameMessage> received;
    std::vector<std::pair<KaraokePresenterFrameEvent, std::size_t>> lines;
    // Whether the presenter callback accepts the message, and so whether a line is written.
    bool accept = true;
    // When set, the line writer throws as a failed output pipe would.
    bool failWrites = false;
    int terminations = 0;

    // Constructor order is display identifier, URL rule, presenter callback, line writer (event
    // and byte limit), then termination.
    KaraokeFrameBridge bridge{
        "DISPLAY-1",
        [](const std::string& url) { return url == presenterURL; },
        [this](const KaraokeFrameMessage& message) {
            received.push_back(message);
            return accept;
        },
        [this](const KaraokePresenterFrameEvent& event, std::size_t limit) {
            if (failWrites) throw std::runtime_error("Native karaoke output pipe is unavailable.");
            lines.emplace_back(event, limit);
        },
        [this] { ++terminations; }};
};

}  // namespace

TEST(KaraokeFrameBridgeTest, ForeignOrMalformedMessagesNeverReachThePresenter) {
    struct Case {
        const char* name;
        KaraokeScriptMessage message;
    };
    KaraokeScriptMessage otherHandler = fromPage(body("loading"));
    // The handler name is compared exactly, so a change of case alone is foreign.
    otherHandler.handlerName = "stagoraframe";
    KaraokeScriptMessage fromIframe = fromPage(body("loading"));
    fromIframe.isMainFrame = false;
    KaraokeScriptMessage noURL = fromPage(body("loading"));
    noURL.frameURL.reset();
    KaraokeScriptMessage otherOrigin = fromPage(body("loading"));
    otherOrigin.frameURL = "http://127.0.0.1:4174/karaoke/presenter?session=1";
    KaraokeScriptMessage otherPath = fromPage(body("loading"));
    otherPath.frameURL = "http://127.0.0.1:4173/karaoke/other";
    KaraokeScriptMessage notADictionary = fromPage(json::array({body("loading")}));
    // A discarded value stands for a body the JSON parser could not hold.
    KaraokeScriptMessage discardedBody = fromPage(json(json::value_t::discarded));
    json extraKey = body("loading");
    extraKey["x"] = 1;
    const std::vector<Case> cases = {
        {"other handler name", otherHandler},   {"posted from an iframe", fromIframe},
        {"frame without a URL", noURL},         {"other origin", otherOrigin},
        {"other path", otherPath},              {"body not a dictionary", notADictionary},
        {"body JSON could not hold", discardedBody}, {"invalid body", fromPage(extraKey)},
    };
    for (const auto& c : cases) {
        BridgeFixture fixture;
        fixture.bridge.didReceive(c.message);
        EXPECT_TRUE(fixture.received.empty()) << c.name;
        EXPECT_TRUE(fixture.lines.empty()) << c.name;
        EXPECT_EQ(fixture.terminations, 0) << c.name;
    }
}

// Prepared reaches the presenter but writes no line, so 4 messages give 3 lines, each with a limit
// of 16384 bytes.
TEST(KaraokeFrameBridgeTest, AcceptedMessagesBecomeFrameLinesExceptPrepared) {
    BridgeFixture fixture;
    json failedBody = body("failed");
    failedBody["error"] = "font missing";
    for (const json& b : {body("loading"), body("prepared"), body("ready"), failedBody}) {
        fixture.bridge.didReceive(fromPage(b));
    }
    ASSERT_EQ(fixture.received.size(), 4u);
    ASSERT_EQ(fixture.lines.size(), 3u);
    const std::vector<std::string> states = {"loading", "ready", "failed"};
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& [event, limit] = fixture.lines[i];
        EXPECT_EQ(event.renderState, states[i]);
        EXPECT_EQ(event.displayId, "DISPLAY-1");
        EXPECT_EQ(event.frame.frameId, frameId);
        EXPECT_EQ(limit, 16384u);
    }
    EXPECT_FALSE(fixture.lines[0].first.error.has_value());
    EXPECT_EQ(fixture.lines[2].first.error, "font missing");
}

TEST(KaraokeFrameBridgeTest, RefusedMessageWritesNothing) {
    BridgeFixture fixture;
    fixture.accept = false;
    fixture.bridge.didReceive(fromPage(body("ready")));
    EXPECT_EQ(fixture.received.size(), 1u);
    EXPECT_TRUE(fixture.lines.empty());
}

// The presenter has already taken the message when the write fails; the bridge calls termination
// once and the exception does not escape didReceive.
TEST(KaraokeFrameBridgeTest, UnwritableLineEndsTheProgramAfterThePresenterTookTheMessage) {
    BridgeFixture fixture;
    fixture.failWrites = true;
    fixture.bridge.didReceive(fromPage(body("loading")));
    EXPECT_EQ(fixture.received.size(), 1u);
    EXPECT_EQ(fixture.terminations, 1);
}

TEST(KaraokeFrameBridgeTest, AnErrorWithinItsCharacterLimitButTooLongInBytesIsCutToFitTheLine) {
    // 2000 family emoji: 2000 characters as the page counts them, 50,000 bytes.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA6";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += family;
    json failedBody = body("failed");
    failedBody["error"] = text;
    BridgeFixture fixture;
    fixture.bridge.didReceive(fromPage(failedBody));
    ASSERT_EQ(fixture.received.size(), 1u);
    // The presenter gets the error in full; only the written line is cut.
    EXPECT_EQ(fixture.received[0].error, text);
    ASSERT_EQ(fixture.lines.size(), 1u);
    EXPECT_EQ(fixture.terminations, 0);
    const auto& event = fixture.lines[0].first;
    EXPECT_LE(KaraokePresenterProtocolEncoder::line(event).size(), KaraokePresenterFrameEvent::maximumLineBytes);
    ASSERT_TRUE(event.error.has_value());
    ASSERT_FALSE(event.error->empty());
    // The cut falls on a whole repeat of the sequence, never inside one, and keeps a non-empty
    // prefix of the text.
    EXPECT_EQ(event.error->size() % family.size(), 0u);
    EXPECT_EQ(text.compare(0, event.error->size(), *event.error), 0);
}
