#include "Runtime/RuntimeLifecycleSupport.h"

#include "Support/SecureRandom.h"
#include "Support/UTF8.h"

namespace stagora {

std::string RuntimeLifecycleSupport::safeReason(std::string_view reason) {
    std::vector<char32_t> kept;
    auto keep = [&kept](char32_t c) {
        if (kept.size() < maximumReasonScalars && (UTF8::isAlphanumeric(c) || c == '_' || c == '-' || c == '.')) {
            kept.push_back(c);
        }
    };
    if (auto scalars = UTF8::scalars(reason)) {
        for (char32_t c : *scalars) keep(c);
    } else {
        // Not UTF-8: only plain ASCII can be trusted to mean what it looks like.
        for (unsigned char c : reason) {
            if (c < 0x80) keep(c);
        }
    }
    return UTF8::encode(kept);
}

std::chrono::milliseconds RuntimeLifecycleSupport::jittered(std::chrono::nanoseconds delay, std::chrono::nanoseconds maximum) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const std::int64_t delayMs = duration_cast<milliseconds>(delay).count();
    const std::int64_t maximumMs = duration_cast<milliseconds>(maximum).count();
    std::int64_t factor = 100;
    try {
        factor = static_cast<std::int64_t>(SecureRandom::uniform(85, 115));
    } catch (...) {
        // Without a random source the delay is kept as it is.
    }
    const std::int64_t product = delayMs * factor;
    std::int64_t result = product < 100 ? 1 : product / 100;
    if (result > maximumMs) result = maximumMs;
    return milliseconds(result);
}

}  // namespace stagora
