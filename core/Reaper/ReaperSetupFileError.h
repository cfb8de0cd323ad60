#pragma once

#include <string>

#include "Support/Error.h"

namespace stagora {

// The failure of every guarded operation on REAPER's files; its texts tell the user to
// set REAPER up by hand, to check the state, or to quit REAPER.
class ReaperSetupFileError final : public Error {
public:
    enum class Case {
        unsafePath,     // a folder or the file is not safe to read or replace, or a platform call failed
        changed,        // the file changed between reading and the check
        reaperRunning,  // REAPER was found running just before the replacement
    };

    explicit ReaperSetupFileError(Case value) : case_(value) {}
    static ReaperSetupFileError unsafePath() { return ReaperSetupFileError(Case::unsafePath); }
    static ReaperSetupFileError changed() { return ReaperSetupFileError(Case::changed); }
    static ReaperSetupFileError reaperRunning() { return ReaperSetupFileError(Case::reaperRunning); }

    Case value() const { return case_; }
    std::string message() const override;
    std::string typeName() const override { return "ReaperSetupFileError"; }

    friend bool operator==(const ReaperSetupFileError& a, const ReaperSetupFileError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace stagora
