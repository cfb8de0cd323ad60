#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Modules/OptionalModulePackage.h"
#include "Support/ISO8601.h"

namespace stagora {

// A package of the signed published catalog with its publication facts. Only the
// module feed verifier makes these, so every package has passed the catalog rules, has a
// valid version and suits the running application's version.
struct PublishedModulePackage {
    OptionalModulePackage package;
    std::string minimumAppVersion;
    ISO8601::Instant publishedAt;

    friend bool operator==(const PublishedModulePackage&, const PublishedModulePackage&) = default;
};

// The verified published module catalog.
struct PublishedModuleCatalog {
    std::int64_t sequence = 0;
    ISO8601::Instant publishedAt;
    std::vector<PublishedModulePackage> modules;

    friend bool operator==(const PublishedModuleCatalog&, const PublishedModuleCatalog&) = default;
};

}  // namespace stagora
