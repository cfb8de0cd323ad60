#pragma once

#include <string>

#include "Support/Error.h"

namespace stagora {

// The failures of fetching, verifying, downloading, preparing and handing over an
// update; also what the signed-envelope check of both feeds reports.
class AppUpdateError final : public Error {
public:
    enum class Case {
        invalidFeed,
        invalidSignature,
        feedUnavailable,
        downloadFailed,
        corruptArchive,
        invalidBundle,
        unsupportedSystem,
        notInApplications,
        notWritable,
        insufficientSpace,
        busy,
    };

    explicit AppUpdateError(Case value) : case_(value) {}
    static AppUpdateError invalidFeed() { return AppUpdateError(Case::invalidFeed); }
    static AppUpdateError invalidSignature() { return AppUpdateError(Case::invalidSignature); }
    static AppUpdateError feedUnavailable() { return AppUpdateError(Case::feedUnavailable); }

    Case value() const { return case_; }
    std::string message() const override;
    std::string reasonCode() const override;
    std::string typeName() const override { return "AppUpdateError"; }

    friend bool operator==(const AppUpdateError& a, const AppUpdateError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace stagora
