#pragma once

#include <filesystem>
#include <vector>

#include "Models/CurrentStateTransferItem.h"

namespace stagora {

// One line per allowed document, in the order of CurrentStateTransfer::allowedFilenames.
struct CurrentStateTransferReport {
    std::filesystem::path sourceDirectory;
    std::filesystem::path destinationDirectory;
    std::vector<CurrentStateTransferItem> items;

    friend bool operator==(const CurrentStateTransferReport&, const CurrentStateTransferReport&) = default;
};

}  // namespace stagora
