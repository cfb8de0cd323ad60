#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// The six optional modules, in their fixed order; written in JSON as their raw values.
enum class OptionalModuleID { lyricsSync, lyricsSyncRu, lyricsSyncEn, vision, cuesVst3, looperVst3 };

inline constexpr std::array<OptionalModuleID, 6> allOptionalModuleIDs{
    OptionalModuleID::lyricsSync, OptionalModuleID::lyricsSyncRu, OptionalModuleID::lyricsSyncEn,
    OptionalModuleID::vision,     OptionalModuleID::cuesVst3,     OptionalModuleID::looperVst3};

constexpr std::string_view rawValue(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSync: return "lyrics-sync";
        case OptionalModuleID::lyricsSyncRu: return "lyrics-sync-ru";
        case OptionalModuleID::lyricsSyncEn: return "lyrics-sync-en";
        case OptionalModuleID::vision: return "vision";
        case OptionalModuleID::cuesVst3: return "cues-vst3";
        case OptionalModuleID::looperVst3: return "looper-vst3";
    }
    return {};
}

inline std::optional<OptionalModuleID> optionalModuleIDFromRawValue(std::string_view raw) {
    for (auto id : allOptionalModuleIDs) {
        if (rawValue(id) == raw) return id;
    }
    return std::nullopt;
}

// Plug-in bundles named independently of a module value.
inline constexpr std::string_view cuesPluginBundleName = "Stagora Cues.vst3";
inline constexpr std::string_view looperPluginBundleName = "Stagora Looper.vst3";

// The modules that must be ready before this one may be installed; one level deep.
std::vector<OptionalModuleID> requiredModules(OptionalModuleID id);
// "ru" or "en" for the two language models, nothing for the rest.
std::optional<std::string_view> language(OptionalModuleID id);
// The display name in the current interface language, read anew on every call.
std::string title(OptionalModuleID id);
std::optional<std::string_view> pluginBundleName(OptionalModuleID id);

// The module states, in their fixed order; written in JSON as their raw values.
enum class ModuleInstallationState { missing, available, downloading, verifying, ready, incompatible, failed };

constexpr std::string_view rawValue(ModuleInstallationState state) {
    switch (state) {
        case ModuleInstallationState::missing: return "missing";
        case ModuleInstallationState::available: return "available";
        case ModuleInstallationState::downloading: return "downloading";
        case ModuleInstallationState::verifying: return "verifying";
        case ModuleInstallationState::ready: return "ready";
        case ModuleInstallationState::incompatible: return "incompatible";
        case ModuleInstallationState::failed: return "failed";
    }
    return {};
}

inline std::optional<ModuleInstallationState> moduleInstallationStateFromRawValue(std::string_view raw) {
    for (auto state : {ModuleInstallationState::missing, ModuleInstallationState::available,
                       ModuleInstallationState::downloading, ModuleInstallationState::verifying,
                       ModuleInstallationState::ready, ModuleInstallationState::incompatible,
                       ModuleInstallationState::failed}) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

}  // namespace stagora
