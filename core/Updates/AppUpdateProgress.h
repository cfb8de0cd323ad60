#pragma once

#include <cstdint>
#include <string>

namespace stagora {

// One progress report of an update preparation; `phase` is already in the interface language.
struct AppUpdateProgress {
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    std::string phase;

    friend bool operator==(const AppUpdateProgress&, const AppUpdateProgress&) = default;
};

}  // namespace stagora
