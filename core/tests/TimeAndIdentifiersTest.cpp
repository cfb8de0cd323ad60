/*
 * Checks the time helpers, UUIDs, random tokens and range draws, and constant-time comparison,
 * each through its public results only: exact text forms, refused shapes, ranges and distinctness.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Support/ConstantTime.h"
#include "Support/ISO8601.h"
#include "Support/SecureRandom.h"
#include "Support/UUID.h"

using namespace stagora;
using namespace std::chrono;

namespace {
// Builds an instant from signed milliseconds since the Unix epoch, so negative values fall before
// it.
ISO8601::Instant at(std::int64_t milliseconds) { return ISO8601::Instant(std::chrono::milliseconds(milliseconds)); }
}  // namespace

TEST(ISO8601Test, FormatsBothFormsInUTCTruncatingTowardThePast) {
    const auto t = at(1740852245123);  // 2025-03-01T18:04:05.123Z
    EXPECT_EQ(ISO8601::formatWithMilliseconds(t), "2025-03-01T18:04:05.123Z");
    EXPECT_EQ(ISO8601::formatWholeSeconds(t), "2025-03-01T18:04:05Z");
    // Adding 999 microseconds does not round the milliseconds up, because formatting truncates.
    const ISO8601::TimePoint precise = ISO8601::TimePoint(t) + microseconds(999);
    EXPECT_EQ(ISO8601::formatWithMilliseconds(precise), "2025-03-01T18:04:05.123Z");
    // One millisecond before the epoch shows the previous second, so negative times are floored
    // toward the past, not toward zero.
    EXPECT_EQ(ISO8601::formatWholeSeconds(ISO8601::TimePoint(at(-1))), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ISO8601::formatWithMilliseconds(at(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(ISO8601::formatWithMilliseconds(at(-1)), "1969-12-31T23:59:59.999Z");
    // A leap day in a century year divisible by 400 formats as a real day.
    EXPECT_EQ(ISO8601::formatWholeSeconds(at(951782400000)), "2000-02-29T00:00:00Z");
}

TEST(ISO8601Test, ReadsOnlyTheCanonicalForm) {
    EXPECT_EQ(ISO8601::parseWithMilliseconds("2025-03-01T18:04:05.123Z"), at(1740852245123));
    EXPECT_EQ(ISO8601::parseWholeSeconds("2025-03-01T18:04:05Z"), at(1740852245000));
    EXPECT_EQ(ISO8601::parseWithMilliseconds("2000-02-29T23:59:59.999Z"), at(951868799999));
    // Only the exact form passes: three millisecond digits, an upper-case T and Z, and no offset
    // or space. The day must be a real calendar day: no leap day in a common year or in a century
    // year not divisible by 400, and no day 31 in a 30-day month. Hours must be below 24 and
    // minutes and seconds below 60. The year starts at 0001, with no sign and no short fields.
    for (const char* bad : {
             "2025-03-01T18:04:05Z", "2025-03-01T18:04:05.12Z", "2025-03-01T18:04:05.123456Z",
             "2025-03-01T18:04:05.123+00:00", "2025-03-01 18:04:05.123Z", "2025-03-01t18:04:05.123Z",
             "2025-03-01T18:04:05.123z", "2025-02-29T00:00:00.000Z", "1900-02-29T00:00:00.000Z",
             "2025-13-01T00:00:00.000Z", "2025-00-01T00:00:00.000Z", "2025-04-31T00:00:00.000Z",
             "2025-03-01T24:00:00.000Z", "2025-03-01T18:60:00.000Z", "2025-03-01T18:04:60.000Z",
             "0000-01-01T00:00:00.000Z", "+025-03-01T18:04:05.123Z", "2025-3-01T18:04:05.1234Z", ""}) {
        EXPECT_FALSE(ISO8601::parseWithMilliseconds(bad)) << bad;
    }
    // The whole-second reader refuses milliseconds, an offset and a missing Z.
    for (const char* bad : {"2025-03-01T18:04:05.123Z", "2025-03-01T18:04:05+00:00", "2025-03-01T18:04:05"}) {
        EXPECT_FALSE(ISO8601::parseWholeSeconds(bad)) << bad;
    }
    // Writing what was read gives back the same text.
    for (const char* text : {"0001-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z", "2024-02-29T12:00:00.500Z"}) {
        auto parsed = ISO8601::parseWithMilliseconds(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(ISO8601::formatWithMilliseconds(*parsed), text);
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourUpperCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = UUID::random().uuidString();
        // The 36 characters are 32 hex digits plus four hyphens. Position 14 holds the version
        // digit, and position 19 holds one of 8, 9, A or B.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        // All fifty draws must differ.
        EXPECT_TRUE(seen.insert(text).second);
    }
}

TEST(UUIDTest, ParsesEitherCaseAndRefusesOtherShapes) {
    auto upper = UUID::parse("0F1E2D3C-4B5A-4978-8877-665544332211");
    auto lower = UUID::parse("0f1e2d3c-4b5a-4978-8877-665544332211");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(upper->lowercasedString(), "0f1e2d3c-4b5a-4978-8877-665544332211");
    EXPECT_EQ(lower->uuidString(), "0F1E2D3C-4B5A-4978-8877-665544332211");
    // Refused shapes: no hyphens, braces, a non-hex digit, a misplaced hyphen, and one digit too
    // many.
    for (const char* bad : {"0f1e2d3c4b5a49788877665544332211", "{0f1e2d3c-4b5a-4978-8877-665544332211}",
                            "0f1e2d3c-4b5a-4978-8877-66554433221g", "0f1e2d3c-4b5a-4978-88776-65544332211",
                            "0f1e2d3c-4b5a-4978-8877-6655443322111"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

TEST(SecureRandomTest, TokensAndUniformDraws) {
    const std::string a = SecureRandom::token(), b = SecureRandom::token();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    // Tokens use only the URL-safe base64 alphabet, with no padding character.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    std::set<std::uint64_t> drawn;
    for (int i = 0; i < 2000; ++i) {
        // Both bounds are inclusive, giving 31 possible values over 2000 draws.
        auto v = SecureRandom::uniform(85, 115);
        ASSERT_GE(v, 85u);
        ASSERT_LE(v, 115u);
        drawn.insert(v);
    }
    // Both ends are reachable.
    EXPECT_TRUE(drawn.count(85) && drawn.count(115));
    // A range of one value returns that value.
    EXPECT_EQ(SecureRandom::uniform(7, 7), 7u);
}

TEST(ConstantTimeTest, ComparesWholeSecrets) {
    // Two empty secrets compare equal. The cases below differ in the last byte, in the first byte,
    // or only in length.
    EXPECT_TRUE(ConstantTime::equal("", ""));
    EXPECT_TRUE(ConstantTime::equal("secret-token", "secret-token"));
    EXPECT_FALSE(ConstantTime::equal("secret-token", "secret-tokeN"));
    EXPECT_FALSE(ConstantTime::equal("Secret-token", "secret-token"));
    EXPECT_FALSE(ConstantTime::equal("secret", "secret-token"));
    // The explicit lengths keep the NUL bytes, so the comparison runs past them and sees the
    // differing last byte.
    EXPECT_FALSE(ConstantTime::equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}
