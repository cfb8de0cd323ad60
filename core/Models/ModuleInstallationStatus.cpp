/*
 * Converts a module's installation status to and from JSON and provides the localized phase texts.
 * toJSON writes id and state, then each optional member only when it is present; the update offer
 * is never written. fromJSON requires a known id and state and checks the type of every optional
 * member before deciding whether the object is readable.
 */
#include "Models/ModuleInstallationStatus.h"

#include "Support/AppLanguage.h"
#include "Support/StrictJSON.h"

namespace stagora {

nlohmann::ordered_json ModuleInstallationStatus::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = std::string(rawValue(id));
    object["state"] = std::string(rawValue(state));
    if (version) object["version"] = *version;
    if (downloadBytes) object["downloadBytes"] = *downloadBytes;
    if (installedBytes) object["installedBytes"] = *installedBytes;
    if (message) object["message"] = *message;
    return object;
}

std::optional<ModuleInstallationStatus> ModuleInstallationStatus::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const std::string* id = StrictJSON::string(object, "id");
    const std::string* state = StrictJSON::string(object, "state");
    // If either answer is null, there is no status to build.
    if (!id || !state) return std::nullopt;
    auto module = optionalModuleIDFromRawValue(*id);
    auto moduleState = moduleInstallationStateFromRawValue(*state);
    // An id or state that is a string but not a known raw value also rejects the object.
    if (!module || !moduleState) return std::nullopt;
    // Starts with every optional member empty, update included.
    ModuleInstallationStatus status{*module, *moduleState, {}, {}, {}, {}, {}};
    // The flag lets all four optional members be inspected before one rejection; a wrong type,
    // e.g. "downloadBytes": "12", makes the whole status unreadable rather than just dropping that
    // member.
    bool readable = true;
    auto optionalString = [&](std::string_view name, std::optional<std::string>& out) {
        const nlohmann::json* value = StrictJSON::member(object, name);
        if (!value || value->is_null()) return;
        if (const std::string* text = StrictJSON::string(*value)) {
            out = *text;
        } else {
            readable = false;
        }
    };
    auto optionalInteger = [&](std::string_view name, std::optional<std::int64_t>& out) {
        const nlohmann::json* value = StrictJSON::member(object, name);
        if (!value || value->is_null()) return;
        if (auto number = StrictJSON::integer(*value)) {
            out = *number;
        } else {
            readable = false;
        }
    };
    optionalString("version", status.version);
    optionalInteger("downloadBytes", status.downloadBytes);
    optionalInteger("installedBytes", status.installedBytes);
    optionalString("message", status.message);
    if (!readable) return std::nullopt;
    return status;
}

// Each call builds the text anew, so it follows the interface language in force at that moment.
std::string ModuleDownloadProgress::downloadingPhase() { return localized("Загрузка", "Downloading"); }
std::string ModuleDownloadProgress::verifyingPhase() { return localized("Проверка", "Verifying"); }

}  // namespace stagora
