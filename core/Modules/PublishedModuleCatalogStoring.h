#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "Modules/PublishedModuleCatalog.h"

namespace stagora {

// What the module manager needs of the published-catalog store. Neither call throws.
class PublishedModuleCatalogStoring {
public:
    virtual ~PublishedModuleCatalogStoring() = default;

    // The catalog in use; the first call loads the verified copy kept on disk.
    virtual asio::awaitable<std::optional<PublishedModuleCatalog>> stored() = 0;
    // Fetches and verifies the feed, joining a refresh already under way. Answers a
    // catalog only when it replaced the one in use; nothing otherwise.
    virtual asio::awaitable<std::optional<PublishedModuleCatalog>> refresh() = 0;
};

}  // namespace stagora
