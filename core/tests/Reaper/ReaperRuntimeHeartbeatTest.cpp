/*
 * Checks ReaperRuntimeHeartbeat, which reads the bridge folder's heartbeat and stop intent files
 * and judges them against a lease token. A heartbeat is read only from a private, unlinked file of
 * the current user in a private folder, at most 1024 bytes, holding one bounded token. Its age
 * then decides whether it is fresh, temporarily stale or unavailable, and a different token means
 * tokenChanged. A stop intent must be a strict, recent JSON document for the lease's token, and it
 * outranks a fresh heartbeat. Times are offsets from BridgeFolder::epoch, so results do not depend
 * on the wall clock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "BridgeFolder.h"
#include "ForkedChild.h"
#include "Reaper/ReaperRuntimeHeartbeat.h"
#include "Reaper/ReaperRuntimeHeartbeatError.h"
#include "Reaper/ReaperRuntimeStopIntent.h"
#include "TestFolder.h"

using namespace stagora;
using namespace std::chrono_literals;
using stagora::testing::BridgeFolder;
namespace fs = std::filesystem;

namespace {

using Kind = ReaperRuntimeHeartbeatState::Kind;

// Each case gets a new temporary home, so no file or mode carries over between cases. The cases
// below show this reader treats a heartbeat as fresh up to 6 s old and accepts a stop intent up to
// 10 s old.
struct Fixture {
    TestFolder home;
    BridgeFolder bridge{home / "Stagora Bridge"};
    ReaperRuntimeHeartbeat reader{6, 10};
};

// Converting through a double duration lets fractional ages such as 6.001 keep their milliseconds.
auto at(double seconds) {
    return BridgeFolder::epoch() + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

TEST(ReaperRuntimeHeartbeatTest, ReadsOnlyAValidTokenFromAPrivateHeartbeat) {
    struct Case {
        const char* description;
        std::string contents;
        std::function<void(Fixture&)> arrange = {};
        std::optional<std::string> token = std::nullopt;  // nothing read when absent
    };
    const std::string max(512, 'a');
    // Trimming removes Unicode blanks and the line break. The token must then be 1 to 512 bytes
    // with no control, format or invalid bytes. The file itself is bounded too: 1025 bytes fail
    // even though the token inside is short.
    const Case cases[] = {
        {"token with a line break", "launch-token\n", {}, "launch-token"},
        {"Unicode white space around the token", "\u00A0\t launch-token\u3000\r\n", {}, "launch-token"},
        {"512 bytes after trimming", max + "\n", {}, max},
        {"513 bytes after trimming", max + "a\n"},
        {"tab inside", "launch\ttoken"},
        {"zero-width space inside", "launch\u200Btoken"},
        {"NUL inside", std::string("launch\0token", 12)},
        {"invalid UTF-8", "launch\xC3token"},
        {"only white space", " \n"},
        {"empty file", ""},
        {"readable by others", "launch-token", [](Fixture& f) { fs::permissions(f.bridge.heartbeat(), fs::perms(0644)); }},
        {"folder open to others", "launch-token", [](Fixture& f) { fs::permissions(f.bridge.folder(), fs::perms(0755)); }},
        {"link to a valid heartbeat", "launch-token",
         [](Fixture& f) {
             fs::rename(f.bridge.heartbeat(), f.bridge.folder() / "real");
             fs::create_symlink(f.bridge.folder() / "real", f.bridge.heartbeat());
         }},
        {"larger than 1024 bytes", std::string(1025, ' ') + "launch-token"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Written at 0 and read at 1 s, well inside the fresh window, so only contents, modes and
        // the kind of file decide.
        f.bridge.writeHeartbeat(c.contents, at(0));
        if (c.arrange) c.arrange(f);
        auto reading = f.reader.read(f.bridge.heartbeat(), at(1));
        if (c.token) {
            ASSERT_TRUE(reading) << c.description;
            EXPECT_EQ(reading->token, *c.token) << c.description;
        } else {
            EXPECT_FALSE(reading) << c.description;
        }
    }
}

TEST(ReaperRuntimeHeartbeatTest, ATokenIsBoundedAndNeverCarriesControlOrFormatCharacters) {
    // The limit counts bytes: 256 two-byte letters make 512 bytes and pass, and one more ASCII
    // byte fails. isValidToken does not trim, so a leading space fails while an inner ASCII space
    // passes.
    const std::string twoByte = "\xD0\xB6";  // one Cyrillic letter, two bytes
    std::string multiByte;
    for (int i = 0; i < 256; ++i) multiByte += twoByte;
    struct Case {
        std::string token;
        bool valid;
    };
    const Case cases[] = {
        {"t", true},
        {multiByte, true},
        {multiByte + "a", false},
        {"", false},
        {" token", false},
        {"token\u2028", false},
        {"to ken", true},
        {"tok\x7Fn", false},
        {"tok\u00ADn", false},  // soft hyphen, a format character
        {"tok\uFEFFn", false},
        {"tok\xED\xA0\x80n", false},  // an encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(ReaperRuntimeHeartbeat::isValidToken(c.token), c.valid) << c.token;
}

TEST(ReaperRuntimeHeartbeatTest, TheHeartbeatsAgeDecidesFreshnessForTheLeasesToken) {
    struct Case {
        double age;
        Kind kind;
        double staleFor = 0;
    };
    // Fresh covers ages 0 to 6 s inclusive and a clock up to 1 s behind; 1.5 s behind is
    // unavailable. Past 6 s the state is temporarily stale with staleFor as the excess: 6.001
    // gives 0.001 and 600 gives 594.
    const Case cases[] = {
        {0, Kind::fresh},
        {6.0, Kind::fresh},
        {-1.0, Kind::fresh},
        {6.001, Kind::temporarilyStale, 0.001},
        {600, Kind::temporarilyStale, 594},
        {-1.5, Kind::unavailable},
    };
    Fixture f;
    f.bridge.writeHeartbeat("lease-token\n", at(0));
    const ReaperRuntimeHeartbeatLease lease{"lease-token"};
    for (const auto& c : cases) {
        auto state = f.reader.state(lease, f.bridge.heartbeat(), f.bridge.stopIntent(), at(c.age));
        EXPECT_EQ(state.kind, c.kind) << c.age;
        EXPECT_NEAR(state.staleFor, c.staleFor, 1e-6) << c.age;
        const bool fresh = c.kind == Kind::fresh;
        // isAlive and captureFreshLease agree with the state. When fresh they give true and the
        // same lease; otherwise false and a thrown ReaperRuntimeHeartbeatError.
        EXPECT_EQ(f.reader.isAlive(lease, f.bridge.heartbeat(), at(c.age)), fresh) << c.age;
        if (fresh) {
            EXPECT_EQ(f.reader.captureFreshLease(f.bridge.heartbeat(), at(c.age)), lease) << c.age;
        } else {
            EXPECT_THROW(f.reader.captureFreshLease(f.bridge.heartbeat(), at(c.age)), ReaperRuntimeHeartbeatError) << c.age;
        }
    }

    // Another token is a new launch of the bridge, whatever its age; no heartbeat is unavailable.
    const ReaperRuntimeHeartbeatLease other{"lease-tokem"};
    // lease-tokem differs by one letter, which is enough for tokenChanged both at 2 s and an hour
    // later.
    EXPECT_EQ(f.reader.state(other, f.bridge.heartbeat(), std::nullopt, at(2)), ReaperRuntimeHeartbeatState::tokenChanged());
    EXPECT_EQ(f.reader.state(other, f.bridge.heartbeat(), std::nullopt, at(3600)), ReaperRuntimeHeartbeatState::tokenChanged());
    EXPECT_FALSE(f.reader.isAlive(other, f.bridge.heartbeat(), at(0)));
    fs::remove(f.bridge.heartbeat());
    EXPECT_EQ(f.reader.state(lease, f.bridge.heartbeat(), f.bridge.stopIntent(), at(0)), ReaperRuntimeHeartbeatState::unavailable());
    // Capturing with no heartbeat file throws missingOrStale, carrying the message shown to the
    // user.
    try {
        f.reader.captureFreshLease(f.bridge.heartbeat(), at(0));
        FAIL() << "no heartbeat was captured";
    } catch (const ReaperRuntimeHeartbeatError& error) {
        EXPECT_EQ(error.kind(), ReaperRuntimeHeartbeatError::Case::missingOrStale);
        EXPECT_EQ(error.message(), "REAPER has not supplied a fresh Stagora launch heartbeat. Click Stagora in REAPER.");
    }
}

TEST(ReaperRuntimeHeartbeatTest, AHeartbeatOfAnotherOwnerIsNotRead) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give files away";
    Fixture f;
    f.bridge.writeHeartbeat("launch-token", at(0));
    // Giving the file to otherUserID needs root, hence the skip. The owner check alone then
    // rejects a file that is otherwise valid.
    ASSERT_EQ(::chown(f.bridge.heartbeat().c_str(), otherUserID, otherUserID), 0);
    EXPECT_FALSE(f.reader.read(f.bridge.heartbeat(), at(0)));
    EXPECT_EQ(f.reader.state({"launch-token"}, f.bridge.heartbeat(), std::nullopt, at(0)), ReaperRuntimeHeartbeatState::unavailable());
}

TEST(ReaperRuntimeHeartbeatTest, OnlyAnExactRecentStopIntentForTheLeaseIsValid) {
    const ReaperRuntimeHeartbeatLease lease{"lease-token"};
    const std::int64_t now = BridgeFolder::milliseconds(at(0));
    auto intent = [](std::string_view token, std::int64_t ms) { return BridgeFolder::stopIntentJSON(token, ms); };
    // A token value nested 600 arrays deep.
    std::string deep = "{\"version\":1,\"stoppedAtMs\":1,\"token\":" + std::string(600, '[') + std::string(600, ']') + "}";
    std::string padded = intent("lease-token", now - 1000);
    // Spaces after the opening brace are JSON blanks that change only the size, which they bring
    // to exactly 1025 bytes.
    padded.insert(1, 1025 - padded.size(), ' ');
    struct Case {
        const char* description;
        std::string contents;
        bool valid;
        mode_t mode = 0600;
    };
    const Case cases[] = {
        {"written now", intent("lease-token", now), true},
        {"10 s old", intent("lease-token", now - 10'000), true},
        {"0.5 s ahead", intent("lease-token", now + 500), true},
        {"1 s ahead", intent("lease-token", now + 1000), true},
        {"10.5 s old", intent("lease-token", now - 10'500), false},
        {"2 s ahead", intent("lease-token", now + 2000), false},
        {"keys in another order", "{\"stoppedAtMs\":" + std::to_string(now) + ",\"token\":\"lease-token\",\"version\":1}", true},
        {"an extra key", "{\"version\":1,\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + ",\"reason\":\"quit\"}", false},
        {"a missing key", "{\"version\":1,\"token\":\"lease-token\"}", false},
        {"a duplicate key", "{\"version\":1,\"token\":\"other\",\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + "}", false},
        {"version 2", "{\"version\":2,\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + "}", false},
        {"version as text", "{\"version\":\"1\",\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + "}", false},
        {"version 1.0", "{\"version\":1.0,\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + "}", false},
        {"version true", "{\"version\":true,\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + "}", false},
        {"stoppedAtMs 0", intent("lease-token", 0), false},
        {"stoppedAtMs negative", intent("lease-token", -5), false},
        {"stoppedAtMs at INT64_MAX", intent("lease-token", INT64_MAX), false},
        {"stoppedAtMs beyond 64 bits", "{\"version\":1,\"token\":\"lease-token\",\"stoppedAtMs\":9223372036854775808}", false},
        {"stoppedAtMs as a fraction", "{\"version\":1,\"token\":\"lease-token\",\"stoppedAtMs\":" + std::to_string(now) + ".0}", false},
        {"a token with a trailing space", intent("lease-token ", now), false},
        {"the token of another lease", intent("lease-tokem", now), false},
        {"a NUL in the token", intent("lease-token\\u0000", now), false},
        {"invalid UTF-8 in the token", intent("lease-\xC3token", now), false},
        {"deep nesting", deep, false},
        {"a top-level array", "[1]", false},
        {"1025 bytes", padded, false},
        {"readable by others", intent("lease-token", now), false, 0644},
    };
    Fixture f;
    f.bridge.writeHeartbeat("lease-token", at(0));
    for (const auto& c : cases) {
        // Each case overwrites the same stop intent file; the mode field lets one case open it to
        // others.
        f.bridge.writeStopIntent(c.contents, at(0), c.mode);
        EXPECT_EQ(f.reader.hasValidStopIntent(lease, f.bridge.stopIntent(), at(0)), c.valid) << c.description;
    }
    // The padded document is valid but for its size.
    ASSERT_EQ(padded.size(), 1025u);
    // One space fewer makes 1024 bytes, which pass, so 1024 is the largest accepted size.
    padded.erase(1, 1);
    f.bridge.writeStopIntent(padded);
    EXPECT_TRUE(f.reader.hasValidStopIntent(lease, f.bridge.stopIntent(), at(0)));
}

TEST(ReaperRuntimeHeartbeatTest, AValidStopIntentStopsEvenWithoutAHeartbeatButOnlyWhenAsked) {
    Fixture f;
    const ReaperRuntimeHeartbeatLease lease{"lease-token"};
    f.bridge.writeStopIntent(BridgeFolder::stopIntentJSON("lease-token", BridgeFolder::milliseconds(at(0))));
    // The stop intent is judged without the heartbeat, so a missing heartbeat does not hide it.
    EXPECT_EQ(f.reader.state(lease, f.bridge.heartbeat(), f.bridge.stopIntent(), at(1)), ReaperRuntimeHeartbeatState::explicitlyStopped());
    // Without a stop-intent path only the (missing) heartbeat counts.
    EXPECT_EQ(f.reader.state(lease, f.bridge.heartbeat(), std::nullopt, at(1)), ReaperRuntimeHeartbeatState::unavailable());
    // A stop intent outranks a fresh heartbeat of the same token, but not another lease's.
    f.bridge.writeHeartbeat("lease-token", at(0));
    EXPECT_EQ(f.reader.state(lease, f.bridge.heartbeat(), f.bridge.stopIntent(), at(1)), ReaperRuntimeHeartbeatState::explicitlyStopped());
    // The intent names lease-token, not other-token, so the heartbeat's differing token decides.
    EXPECT_EQ(f.reader.state({"other-token"}, f.bridge.heartbeat(), f.bridge.stopIntent(), at(1)), ReaperRuntimeHeartbeatState::tokenChanged());
}

TEST(ReaperRuntimeHeartbeatTest, StopIntentEncodesInDeclarationOrderAndDecodesBack) {
    // The millisecond value exceeds 32 bits, so the encoded text must carry the full 64-bit
    // integer.
    ReaperRuntimeStopIntent intent{1, "lease-token", 1'700'000'000'123};
    EXPECT_EQ(intent.encode(), "{\"version\":1,\"token\":\"lease-token\",\"stoppedAtMs\":1700000000123}");
    EXPECT_EQ(ReaperRuntimeStopIntent::decode(intent.encode(), 1024), intent);
}
