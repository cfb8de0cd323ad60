#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "SignedFeeds/AppUpdateConfiguration.h"

namespace stagora {

// The signed JSON envelope {schemaVersion, keyId, payload, signature} that carries both
// the application feed and the published module catalog. The Ed25519 signature covers
// the decoded payload bytes; the key comes from the configuration, never from the code.
class SignedReleaseEnvelope {
public:
    SignedReleaseEnvelope() = delete;

    // The verified payload bytes. A document over `maximumBytes` is refused before it is
    // parsed. Throws AppUpdateError::invalidSignature when the configured key is unusable or
    // the signature does not verify, AppUpdateError::invalidFeed for everything else.
    static std::string payload(std::string_view data, const AppUpdateConfiguration& configuration,
                               std::size_t maximumBytes);
};

}  // namespace stagora
