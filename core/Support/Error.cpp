/*
 * Supplies what() for the error base and tests a stored exception for cancellation.
 */
#include "Support/Error.h"

namespace stagora {

const char* Error::what() const noexcept {
    try {
        // The message is rebuilt on each call and cached, so the returned pointer stays valid
        // until the next what() on the same object.
        what_ = message();
    } catch (...) {
        return "stagora::Error";
    }
    return what_.c_str();
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace stagora
