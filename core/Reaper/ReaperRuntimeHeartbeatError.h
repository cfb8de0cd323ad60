#pragma once

#include <cstdint>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Why no runtime start may be taken up for REAPER. The text exists in English only.
class ReaperRuntimeHeartbeatError final : public Error {
public:
    enum class Case : std::uint8_t { missingOrStale };

    explicit ReaperRuntimeHeartbeatError(Case kind = Case::missingOrStale) : case_(kind) {}

    Case kind() const { return case_; }
    std::string message() const override;
    std::string reasonCode() const override;
    std::string typeName() const override { return "ReaperRuntimeHeartbeatError"; }

    friend bool operator==(const ReaperRuntimeHeartbeatError& a, const ReaperRuntimeHeartbeatError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace stagora
