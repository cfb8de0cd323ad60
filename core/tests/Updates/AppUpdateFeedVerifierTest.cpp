/*
 * Checks the update-feed verifier against envelopes signed by a FeedSigner that keeps its material
 * in a temporary folder. The fixture takes its configuration from that same signer, so a changed
 * payload can fail only on its content, while an envelope from a second signer fails on its
 * signature. ContentRules starts every case from the fixture's release JSON, applies one change,
 * and expects either acceptance or invalidFeed. Other tests cover the inclusive byte limit on the
 * whole envelope and characterCount, which counts user-perceived characters rather than bytes or
 * code points.
 */
#include "SignedFeeds/AppUpdateError.h"
#include "Updates/AppUpdateFeedVerifier.h"

#include <functional>

#include <gtest/gtest.h>

#include "Updates/UpdateFixtures.h"

using namespace stagora;
using stagora::testing::FeedSigner;
using Json = nlohmann::json;

namespace {

// Members are built in declaration order: signer needs folder, and configuration is read from
// signer. Moving a member above one it uses would read it before it exists.
class AppUpdateFeedVerifierTest : public ::testing::Test {
protected:
    TestFolder folder;
    FeedSigner signer{folder.path()};
    AppUpdateConfiguration configuration = signer.configuration();

    // The outcome of verifying the signed payload: nothing when accepted.
    std::optional<AppUpdateError::Case> outcome(const std::string& payload, std::string_view bundle = "com.stagora.app") {
        // Answers nullopt when verify returns normally and the error's case when it throws
        // AppUpdateError. Any other exception propagates and fails the test, so the tables can
        // compare results with a plain EXPECT_EQ.
        try {
            AppUpdateFeedVerifier::verify(signer.envelope(payload), configuration, bundle);
            return std::nullopt;
        } catch (const AppUpdateError& error) {
            return error.value();
        }
    }
};

// `count` clusters cycling through a family emoji (a ZWJ sequence), an e with a combining acute
// accent, a flag (two regional indicators) and a plain letter.
std::string clusters(std::size_t count) {
    // Each piece is one user-perceived character but several bytes. So clusters(5) has 5
    // characters (family, e with accent, flag, a, family) and far more bytes, which separates a
    // character limit from a byte limit.
    const std::vector<std::string> pieces{"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", "e\u0301",
                                          "\U0001F1F7\U0001F1FA", "a"};
    std::string text;
    // i % 4 cycles through the pieces, so any count is reached whole, piece by piece.
    for (std::size_t i = 0; i < count; ++i) text += pieces[i % pieces.size()];
    return text;
}

}  // namespace

TEST_F(AppUpdateFeedVerifierTest, ReadsTheRelease) {
    Json json = stagora::testing::releaseJSON();
    // An extra member the verifier does not know must be ignored, not rejected.
    json["unknownMember"] = {{"ignored", true}};
    const AppUpdateRelease release = AppUpdateFeedVerifier::verify(signer.envelope(json.dump()), configuration, "com.stagora.app");
    EXPECT_EQ(release.version, "1.3.0");
    EXPECT_EQ(release.publishedAt, "2026-11-02T09:30:00Z");
    EXPECT_EQ(release.notes, "Fixes.");
    EXPECT_EQ(release.archive.url,
              "https://updates.example.com/stagora/Stagora-1.3.0-" + std::string(OptionalModuleCatalog::buildArchitecture()) + ".zip");
    EXPECT_EQ(release.archive.byteSize, 1000);
}

TEST_F(AppUpdateFeedVerifierTest, ContentRules) {
    const std::string arch(OptionalModuleCatalog::buildArchitecture());
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool accepted;
    };
    // Each helper returns a closure holding its own copies of key and value. Every case therefore
    // keeps its change after the helper call has returned.
    auto set = [](std::string key, Json value) { return [key, value](Json& j) { j[key] = value; }; };
    auto setArchive = [](std::string key, Json value) { return [key, value](Json& j) { j["archive"][key] = value; }; };
    auto remove = [](std::string key) { return [key](Json& j) { j.erase(key); }; };
    // The boundaries sit in pairs. Notes of 4000 characters pass and 4001 fail. A combining mark
    // after 4000 clusters joins the last one, so the count stays 4000. A byte size of
    // 4,294,967,296 (4 GiB) passes and one byte more fails.
    const std::vector<Case> cases{
        {"schema 2", set("schemaVersion", 2), false},
        {"schema as text", set("schemaVersion", "1"), false},
        {"other bundle identifier", set("bundleIdentifier", "com.stagora.App"), false},
        {"other channel", set("channel", "beta"), false},
        {"version not semantic", set("version", "1.3"), false},
        {"date with fraction", set("publishedAt", "2026-11-02T09:30:00.250Z"), true},
        {"date with offset", set("publishedAt", "2026-11-02T09:30:00+03:00"), true},
        {"date without time", set("publishedAt", "2026-11-02"), false},
        {"system one number", set("minimumSystemVersion", "2"), true},
        {"system three numbers", set("minimumSystemVersion", "2.36.1"), true},
        {"system four numbers", set("minimumSystemVersion", "2.36.1.1"), false},
        {"system three digits", set("minimumSystemVersion", "2.100"), false},
        {"system trailing dot", set("minimumSystemVersion", "2."), false},
        {"notes null", set("notes", nullptr), true},
        {"notes absent", remove("notes"), true},
        {"notes a number", set("notes", 5), false},
        {"notes of 4000 characters", set("notes", clusters(4000)), true},
        {"combining mark joins the last character", set("notes", clusters(4000) + "\u0301"), true},
        {"notes of 4001 characters", set("notes", clusters(4001)), false},
        {"version missing", remove("version"), false},
        {"archive missing", remove("archive"), false},
        {"archive over http", setArchive("url", "http://updates.example.com/stagora/Stagora-1.3.0-" + arch + ".zip"), false},
        {"archive scheme in capitals", setArchive("url", "HTTPS://updates.example.com/stagora/Stagora-1.3.0-" + arch + ".zip"), false},
        {"archive on another host", setArchive("url", "https://mirror.example.com/stagora/Stagora-1.3.0-" + arch + ".zip"), false},
        {"archive for arm64", setArchive("url", "https://updates.example.com/stagora/Stagora-1.3.0-arm64.zip"), false},
        {"archive of another version", setArchive("url", "https://updates.example.com/stagora/Stagora-1.2.0-" + arch + ".zip"), false},
        {"archive url not a url", setArchive("url", "Stagora-1.3.0-" + arch + ".zip"), false},
        {"size 0", setArchive("byteSize", 0), false},
        {"size 4 GiB", setArchive("byteSize", 4'294'967'296LL), true},
        {"size over 4 GiB", setArchive("byteSize", 4'294'967'297LL), false},
        {"size as text", setArchive("byteSize", "1000"), false},
        {"sha256 upper case", setArchive("sha256", std::string(64, 'A')), false},
        {"sha256 short", setArchive("sha256", std::string(63, 'a')), false},
    };
    for (const auto& c : cases) {
        // A fresh release per case keeps changes from piling up across cases.
        Json json = stagora::testing::releaseJSON();
        c.change(json);
        const auto result = outcome(json.dump());
        if (c.accepted) {
            // The case name is streamed so a failure names the row that broke.
            EXPECT_EQ(result, std::nullopt) << c.name;
        } else {
            EXPECT_EQ(result, AppUpdateError::Case::invalidFeed) << c.name;
        }
    }
}

TEST_F(AppUpdateFeedVerifierTest, SignatureAndEnvelopeFaults) {
    const std::string payload = stagora::testing::releaseJSON().dump();
    FeedSigner stranger(folder.path());
    // verify is told a bundle other than the one the payload names, and the mismatch counts as a
    // bad feed, not a bad signature.
    EXPECT_EQ(outcome(payload, "com.stagora.other"), AppUpdateError::Case::invalidFeed);
    EXPECT_EQ(outcome("not json"), AppUpdateError::Case::invalidFeed);
    try {
        // The stranger's envelope is not accepted under the fixture's configuration, and that
        // failure is reported as invalidSignature rather than invalidFeed.
        AppUpdateFeedVerifier::verify(stranger.envelope(payload), configuration, "com.stagora.app");
        ADD_FAILURE() << "a foreign signature was accepted";
    } catch (const AppUpdateError& error) {
        EXPECT_EQ(error.value(), AppUpdateError::Case::invalidSignature);
    }
}

TEST_F(AppUpdateFeedVerifierTest, SizeLimitIsInclusive) {
    const std::string envelope = signer.envelope(stagora::testing::releaseJSON().dump());
    // Whitespace after the document keeps it valid JSON of the wanted length.
    const std::string atLimit = envelope + std::string(AppUpdateFeedVerifier::maximumFeedBytes - envelope.size(), ' ');
    EXPECT_EQ(AppUpdateFeedVerifier::verify(atLimit, configuration, "com.stagora.app").version, "1.3.0");
    try {
        AppUpdateFeedVerifier::verify(atLimit + " ", configuration, "com.stagora.app");
        ADD_FAILURE() << "an oversized feed was accepted";
    } catch (const AppUpdateError& error) {
        EXPECT_EQ(error.value(), AppUpdateError::Case::invalidFeed);
    }
}

TEST(AppUpdateFeedCharacterCountTest, CountsUserPerceivedCharacters) {
    // Marks and modifiers join their base: e with two combining marks is 1, a thumb with a skin
    // tone is 1, and CR LF is 1. Six two-byte Cyrillic letters count 6, and a lone UTF-8 lead byte
    // with no continuation answers nullopt.
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount(""), 0u);
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("abc"), 3u);
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("e\u0301\u0308"), 1u);
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("\U0001F44D\U0001F3FD"), 1u);  // emoji with skin tone
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("\r\n"), 1u);
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("Привет"), 6u);
    EXPECT_EQ(AppUpdateFeedVerifier::characterCount("\xC3"), std::nullopt);
}
