#pragma once

#include <cstdint>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Why the runtime's default interface language could not be read or set. The text is
// picked in the interface language in force when it is read.
class RuntimeInterfaceSettingsError final : public Error {
public:
    enum class Case : std::uint8_t { rejected, unreachable, forbidden, invalidResponse };

    static RuntimeInterfaceSettingsError rejected(int status) { return {Case::rejected, status}; }
    static RuntimeInterfaceSettingsError unreachable() { return {Case::unreachable, 0}; }
    static RuntimeInterfaceSettingsError forbidden() { return {Case::forbidden, 0}; }
    static RuntimeInterfaceSettingsError invalidResponse() { return {Case::invalidResponse, 0}; }

    Case kind() const { return case_; }
    // The HTTP status of a rejection; 0 otherwise.
    int status() const { return status_; }

    std::string message() const override;
    std::string typeName() const override { return "RuntimeInterfaceSettingsError"; }

    friend bool operator==(const RuntimeInterfaceSettingsError& a, const RuntimeInterfaceSettingsError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    RuntimeInterfaceSettingsError(Case kind, int status) : case_(kind), status_(status) {}

    Case case_;
    int status_;
};

}  // namespace stagora
