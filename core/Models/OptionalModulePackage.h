#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Models/OptionalModuleFile.h"
#include "Models/OptionalModuleID.h"

namespace stagora {

// One package of a module catalog: the archive and the complete list of files it unpacks to.
struct OptionalModulePackage {
    OptionalModuleID id = OptionalModuleID::lyricsSync;
    std::string version;
    std::string platform;
    std::string architecture;
    std::string minimumMacOS;
    std::string sha256;
    std::int64_t downloadBytes = 0;
    std::int64_t installedBytes = 0;
    std::vector<OptionalModuleFile> files;

    bool operator==(const OptionalModulePackage&) const = default;
};

}  // namespace stagora
