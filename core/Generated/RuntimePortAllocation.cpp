/*
 * Converts port allocations to and from their text forms; the three strings map one to one onto
 * the enumerators, and any other text, including other letter case, yields nothing.
 */
#include "Generated/RuntimePortAllocation.h"

namespace stagora {

std::optional<RuntimePortAllocation> RuntimePortAllocation::fromRawValue(std::string_view raw) {
    if (raw == "static") return RuntimePortAllocation(staticPort);
    if (raw == "dynamic-readiness") return RuntimePortAllocation(dynamicReadiness);
    if (raw == "disabled") return RuntimePortAllocation(disabled);
    return std::nullopt;
}

std::string_view RuntimePortAllocation::rawValue() const {
    switch (value_) {
        case staticPort: return "static";
        case dynamicReadiness: return "dynamic-readiness";
        case disabled: return "disabled";
    }
    // Reached only for a value outside the declared enumerators, which yields an empty view.
    return {};
}

}  // namespace stagora
