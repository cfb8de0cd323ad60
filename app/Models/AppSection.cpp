/*
 * Maps each section to a fixed raw string and a localized title, and back from a raw string by
 * searching allAppSections in order.
 */
#include "Models/AppSection.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string_view rawValue(AppSection section) {
    switch (section) {
        case AppSection::home: return "home";
        case AppSection::installation: return "installation";
        case AppSection::settings: return "settings";
    }
    // Reached only for a value outside the enum.
    return {};
}

std::optional<AppSection> appSectionFromRawValue(std::string_view raw) {
    for (auto section : allAppSections) {
        // A string that matches no section's raw value yields nullopt.
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

std::string title(AppSection section) {
    switch (section) {
        case AppSection::home: return localized("Главный экран", "Home");
        case AppSection::installation: return localized("Установка", "Installation");
        case AppSection::settings: return localized("Настройки", "Settings");
    }
    return {};
}

}  // namespace stagora
