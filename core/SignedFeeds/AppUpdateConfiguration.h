#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ApplicationBundle.h"

namespace stagora {

// The update settings from the application bundle's Info.plist. Without a complete,
// valid set the application has no updater and no published module catalog.
struct AppUpdateConfiguration {
    std::string feedURL;
    std::string channel;
    std::string keyID;
    std::vector<std::uint8_t> publicKey;  // raw Ed25519 key, 32 bytes

    // The scheme is exactly "https" with a non-empty host, the channel "beta" or "stable",
    // the key id 1 to 128 of [A-Za-z0-9._-], the key a raw Ed25519 key; nothing otherwise.
    static std::optional<AppUpdateConfiguration> make(std::string feedURL, std::string channel, std::string keyID,
                                                      std::vector<std::uint8_t> publicKey);
    // Reads StagoraUpdateFeedURL, StagoraUpdateChannel, StagoraUpdateKeyID and
    // StagoraUpdatePublicKey (strict standard Base64) from Contents/Info.plist; each must be
    // a text. Nothing, silently, when any is missing or invalid.
    static std::optional<AppUpdateConfiguration> load(const ApplicationBundle& bundle);

    friend bool operator==(const AppUpdateConfiguration&, const AppUpdateConfiguration&) = default;
};

}  // namespace stagora
