/*
 * Builds each kind of presenter failure with its status text; only the HTTP case carries a value,
 * so a code of 404 reads "returned HTTP 404."
 */
#include "KaraokePresenterRuntimeError.h"

namespace stagora {

KaraokePresenterRuntimeError KaraokePresenterRuntimeError::httpStatus(int code) {
    return {Kind::httpStatus, "The karaoke presenter route returned HTTP " + std::to_string(code) + "."};
}

KaraokePresenterRuntimeError KaraokePresenterRuntimeError::webContentProcessExited() {
    return {Kind::webContentProcessExited, "The karaoke web content process exited unexpectedly."};
}

KaraokePresenterRuntimeError KaraokePresenterRuntimeError::displayConnectionLost() {
    return {Kind::displayConnectionLost, "The karaoke presenter lost its connection to the display."};
}

}  // namespace stagora
