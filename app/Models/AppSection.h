#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The main window's sections, in sidebar order.
enum class AppSection { home, installation, settings };

inline constexpr std::array<AppSection, 3> allAppSections{AppSection::home, AppSection::installation,
                                                          AppSection::settings};

std::string_view rawValue(AppSection section);
std::optional<AppSection> appSectionFromRawValue(std::string_view raw);
// The sidebar label and navigation title, in the current interface language.
std::string title(AppSection section);

}  // namespace stagora
