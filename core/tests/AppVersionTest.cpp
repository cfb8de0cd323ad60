/*
 * Checks that AppVersion::make accepts only well-formed versions and that its comparison operators
 * order them by core numbers, then by prerelease identifiers. The first test compares parsed
 * fields against a table; the second compares every ordered pair of a sorted list and a set of
 * edge pairs.
 */
#include <gtest/gtest.h>

#include "Models/AppVersion.h"

using namespace stagora;

namespace {

// Records a failed parse as a test failure and then returns a default version, so the caller's
// comparisons still run.
AppVersion parse(const std::string& text) {
    auto version = AppVersion::make(text);
    EXPECT_TRUE(version) << text;
    return version.value_or(AppVersion{});
}

}  // namespace

TEST(AppVersionTest, ParsesOnlyWellFormedVersions) {
    struct Case {
        std::string text;
        std::optional<AppVersion> expected;
    };
    // With the six-byte prefix the text is exactly 64 bytes and is accepted; one more letter, 65
    // bytes, is rejected.
    const std::string longPrerelease(64 - 6, 'a');  // "1.2.3-" is six bytes
    // Accepted forms include a leading plus sign, leading zeros, hyphens inside a prerelease
    // identifier and a core number equal to INT64_MAX; build metadata, empty identifiers, an empty
    // prerelease, surrounding text and non-ASCII letters are rejected.
    const Case cases[] = {
        {"1.2.3", AppVersion{{1, 2, 3}, {}}},
        {"+1.2.3", AppVersion{{1, 2, 3}, {}}},
        {"01.2.3", AppVersion{{1, 2, 3}, {}}},
        {"1.2.3-rc.1-fix", AppVersion{{1, 2, 3}, {"rc", "1-fix"}}},
        {"1.2.3--1", AppVersion{{1, 2, 3}, {"-1"}}},
        {"9223372036854775807.0.0", AppVersion{{INT64_MAX, 0, 0}, {}}},
        {"1.2.3-" + longPrerelease, AppVersion{{1, 2, 3}, {longPrerelease}}},
        {"1.2.3-" + longPrerelease + "a", std::nullopt},
        {"9223372036854775808.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3+5", std::nullopt},
        {"1.2.+", std::nullopt},
        {"1.2.++3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-rc..1", std::nullopt},
        {"1.2.3-rc.", std::nullopt},
        {"1.2.3-rc_1", std::nullopt},
        {"1.2.3-rc.ä", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto version = AppVersion::make(c.text);
        EXPECT_EQ(version.has_value(), c.expected.has_value()) << c.text;
        // Fields are compared only when both sides parsed, so a mismatch in success is reported
        // once, by the line above.
        if (version && c.expected) {
            EXPECT_EQ(version->core, c.expected->core) << c.text;
            EXPECT_EQ(version->prerelease, c.expected->prerelease) << c.text;
        }
    }
}

TEST(AppVersionTest, PrecedenceFollowsCoreThenPrereleaseRules) {
    // Each version is strictly lower than the next one.
    const char* ascending[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.2.3", "1.2.10", "1.10.0", "2.0.0",
    };
    // All pairs, not just neighbours, are compared, so an order that holds only locally would
    // still fail.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
            AppVersion lower = parse(ascending[i]), higher = parse(ascending[j]);
            EXPECT_TRUE(lower < higher) << ascending[i] << " < " << ascending[j];
            EXPECT_FALSE(higher < lower) << ascending[j] << " < " << ascending[i];
            // The derived operators must agree with <.
            EXPECT_TRUE(higher > lower && lower <= higher && higher >= lower);
            EXPECT_FALSE(lower == higher);
        }
    }

    struct Pair {
        const char* left;
        const char* right;
        bool leftLower;
        bool rightLower;
        bool equal;
    };
    const Pair pairs[] = {
        // numerically equal identifiers that differ as text: neither is lower, yet not equal
        {"1.0.0-01", "1.0.0-1", false, false, false},
        // upper case sorts before lower case in byte order
        {"1.0.0-RC", "1.0.0-beta", true, false, false},
        // a numeric identifier, signed ones included, is lower than a word
        {"1.0.0--1", "1.0.0-a", true, false, false},
        {"1.0.0--2", "1.0.0--1", true, false, false},
        {"1.0.0-2", "1.0.0-10", true, false, false},
        // digits beyond the 64-bit range make a word, not a number
        {"1.0.0-9223372036854775807", "1.0.0-9223372036854775808", true, false, false},
        {"1.0.0-99999999999999999999", "1.0.0-a", true, false, false},
        {"+1.2.3", "01.2.3", false, false, true},
        {"1.2.3", "1.2.3", false, false, true},
        {"1.2.3-a.b", "1.2.3-a.b", false, false, true},
    };
    for (const auto& p : pairs) {
        AppVersion left = parse(p.left), right = parse(p.right);
        EXPECT_EQ(left < right, p.leftLower) << p.left << " < " << p.right;
        EXPECT_EQ(right < left, p.rightLower) << p.right << " < " << p.left;
        EXPECT_EQ(left == right, p.equal) << p.left << " == " << p.right;
        // <= and >= are checked as the negation of the opposite <, so for 01 against 1 both hold
        // while == is false.
        EXPECT_EQ(left <= right, !p.rightLower) << p.left << " <= " << p.right;
        EXPECT_EQ(left >= right, !p.leftLower) << p.left << " >= " << p.right;
    }
}
