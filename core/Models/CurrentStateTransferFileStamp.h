#pragma once

#include <chrono>
#include <cstdint>

namespace stagora {

// What identifies one entry of a transferred item at one moment: a source that changes
// while it is copied shows a different stamp, or a different set of stamps.
struct CurrentStateTransferFileStamp {
    std::uint64_t inode = 0;
    std::uint64_t bytes = 0;
    std::chrono::system_clock::time_point modified{};

    friend bool operator==(const CurrentStateTransferFileStamp&, const CurrentStateTransferFileStamp&) = default;
};

}  // namespace stagora
