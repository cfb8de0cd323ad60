/*
 * Carries the failure status from the secure random source when a runtime control token cannot be
 * made. It can be built only through `randomGenerationFailed`, because the constructor is private.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Support/Error.h"

namespace stagora {

// The runtime control token could not be generated.
class RuntimeControlTokenError final : public Error {
public:
    enum class Case { randomGenerationFailed };

    static RuntimeControlTokenError randomGenerationFailed(std::int32_t status) { return RuntimeControlTokenError(status); }

    // There is only one case, so this always reports it, whatever the status.
    Case value() const { return Case::randomGenerationFailed; }
    std::int32_t status() const { return status_; }
    std::string message() const override {
        return "Secure random generation failed (" + std::to_string(status_) + ").";
    }
    std::string typeName() const override { return "RuntimeControlTokenError"; }

    // Equality compares the status alone; with a single case, the status is the whole value.
    friend bool operator==(const RuntimeControlTokenError& a, const RuntimeControlTokenError& b) {
        return a.status_ == b.status_;
    }

private:
    explicit RuntimeControlTokenError(std::int32_t status) : status_(status) {}
    std::int32_t status_;
};

}  // namespace stagora
