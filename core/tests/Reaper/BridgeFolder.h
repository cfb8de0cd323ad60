#pragma once

// A private bridge folder in a temporary home, with the launch heartbeat and the stop intent
// written the way the REAPER bridge writes them: 0600 files in a 0700 folder, each replaced
// whole through a rename, with a modification time chosen by the test.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TestFolder.h"

namespace stagora::testing {

class BridgeFolder {
public:
    using Clock = std::chrono::system_clock;

    // A fixed moment the tests measure ages from.
    static Clock::time_point epoch() { return Clock::time_point(std::chrono::seconds(1'700'000'000)); }

    explicit BridgeFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms(0700));
    }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path heartbeat() const { return folder_ / "reaper-runtime-listener.heartbeat"; }
    std::filesystem::path stopIntent() const { return folder_ / "runtime-stop-intent.json"; }

    void writeHeartbeat(std::string_view contents, Clock::time_point modified, mode_t mode = 0600) const {
        replace(heartbeat(), contents, modified, mode);
    }
    void writeStopIntent(std::string_view contents, Clock::time_point modified = epoch(), mode_t mode = 0600) const {
        replace(stopIntent(), contents, modified, mode);
    }
    // The document the bridge writes.
    static std::string stopIntentJSON(std::string_view token, std::int64_t stoppedAtMs) {
        return std::string("{\"version\":1,\"token\":\"") + std::string(token) + "\",\"stoppedAtMs\":" + std::to_string(stoppedAtMs) + "}";
    }
    static std::int64_t milliseconds(Clock::time_point moment) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    }

    static void setModificationTime(const std::filesystem::path& file, Clock::time_point modified) {
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since / 1'000'000'000);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since % 1'000'000'000);
        if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat failed");
    }

private:
    void replace(const std::filesystem::path& target, std::string_view contents, Clock::time_point modified, mode_t mode) const {
        auto next = folder_ / (".next-" + target.filename().string());
        TestFolder::write(next, contents, mode);
        setModificationTime(next, modified);
        std::filesystem::rename(next, target);
    }

    std::filesystem::path folder_;
};

}  // namespace stagora::testing
