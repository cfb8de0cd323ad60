#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Models/ApplicationPaths.h"
#include "Modules/PublishedModuleCatalogStoring.h"
#include "Platform/ApplicationBundle.h"
#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"
#include "SignedFeeds/AppUpdateConfiguration.h"

namespace stagora {

// Keeps the signed published module catalog: fetches the module feed conditionally,
// verifies it, refuses an older sequence than the one in use, keeps a private copy of the
// last good answer with its entity tag, and logs every refusal as a lifecycle event.
// An actor: every member runs on the core loop.
class PublishedModuleCatalogStore final : public PublishedModuleCatalogStoring,
                                          public std::enable_shared_from_this<PublishedModuleCatalogStore> {
public:
    static constexpr std::int64_t maximumCatalogBytes = 67'108'864;
    static constexpr std::size_t maximumTagBytes = 1024;
    static constexpr std::chrono::seconds requestTimeout{60};

    struct Response {
        long status = 0;
        std::string data;
        std::optional<std::string> etag;
    };
    // One GET of the feed with an optional If-None-Match value.
    using Fetch = std::function<asio::awaitable<Response>(std::string url, std::optional<std::string> etag)>;
    using Log = std::function<void(const std::string& event, const std::map<std::string, std::string>& fields)>;

    struct Settings {
        std::string url;
        AppUpdateConfiguration configuration;
        std::string bundleIdentifier;
        std::string appVersion;
        std::filesystem::path directory;
        Fetch fetch;
        Log log;
        // Reading and verifying a feed (up to 64 MiB, a signature, a JSON document) runs here
        // when set, off the loop; on the caller otherwise.
        asio::thread_pool* pool = nullptr;
    };

    explicit PublishedModuleCatalogStore(Settings settings);

    // The store for this application, or nothing when the bundle has no update configuration
    // or its feed address gives no module feed. Version from CFBundleShortVersionString
    // ("0.1.0" without one), identifier from CFBundleIdentifier ("com.stagora.app").
    static std::shared_ptr<PublishedModuleCatalogStore> live(const ApplicationBundle& bundle, const ApplicationPaths& paths,
                                                             std::shared_ptr<HttpClient> client,
                                                             std::optional<std::filesystem::path> caFile = std::nullopt,
                                                             asio::thread_pool* pool = nullptr);
    static std::filesystem::path directory(const ApplicationPaths& paths);
    // GET with "Accept: application/json", 60 s, redirects followed, at most 64 MiB received. Transport failures
    // throw AppUpdateError::feedUnavailable, an oversized body AppUpdateError::invalidFeed.
    static Fetch liveFetch(std::shared_ptr<HttpClient> client, std::optional<std::filesystem::path> caFile);

    const std::string& url() const { return settings_.url; }

    asio::awaitable<std::optional<PublishedModuleCatalog>> stored() override;
    asio::awaitable<std::optional<PublishedModuleCatalog>> refresh() override;

private:
    asio::awaitable<std::optional<PublishedModuleCatalog>> loadStored();
    asio::awaitable<void> readStored();
    // Verifies a feed document on the pool (or here without one).
    asio::awaitable<PublishedModuleCatalog> verified(std::string data, bool fromDisk);
    asio::awaitable<std::optional<PublishedModuleCatalog>> performRefresh();
    std::optional<std::string> keptTag() const;
    void save(const std::string& data, const std::optional<std::string>& etag);
    void log(const std::string& event, const std::map<std::string, std::string>& fields) const;

    std::filesystem::path catalogFile() const;
    std::filesystem::path tagFile() const;

    Settings settings_;
    std::optional<PublishedModuleCatalog> current_;
    bool loaded_ = false;
    Task<void> loading_;
    Task<std::optional<PublishedModuleCatalog>> refreshing_;
};

}  // namespace stagora
