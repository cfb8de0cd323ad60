#include "Support/ConstantTime.h"

namespace stagora {

bool ConstantTime::equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace stagora
