#pragma once

#include <stdexcept>
#include <string>

namespace stagora {

// A command line the presenter program refuses; the text names the first failing check.
class KaraokePresenterCommandError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedCommand,
        unexpectedArgument,
        missingOption,
        missingOptionValue,
        duplicateOption,
        missingCommand,
        invalidDisplayID,
        invalidPresenterURL,
        invalidParentProcessID,
        invalidSafetyTicket,
    };

    explicit KaraokePresenterCommandError(Kind kind, const std::string& payload = {});

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

private:
    static std::string text(Kind kind, const std::string& payload);
    Kind kind_;
    std::string payload_;
};

}  // namespace stagora
