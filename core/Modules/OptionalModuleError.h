#pragma once

#include <optional>
#include <string>

#include "Models/OptionalModuleID.h"
#include "Support/Error.h"

namespace stagora {

// Failures of the optional-module subsystem and of the private file helpers it owns.
class OptionalModuleError final : public Error {
public:
    enum class Case {
        // A required module is not installed; the payload names it.
        dependencyMissing,
        // A path that is not absolute, runs through a link or "..", a foreign owner,
        // a wrong kind or mode, an oversized file, a failed exclusive creation or rename.
        unsafePath,
        insufficientSpace,
        // Checksums, sizes or the file list differ from the package entry.
        corruptPackage,
        // The ZIP archive breaks the archive rules or cannot be unpacked safely.
        invalidArchive,
        // The offline check of a lyrics module (or another module subprocess) failed or timed out.
        failedPreflight,
        // The module's native code is malformed, built for another machine, or missing.
        invalidSignature,
    };

    explicit OptionalModuleError(Case value, std::optional<OptionalModuleID> module = std::nullopt)
        : case_(value), module_(module) {}
    static OptionalModuleError dependencyMissing(OptionalModuleID module) {
        return OptionalModuleError(Case::dependencyMissing, module);
    }
    static OptionalModuleError unsafePath() { return OptionalModuleError(Case::unsafePath); }
    static OptionalModuleError insufficientSpace() { return OptionalModuleError(Case::insufficientSpace); }
    static OptionalModuleError corruptPackage() { return OptionalModuleError(Case::corruptPackage); }
    static OptionalModuleError invalidArchive() { return OptionalModuleError(Case::invalidArchive); }
    static OptionalModuleError failedPreflight() { return OptionalModuleError(Case::failedPreflight); }
    static OptionalModuleError invalidSignature() { return OptionalModuleError(Case::invalidSignature); }

    Case value() const { return case_; }
    // The required module of dependencyMissing; nothing for the other cases.
    std::optional<OptionalModuleID> module() const { return module_; }
    std::string message() const override;
    std::string typeName() const override { return "OptionalModuleError"; }

    friend bool operator==(const OptionalModuleError& a, const OptionalModuleError& b) {
        return a.case_ == b.case_ && a.module_ == b.module_;
    }

private:
    Case case_;
    std::optional<OptionalModuleID> module_;
};

}  // namespace stagora
