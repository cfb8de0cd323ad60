#pragma once

#include <optional>
#include <string>

#include "Models/OptionalModuleID.h"
#include "Support/Error.h"

namespace stagora {

// The one failure type of the optional-module machinery. Its message is picked in the
// interface language of the moment it is read.
class OptionalModuleError final : public Error {
public:
    enum class Case {
        // A required module is not ready; carries that module.
        dependencyMissing,
        invalidCatalog,
        unavailable,
        incompatible,
        busy,
        // A path that is not absolute, runs through a link or "..", a foreign owner,
        // a wrong kind or mode, an oversized file, a failed exclusive creation or rename.
        unsafePath,
        insufficientSpace,
        corruptPackage,
        invalidArchive,
        failedPreflight,
        downloadFailed,
        invalidSignature,
        downloadsUnavailable,
    };

    // Every case but dependencyMissing.
    explicit OptionalModuleError(Case value) : case_(value) {}
    static OptionalModuleError dependencyMissing(OptionalModuleID module) {
        OptionalModuleError error(Case::dependencyMissing);
        error.dependency_ = module;
        return error;
    }
    static OptionalModuleError invalidCatalog() { return OptionalModuleError(Case::invalidCatalog); }
    static OptionalModuleError unavailable() { return OptionalModuleError(Case::unavailable); }
    static OptionalModuleError incompatible() { return OptionalModuleError(Case::incompatible); }
    static OptionalModuleError busy() { return OptionalModuleError(Case::busy); }
    static OptionalModuleError unsafePath() { return OptionalModuleError(Case::unsafePath); }
    static OptionalModuleError insufficientSpace() { return OptionalModuleError(Case::insufficientSpace); }
    static OptionalModuleError corruptPackage() { return OptionalModuleError(Case::corruptPackage); }
    static OptionalModuleError invalidArchive() { return OptionalModuleError(Case::invalidArchive); }
    static OptionalModuleError failedPreflight() { return OptionalModuleError(Case::failedPreflight); }
    static OptionalModuleError downloadFailed() { return OptionalModuleError(Case::downloadFailed); }
    static OptionalModuleError invalidSignature() { return OptionalModuleError(Case::invalidSignature); }
    static OptionalModuleError downloadsUnavailable() { return OptionalModuleError(Case::downloadsUnavailable); }

    Case value() const { return case_; }
    // The module of dependencyMissing; nothing for the other cases.
    std::optional<OptionalModuleID> dependency() const { return dependency_; }
    std::string message() const override;
    std::string typeName() const override { return "OptionalModuleError"; }

    friend bool operator==(const OptionalModuleError& a, const OptionalModuleError& b) {
        return a.case_ == b.case_ && a.dependency_ == b.dependency_;
    }

private:
    Case case_;
    std::optional<OptionalModuleID> dependency_;
};

}  // namespace stagora
