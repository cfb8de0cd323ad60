/*
 * Turns a link-service client into the provider the module manager calls. It translates service
 * failures into module errors and checks each returned link before passing it on.
 */
#include "Modules/ModuleLinks.h"

#include "Modules/CommercialAPIError.h"
#include "Modules/OptionalModuleError.h"
#include "Platform/URLParts.h"

namespace stagora {

namespace {

asio::awaitable<ModuleDownloadLink> fetchLink(std::shared_ptr<ModuleDownloadLinkClient> client,
                                              OptionalModulePackage package) {
    if (!client) throw OptionalModuleError::unavailable();
    // The error is copied out of the handler and the link is held in an optional, so the
    // translation below runs after the catch block has finished.
    std::optional<CommercialAPIError> failure;
    std::optional<ModuleDownloadLink> link;
    try {
        ModuleDownloadLink answered = co_await client->moduleLink(std::string(rawValue(package.id)), package.sha256);
        link = std::move(answered);
    } catch (const CommercialAPIError& error) {
        failure = error;
    }
    if (failure) {
        // Only server answers with these two codes get their own module errors; every other
        // service failure, such as an HTTP status or a network error, becomes downloadFailed.
        if (failure->value() == CommercialAPIError::Case::server) {
            if (failure->code() == "NOT_FOUND") throw OptionalModuleError::unavailable();
            if (failure->code() == "DOWNLOADS_UNAVAILABLE") throw OptionalModuleError::downloadsUnavailable();
        }
        throw OptionalModuleError::downloadFailed();
    }
    auto parts = URLParts::parse(link->url);
    // The size must equal the catalog's downloadBytes exactly, so a link to an archive of another
    // size counts as a corrupt package.
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->user || link->byteSize != package.downloadBytes) {
        throw OptionalModuleError::corruptPackage();
    }
    co_return *link;
}

}  // namespace

ModuleLinks::Provider ModuleLinks::live(std::shared_ptr<ModuleDownloadLinkClient> client) {
    // The shared client pointer is copied into each call, which keeps the client alive while a
    // fetch runs.
    return [client](OptionalModulePackage package) { return fetchLink(client, std::move(package)); };
}

}  // namespace stagora
