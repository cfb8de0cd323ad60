/*
 * Verifies a signed release envelope and returns its payload. The JSON is bounded and parsed
 * strictly, its four fields are checked, and the payload and signature are decoded. The Ed25519
 * signature over the decoded payload is then checked with OpenSSL against the configured key. Only
 * an unusable key or a failed signature reports invalidSignature; every other refusal reports
 * invalidFeed.
 */
#include "SignedFeeds/SignedReleaseEnvelope.h"

#include <openssl/evp.h>

#include <memory>

#include "SignedFeeds/AppUpdateError.h"
#include "Support/Base64URL.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

bool verifyEd25519(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                   const std::vector<std::uint8_t>& message) {
    // The key is built from the raw 32 bytes, a length the caller has already checked, so a null
    // key means OpenSSL refused the bytes; that counts as an unusable key, not as a bad signature.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    if (!key) throw AppUpdateError::invalidSignature();
    // Ed25519 signatures are 64 bytes, so any other length simply fails verification.
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 is a one-shot scheme: no digest is passed at init, and the whole message goes
    // through a single EVP_DigestVerify call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::string SignedReleaseEnvelope::payload(std::string_view data, const AppUpdateConfiguration& configuration,
                                           std::size_t maximumBytes) {
    if (data.size() > maximumBytes) throw AppUpdateError::invalidFeed();
    auto document = StrictJSON::tryParse(data, maximumBytes);
    if (!document || !document->is_object()) throw AppUpdateError::invalidFeed();
    auto schemaVersion = StrictJSON::integer(*document, "schemaVersion");
    const std::string* keyID = StrictJSON::string(*document, "keyId");
    const std::string* payloadText = StrictJSON::string(*document, "payload");
    const std::string* signatureText = StrictJSON::string(*document, "signature");
    if (!schemaVersion || !keyID || !payloadText || !signatureText) throw AppUpdateError::invalidFeed();
    if (*schemaVersion != 1) throw AppUpdateError::invalidFeed();
    // A key ID other than the configured one is a feed error, not a signature error, and it is
    // found before anything is decoded.
    if (*keyID != configuration.keyID) throw AppUpdateError::invalidFeed();
    auto payloadBytes = Base64::decode(*payloadText);
    if (!payloadBytes) throw AppUpdateError::invalidFeed();
    auto signature = Base64::decode(*signatureText);
    if (!signature) throw AppUpdateError::invalidFeed();
    if (configuration.publicKey.size() != 32) throw AppUpdateError::invalidSignature();
    if (!verifyEd25519(configuration.publicKey, *signature, *payloadBytes)) throw AppUpdateError::invalidSignature();
    return std::string(payloadBytes->begin(), payloadBytes->end());
}

}  // namespace stagora
