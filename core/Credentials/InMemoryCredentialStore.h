#pragma once

#include <map>
#include <mutex>

#include "Credentials/SecureCredentialStoring.h"

namespace stagora {

// Keeps values in memory only: any account, any size; never throws.
class InMemoryCredentialStore final : public SecureCredentialStoring {
public:
    std::optional<std::string> data(const std::string& account) override;
    void set(std::string_view value, const std::string& account) override;
    void deleteAccount(const std::string& account) override;

private:
    std::mutex lock_;
    std::map<std::string, std::string> values_;
};

}  // namespace stagora
