/*
 * Keeps credentials in a mutex-guarded map from account to value, so concurrent reads,
 * replacements and removals run one at a time and nothing outlives the process.
 */
#include "Credentials/InMemoryCredentialStore.h"

namespace stagora {

std::optional<std::string> InMemoryCredentialStore::data(const std::string& account) {
    std::lock_guard guard(lock_);
    auto it = values_.find(account);
    // An unknown account reads as no value, not as an error.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemoryCredentialStore::set(std::string_view value, const std::string& account) {
    std::lock_guard guard(lock_);
    values_[account] = std::string(value);
}

void InMemoryCredentialStore::deleteAccount(const std::string& account) {
    std::lock_guard guard(lock_);
    values_.erase(account);
}

}  // namespace stagora
