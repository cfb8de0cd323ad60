#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace stagora {

class RuntimeLifecycleSupport {
public:
    static constexpr std::size_t maximumReasonScalars = 64;

    // Keeps only letters, marks and digits of any script and "_", "-", ".", in order,
    // and at most the first 64 of them; so a reason from a caller cannot break a log line.
    static std::string safeReason(std::string_view reason);

    // The delay spread by a random factor of 85 % to 115 %, at least 1 ms, at most `maximum`.
    static std::chrono::milliseconds jittered(std::chrono::nanoseconds delay, std::chrono::nanoseconds maximum);
};

}  // namespace stagora
