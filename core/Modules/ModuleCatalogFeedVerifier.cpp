/*
 * Checks a signed module catalog and reduces it to the packages the running app can use. url
 * derives the catalog's address from the app feed's address. verify first has the signature
 * envelope checked and unwrapped, then parses the payload and compares its header fields with the
 * caller's bundle, channel and version. Entries are scanned twice, so an entry missing its id or
 * minimum version fails the whole feed even when it would have been skipped. Unknown module ids
 * and entries that need a newer app are dropped silently; every other fault throws invalidFeed.
 */
#include "Modules/ModuleCatalogFeedVerifier.h"

#include <set>

#include "Models/AppVersion.h"
#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModuleError.h"
#include "Platform/URLParts.h"
#include "SignedFeeds/AppUpdateError.h"
#include "SignedFeeds/SignedReleaseEnvelope.h"
#include "Support/StrictJSON.h"

namespace stagora {

std::optional<std::string> ModuleCatalogFeedVerifier::url(const AppUpdateConfiguration& configuration) {
    auto parts = URLParts::parse(configuration.feedURL);
    // Example: a feed path ending in /app/latest.json gives /app/modules.json, while one ending in
    // /app/feed.json gives nothing.
    if (!parts || parts->lastPathComponent() != "latest.json") return std::nullopt;
    std::string sibling = parts->replacingLastPathComponent("modules.json");
    if (sibling.empty()) return std::nullopt;
    return sibling;
}

PublishedModuleCatalog ModuleCatalogFeedVerifier::verify(std::string_view data,
                                                         const AppUpdateConfiguration& configuration,
                                                         std::string_view bundleIdentifier,
                                                         std::string_view appVersion) {
    // The envelope is checked before anything in the payload is used, and its failures pass out
    // unchanged.
    const std::string payload = SignedReleaseEnvelope::payload(data, configuration, maximumBytes);
    auto invalid = [] { return AppUpdateError::invalidFeed(); };

    auto document = StrictJSON::tryParse(payload, payload.size());
    if (!document || !document->is_object()) throw invalid();
    const std::string* kind = StrictJSON::string(*document, "kind");
    const std::string* bundleId = StrictJSON::string(*document, "bundleId");
    const std::string* channel = StrictJSON::string(*document, "channel");
    auto sequence = StrictJSON::integer(*document, "sequence");
    const std::string* publishedAtText = StrictJSON::string(*document, "publishedAt");
    if (!kind || !bundleId || !channel || !sequence || !publishedAtText) throw invalid();
    // A feed for another bundle or channel, or one with a sequence of zero or less, is refused
    // outright rather than treated as empty.
    if (*kind != "module-catalog" || *bundleId != bundleIdentifier || *channel != configuration.channel ||
        *sequence < 1) {
        throw invalid();
    }
    auto publishedAt = ISO8601::parseInternetDateTime(*publishedAtText);
    if (!publishedAt) throw invalid();
    // The running version must parse, because it is compared with each entry's minimum below.
    auto running = AppVersion::make(appVersion);
    if (!running) throw invalid();

    const nlohmann::json* modules = StrictJSON::member(*document, "modules");
    if (!modules || !modules->is_array()) throw invalid();
    // First pass: every entry, known or not, must carry both strings, so the skip rules below
    // cannot hide a malformed entry.
    for (const auto& entry : *modules) {
        if (!StrictJSON::string(entry, "id") || !StrictJSON::string(entry, "minimumAppVersion")) throw invalid();
    }

    PublishedModuleCatalog catalog{*sequence, *publishedAt, {}};
    std::set<std::string> versionKeys;
    std::set<std::string> archives;
    for (const auto& entry : *modules) {
        const std::string& id = *StrictJSON::string(entry, "id");
        const std::string& minimumText = *StrictJSON::string(entry, "minimumAppVersion");
        auto minimum = AppVersion::make(minimumText);
        // A minimum version that does not parse fails the feed even for an unknown module id,
        // because this check comes before the skip.
        if (!minimum) throw invalid();
        if (!optionalModuleIDFromRawValue(id)) continue;
        // Example: an app running 2.1 skips an entry that requires 2.3, and this is not an error.
        if (*running < *minimum) continue;
        auto package = OptionalModulePackage::fromJSON(entry);
        if (!package) throw invalid();
        if (!AppVersion::make(package->version)) throw invalid();
        const std::string* entryDate = StrictJSON::string(entry, "publishedAt");
        if (!entryDate) throw invalid();
        auto entryPublishedAt = ISO8601::parseInternetDateTime(*entryDate);
        if (!entryPublishedAt) throw invalid();
        // Each package is checked alone in a one-entry catalog, and its errors become invalidFeed
        // so that verify throws only the two documented kinds.
        try {
            OptionalModuleCatalog single;
            single.modules.push_back(*package);
            single.validate();
        } catch (const OptionalModuleError&) {
            throw invalid();
        }
        // The key joins the raw id and the version, e.g. "vision 1.2.0". A repeated pair fails the
        // feed, and so do two entries that share an archive hash.
        if (!versionKeys.insert(std::string(rawValue(package->id)) + " " + package->version).second) throw invalid();
        if (!archives.insert(package->sha256).second) throw invalid();
        // The minimum version is stored as the feed wrote it, not in its parsed form.
        catalog.modules.push_back(PublishedModulePackage{std::move(*package), minimumText, *entryPublishedAt});
    }
    return catalog;
}

}  // namespace stagora
