#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Modules/ModuleDownloadLinkClient.h"
#include "Platform/HttpClient.h"

namespace stagora {

// The HTTPS client of the download-link service, over the shared HTTP client (libcurl).
// Holds no state between requests.
class URLSessionCommercialAPIClient final : public ModuleDownloadLinkClient {
public:
    static constexpr std::size_t maximumResponseBytes = 1'048'576;
    static constexpr std::chrono::seconds requestTimeout{30};

    // Throws CommercialAPIError::insecureBaseURL unless the address is "https" with a host,
    // or "http" on 127.0.0.1, localhost or ::1. `caFile`: the authorities the service's
    // certificate must chain to (the system's store when unset).
    URLSessionCommercialAPIClient(std::string baseURL, std::shared_ptr<HttpClient> session,
                                  std::optional<std::filesystem::path> caFile = std::nullopt);

    const std::string& baseURL() const { return baseURL_; }

    // POSTs `body` to the base address extended by `path` and answers the "data" member of
    // the success envelope. Throws CommercialAPIError or CancellationError.
    asio::awaitable<nlohmann::json> post(std::string path, nlohmann::ordered_json body) const;

    asio::awaitable<ModuleDownloadLink> moduleLink(std::string moduleID, std::string sha256) override;

private:
    std::string baseURL_;
    std::shared_ptr<HttpClient> session_;
    std::optional<std::filesystem::path> caFile_;
};

}  // namespace stagora
