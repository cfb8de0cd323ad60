/*
 * Builds each AppUpdateState case through a factory that starts from the private kind constructor
 * and fills only that case's payload, and renders a state as short text for test messages. Because
 * equality compares every member, leaving the other payloads at their defaults keeps two states
 * with the same case and payload equal.
 */
#include "Models/AppUpdateState.h"

namespace stagora {

AppUpdateState AppUpdateState::upToDate(Date checkedAt) {
    AppUpdateState state(Kind::upToDate);
    state.checkedAt_ = checkedAt;
    return state;
}

AppUpdateState AppUpdateState::available(AppUpdateRelease release, std::int64_t partialBytes) {
    AppUpdateState state(Kind::available);
    state.release_ = std::move(release);
    state.partialBytes_ = partialBytes;
    return state;
}

AppUpdateState AppUpdateState::preparing(AppUpdateRelease release, std::optional<AppUpdateProgress> progress) {
    AppUpdateState state(Kind::preparing);
    state.release_ = std::move(release);
    state.progress_ = std::move(progress);
    return state;
}

AppUpdateState AppUpdateState::ready(AppUpdateRelease release, std::filesystem::path stagedApp) {
    AppUpdateState state(Kind::ready);
    state.release_ = std::move(release);
    state.stagedApp_ = std::move(stagedApp);
    return state;
}

AppUpdateState AppUpdateState::installing(AppUpdateRelease release) {
    AppUpdateState state(Kind::installing);
    state.release_ = std::move(release);
    return state;
}

AppUpdateState AppUpdateState::failed(std::string message, std::optional<AppUpdateRelease> release) {
    AppUpdateState state(Kind::failed);
    state.message_ = std::move(message);
    state.release_ = std::move(release);
    return state;
}

std::string describe(const AppUpdateState& state) {
    // Any state with no release, whatever its kind, shows "-" for the version.
    const std::string version = state.release() ? state.release()->version : std::string("-");
    switch (state.kind()) {
        case AppUpdateState::Kind::idle: return "idle";
        case AppUpdateState::Kind::checking: return "checking";
        case AppUpdateState::Kind::upToDate: return "upToDate";
        case AppUpdateState::Kind::available:
            // For example, release 1.2 with 5000 bytes on disk reads available(1.2, 5000).
            return "available(" + version + ", " + std::to_string(state.partialBytes()) + ")";
        case AppUpdateState::Kind::preparing: {
            std::string progress = "none";
            // With no report yet the part reads none; otherwise received/total, then the phase, as
            // in 10/200 followed by the phase text.
            if (const auto& report = state.progress()) {
                progress = std::to_string(report->receivedBytes) + "/" + std::to_string(report->totalBytes) + " " +
                           report->phase;
            }
            return "preparing(" + version + ", " + progress + ")";
        }
        case AppUpdateState::Kind::ready: return "ready(" + version + ", " + state.stagedApp().string() + ")";
        case AppUpdateState::Kind::installing: return "installing(" + version + ")";
        case AppUpdateState::Kind::failed: return "failed(" + state.message() + ", " + version + ")";
    }
    // Reached only for a kind outside the enum.
    return {};
}

}  // namespace stagora
