/*
 * Maps each module identifier to its prerequisites, its language code, its localized display title
 * and its plug-in bundle name, each through a switch over the enum.
 */
#include "Models/OptionalModuleID.h"

#include "Support/AppLanguage.h"

namespace stagora {

// Only the two language modules depend on another module, the base lyrics-sync module; every other
// identifier, including that base module, yields an empty list.
std::vector<OptionalModuleID> requiredModules(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSyncRu:
        case OptionalModuleID::lyricsSyncEn: return {OptionalModuleID::lyricsSync};
        default: return {};
    }
}

std::optional<std::string_view> language(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSyncRu: return "ru";
        case OptionalModuleID::lyricsSyncEn: return "en";
        default: return std::nullopt;
    }
}

// Each case passes a Russian text and an English text to localized; the trailing return is reached
// only for a value outside the enum's listed cases.
std::string title(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSync: return localized("Автосинхронизация текста", "Automatic lyrics sync");
        case OptionalModuleID::lyricsSyncRu:
            return localized("Русский язык для автосинхронизации", "Russian for automatic lyrics sync");
        case OptionalModuleID::lyricsSyncEn:
            return localized("Английский язык для автосинхронизации", "English for automatic lyrics sync");
        case OptionalModuleID::vision: return localized("Модуль жестов", "Gesture module");
        case OptionalModuleID::cuesVst3: return localized("Плагин Stagora Cues", "Stagora Cues plug-in");
        case OptionalModuleID::looperVst3: return localized("Плагин Stagora Looper", "Stagora Looper plug-in");
    }
    return {};
}

// Only the two plug-in modules have a bundle name, and the names come from the header's constants
// rather than from rawValue.
std::optional<std::string_view> pluginBundleName(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::cuesVst3: return cuesPluginBundleName;
        case OptionalModuleID::looperVst3: return looperPluginBundleName;
        default: return std::nullopt;
    }
}

}  // namespace stagora
