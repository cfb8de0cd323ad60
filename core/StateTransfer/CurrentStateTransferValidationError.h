/*
 * Carries the English text of a broken transfer rule. Instances come only from rejected, because
 * the constructor is private, and message returns the text unchanged.
 */
#pragma once

#include <string>

#include "Support/Error.h"

namespace stagora {

// A transferred folder or document broke one of the transfer's rules. English only.
class CurrentStateTransferValidationError final : public Error {
public:
    static CurrentStateTransferValidationError rejected(std::string text) {
        return CurrentStateTransferValidationError(std::move(text));
    }

    std::string message() const override { return text_; }
    std::string typeName() const override { return "CurrentStateTransferValidationError"; }

    // Two errors are equal exactly when their texts are equal.
    friend bool operator==(const CurrentStateTransferValidationError& a, const CurrentStateTransferValidationError& b) {
        return a.text_ == b.text_;
    }

private:
    explicit CurrentStateTransferValidationError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace stagora
