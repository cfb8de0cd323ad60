/*
 * Hands out the runtime control token. In persisting mode the token is read from the credential
 * store under `account` and replaced when unusable; otherwise it lives only in this object's
 * memory. A new token is 32 bytes from the random source, Base64URL-encoded. The mutex makes
 * concurrent first calls settle on one token.
 */
#include "Runtime/RuntimeControlTokenProvider.h"

#include <array>

#include "Runtime/RuntimeControlTokenError.h"
#include "Support/Base64URL.h"
#include "Support/SecureRandom.h"
#include "Support/UTF8.h"

namespace stagora {

RuntimeControlTokenProvider::RuntimeControlTokenProvider(std::shared_ptr<SecureCredentialStoring> store,
                                                         bool persistsRuntimeControlToken)
    : RuntimeControlTokenProvider(std::move(store), persistsRuntimeControlToken,
                                  [](std::span<std::uint8_t> bytes) { return SecureRandom::fill(bytes); }) {}

RuntimeControlTokenProvider::RuntimeControlTokenProvider(std::shared_ptr<SecureCredentialStoring> store,
                                                         bool persistsRuntimeControlToken, RandomSource randomSource)
    : store_(std::move(store)),
      persistsRuntimeControlToken_(persistsRuntimeControlToken),
      randomSource_(std::move(randomSource)) {}

std::string RuntimeControlTokenProvider::loadOrCreateRuntimeControlToken() {
    std::lock_guard guard(lock_);
    if (persistsRuntimeControlToken_) {
        if (auto stored = store_->data(account)) {
            auto scalars = UTF8::scalars(*stored);
            // A stored value counts only if it is valid UTF-8 with at least 32 scalars; a shorter
            // or malformed value falls through and is overwritten.
            if (scalars && scalars->size() >= shortestUsableCharacters) return *stored;
        }
    } else if (ephemeralRuntimeControlToken_) {
        return *ephemeralRuntimeControlToken_;
    }
    std::array<std::uint8_t, tokenBytes> bytes{};
    // A nonzero status throws before anything is stored or cached.
    if (int status = randomSource_(std::span(bytes))) throw RuntimeControlTokenError::randomGenerationFailed(status);
    // 32 bytes encode to at least 43 characters, above the 32-character floor checked on load.
    std::string token = Base64URL::encode(std::span<const std::uint8_t>(bytes));
    if (persistsRuntimeControlToken_) {
        store_->set(token, account);
    } else {
        ephemeralRuntimeControlToken_ = token;
    }
    return token;
}

}  // namespace stagora
