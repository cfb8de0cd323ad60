/*
 * Converts module packages and their file entries between JSON and these structs. Each reader
 * fetches every required member through StrictJSON and answers nothing at the first missing or
 * mistyped one. A package reader passes each element of "files" to the file reader and fails as a
 * whole if any element fails. The writers emit members in a fixed order through ordered_json and
 * leave out "executable" when it is absent.
 */
#include "Modules/OptionalModulePackage.h"

#include "Support/StrictJSON.h"

namespace stagora {

std::optional<OptionalModuleFile> OptionalModuleFile::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const std::string* path = StrictJSON::string(object, "path");
    const std::string* sha256 = StrictJSON::string(object, "sha256");
    auto byteSize = StrictJSON::integer(object, "byteSize");
    if (!path || !sha256 || !byteSize) return std::nullopt;
    // "executable" starts absent and is set only when the member is present and not null.
    OptionalModuleFile file{*path, *sha256, *byteSize, std::nullopt};
    if (const nlohmann::json* executable = StrictJSON::member(object, "executable"); executable && !executable->is_null()) {
        auto flag = StrictJSON::boolean(*executable);
        // A present "executable" that is not a boolean rejects the whole file entry; it is not
        // dropped.
        if (!flag) return std::nullopt;
        file.executable = *flag;
    }
    return file;
}

nlohmann::ordered_json OptionalModuleFile::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["path"] = path;
    object["sha256"] = sha256;
    object["byteSize"] = byteSize;
    // Absent stays absent, so a null or missing input reads back the same, while an explicit false
    // is written and kept; false and absent are unequal under ==.
    if (executable) object["executable"] = *executable;
    return object;
}

std::optional<OptionalModulePackage> OptionalModulePackage::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const std::string* id = StrictJSON::string(object, "id");
    const std::string* version = StrictJSON::string(object, "version");
    const std::string* platform = StrictJSON::string(object, "platform");
    const std::string* architecture = StrictJSON::string(object, "architecture");
    const std::string* minimumMacOS = StrictJSON::string(object, "minimumMacOS");
    const std::string* sha256 = StrictJSON::string(object, "sha256");
    auto downloadBytes = StrictJSON::integer(object, "downloadBytes");
    auto installedBytes = StrictJSON::integer(object, "installedBytes");
    const nlohmann::json* files = StrictJSON::member(object, "files");
    if (!id || !version || !platform || !architecture || !minimumMacOS || !sha256 || !downloadBytes || !installedBytes ||
        !files || !files->is_array()) {
        return std::nullopt;
    }
    // A well-typed package whose "id" names no known module is rejected.
    auto module = optionalModuleIDFromRawValue(*id);
    if (!module) return std::nullopt;
    OptionalModulePackage package{*module,   *version,       *platform,       *architecture, *minimumMacOS,
                                  *sha256,   *downloadBytes, *installedBytes, {}};
    package.files.reserve(files->size());
    for (const auto& element : *files) {
        auto file = OptionalModuleFile::fromJSON(element);
        // One bad entry rejects the whole package, with no partial file list; an empty "files"
        // array is accepted and gives no files.
        if (!file) return std::nullopt;
        package.files.push_back(std::move(*file));
    }
    return package;
}

nlohmann::ordered_json OptionalModulePackage::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The id is written as its raw value, the same spelling optionalModuleIDFromRawValue reads
    // back.
    object["id"] = std::string(rawValue(id));
    object["version"] = version;
    object["platform"] = platform;
    object["architecture"] = architecture;
    object["minimumMacOS"] = minimumMacOS;
    object["sha256"] = sha256;
    object["downloadBytes"] = downloadBytes;
    object["installedBytes"] = installedBytes;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& file : files) list.push_back(file.toJSON());
    object["files"] = std::move(list);
    return object;
}

}  // namespace stagora
