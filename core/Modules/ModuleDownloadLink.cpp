/*
 * Reads a download link from a JSON object and fails softly with nullopt rather than throwing.
 */
#include "Modules/ModuleDownloadLink.h"

#include "Support/StrictJSON.h"

namespace stagora {

std::optional<ModuleDownloadLink> ModuleDownloadLink::fromJSON(const nlohmann::json& object) {
    const std::string* url = StrictJSON::string(object, "url");
    const std::string* expiresAt = StrictJSON::string(object, "expiresAt");
    auto byteSize = StrictJSON::integer(object, "byteSize");
    if (!url || !expiresAt || !byteSize) return std::nullopt;
    // An expiry that is present but is not an internet date-time rejects the whole link.
    auto expiry = ISO8601::parseInternetDateTime(*expiresAt);
    if (!expiry) return std::nullopt;
    return ModuleDownloadLink{*url, *expiry, *byteSize};
}

}  // namespace stagora
