/*
 * Checks SignedReleaseEnvelope::payload, which takes envelope text, an AppUpdateConfiguration and
 * a byte limit, and either returns the signed payload or throws AppUpdateError. FeedSigner, a test
 * helper, produces envelopes and signatures. Failures fall into two cases: invalidSignature for
 * envelopes that parse but do not verify, and invalidFeed for anything that breaks the format, the
 * schema, the key identifier or the size limit.
 */
#include "SignedFeeds/AppUpdateError.h"
#include "SignedFeeds/SignedReleaseEnvelope.h"

#include <gtest/gtest.h>

#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::FeedSigner;

namespace {

// Returns nothing on success and the error's case on an AppUpdateError; any other exception
// escapes and fails the test. The default limit, 1 << 20, is 1,048,576 bytes.
std::optional<AppUpdateError::Case> failureOf(std::string_view data, const AppUpdateConfiguration& configuration,
                                              std::size_t limit = 1 << 20) {
    try {
        SignedReleaseEnvelope::payload(data, configuration, limit);
        return std::nullopt;
    } catch (const AppUpdateError& error) {
        return error.value();
    }
}

}  // namespace

TEST(SignedReleaseEnvelopeTest, SignatureAndKeyChecks) {
    TestFolder folder;
    FeedSigner signer(folder.path());
    FeedSigner other(folder.path());
    const auto configuration = signer.configuration();
    const std::string payload = R"({"hello":"world"})";

    EXPECT_EQ(SignedReleaseEnvelope::payload(signer.envelope(payload), configuration, 1 << 20), payload);

    using C = AppUpdateError::Case;
    // Here the signature covers the Base64 text instead of the decoded payload, so the rejection
    // shows the signature must match the decoded bytes.
    const std::string overText = FeedSigner::envelopeWith(FeedSigner::base64(payload),
                                                          FeedSigner::base64(signer.sign(FeedSigner::base64(payload))));
    EXPECT_EQ(failureOf(overText, configuration), C::invalidSignature);
    EXPECT_EQ(failureOf(other.envelope(payload), configuration), C::invalidSignature);
    // A signature cut to 63 bytes is a verification failure, not a format error.
    const std::string shortSignature =
        FeedSigner::envelopeWith(FeedSigner::base64(payload), FeedSigner::base64(signer.sign(payload).substr(0, 63)));
    EXPECT_EQ(failureOf(shortSignature, configuration), C::invalidSignature);

    // One extra zero byte on the 32-byte key makes verification fail, and it is reported as
    // invalidSignature rather than as a bad feed.
    AppUpdateConfiguration longKey = configuration;
    longKey.publicKey.push_back(0);
    EXPECT_EQ(failureOf(signer.envelope(payload), longKey), C::invalidSignature);
}

TEST(SignedReleaseEnvelopeTest, MalformedEnvelopesAreInvalidFeeds) {
    TestFolder folder;
    FeedSigner signer(folder.path());
    const auto configuration = signer.configuration();
    // Long enough for Base64 to be wrapped, and signed until the signature's Base64 holds a
    // character that the URL-safe alphabet spells differently.
    std::string payload(200, 'p');
    std::string signatureText = FeedSigner::base64(signer.sign(payload));
    // Appending spaces changes the signature until its Base64 contains + or /. The urlSafe variant
    // rewrites those characters, and the assertion below confirms the two texts really differ.
    while (signatureText.find_first_of("+/") == std::string::npos) {
        payload += ' ';
        signatureText = FeedSigner::base64(signer.sign(payload));
    }
    const std::string payloadText = FeedSigner::base64(payload);
    auto urlSafe = [](std::string text) {
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    };
    std::string unpadded = signatureText;
    while (unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(urlSafe(signatureText), signatureText);

    // A 200-byte payload gives 268 Base64 characters, so cutting at 76 puts a line break inside
    // the text. The first case passes Test-Key where the accepted envelope below uses test-key, so
    // the key identifier is compared with letter case.
    const std::string cases[] = {
        FeedSigner::envelopeWith(payloadText, signatureText, "Test-Key"),
        FeedSigner::envelopeWith(payloadText.substr(0, 76) + "\n" + payloadText.substr(76), signatureText),
        FeedSigner::envelopeWith(" " + payloadText + " ", signatureText),
        FeedSigner::envelopeWith(payloadText, urlSafe(signatureText)),
        FeedSigner::envelopeWith(payloadText, unpadded),
        R"({"schemaVersion":2,"keyId":"test-key","payload":")" + payloadText + R"(","signature":")" + signatureText + R"("})",
        R"({"schemaVersion":1.0,"keyId":"test-key","payload":")" + payloadText + R"(","signature":")" + signatureText + R"("})",
        R"({"schemaVersion":1,"keyId":"test-key","payload":")" + payloadText + R"("})",
        R"({"schemaVersion":1,"schemaVersion":1,"keyId":"test-key","payload":")" + payloadText + R"(","signature":")" + signatureText + R"("})",
        // A well-signed envelope with a NUL and anything after it is not that envelope.
        signer.envelope(payload) + std::string("\0garbage", 8),
        "[1,2,3]",
        "not json",
        std::string(1000, '[') + std::string(1000, ']'),
    };
    // The NUL case needs the explicit length 8, because a string built from the literal alone
    // would stop at the NUL. Failures print at most 120 characters, which keeps the 2000-bracket
    // case readable.
    for (const auto& data : cases) EXPECT_EQ(failureOf(data, configuration), AppUpdateError::Case::invalidFeed) << data.substr(0, 120);

    // Unknown members are ignored.
    const std::string extra = R"({"note":{"x":[1]},"schemaVersion":1,"keyId":"test-key","payload":")" + payloadText +
                              R"(","signature":")" + signatureText + R"("})";
    // The note member holds an object and an array, so unknown members are skipped whatever their
    // shape.
    EXPECT_EQ(SignedReleaseEnvelope::payload(extra, configuration, 1 << 20), payload);
}

TEST(SignedReleaseEnvelopeTest, SizeLimitIsCheckedBeforeParsing) {
    TestFolder folder;
    FeedSigner signer(folder.path());
    const auto configuration = signer.configuration();
    // 67,108,864 bytes is 64 MiB.
    const std::size_t limit = 67'108'864;
    std::string envelope = signer.envelope("{}");
    // Padding spaces inside the object keep it a valid envelope of exactly the limit.
    envelope.insert(1, limit - envelope.size(), ' ');
    // The spaces go in at index 1, just after the opening brace, so the text stays the same
    // envelope with the same members.
    ASSERT_EQ(envelope.size(), limit);
    EXPECT_EQ(SignedReleaseEnvelope::payload(envelope, configuration, limit), "{}");
    // One more space puts the input a single byte over the limit, which is refused as invalidFeed
    // even though it would still parse.
    envelope.insert(1, " ");
    EXPECT_EQ(failureOf(envelope, configuration, limit), AppUpdateError::Case::invalidFeed);
    // A string of limit + 1 spaces shows that oversized input of any content is reported as
    // invalidFeed.
    EXPECT_EQ(failureOf(std::string(limit + 1, ' '), configuration, limit), AppUpdateError::Case::invalidFeed);
}
