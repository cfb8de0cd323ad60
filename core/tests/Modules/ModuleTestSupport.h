#pragma once

// Packages, trees and outcomes shared by the module checks' tests.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Modules/OptionalModulePackage.h"
#include "Modules/OptionalModuleError.h"
#include "Support/Error.h"
#include "Support/SHA256.h"
#include "TestFolder.h"

namespace stagora::testing {

inline OptionalModuleFile moduleFile(const std::string& path, const std::string& data, std::optional<bool> executable = std::nullopt) {
    return OptionalModuleFile{path, SHA256::hexDigest(data), static_cast<std::int64_t>(data.size()), executable};
}

struct PackageFile {
    std::string path;
    std::string data;
    std::optional<bool> executable;
};

inline OptionalModulePackage packageOf(const std::vector<PackageFile>& files, OptionalModuleID id = OptionalModuleID::vision) {
    OptionalModulePackage package;
    package.id = id;
    package.version = "1.0.0";
    for (const auto& file : files) {
        package.files.push_back(moduleFile(file.path, file.data, file.executable));
        package.installedBytes += static_cast<std::int64_t>(file.data.size());
    }
    return package;
}

// Lays the files out below `root`, making folders as needed.
inline void layOut(const std::filesystem::path& root, const std::vector<PackageFile>& files, mode_t mode = 0600) {
    for (const auto& file : files) {
        const auto target = root / file.path;
        std::filesystem::create_directories(target.parent_path());
        TestFolder::write(target, file.data, mode);
    }
}

// What an operation ended with, as one comparable word: "ok", an OptionalModuleError case,
// "cancelled", "filesystem" or "other".
inline std::string outcomeOf(const std::function<void()>& operation) {
    try {
        operation();
        return "ok";
    } catch (const OptionalModuleError& error) {
        switch (error.value()) {
        case OptionalModuleError::Case::dependencyMissing: return "dependencyMissing";
        case OptionalModuleError::Case::unsafePath: return "unsafePath";
        case OptionalModuleError::Case::insufficientSpace: return "insufficientSpace";
        case OptionalModuleError::Case::corruptPackage: return "corruptPackage";
        case OptionalModuleError::Case::invalidArchive: return "invalidArchive";
        case OptionalModuleError::Case::failedPreflight: return "failedPreflight";
        case OptionalModuleError::Case::invalidSignature: return "invalidSignature";
        case OptionalModuleError::Case::invalidCatalog: return "invalidCatalog";
        case OptionalModuleError::Case::unavailable: return "unavailable";
        case OptionalModuleError::Case::incompatible: return "incompatible";
        case OptionalModuleError::Case::busy: return "busy";
        case OptionalModuleError::Case::downloadFailed: return "downloadFailed";
        case OptionalModuleError::Case::downloadsUnavailable: return "downloadsUnavailable";
        }
        return "OptionalModuleError";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::filesystem::filesystem_error&) {
        return "filesystem";
    } catch (...) {
        return "other";
    }
}

}  // namespace stagora::testing
