/*
 * Builds an AppUpdateRelease from one parsed feed object and names the archive file a release is
 * downloaded to. fromJSON reads each required key through StrictJSON lookups that yield nothing
 * for a missing key or a value of the wrong type, and it gives up at the first such gap. The
 * archive's three keys are read only after the archive member is known to be an object.
 * archiveName joins the version with this build's architecture, so the name depends on both.
 */
#include "Updates/AppUpdateRelease.h"

#include "Modules/OptionalModuleCatalog.h"
#include "Support/StrictJSON.h"

namespace stagora {

std::optional<AppUpdateRelease> AppUpdateRelease::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto schemaVersion = StrictJSON::integer(object, "schemaVersion");
    const std::string* bundleIdentifier = StrictJSON::string(object, "bundleIdentifier");
    const std::string* channel = StrictJSON::string(object, "channel");
    const std::string* version = StrictJSON::string(object, "version");
    const std::string* publishedAt = StrictJSON::string(object, "publishedAt");
    const std::string* minimumSystemVersion = StrictJSON::string(object, "minimumSystemVersion");
    const nlohmann::json* archive = StrictJSON::member(object, "archive");
    // All seven top-level keys must read before any archive member is looked at, and an archive
    // that is not an object is rejected here rather than queried.
    if (!schemaVersion || !bundleIdentifier || !channel || !version || !publishedAt || !minimumSystemVersion || !archive ||
        !archive->is_object()) {
        return std::nullopt;
    }
    const std::string* url = StrictJSON::string(*archive, "url");
    auto byteSize = StrictJSON::integer(*archive, "byteSize");
    const std::string* sha256 = StrictJSON::string(*archive, "sha256");
    if (!url || !byteSize || !sha256) return std::nullopt;

    std::optional<std::string> notes;
    // A notes member that is present but null is treated like an absent one. Any other non-string
    // value rejects the whole release rather than just dropping the notes.
    if (const nlohmann::json* value = StrictJSON::member(object, "notes"); value && !value->is_null()) {
        const std::string* text = StrictJSON::string(*value);
        if (!text) return std::nullopt;
        notes = *text;
    }
    // The field order follows the struct's declaration order, which aggregate initialisation
    // depends on.
    return AppUpdateRelease{*schemaVersion, *bundleIdentifier, *channel, *version, *publishedAt, *minimumSystemVersion,
                            std::move(notes), Archive{*url, *byteSize, *sha256}};
}

std::string AppUpdateRelease::archiveName(std::string_view version) {
    // Version "1.2.0" gives "Stagora-1.2.0-", then the architecture name, then ".zip". The updater
    // appends ".partial" to this name for its download file.
    return "Stagora-" + std::string(version) + "-" + std::string(OptionalModuleCatalog::buildArchitecture()) + ".zip";
}

}  // namespace stagora
