/*
 * Holds one of two failure cases of a REAPER-requested start and reports it through the Error
 * interface as a message, a reason code and a fixed type name.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Failures of a REAPER-requested start. The texts exist in English only.
class ReaperActionStartupError final : public Error {
public:
    enum class Case : std::uint8_t { alreadyStarted, heartbeatExpired };

    explicit ReaperActionStartupError(Case kind) : case_(kind) {}

    Case kind() const { return case_; }
    std::string message() const override;
    std::string reasonCode() const override;
    std::string typeName() const override { return "ReaperActionStartupError"; }

    // Equality compares only the stored case.
    friend bool operator==(const ReaperActionStartupError& a, const ReaperActionStartupError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace stagora
