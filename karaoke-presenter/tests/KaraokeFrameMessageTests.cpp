/*
 * Tests how karaoke frame messages are parsed and encoded, and how the grapheme counting they rely
 * on works. KaraokeFrameMessage::make takes a parsed JSON body and yields a message only when
 * every key, type and range matches. The table-driven test starts each case from one accepted body
 * and makes a single change, so a refusal points at that change alone. KaraokeRenderedFrame and
 * KaraokePresenterFrameEvent are checked for the order of their keys on output and for a lossless
 * trip back through text. KaraokeGraphemeText is checked for counting and cutting by
 * user-perceived characters rather than bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "KaraokeFrameMessage.h"
#include "KaraokeGraphemeText.h"
#include "KaraokePresenterFrameEvent.h"
#include "KaraokeRenderedFrame.h"

using namespace stagora;
using nlohmann::json;

namespace {

const char* const serverId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const frameId = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";

// The body every case starts from. make accepts it as it stands, so the one change each case makes
// decides the outcome.
json validBody() {
    return json{{"renderState", "loading"},
                {"frame",
                 {{"serverInstanceId", serverId},
                  {"publicationRevision", 7},
                  {"frameId", frameId},
                  {"preparedAtMs", 1700000000000}}}};
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// One row of the table. The name is printed when the expectation fails, change edits a fresh copy
// of the valid body, and accepted is what make must answer.
struct BodyCase {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
};

}  // namespace

TEST(KaraokeFrameMessageTest, BodiesAreCheckedCompletely) {
    const std::string accented = "e\xCC\x81";                        // e + combining acute: one character
    // Each flag is eight bytes, so 2000 flags pass 16000 bytes as 2000 characters. Likewise 1999
    // letters plus CR LF count as 2000, because CR LF forms one character under Unicode
    // segmentation.
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";    // two regional indicators: one character
    // The rows show the rules make keeps: renderState and frame plus an optional error, and no
    // other key. The state is lowercase and the frame has exactly four keys. Whole non-negative
    // numbers must be JSON integers up to 9007199254740991, which is 2^53 − 1, the largest integer
    // a double holds exactly. The id is hyphenated hex without braces, and the error is a string
    // measured in characters.
    const std::vector<BodyCase> cases = {
        {"valid loading", [](json&) {}, true},
        {"fourth body key", [](json& b) { b["extra"] = 1; }, false},
        {"fourth body key that is null", [](json& b) { b["note"] = nullptr; }, false},
        {"no keys at all", [](json& b) { b = json::object(); }, false},
        {"missing renderState", [](json& b) { b.erase("renderState"); }, false},
        {"renderState not a string", [](json& b) { b["renderState"] = 1; }, false},
        {"renderState in other case", [](json& b) { b["renderState"] = "Loading"; }, false},
        {"unknown renderState", [](json& b) { b["renderState"] = "shown"; }, false},
        {"missing frame", [](json& b) { b.erase("frame"); }, false},
        {"frame not an object", [](json& b) { b["frame"] = json::array({1, 2}); }, false},
        {"fifth frame key", [](json& b) { b["frame"]["extra"] = 0; }, false},
        {"frame without preparedAtMs", [](json& b) { b["frame"].erase("preparedAtMs"); }, false},
        {"revision a fraction", [](json& b) { b["frame"]["publicationRevision"] = 1.5; }, false},
        {"revision an integral float", [](json& b) { b["frame"]["publicationRevision"] = 2.0; }, false},
        {"revision a numeric string", [](json& b) { b["frame"]["publicationRevision"] = "7"; }, false},
        {"revision a date text", [](json& b) { b["frame"]["publicationRevision"] = "2024-01-01T00:00:00.000Z"; }, false},
        {"revision a boolean", [](json& b) { b["frame"]["publicationRevision"] = true; }, false},
        {"revision null (a non-finite number)", [](json& b) { b["frame"]["publicationRevision"] = nullptr; }, false},
        {"revision largest exact", [](json& b) { b["frame"]["publicationRevision"] = 9007199254740991LL; }, true},
        {"revision one beyond", [](json& b) { b["frame"]["publicationRevision"] = 9007199254740992LL; }, false},
        {"revision negative", [](json& b) { b["frame"]["publicationRevision"] = -1; }, false},
        {"revision beyond 64 bits", [](json& b) { b["frame"]["publicationRevision"] = 18446744073709551615ULL; }, false},
        {"revision zero", [](json& b) { b["frame"]["publicationRevision"] = 0; }, true},
        {"preparedAtMs largest exact", [](json& b) { b["frame"]["preparedAtMs"] = 9007199254740991LL; }, true},
        {"preparedAtMs one beyond", [](json& b) { b["frame"]["preparedAtMs"] = 9007199254740992LL; }, false},
        {"preparedAtMs negative", [](json& b) { b["frame"]["preparedAtMs"] = -1; }, false},
        {"preparedAtMs null (a non-finite number)", [](json& b) { b["frame"]["preparedAtMs"] = nullptr; }, false},
        {"preparedAtMs not a number", [](json& b) { b["frame"]["preparedAtMs"] = std::nan(""); }, false},
        {"frameId empty", [](json& b) { b["frame"]["frameId"] = ""; }, false},
        {"frameId without hyphens", [](json& b) { b["frame"]["frameId"] = "0b1c2d3e4f504617889aabbccddeeff00000"; }, false},
        {"frameId with a non-hex digit", [](json& b) { b["frame"]["frameId"] = "0b1c2d3e-4f50-4617-8899-aabbccddeefg"; }, false},
        {"frameId in braces", [](json& b) { b["frame"]["frameId"] = "{0b1c2d3e-4f50-4617-8899-aabbccddeeff}"; }, false},
        {"serverInstanceId a number", [](json& b) { b["frame"]["serverInstanceId"] = 5; }, false},
        {"error at the limit", [](json& b) { b["error"] = std::string(2000, 'x'); }, true},
        {"error one beyond", [](json& b) { b["error"] = std::string(2001, 'x'); }, false},
        {"error of 2000 accented letters", [=](json& b) { b["error"] = repeated(accented, 2000); }, true},
        {"error of 2001 accented letters", [=](json& b) { b["error"] = repeated(accented, 2001); }, false},
        {"error of 2000 flags", [=](json& b) { b["error"] = repeated(flag, 2000); }, true},
        {"error of 1999 letters and one CRLF", [](json& b) { b["error"] = std::string(1999, 'a') + "\r\n"; }, true},
        {"error null", [](json& b) { b["error"] = nullptr; }, false},
        {"error a number", [](json& b) { b["error"] = 3; }, false},
        {"error empty", [](json& b) { b["error"] = ""; }, true},
    };
    // A fresh copy per case keeps one row's change from leaking into the next.
    for (const auto& c : cases) {
        json body = validBody();
        c.change(body);
        EXPECT_EQ(KaraokeFrameMessage::make(body).has_value(), c.accepted) << c.name;
    }
}

TEST(KaraokeFrameMessageTest, EveryStateIsReadAndMayCarryAnError) {
    for (const char* text : {"loading", "prepared", "ready", "failed"}) {
        json body = validBody();
        body["renderState"] = text;
        // Every state, not only failed, keeps an error.
        body["error"] = "page said no";
        const auto message = KaraokeFrameMessage::make(body);
        ASSERT_TRUE(message.has_value()) << text;
        EXPECT_EQ(wireValue(message->state), text);
        EXPECT_EQ(message->error, "page said no");
        // The frame is compared whole, so each of its four fields must come through unchanged.
        EXPECT_EQ(message->frame,
                  (KaraokeRenderedFrame{serverId, 7, frameId, 1700000000000}));
    }
    const auto withoutError = KaraokeFrameMessage::make(validBody());
    ASSERT_TRUE(withoutError.has_value());
    // An absent error key gives an empty optional rather than an empty string. An empty string is
    // itself an accepted value.
    EXPECT_FALSE(withoutError->error.has_value());
}

TEST(KaraokeFrameMessageTest, NonObjectBodiesGiveNothing) {
    // An array holding a valid body is still refused, because the body must be the object itself.
    for (const json& body : {json(nullptr), json("loading"), json::array({validBody()}), json(3)}) {
        EXPECT_FALSE(KaraokeFrameMessage::make(body).has_value()) << body.dump();
    }
}

TEST(KaraokeRenderedFrameTest, IdentityIgnoresPreparationTimeButEqualityDoesNot) {
    const KaraokeRenderedFrame frame{serverId, 3, frameId, 10};
    KaraokeRenderedFrame later = frame;
    later.preparedAtMs = 11;
    // hasSameIdentity compares server id, revision and frame id only, while equality also compares
    // preparedAtMs. A frame prepared again later is therefore the same frame but not an equal
    // value.
    EXPECT_TRUE(frame.hasSameIdentity(later));
    EXPECT_NE(frame, later);

    KaraokeRenderedFrame otherRevision = frame;
    otherRevision.publicationRevision = 4;
    KaraokeRenderedFrame otherServer = frame;
    otherServer.serverInstanceId = "6F9619FF-8B86-D011-B42D-00C04FC96400";
    KaraokeRenderedFrame otherFrame = frame;
    otherFrame.frameId = "0b1c2d3e-4f50-4617-8899-aabbccddee00";
    // Each variant differs from frame in a single identity field, so each must break identity on
    // its own.
    for (const auto& other : {otherRevision, otherServer, otherFrame}) EXPECT_FALSE(frame.hasSameIdentity(other));
}

TEST(KaraokeRenderedFrameTest, EncodesItsFourKeysInOrderAndReadsThemBack) {
    const KaraokeRenderedFrame frame{serverId, 9007199254740991, frameId, 0};
    // The largest exact revision must be written as plain digits, and a preparedAtMs of zero must
    // survive the trip back.
    const auto text = frame.toJSON().dump();
    EXPECT_EQ(text, std::string("{\"serverInstanceId\":\"") + serverId +
                        "\",\"publicationRevision\":9007199254740991,\"frameId\":\"" + frameId +
                        "\",\"preparedAtMs\":0}");
    EXPECT_EQ(KaraokeRenderedFrame::fromJSON(json::parse(text)), frame);
}

TEST(KaraokePresenterFrameEventTest, LineKeysFollowTheRecordAndErrorIsLeftOutWhenAbsent) {
    const KaraokeRenderedFrame frame{serverId, 1, frameId, 2};
    const KaraokePresenterFrameEvent plain("DISPLAY", "ready", frame, std::nullopt);
    const auto plainJSON = plain.toJSON();
    std::vector<std::string> keys;
    // items() walks keys in stored order, so this list is the order in which they are written.
    for (const auto& item : plainJSON.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "displayId", "renderState", "frame"}));
    EXPECT_EQ(plainJSON["event"], "frame");
    // With no error, the key is left out entirely rather than written as null.
    EXPECT_EQ(plainJSON.dump().find("error"), std::string::npos);

    const KaraokePresenterFrameEvent failed("DISPLAY", "failed", frame, "it broke");
    const auto failedJSON = failed.toJSON();
    keys.clear();
    for (const auto& item : failedJSON.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "displayId", "renderState", "frame", "error"}));

    EXPECT_EQ(KaraokePresenterFrameEvent::fromJSON(json::parse(failedJSON.dump())), failed);
    EXPECT_EQ(KaraokePresenterFrameEvent::fromJSON(json::parse(plainJSON.dump())), plain);
}

TEST(KaraokeGraphemeTextTest, CountsWhatAReaderSeesAndCutsOnClusterBoundaries) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
    const std::string accented = "e\xCC\x81";
    // The joined family sequence counts as one character, as does e with its combining accent, so
    // there are three in all.
    EXPECT_EQ(KaraokeGraphemeText::count(family + accented + "a", 100), 3u);
    EXPECT_EQ(KaraokeGraphemeText::count("", 100), 0u);
    // The second argument caps the count, so counting stops at 10 although the text holds 50.
    EXPECT_EQ(KaraokeGraphemeText::count(std::string(50, 'a'), 10), 10u);

    EXPECT_TRUE(KaraokeGraphemeText::fits(repeated(family, 3), 3));
    EXPECT_FALSE(KaraokeGraphemeText::fits(repeated(family, 4), 3));

    EXPECT_EQ(KaraokeGraphemeText::prefix(repeated(accented, 5), 2), repeated(accented, 2));
    // The cut keeps the whole joined sequence as the third character instead of stopping inside
    // it.
    EXPECT_EQ(KaraokeGraphemeText::prefix("ab" + family + "cd", 3), "ab" + family);
    // A limit past the text's length returns the text whole, and a limit of zero returns nothing.
    EXPECT_EQ(KaraokeGraphemeText::prefix("short", 2000), "short");
    EXPECT_EQ(KaraokeGraphemeText::prefix("abc", 0), "");
}
