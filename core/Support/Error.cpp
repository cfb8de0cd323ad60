#include "Support/Error.h"

namespace stagora {

const char* Error::what() const noexcept {
    try {
        what_ = message();
    } catch (...) {
        return "stagora::Error";
    }
    return what_.c_str();
}

}  // namespace stagora
