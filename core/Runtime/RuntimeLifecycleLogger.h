#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Models/ApplicationPaths.h"
#include "Platform/CoreLoop.h"

namespace stagora {

// Appends one line per lifecycle event to Logs/supervisor.log: a compact JSON object
// with sorted keys, "event" and "timestamp" (UTC, whole seconds) beside the caller's
// fields. Never fails: a line that cannot be written whole is dropped.
//
// Given a lane on the blocking pool, a record only forms its line (with the time of the call)
// and queues the write there, so that the caller never waits for the disk; copies of the logger
// share the lane, and lines are written in the order they were recorded.
class RuntimeLifecycleLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Writes one whole line to the log; `appendLine` unless a test puts a slower disk in its place.
    using Appender = std::function<void(const ApplicationPaths& paths, const std::filesystem::path& log, const std::string& line)>;

    explicit RuntimeLifecycleLogger(ApplicationPaths paths, Clock clock = &std::chrono::system_clock::now,
                                    std::optional<BlockingLane> lane = std::nullopt, Appender appender = {});

    // `fields` must be a JSON object; its "event" and "timestamp" are replaced.
    void record(std::string_view event, const nlohmann::json& fields = nlohmann::json::object()) const noexcept;
    // Waits until every line recorded before it has been written (at once without a lane).
    asio::awaitable<void> flush() const;

    std::filesystem::path logFile() const { return paths_.logs() / "supervisor.log"; }
    const ApplicationPaths& paths() const { return paths_; }

    // Creates the folders, rotates a full log and appends `line` in one write.
    static void appendLine(const ApplicationPaths& paths, const std::filesystem::path& log, const std::string& line) noexcept;

private:
    ApplicationPaths paths_;
    Clock clock_;
    std::shared_ptr<BlockingLane> lane_;
    Appender appender_;
};

}  // namespace stagora
