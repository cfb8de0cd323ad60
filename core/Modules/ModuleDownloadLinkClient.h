#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "Modules/ModuleDownloadLink.h"

namespace stagora {

// Asks the link service for a fresh address of one package archive.
class ModuleDownloadLinkClient {
public:
    virtual ~ModuleDownloadLinkClient() = default;
    // Throws CommercialAPIError, or CancellationError when the caller is cancelled.
    virtual asio::awaitable<ModuleDownloadLink> moduleLink(std::string moduleID, std::string sha256) = 0;
};

}  // namespace stagora
