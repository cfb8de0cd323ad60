#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace stagora {

// The state of the supervised runtime as the supervisor reports it. A plain value,
// copied freely between the core loop and the main thread.
class RuntimeState {
public:
    enum class Kind : std::uint8_t { stopped, starting, running, stopping, failed };

    static RuntimeState stopped() { return RuntimeState(Kind::stopped); }
    static RuntimeState starting() { return RuntimeState(Kind::starting); }
    static RuntimeState running(std::int32_t processID) { return RuntimeState(Kind::running, processID); }
    static RuntimeState stopping() { return RuntimeState(Kind::stopping); }
    // The message is what the window shows.
    static RuntimeState failed(std::string message) { return RuntimeState(Kind::failed, 0, std::move(message)); }

    Kind kind() const { return kind_; }
    // The runtime server's process id; 0 unless running.
    std::int32_t processID() const { return processID_; }
    // The failure text; empty unless failed.
    const std::string& message() const { return message_; }

    friend bool operator==(const RuntimeState&, const RuntimeState&) = default;

private:
    explicit RuntimeState(Kind kind, std::int32_t processID = 0, std::string message = {})
        : kind_(kind), processID_(processID), message_(std::move(message)) {}

    Kind kind_;
    std::int32_t processID_;
    std::string message_;
};

}  // namespace stagora
