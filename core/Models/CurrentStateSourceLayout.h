#pragma once

#include <cstdint>

namespace stagora {

// How a chosen folder holds state documents.
enum class CurrentStateSourceLayout : std::uint8_t {
    checkout,  // the folder holds a ".stagora" folder with the documents
    dataRoot,  // the folder itself holds the documents
};

}  // namespace stagora
