/*
 * Tests the module-catalog feed verifier against envelopes signed at test time by a FeedSigner
 * whose key the configuration trusts. Payloads are built with the fixture helpers and then changed
 * one member at a time, so each case shows a single rule. The cases cover which module-feed
 * address follows from an update feed, which dates parse, and which header values are refused.
 * They also cover which entries are dropped quietly, which ones reject the whole feed, and that a
 * bad signature surfaces as its own error.
 */
#include "Modules/ModuleCatalogFeedVerifier.h"
#include "SignedFeeds/AppUpdateError.h"

#include <gtest/gtest.h>

#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::FeedSigner;
using stagora::testing::packageJSON;

namespace {

// Each test gets a fresh folder and key. The configuration is taken once from the signer, so
// verify() and the envelopes agree on the trusted key.
class ModuleCatalogFeedVerifierTest : public ::testing::Test {
protected:
    TestFolder folder;
    FeedSigner signer{folder.path()};
    AppUpdateConfiguration configuration = signer.configuration();

    PublishedModuleCatalog verify(const std::string& payload, std::string_view appVersion = "1.5.0") {
        return ModuleCatalogFeedVerifier::verify(signer.envelope(payload), configuration, "com.stagora.app", appVersion);
    }
    // Returns true for any AppUpdateError but fails the check unless its case is invalidFeed;
    // returns false when the feed is accepted. Other exception types propagate.
    bool rejects(const std::string& payload, std::string_view appVersion = "1.5.0") {
        try {
            verify(payload, appVersion);
            return false;
        } catch (const AppUpdateError& error) {
            EXPECT_EQ(error.value(), AppUpdateError::Case::invalidFeed);
            return true;
        }
    }
};

// The parse result is dereferenced directly, so only well-formed literals may be passed.
ISO8601::Instant at(const char* text) { return *ISO8601::parseInternetDateTime(text); }

}  // namespace

// A modules address is derived only when the last path segment is exactly latest.json. That
// segment becomes modules.json, the port is kept and the query is dropped. Any other name, a
// different case, or a trailing slash gives nothing.
TEST(ModuleCatalogFeedAddressTest, SiblingOfLatestJsonOnly) {
    TestFolder folder;
    FeedSigner signer(folder.path());
    struct Case {
        const char* feed;
        std::optional<std::string> modules;
    } cases[] = {
        {"https://updates.example.com/stagora/stable/latest.json", "https://updates.example.com/stagora/stable/modules.json"},
        {"https://updates.example.com:8443/latest.json?x=1", "https://updates.example.com:8443/modules.json"},
        {"https://updates.example.com/stagora/Latest.json", std::nullopt},
        {"https://updates.example.com/stagora/feed.json", std::nullopt},
        {"https://updates.example.com/stagora/latest.json/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModuleCatalogFeedVerifier::url(signer.configuration(c.feed)), c.modules) << c.feed;
    }
}

TEST_F(ModuleCatalogFeedVerifierTest, AcceptsDatesWithAndWithoutFractionsAndOffsets) {
    const auto entries = nlohmann::json::array(
        {FeedSigner::entry(packageJSON("vision", "1.2.0"), "1.0.0", "2025-01-02T10:00:00.250Z"),
         FeedSigner::entry(packageJSON("cues-vst3", "1.0.0"), "1.5.0", "2025-01-02T13:00:00+03:00"),
         FeedSigner::entry(packageJSON("vision", "1.1.0"), "0.1.0", "2025-01-01T00:00:00Z")});
    const auto catalog = verify(FeedSigner::catalogPayload(7, entries));
    EXPECT_EQ(catalog.sequence, 7);
    // The catalog's own date is catalogPayload's default publishedAt.
    EXPECT_EQ(catalog.publishedAt, at("2025-01-02T10:00:00Z"));
    ASSERT_EQ(catalog.modules.size(), 3u);
    // Fractional seconds are kept: .250 lands 250 ms after the whole second.
    EXPECT_EQ(catalog.modules[0].publishedAt - at("2025-01-02T10:00:00Z"), std::chrono::milliseconds(250));
    // The offset is applied: 13:00 at +03:00 is 10:00 UTC.
    EXPECT_EQ(catalog.modules[1].publishedAt, at("2025-01-02T10:00:00Z"));
    EXPECT_EQ(catalog.modules[1].minimumAppVersion, "1.5.0");
    EXPECT_EQ(catalog.modules[2].package.version, "1.1.0");  // feed order kept

    // An empty module list is still a valid catalog.
    EXPECT_TRUE(verify(FeedSigner::catalogPayload(1, nlohmann::json::array())).modules.empty());
    // A bad date rejects the whole feed, whether it is on the catalog or on one entry. The cases
    // are: date only, no zone, no seconds, a space as separator, a day that does not exist, and a
    // dot with no digits.
    for (const char* date : {"2025-01-02", "2025-01-02T10:00:00", "2025-01-02T10:00Z", "2025-01-02 10:00:00Z",
                             "2025-02-30T10:00:00Z", "2025-01-02T10:00:00.Z"}) {
        EXPECT_TRUE(rejects(FeedSigner::catalogPayload(1, nlohmann::json::array(), date))) << date;
        EXPECT_TRUE(rejects(FeedSigner::catalogPayload(
            1, nlohmann::json::array({FeedSigner::entry(packageJSON("vision", "1.2.0"), "1.0.0", date)}))))
            << date;
    }
}

TEST_F(ModuleCatalogFeedVerifierTest, HeaderChecks) {
    // Starts from a valid payload and replaces a single member, so each rejection below comes from
    // that member alone.
    auto payload = [](const char* member, nlohmann::json value) {
        auto document = nlohmann::json::parse(FeedSigner::catalogPayload(3, nlohmann::json::array()));
        document[member] = std::move(value);
        return document.dump();
    };
    EXPECT_TRUE(rejects(payload("kind", "Module-catalog")));
    EXPECT_TRUE(rejects(payload("bundleId", "com.stagora.App")));
    EXPECT_TRUE(rejects(payload("channel", "beta")));
    // sequence must be a positive JSON integer: zero, a negative number, a float even when whole,
    // and a string are all refused.
    EXPECT_TRUE(rejects(payload("sequence", 0)));
    EXPECT_TRUE(rejects(payload("sequence", -4)));
    EXPECT_TRUE(rejects(payload("sequence", 2.0)));
    EXPECT_TRUE(rejects(payload("sequence", "2")));
    EXPECT_TRUE(rejects(payload("modules", nlohmann::json::object())));
    EXPECT_TRUE(rejects(R"({"kind":"module-catalog"})"));
    // Bytes that are not valid JSON text still end as invalidFeed rather than as some other error.
    EXPECT_TRUE(rejects("\xff\xfe"));
    // Unknown top-level members are ignored.
    EXPECT_EQ(verify(payload("extra", {{"a", 1}})).sequence, 3);
    // An application that cannot name its own version accepts no module feed.
    EXPECT_TRUE(rejects(FeedSigner::catalogPayload(3, nlohmann::json::array()), "1.5"));
}

TEST_F(ModuleCatalogFeedVerifierTest, EntriesAreSkippedOrRejectTheFeed) {
    auto with = [](std::vector<nlohmann::json> entries) { return FeedSigner::catalogPayload(2, nlohmann::json(entries)); };
    nlohmann::json broken = packageJSON("future-module", "1.0.0");
    // Without its file list, this package cannot be read.
    broken.erase("files");
    nlohmann::json invalidPackage = packageJSON("vision", "1.2.0");
    invalidPackage["platform"] = "macos";
    nlohmann::json noDate = FeedSigner::entry(packageJSON("vision", "1.2.0"));
    noDate.erase("publishedAt");

    // Skipped: unknown module with a broken package; a newer minimum with an invalid package.
    EXPECT_TRUE(verify(with({FeedSigner::entry(broken)})).modules.empty());
    // An entry whose minimum app version is above 1.5.0 is skipped before its package is checked,
    // so even the wrong platform goes unreported.
    EXPECT_TRUE(verify(with({FeedSigner::entry(invalidPackage, "1.6.0")})).modules.empty());
    // A skipped entry takes no part in the duplicate checks.
    EXPECT_EQ(verify(with({FeedSigner::entry(packageJSON("vision", "1.2.0"), "9.0.0"),
                           FeedSigner::entry(packageJSON("vision", "1.2.0"))}))
                  .modules.size(),
              1u);
    // Rejected: an unparsable minimum even on an unknown module; an invalid or missing package,
    // version or date on an entry that applies; duplicates.
    EXPECT_TRUE(rejects(with({FeedSigner::entry(broken, "soon")})));
    // The same invalid package with the default minimum of 1.0.0 applies to this application, so
    // it rejects the feed.
    EXPECT_TRUE(rejects(with({FeedSigner::entry(invalidPackage)})));
    // A two-part version is refused.
    EXPECT_TRUE(rejects(with({FeedSigner::entry(packageJSON("vision", "1.2"))})));
    EXPECT_TRUE(rejects(with({noDate})));
    EXPECT_TRUE(rejects(with({nlohmann::json{{"id", "vision"}}})));
    // The same id and version count as a duplicate even when the archives differ.
    EXPECT_TRUE(rejects(with({FeedSigner::entry(packageJSON("vision", "1.2.0")),
                              FeedSigner::entry(packageJSON("vision", "1.2.0", stagora::testing::fakeSHA("other")))})));
    // Two different modules sharing one archive hash are duplicates as well.
    EXPECT_TRUE(rejects(with({FeedSigner::entry(packageJSON("vision", "1.2.0", stagora::testing::fakeSHA("same"))),
                              FeedSigner::entry(packageJSON("cues-vst3", "1.0.0", stagora::testing::fakeSHA("same")))})));
    // Same id with different versions: both entries are kept.
    EXPECT_EQ(verify(with({FeedSigner::entry(packageJSON("vision", "1.2.0")), FeedSigner::entry(packageJSON("vision", "1.3.0"))}))
                  .modules.size(),
              2u);
}

// A feed signed by a different key fails with invalidSignature, which passes through as that case
// rather than being turned into invalidFeed.
TEST_F(ModuleCatalogFeedVerifierTest, SignatureFailuresPassThrough) {
    FeedSigner other(folder.path());
    const std::string envelope = other.envelope(FeedSigner::catalogPayload(1, nlohmann::json::array()));
    try {
        ModuleCatalogFeedVerifier::verify(envelope, configuration, "com.stagora.app", "1.0.0");
        FAIL() << "accepted a feed signed by another key";
    } catch (const AppUpdateError& error) {
        EXPECT_EQ(error.value(), AppUpdateError::Case::invalidSignature);
    }
}
