#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Credentials/SecureCredentialStoring.h"

namespace stagora {

// The long-lived secret handed to every runtime launch: created once, then kept in
// the credential store and returned unchanged while the stored value stays usable.
class RuntimeControlTokenProvider {
public:
    static constexpr const char* account = "runtime.control-token";
    static constexpr std::size_t tokenBytes = 32;
    static constexpr std::size_t shortestUsableCharacters = 32;

    // Fills the bytes; returns 0 or a failure status.
    using RandomSource = std::function<int(std::span<std::uint8_t>)>;

    RuntimeControlTokenProvider(std::shared_ptr<SecureCredentialStoring> store, bool persistsRuntimeControlToken);
    // With another random source (tests: a failing one).
    RuntimeControlTokenProvider(std::shared_ptr<SecureCredentialStoring> store, bool persistsRuntimeControlToken,
                                RandomSource randomSource);

    // Throws the store's errors or RuntimeControlTokenError.
    std::string loadOrCreateRuntimeControlToken();

private:
    std::shared_ptr<SecureCredentialStoring> store_;
    bool persistsRuntimeControlToken_;
    std::mutex lock_;
    std::optional<std::string> ephemeralRuntimeControlToken_;
    RandomSource randomSource_;
};

}  // namespace stagora
