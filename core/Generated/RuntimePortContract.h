#pragma once

#include <cstdint>
#include <optional>

#include "Generated/RuntimePortAllocation.h"

namespace stagora {

// One port of a contour: its default (absent for a disabled port) and how it is assigned.
struct RuntimePortContract {
    std::optional<std::uint16_t> defaultPort;
    RuntimePortAllocation allocation;

    friend bool operator==(const RuntimePortContract&, const RuntimePortContract&) = default;
};

}  // namespace stagora
