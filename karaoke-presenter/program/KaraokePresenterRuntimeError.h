#pragma once

#include <stdexcept>
#include <string>

namespace stagora {

// The presenter window's own failures; each ends the presentation with a "failed" status line.
class KaraokePresenterRuntimeError : public std::runtime_error {
public:
    enum class Kind { httpStatus, webContentProcessExited, displayConnectionLost };

    static KaraokePresenterRuntimeError httpStatus(int code);
    static KaraokePresenterRuntimeError webContentProcessExited();
    static KaraokePresenterRuntimeError displayConnectionLost();

    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

private:
    KaraokePresenterRuntimeError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace stagora
