#pragma once

#include <string>

#include "Support/Error.h"

namespace stagora {

// Failures of the optional-module subsystem and of the private file helpers it owns.
class OptionalModuleError final : public Error {
public:
    enum class Case {
        // A path that is not absolute, runs through a link or "..", a foreign owner,
        // a wrong kind or mode, an oversized file, a failed exclusive creation or rename.
        unsafePath,
    };

    explicit OptionalModuleError(Case value) : case_(value) {}
    static OptionalModuleError unsafePath() { return OptionalModuleError(Case::unsafePath); }

    Case value() const { return case_; }
    std::string message() const override;
    std::string typeName() const override { return "OptionalModuleError"; }

    friend bool operator==(const OptionalModuleError& a, const OptionalModuleError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace stagora
