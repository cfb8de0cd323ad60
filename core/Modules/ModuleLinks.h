#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "Modules/ModuleDownloadLink.h"
#include "Modules/ModuleDownloadLinkClient.h"
#include "Modules/OptionalModulePackage.h"

namespace stagora {

// The manager's link provider: a checked, fresh address for a package.
class ModuleLinks {
public:
    using Provider = std::function<asio::awaitable<ModuleDownloadLink>(OptionalModulePackage)>;

    ModuleLinks() = delete;

    // Without a client every request fails at once with OptionalModuleError::unavailable.
    // Service failures become OptionalModuleError (unavailable, downloadsUnavailable,
    // downloadFailed); a link that is not https with a host and without a user name, or whose
    // size differs from the package's, is corruptPackage. Cancellation passes through.
    static Provider live(std::shared_ptr<ModuleDownloadLinkClient> client);
};

}  // namespace stagora
