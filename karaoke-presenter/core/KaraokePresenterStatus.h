#pragma once

#include "KaraokeLineWriter.h"
#include "KaraokePresenterState.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace stagora {

// One status line of a presenter.
struct KaraokePresenterStatus {
    static constexpr std::size_t maximumLineBytes = 16384;

    KaraokePresenterState state = KaraokePresenterState::active;
    std::string displayId;
    std::optional<std::string> error;

    nlohmann::ordered_json toJSON() const;
    // Reads the same keys back; an unknown state or a wrong type is a decoder error.
    static KaraokePresenterStatus fromJSON(const nlohmann::json& object);
    bool operator==(const KaraokePresenterStatus&) const = default;
};

// Writes a presenter's status lines, never the same line twice in a row. A line that cannot be
// written ends the presenter through onWriteFailure; the failed status still counts as written.
// An error text too long for the line is cut to fit.
class KaraokeStatusEmitter {
public:
    KaraokeStatusEmitter(std::string displayID, std::function<void()> onWriteFailure,
                         std::shared_ptr<KaraokeLineWriter> output);

    void emit(KaraokePresenterState state, std::optional<std::string> error = std::nullopt);
    const std::optional<KaraokePresenterStatus>& lastStatus() const { return lastStatus_; }

private:
    std::string displayID_;
    std::function<void()> onWriteFailure_;
    std::shared_ptr<KaraokeLineWriter> output_;
    std::optional<KaraokePresenterStatus> lastStatus_;
};

}  // namespace stagora
