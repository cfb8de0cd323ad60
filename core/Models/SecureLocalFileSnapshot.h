#pragma once

#include <chrono>
#include <string>

namespace stagora {

// The whole content of a small handed-over file and its modification time, as the
// open file reported it before the read.
struct SecureLocalFileSnapshot {
    std::string data;
    std::chrono::system_clock::time_point modificationDate;

    friend bool operator==(const SecureLocalFileSnapshot&, const SecureLocalFileSnapshot&) = default;
};

}  // namespace stagora
