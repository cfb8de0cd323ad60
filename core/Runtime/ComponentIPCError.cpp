/*
 * Turns each error code into its message; only the posix case includes a number, the saved errno.
 */
#include "Runtime/ComponentIPCError.h"

namespace stagora {

std::string ComponentIPCError::message() const {
    switch (code_) {
        case Code::posix:
            return "The components socket could not be set up (errno " + std::to_string(errno_) + ")";
        case Code::invalidNonce:
            return "The components socket nonce must be 32 to 512 printable ASCII characters.";
        case Code::socketPathTooLong:
            return "The components socket path is too long for a Unix-domain socket.";
        case Code::unsafeExistingPath:
            return "Something other than this user's own socket is in the way of the components socket.";
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

}  // namespace stagora
