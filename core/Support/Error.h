#pragma once

#include <exception>
#include <string>

namespace stagora {

// Base of every error the system throws. A component derives its own type with its
// cases as an enum class; the message is built when it is read so that it follows
// the interface language in force at that moment.
class Error : public std::exception {
public:
    ~Error() override = default;

    virtual std::string message() const = 0;
    // snake_case code for logs and wire protocols; empty where none is defined.
    virtual std::string reasonCode() const { return {}; }
    // The plain name of the error's type, used as a log reason when there is no code.
    virtual std::string typeName() const = 0;

    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// The one error that cancellation of an awaited operation surfaces as.
class CancellationError final : public Error {
public:
    std::string message() const override { return "CancellationError"; }
    std::string typeName() const override { return "CancellationError"; }
};

// Whether `failure` holds a CancellationError.
bool isCancellation(const std::exception_ptr& failure);

}  // namespace stagora
