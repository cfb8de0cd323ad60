#pragma once

#include <cstdint>
#include <string>

namespace stagora {

// How far the running module download has come; a total of 0 or less is not known yet.
struct ModuleDownloadProgress {
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    std::string phase;

    friend bool operator==(const ModuleDownloadProgress&, const ModuleDownloadProgress&) = default;
};

}  // namespace stagora
