/*
 * Pairs one document's filename with the outcome of its transfer; equality compares both members.
 */
#pragma once

#include <string>

#include "Models/CurrentStateTransferState.h"

namespace stagora {

struct CurrentStateTransferItem {
    std::string filename;
    CurrentStateTransferState state;

    friend bool operator==(const CurrentStateTransferItem&, const CurrentStateTransferItem&) = default;
};

}  // namespace stagora
