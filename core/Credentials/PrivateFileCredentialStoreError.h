/*
 * Declares the error thrown by the file credential store: a case together with an errno that is
 * kept only for the system case and forced to zero for all others, so two errors compare equal
 * exactly when both case and number match.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Failures of the file credential store. Its texts exist in English only.
class PrivateFileCredentialStoreError final : public Error {
public:
    enum class Case {
        system,  // a platform call failed; errorNumber() holds its errno
        unsupportedAccount,
        invalidDirectory,
        invalidFile,
        invalidOwner,
        invalidPermissions,
        valueTooLarge,
    };

    explicit PrivateFileCredentialStoreError(Case value, std::int32_t errorNumber = 0)
        : case_(value), errorNumber_(value == Case::system ? errorNumber : 0) {}
    static PrivateFileCredentialStoreError system(std::int32_t errorNumber) {
        return PrivateFileCredentialStoreError(Case::system, errorNumber);
    }

    Case value() const { return case_; }
    std::int32_t errorNumber() const { return errorNumber_; }
    std::string message() const override;
    std::string typeName() const override { return "PrivateFileCredentialStoreError"; }

    friend bool operator==(const PrivateFileCredentialStoreError& a, const PrivateFileCredentialStoreError& b) {
        return a.case_ == b.case_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    Case case_;
    std::int32_t errorNumber_;
};

}  // namespace stagora
