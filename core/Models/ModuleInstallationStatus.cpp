#include "Models/ModuleInstallationStatus.h"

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

}  // namespace stagora
