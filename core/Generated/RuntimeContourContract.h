#pragma once

#include <map>
#include <string>

#include "Generated/RuntimePortContract.h"

namespace stagora {

// One runtime contour: its id, its runtime profile and its ports by name.
struct RuntimeContourContract {
    std::string id;
    std::string runtimeProfile;
    std::map<std::string, RuntimePortContract> ports;

    friend bool operator==(const RuntimeContourContract&, const RuntimeContourContract&) = default;
};

}  // namespace stagora
