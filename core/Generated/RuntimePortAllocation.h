#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace stagora {

// How a contour assigns one of its ports.
class RuntimePortAllocation {
public:
    enum Value : std::uint8_t {
        staticPort,        // fixed at its default
        dynamicReadiness,  // chosen by the process and reported in its readiness document
        disabled,          // the contour does not open this port
    };

    constexpr RuntimePortAllocation(Value value) : value_(value) {}

    // Accepts exactly "static", "dynamic-readiness" and "disabled".
    static std::optional<RuntimePortAllocation> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    constexpr Value value() const { return value_; }

    friend constexpr bool operator==(RuntimePortAllocation a, RuntimePortAllocation b) { return a.value_ == b.value_; }

private:
    Value value_;
};

}  // namespace stagora
