/*
 * Validates the update settings and reads them from the bundle's Info.plist. `load` fetches four
 * string keys, decodes the public key from Base64, and hands everything to `make`. `make` checks
 * the URL's scheme and host, the channel, the key id's alphabet, and that OpenSSL accepts the
 * bytes as an Ed25519 public key. Any failing step returns nothing, without saying which step
 * failed.
 */
#include "SignedFeeds/AppUpdateConfiguration.h"

#include <openssl/evp.h>

#include "Platform/InfoPlist.h"
#include "Platform/URLParts.h"
#include "Support/Base64URL.h"

namespace stagora {

namespace {

// Accepts 1 to 128 characters of ASCII letters, digits, '.', '_' and '-'; any other byte,
// non-ASCII included, refuses the text. Example: "release-2.key" passes, while "key id" fails on
// the space.
bool isKeyID(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// The length is checked before OpenSSL is asked, so only 32-byte inputs reach it. The built key is
// freed at once, because only whether OpenSSL accepts the bytes matters.
bool isRawEd25519Key(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != 32) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

}  // namespace

std::optional<AppUpdateConfiguration> AppUpdateConfiguration::make(std::string feedURL, std::string channel,
                                                                   std::string keyID,
                                                                   std::vector<std::uint8_t> publicKey) {
    auto url = URLParts::parse(feedURL);
    if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
    if (channel != "beta" && channel != "stable") return std::nullopt;
    if (!isKeyID(keyID)) return std::nullopt;
    if (!isRawEd25519Key(publicKey)) return std::nullopt;
    return AppUpdateConfiguration{std::move(feedURL), std::move(channel), std::move(keyID), std::move(publicKey)};
}

std::optional<AppUpdateConfiguration> AppUpdateConfiguration::load(const ApplicationBundle& bundle) {
    auto info = InfoPlist::load(bundle.infoPlist());
    if (!info) return std::nullopt;
    auto feed = info->string("StagoraUpdateFeedURL");
    // Here only parsing is required; the https scheme and the non-empty host are checked later in
    // `make`.
    if (!feed || !URLParts::parse(*feed)) return std::nullopt;
    auto channel = info->string("StagoraUpdateChannel");
    auto keyID = info->string("StagoraUpdateKeyID");
    auto keyText = info->string("StagoraUpdatePublicKey");
    if (!channel || !keyID || !keyText) return std::nullopt;
    // A decoding failure returns nothing; a decoded key of the wrong length is refused later in
    // `make`.
    auto key = Base64::decode(*keyText);
    if (!key) return std::nullopt;
    return make(std::move(*feed), std::move(*channel), std::move(*keyID), std::move(*key));
}

}  // namespace stagora
