#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Modules/PublishedModuleCatalog.h"
#include "SignedFeeds/AppUpdateConfiguration.h"

namespace stagora {

// Turns a signed module-catalog envelope into a PublishedModuleCatalog. Pure functions,
// callable from any thread.
class ModuleCatalogFeedVerifier {
public:
    ModuleCatalogFeedVerifier() = delete;

    static constexpr std::size_t maximumBytes = 67'108'864;

    // The module feed beside the application feed: "<folder>/modules.json" when the feed's
    // last path component is exactly "latest.json"; nothing otherwise.
    static std::optional<std::string> url(const AppUpdateConfiguration& configuration);

    // Throws AppUpdateError::invalidSignature or AppUpdateError::invalidFeed, nothing else.
    static PublishedModuleCatalog verify(std::string_view data, const AppUpdateConfiguration& configuration,
                                         std::string_view bundleIdentifier, std::string_view appVersion);
};

}  // namespace stagora
