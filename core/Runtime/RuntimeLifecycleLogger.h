#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Models/ApplicationPaths.h"

namespace stagora {

// Appends one line per lifecycle event to Logs/supervisor.log: a compact JSON object
// with sorted keys, "event" and "timestamp" (UTC, whole seconds) beside the caller's
// fields. Never fails: a line that cannot be written whole is dropped.
class RuntimeLifecycleLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RuntimeLifecycleLogger(ApplicationPaths paths, Clock clock = &std::chrono::system_clock::now);

    // `fields` must be a JSON object; its "event" and "timestamp" are replaced.
    void record(std::string_view event, const nlohmann::json& fields = nlohmann::json::object()) const noexcept;

    std::filesystem::path logFile() const { return paths_.logs() / "supervisor.log"; }
    const ApplicationPaths& paths() const { return paths_; }

private:
    ApplicationPaths paths_;
    Clock clock_;
};

}  // namespace stagora
