#pragma once

#include <stdexcept>
#include <string>

namespace stagora {

// The error of the whole safety side and of the protocol line writer.
class KaraokeSafetyProtocolError : public std::runtime_error {
public:
    enum class Kind { unavailable, invalidRequest, invalidShortcut, missingSafetyTicket };

    static KaraokeSafetyProtocolError unavailable(const std::string& message);
    static KaraokeSafetyProtocolError invalidRequest();
    static KaraokeSafetyProtocolError invalidShortcut();
    static KaraokeSafetyProtocolError missingSafetyTicket();

    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

private:
    KaraokeSafetyProtocolError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace stagora
