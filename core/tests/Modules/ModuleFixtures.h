/*
 * FeedSigner keeps its key, and every message and signature, as files in the given folder, and
 * runs openssl once per signature. The package and entry helpers build the JSON that payloads are
 * made of. storeAnswering joins a signer's configuration with a canned fetch, so the store never
 * reaches the network.
 */
#pragma once

// Packages, catalogs and signed feeds made at test time. The signing key comes from the
// openssl command line, so the verifier is checked against an independent signer.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Modules/OptionalModuleCatalog.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "SignedFeeds/AppUpdateConfiguration.h"
#include "Support/Base64URL.h"
#include "Support/SHA256.h"
#include "TestFolder.h"

namespace stagora::testing {

// A sha256 text made from a seed, so that fixtures can ask for distinct archives.
inline std::string fakeSHA(std::string_view seed) { return SHA256::hexDigest(seed); }

// Without an explicit sha256, the hash comes from id and version, so equal pairs give equal hashes
// and different versions give different ones. installedBytes is fileBytes + 5, the sum of the two
// listed files' sizes.
inline nlohmann::json packageJSON(std::string_view id, std::string_view version, std::string_view sha256 = {},
                                  std::int64_t fileBytes = 10) {
    return nlohmann::json{{"id", id},
                          {"version", version},
                          {"platform", "linux"},
                          {"architecture", std::string(OptionalModuleCatalog::buildArchitecture())},
                          {"minimumMacOS", "2.17"},
                          {"sha256", sha256.empty() ? fakeSHA(std::string(id) + std::string(version)) : std::string(sha256)},
                          {"downloadBytes", 100},
                          {"installedBytes", fileBytes + 5},
                          {"files",
                           nlohmann::json::array({{{"path", "bin/tool"}, {"sha256", fakeSHA("a")}, {"byteSize", fileBytes}, {"executable", true}},
                                                  {{"path", "models/a b/c (1).bin"}, {"sha256", fakeSHA("b")}, {"byteSize", 5}}})}};
}

// The parse result is dereferenced, so the JSON built above must always parse.
inline OptionalModulePackage package(OptionalModuleID id, std::string_view version, std::string_view sha256 = {}) {
    return *OptionalModulePackage::fromJSON(packageJSON(rawValue(id), version, sha256));
}

// Any nonzero status from the shell, including a missing openssl, throws with the command text.
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// An Ed25519 key pair from `openssl genpkey`; signatures from `openssl pkeyutl -sign -rawin`.
class FeedSigner {
public:
    explicit FeedSigner(std::filesystem::path folder) : folder_(std::move(folder)) {
        // A process-wide counter gives each signer its own key file, so two signers in one folder
        // hold different keys.
        key_ = folder_ / ("signing-" + std::to_string(counter()++) + ".pem");
        run("openssl genpkey -algorithm ed25519 -out '" + key_.string() + "' 2>/dev/null");
        // Every signer in a folder writes the same public.der, but reads it at once, so a later
        // signer overwriting it does no harm.
        const auto der = folder_ / "public.der";
        run("openssl pkey -in '" + key_.string() + "' -pubout -outform DER -out '" + der.string() + "'");
        const std::string bytes = TestFolder::read(der);
        // The raw Ed25519 public key is the last 32 bytes of the DER encoding, which ends with the
        // key itself.
        publicKey = bytesOf(std::string_view(bytes).substr(bytes.size() - 32));
    }

    std::vector<std::uint8_t> publicKey;

    // Signs the exact bytes given, with -rawin because Ed25519 signs the whole message.
    // message.bin and signature.bin are overwritten on every call, so calls on one folder must not
    // overlap.
    std::string sign(std::string_view message) const {
        const auto in = folder_ / "message.bin";
        const auto out = folder_ / "signature.bin";
        TestFolder::write(in, message);
        run("openssl pkeyutl -sign -rawin -inkey '" + key_.string() + "' -in '" + in.string() + "' -out '" + out.string() + "'");
        return TestFolder::read(out);
    }

    static std::string base64(std::string_view bytes) {
        return Base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // Payload and signature are both base64 text; the default key ID matches the one
    // configuration() registers.
    std::string envelope(std::string_view payload, std::string_view keyID = "test-key") const {
        return envelopeWith(base64(payload), base64(sign(payload)), keyID);
    }
    // Takes text that is already encoded, so tests can place malformed payload or signature
    // strings in an otherwise well-formed envelope.
    static std::string envelopeWith(std::string_view payloadText, std::string_view signatureText,
                                    std::string_view keyID = "test-key") {
        return nlohmann::json{{"schemaVersion", 1}, {"keyId", keyID}, {"payload", payloadText}, {"signature", signatureText}}
            .dump();
    }

    AppUpdateConfiguration configuration(std::string feed = "https://updates.example.com/stagora/latest.json",
                                         std::string channel = "stable") const {
        // make()'s result is dereferenced, so the feed and channel must be ones it accepts.
        return *AppUpdateConfiguration::make(std::move(feed), std::move(channel), "test-key", publicKey);
    }

    // A module-catalog payload; `entries` are the module entries.
    static std::string catalogPayload(std::int64_t sequence, const nlohmann::json& entries,
                                      std::string_view publishedAt = "2025-01-02T10:00:00Z") {
        return nlohmann::json{{"kind", "module-catalog"},
                              {"bundleId", "com.stagora.app"},
                              {"channel", "stable"},
                              {"sequence", sequence},
                              {"publishedAt", publishedAt},
                              {"modules", entries}}
            .dump();
    }
    // Turns a package into a catalog entry by adding the two entry-only members. The default
    // minimum of 1.0.0 applies to the 1.5.0 application these tests use.
    static nlohmann::json entry(nlohmann::json package, std::string_view minimumAppVersion = "1.0.0",
                                std::string_view publishedAt = "2025-01-02T10:00:00Z") {
        package["minimumAppVersion"] = minimumAppVersion;
        package["publishedAt"] = publishedAt;
        return package;
    }

private:
    // A function-local static lets every signer in the process share one counter while the class
    // stays defined in a header.
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path folder_;
    std::filesystem::path key_;
};

// A coroutine that completes at once with status 200, the given body and a fixed third field.
inline asio::awaitable<PublishedModuleCatalogStore::Response> answerWith(std::string body) {
    co_return PublishedModuleCatalogStore::Response{200, std::move(body), "\"v1\""};
}

// A published-catalog store of the application whose folders are `paths`, verifying with the
// signer's key, whose every request is answered 200 with `feed`.
inline std::shared_ptr<PublishedModuleCatalogStore> storeAnswering(const FeedSigner& signer, const ApplicationPaths& paths,
                                                                   std::string feed) {
    // The modules URL and bundle ID match what the signer's payloads carry, and the application
    // version is 1.5.0. The fetch callback ignores both its arguments and answers every request
    // with the same feed.
    PublishedModuleCatalogStore::Settings settings{
        "https://updates.example.com/stagora/modules.json",
        signer.configuration(),
        "com.stagora.app",
        "1.5.0",
        PublishedModuleCatalogStore::directory(paths),
        [feed = std::move(feed)](std::string, std::optional<std::string>) { return answerWith(feed); },
        {}};
    return std::make_shared<PublishedModuleCatalogStore>(std::move(settings));
}

}  // namespace stagora::testing
