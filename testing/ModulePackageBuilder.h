#pragma once

// Module packages for tests: a list of files becomes a real ZIP archive and the catalog entry
// that describes it (file digests and sizes, the archive's SHA-256 and size), and a fake
// application bundle carries the entries in Resources/OptionalModules/catalog.json.
//
//   auto vision = ModulePackageBuilder(OptionalModuleID::vision, "1.0.0").file("model.bin", bytes).build();
//   writeBundleCatalog(bundleRoot, {vision});     // a bundle whose catalog lists it
//   vision.archive                                // the bytes a download server hands out
//
// Header-only; needs the test program's ZipArchiveWriter.h and the core's package types.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModulePackage.h"
#include "Support/SHA256.h"
#include "ZipArchiveWriter.h"

namespace stagora::testing {

struct BuiltModulePackage {
    OptionalModulePackage package;
    std::string archive;
};

class ModulePackageBuilder {
public:
    ModulePackageBuilder(OptionalModuleID id, std::string version) {
        package_.id = id;
        package_.version = std::move(version);
        package_.platform = std::string(OptionalModuleCatalog::platformName);
        package_.architecture = std::string(OptionalModuleCatalog::buildArchitecture());
        package_.minimumMacOS = "2.17";
    }

    ModulePackageBuilder& file(std::string path, std::string data, bool executable = false) {
        package_.files.push_back(OptionalModuleFile{path, SHA256::hexDigest(data), static_cast<std::int64_t>(data.size()),
                                                    executable ? std::optional<bool>(true) : std::nullopt});
        ZipEntry entry;
        entry.name = std::move(path);
        entry.data = std::move(data);
        entry.method = 8;
        entry.unixMode = executable ? 0100755 : 0100644;
        entries_.push_back(std::move(entry));
        return *this;
    }
    // A copy of a file on disk (a built helper program, for instance).
    ModulePackageBuilder& fileFrom(std::string path, const std::filesystem::path& source, bool executable = false) {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + source.string());
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return file(std::move(path), std::move(data), executable);
    }
    ModulePackageBuilder& minimumSystem(std::string version) {
        package_.minimumMacOS = std::move(version);
        return *this;
    }

    BuiltModulePackage build() const {
        BuiltModulePackage built{package_, buildZip(entries_)};
        built.package.sha256 = SHA256::hexDigest(built.archive);
        built.package.downloadBytes = static_cast<std::int64_t>(built.archive.size());
        built.package.installedBytes = 0;
        for (const auto& file : built.package.files) built.package.installedBytes += file.byteSize;
        return built;
    }

private:
    OptionalModulePackage package_;
    std::vector<ZipEntry> entries_;
};

inline nlohmann::json catalogJSON(const std::vector<BuiltModulePackage>& packages) {
    nlohmann::json modules = nlohmann::json::array();
    for (const auto& built : packages) modules.push_back(nlohmann::json::parse(built.package.toJSON().dump()));
    return nlohmann::json{{"schemaVersion", 2}, {"modules", modules}};
}

// <bundle>/Contents/Resources/OptionalModules/catalog.json listing the packages.
inline std::filesystem::path writeBundleCatalog(const std::filesystem::path& bundle, const std::vector<BuiltModulePackage>& packages) {
    const auto file = bundle / "Contents" / "Resources" / "OptionalModules" / "catalog.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << catalogJSON(packages).dump();
    return file;
}

}  // namespace stagora::testing
