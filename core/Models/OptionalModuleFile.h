#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace stagora {

// One file of an unpacked module as a catalog lists it.
struct OptionalModuleFile {
    std::string path;    // safe relative path, "/"-separated
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::int64_t byteSize = 0;
    std::optional<bool> executable;

    bool operator==(const OptionalModuleFile&) const = default;
};

}  // namespace stagora
