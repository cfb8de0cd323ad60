#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// Where the system keeps its small secrets, one value per account name.
class SecureCredentialStoring {
public:
    virtual ~SecureCredentialStoring() = default;

    // The stored bytes, or nothing when no value is stored.
    virtual std::optional<std::string> data(const std::string& account) = 0;
    // Stores the bytes, replacing an earlier value.
    virtual void set(std::string_view value, const std::string& account) = 0;
    // Removes the value; removing a missing value is no error.
    virtual void deleteAccount(const std::string& account) = 0;
};

}  // namespace stagora
