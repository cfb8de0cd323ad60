#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace stagora {

// The four components the application installs or ships. The raw value is the display
// name and the identity of the component's row in the window.
enum class BundledComponent { luaConnector, cuesPlugin, looperPlugin, runtime };

inline constexpr std::array<BundledComponent, 4> allBundledComponents{
    BundledComponent::luaConnector, BundledComponent::cuesPlugin, BundledComponent::looperPlugin,
    BundledComponent::runtime};

constexpr std::string_view rawValue(BundledComponent component) {
    switch (component) {
        case BundledComponent::luaConnector: return "REAPER Action and bridge";
        case BundledComponent::cuesPlugin: return "Stagora Cues VST3";
        case BundledComponent::looperPlugin: return "Stagora Looper VST3";
        case BundledComponent::runtime: return "Stagora runtime";
    }
    return {};
}

// Exactly one of the four names, compared exactly.
constexpr std::optional<BundledComponent> bundledComponentFromRawValue(std::string_view raw) {
    for (auto component : allBundledComponents) {
        if (rawValue(component) == raw) return component;
    }
    return std::nullopt;
}

}  // namespace stagora

// Hashes as its raw value does.
template <>
struct std::hash<stagora::BundledComponent> {
    std::size_t operator()(stagora::BundledComponent component) const noexcept {
        return std::hash<std::string_view>()(rawValue(component));
    }
};
