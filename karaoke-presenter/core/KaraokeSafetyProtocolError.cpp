/*
 * Builds each error kind. Only unavailable takes its text from the caller; the others carry fixed
 * messages.
 */
#include "KaraokeSafetyProtocolError.h"

namespace stagora {

KaraokeSafetyProtocolError KaraokeSafetyProtocolError::unavailable(const std::string& message) {
    // The message becomes what() and description() unchanged.
    return {Kind::unavailable, message};
}

KaraokeSafetyProtocolError KaraokeSafetyProtocolError::invalidRequest() {
    return {Kind::invalidRequest, "Invalid karaoke safety request."};
}

KaraokeSafetyProtocolError KaraokeSafetyProtocolError::invalidShortcut() {
    return {Kind::invalidShortcut, "Emergency shortcut requires Command or Control and a supported physical key."};
}

KaraokeSafetyProtocolError KaraokeSafetyProtocolError::missingSafetyTicket() {
    return {Kind::missingSafetyTicket, "Karaoke presentation requires a native safety ticket."};
}

}  // namespace stagora
