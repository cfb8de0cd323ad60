/*
 * Checks the protocol's records without a guard: parsing of requests and shortcuts, the key table
 * and modifier mask behind a shortcut, and the encoding of event lines. A rejected input ends in
 * one of three exception types, and which one shows the stage that refused it: the JSON reader,
 * the decoder for values of the wrong type, or the protocol error with its fixed messages.
 */
#include <gtest/gtest.h>

#include "KaraokeEmergencyShortcut.h"
#include "KaraokeJSON.h"
#include "KaraokePresenterProtocolEncoder.h"
#include "KaraokeSafetyEvent.h"
#include "KaraokeSafetyProtocolError.h"
#include "KaraokeSafetyRequest.h"

#include <set>
#include <string>

using namespace stagora;

namespace {

const std::string requestId = "0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4D68";
const std::string invalidRequest = "Invalid karaoke safety request.";
const std::string invalidShortcut = "Emergency shortcut requires Command or Control and a supported physical key.";

// Records which exception outcomeOf caught; none means the call returned.
enum class Thrown { none, protocol, reader, decoder };

struct Outcome {
    Thrown thrown = Thrown::none;
    std::string text;
};

// Catches in the order written and returns the kind with its message; any other exception type
// escapes and fails the test.
template <class F>
Outcome outcomeOf(F&& f) {
    try {
        f();
    } catch (const KaraokeSafetyProtocolError& e) {
        return {Thrown::protocol, e.what()};
    } catch (const KaraokeJSONReadError& e) {
        return {Thrown::reader, e.what()};
    } catch (const KaraokeJSONDecodeError& e) {
        return {Thrown::decoder, e.what()};
    }
    return {};
}

std::string request(const std::string& command, const std::string& tail = "") {
    return R"({"command":")" + command + R"(","requestId":")" + requestId + "\"" + tail + "}";
}

const std::string shortcutA = R"({"code":"KeyA","command":false,"control":true,"option":false,"shift":false})";

}  // namespace

TEST(KaraokeSafetyRequestTest, ParseChecksInOrder) {
    struct Case {
        const char* what;
        std::string line;
        Thrown thrown;
        std::string text;  // checked only for the protocol's own errors
    };
    // The expected kinds show which check comes first. An extra key or a malformed id is a
    // protocol error even when the rest is right. A missing or mistyped command fails in the
    // decoder, and a repeated key already fails in the reader. A top-level array is a protocol
    // error, and a shortcut missing shift fails in the decoder.
    const std::vector<Case> cases = {
        {"extra key", request("ticket", R"(,"extra":1)"), Thrown::protocol, invalidRequest},
        {"missing command", R"({"requestId":")" + requestId + "\"}", Thrown::decoder, ""},
        {"command not a string", R"({"command":1,"requestId":")" + requestId + "\"}", Thrown::decoder, ""},
        {"request id not a UUID", R"({"command":"ticket","requestId":"0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4DZZ"})",
         Thrown::protocol, invalidRequest},
        {"braced request id", R"({"command":"ticket","requestId":"{0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4D6}"})",
         Thrown::protocol, invalidRequest},
        {"stop with null shortcut", request("stop", R"(,"shortcut":null)"), Thrown::protocol, invalidRequest},
        {"ticket with a shortcut", request("ticket", R"(,"shortcut":)" + shortcutA), Thrown::protocol, invalidRequest},
        {"prepare without shortcut", request("prepare-shortcut"), Thrown::protocol, invalidShortcut},
        {"prepare with null shortcut", request("prepare-shortcut", R"(,"shortcut":null)"), Thrown::protocol,
         invalidShortcut},
        {"prepare with a string", request("prepare-shortcut", R"(,"shortcut":"KeyA")"), Thrown::decoder, ""},
        {"shortcut without shift",
         request("prepare-shortcut", R"(,"shortcut":{"code":"KeyA","command":true,"control":false,"option":false})"),
         Thrown::decoder, ""},
        {"shortcut with unknown key name",
         request("prepare-shortcut",
                 R"(,"shortcut":{"code":"Escape","command":true,"control":false,"option":false,"shift":false})"),
         Thrown::protocol, invalidShortcut},
        {"shortcut with a sixth key",
         request("prepare-shortcut",
                 R"(,"shortcut":{"code":"KeyA","command":true,"control":false,"option":false,"shift":false,"x":1})"),
         Thrown::protocol, invalidShortcut},
        {"top-level array", "[1,2]", Thrown::protocol, invalidRequest},
        {"bare string", R"("ticket")", Thrown::reader, ""},
        {"empty line", "", Thrown::reader, ""},
        {"key given twice", R"({"command":"stop","command":"ticket","requestId":")" + requestId + "\"}",
         Thrown::reader, ""},
        {"capitalised command", request("Stop"), Thrown::protocol, invalidRequest},
        {"unknown command", request("pause"), Thrown::protocol, invalidRequest},
    };
    for (const auto& c : cases) {
        const Outcome outcome = outcomeOf([&] { KaraokeSafetyRequest::parse(c.line); });
        EXPECT_EQ(outcome.thrown, c.thrown) << c.what << ": " << outcome.text;
        // Only protocol errors have fixed texts; reader and decoder messages need only be
        // non-empty.
        if (c.thrown == Thrown::protocol) {
            EXPECT_EQ(outcome.text, c.text) << c.what;
        } else if (c.thrown != Thrown::none) {
            EXPECT_FALSE(outcome.text.empty()) << c.what;
        }
    }
}

TEST(KaraokeSafetyRequestTest, LineLimitIsCheckedBeforeTheContent) {
    const std::string base = request("ticket");
    // Drops the closing brace, pads with spaces and restores the brace: for a base of n bytes that
    // is n - 1 + (4096 - n) + 1 = 4096.
    const std::string padded = base.substr(0, base.size() - 1) + std::string(4096 - base.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_EQ(KaraokeSafetyRequest::parse(padded).command, "ticket");
    // 4097 bytes that are not JSON give the invalid-request error rather than a reader error, so
    // length is checked before reading.
    const Outcome outcome = outcomeOf([&] { KaraokeSafetyRequest::parse(std::string(4097, '!')); });
    EXPECT_EQ(outcome.thrown, Thrown::protocol);
    EXPECT_EQ(outcome.text, invalidRequest);
}

TEST(KaraokeSafetyRequestTest, AcceptedRequests) {
    for (const char* command : {"ticket", "commit-shortcut", "rollback-shortcut", "stop"}) {
        const auto parsed = KaraokeSafetyRequest::parse(request(command));
        EXPECT_EQ(parsed.command, command);
        EXPECT_EQ(parsed.requestId, requestId);
        EXPECT_FALSE(parsed.shortcut.has_value());
    }
    // A lower-case identifier is accepted and kept as written.
    const auto lower = KaraokeSafetyRequest::parse(R"({"command":"stop","requestId":"0b7a3c59-2d71-4e0a-8f36-5c9e1a2b4d68"})");
    EXPECT_EQ(lower.requestId, "0b7a3c59-2d71-4e0a-8f36-5c9e1a2b4d68");
    const auto prepare = KaraokeSafetyRequest::parse(request("prepare-shortcut", ",\"shortcut\":" + shortcutA));
    EXPECT_EQ(prepare.shortcut, (KaraokeEmergencyShortcut{"KeyA", false, true, false, false}));
}

TEST(KaraokeSafetyRequestTest, RequestIdForFailureReplies) {
    // findRequestId takes the identifier from a line that parse rejects, such as an unknown
    // command, so the failure reply can be addressed. A non-string, a non-UUID or non-JSON yields
    // nothing.
    EXPECT_EQ(KaraokeSafetyRequest::findRequestId(request("pause")), requestId);
    EXPECT_EQ(KaraokeSafetyRequest::findRequestId(R"({"requestId":42})"), std::nullopt);
    EXPECT_EQ(KaraokeSafetyRequest::findRequestId(R"({"requestId":"abc"})"), std::nullopt);
    EXPECT_EQ(KaraokeSafetyRequest::findRequestId("not json"), std::nullopt);
}

TEST(KaraokeEmergencyShortcutTest, ParseRefusals) {
    struct Case {
        const char* what;
        std::string json;
        Thrown thrown;
    };
    // Parsed on its own, a shortcut without shift or inside an array gets the shortcut message,
    // while numbers for flags or code fail in the decoder. Modifiers need command or control, and
    // key names match case-sensitively. 1025 spaces exceed the 1024-byte limit and get the
    // protocol error, not a reader error.
    const std::vector<Case> cases = {
        {"only option and shift", R"({"code":"KeyA","command":false,"control":false,"option":true,"shift":true})",
         Thrown::protocol},
        {"key name in lower case", R"({"code":"keya","command":true,"control":false,"option":false,"shift":false})",
         Thrown::protocol},
        {"escape has no entry", R"({"code":"Escape","command":true,"control":false,"option":false,"shift":false})",
         Thrown::protocol},
        {"keypad has no entry", R"({"code":"Numpad1","command":true,"control":false,"option":false,"shift":false})",
         Thrown::protocol},
        {"sixth key", R"({"code":"KeyA","command":true,"control":false,"option":false,"shift":false,"meta":false})",
         Thrown::protocol},
        {"shift missing", R"({"code":"KeyA","command":true,"control":false,"option":false})", Thrown::protocol},
        {"array", R"([{"code":"KeyA"}])", Thrown::protocol},
        {"flags as numbers", R"({"code":"KeyA","command":1,"control":0,"option":0,"shift":0})", Thrown::decoder},
        {"code as number", R"({"code":7,"command":true,"control":false,"option":false,"shift":false})",
         Thrown::decoder},
        {"not JSON", "{code}", Thrown::reader},
        {"too long", std::string(1025, ' '), Thrown::protocol},
    };
    for (const auto& c : cases) {
        const Outcome outcome = outcomeOf([&] { KaraokeEmergencyShortcut::parse(c.json); });
        EXPECT_EQ(outcome.thrown, c.thrown) << c.what << ": " << outcome.text;
        if (c.thrown == Thrown::protocol) {
            EXPECT_EQ(outcome.text, invalidShortcut) << c.what;
        }
    }
    // Whitespace padding up to the limit is still read.
    const std::string json = R"({"code":"KeyA","command":false,"control":true,"option":false,"shift":false})";
    // Pads the JSON with spaces to exactly 1024 bytes.
    EXPECT_NO_THROW(KaraokeEmergencyShortcut::parse(json + std::string(1024 - json.size(), ' ')));
}

TEST(KaraokeEmergencyShortcutTest, DefaultAndDerivedValues) {
    const auto parsed =
        KaraokeEmergencyShortcut::parse(R"({"code":"Period","command":true,"control":false,"option":false,"shift":true})");
    // The default is Command+Shift+Period.
    EXPECT_EQ(parsed, KaraokeEmergencyShortcut::defaultShortcut());
    EXPECT_EQ(parsed.keyName(), "AB09");
    EXPECT_EQ(parsed.modifierMask(), (1u << 6) | 1u);  // Super + Shift
    const KaraokeEmergencyShortcut all{"F12", true, true, true, true};
    // Command sets bit 6 and shift bit 0 (Mod4Mask and ShiftMask in X11); control adds bit 2 and
    // option bit 3 (ControlMask, Mod1Mask), so all four give 64 + 1 + 4 + 8 = 77.
    EXPECT_EQ(all.modifierMask(), (1u << 6) | 1u | (1u << 3) | (1u << 2));
    EXPECT_TRUE((KaraokeEmergencyShortcut{"KeyA", false, true, false, false}).isValid());
    // toJSON writes the five keys in this fixed order.
    EXPECT_EQ(karaokeJSONText(all.toJSON()), R"({"code":"F12","command":true,"control":true,"option":true,"shift":true})");
}

// All 72 names (26 letters, 10 digits, 12 function keys and 24 others) map to key names, and no
// two map to the same one. Names outside the table, including a lower-case one, map to nothing.
TEST(KaraokeEmergencyShortcutTest, KeyTableCoversEveryNamedKeyOnce) {
    std::vector<std::string> names;
    for (int i = 0; i < 26; ++i) names.push_back(std::string("Key") + char('A' + i));
    for (int i = 0; i < 10; ++i) names.push_back("Digit" + std::to_string(i));
    for (int i = 1; i <= 12; ++i) names.push_back("F" + std::to_string(i));
    for (const char* n : {"Equal", "Minus", "BracketRight", "BracketLeft", "Enter", "Quote", "Semicolon", "Backslash",
                          "Comma", "Slash", "Period", "Tab", "Space", "Backquote", "Backspace", "Home", "PageUp",
                          "Delete", "End", "PageDown", "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp"}) {
        names.push_back(n);
    }
    std::set<std::string> keyNames;
    for (const auto& name : names) {
        const auto mapped = karaokeKeyboardMapName(name);
        ASSERT_TRUE(mapped.has_value()) << name;
        // insert returns false in second when the key name is already taken.
        EXPECT_TRUE(keyNames.insert(*mapped).second) << name << " shares " << *mapped;
    }
    for (const char* absent : {"Escape", "NumpadEnter", "ShiftLeft", "MetaLeft", "IntlBackslash", "F13", "arrowup"}) {
        EXPECT_FALSE(karaokeKeyboardMapName(absent).has_value()) << absent;
    }
}

// Each event encodes to one line ending in a newline, with its keys in a fixed order. A reply
// without a generation omits that key, and a failed reply without an identifier omits requestId,
// writes the error's slash as \/ and escapes its quotes.
TEST(KaraokeSafetyEventTest, EachKindCarriesItsKeysInOrder) {
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeSafetyEvent::ready(requestId, 0)),
              R"({"event":"ready","sessionId":")" + requestId + "\",\"generation\":0}\n");
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeSafetyEvent::stopped(3)), "{\"event\":\"stopped\",\"generation\":3}\n");
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeSafetyEvent::reply(requestId, 7)),
              R"({"event":"reply","requestId":")" + requestId + "\",\"ok\":true,\"generation\":7}\n");
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeSafetyEvent::reply(requestId, std::nullopt)),
              R"({"event":"reply","requestId":")" + requestId + "\",\"ok\":true}\n");
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeSafetyEvent::failedReply(std::nullopt, "a/b \"c\"")),
              R"({"event":"reply","ok":false,"error":"a\/b \"c\""})" "\n");
}
