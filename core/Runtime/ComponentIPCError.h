/*
 * Holds why the components socket could not be served: one of four codes plus an errno that only
 * posix() sets, and that is 0 otherwise. The constructor is private, so values come only from the
 * static factories. Equality compares both the code and the errno, so two posix errors with
 * different numbers are unequal.
 */
#pragma once

#include <string>

#include "Support/Error.h"

namespace stagora {

// Why the components socket could not be served.
class ComponentIPCError final : public Error {
public:
    enum class Code { posix, invalidNonce, socketPathTooLong, unsafeExistingPath };

    static ComponentIPCError posix(int errorNumber) { return ComponentIPCError(Code::posix, errorNumber); }
    static ComponentIPCError invalidNonce() { return ComponentIPCError(Code::invalidNonce); }
    static ComponentIPCError socketPathTooLong() { return ComponentIPCError(Code::socketPathTooLong); }
    static ComponentIPCError unsafeExistingPath() { return ComponentIPCError(Code::unsafeExistingPath); }

    Code code() const { return code_; }
    int errorNumber() const { return errno_; }

    std::string message() const override;
    std::string typeName() const override { return "ComponentIPCError"; }

    friend bool operator==(const ComponentIPCError& a, const ComponentIPCError& b) {
        return a.code_ == b.code_ && a.errno_ == b.errno_;
    }

private:
    explicit ComponentIPCError(Code code, int errorNumber = 0) : code_(code), errno_(errorNumber) {}
    Code code_;
    int errno_;
};

}  // namespace stagora
