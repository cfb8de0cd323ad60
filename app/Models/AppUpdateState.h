#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Updates/AppUpdateProgress.h"
#include "Updates/AppUpdateRelease.h"

namespace stagora {

// Where the application's self-update stands, as the update section draws it. A tagged value:
// each case carries only the payload it names; the other members stay empty.
class AppUpdateState {
public:
    enum class Kind { idle, checking, upToDate, available, preparing, ready, installing, failed };
    using Date = std::chrono::system_clock::time_point;

    AppUpdateState() = default;
    // No check has ended in this run of the application.
    static AppUpdateState idle() { return AppUpdateState(Kind::idle); }
    static AppUpdateState checking() { return AppUpdateState(Kind::checking); }
    // The last check, at `checkedAt`, found no newer release.
    static AppUpdateState upToDate(Date checkedAt);
    // A newer release; `partialBytes` of its archive are already on disk.
    static AppUpdateState available(AppUpdateRelease release, std::int64_t partialBytes);
    // Download, verification and staging run; `progress` is the latest report, none before the first.
    static AppUpdateState preparing(AppUpdateRelease release, std::optional<AppUpdateProgress> progress);
    // Verified and staged at `stagedApp`; the hand-over follows.
    static AppUpdateState ready(AppUpdateRelease release, std::filesystem::path stagedApp);
    // The hand-over to the install script runs or has run.
    static AppUpdateState installing(AppUpdateRelease release);
    // The last update action failed with `message`; the release when one was in hand.
    static AppUpdateState failed(std::string message, std::optional<AppUpdateRelease> release);

    Kind kind() const { return kind_; }
    const std::optional<AppUpdateRelease>& release() const { return release_; }
    // upToDate only.
    Date checkedAt() const { return checkedAt_; }
    // available only.
    std::int64_t partialBytes() const { return partialBytes_; }
    // preparing only.
    const std::optional<AppUpdateProgress>& progress() const { return progress_; }
    // ready only.
    const std::filesystem::path& stagedApp() const { return stagedApp_; }
    // failed only.
    const std::string& message() const { return message_; }

    friend bool operator==(const AppUpdateState&, const AppUpdateState&) = default;

private:
    explicit AppUpdateState(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::idle;
    std::optional<AppUpdateRelease> release_;
    Date checkedAt_{};
    std::int64_t partialBytes_ = 0;
    std::optional<AppUpdateProgress> progress_;
    std::filesystem::path stagedApp_;
    std::string message_;
};

// For test failure messages: the case's name and its payload in short.
std::string describe(const AppUpdateState& state);

}  // namespace stagora
