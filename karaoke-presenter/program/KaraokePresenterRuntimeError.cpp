#include "KaraokePresenterRuntimeError.h"

namespace stagora {

KaraokePresenterRuntimeError KaraokePresenterRuntimeError::httpStatus(int code) {
    return {Kind::httpStatus, "The karaoke presenter route returned HTTP " + std::to_string(code) + "."};
}

KaraokePresenterRuntimeError KaraokePresenterRuntimeError::webContentProcessExited() {
    return {Kind::webContentProcessExited, "The karaoke web content process exited unexpectedly."};
}

}  // namespace stagora
