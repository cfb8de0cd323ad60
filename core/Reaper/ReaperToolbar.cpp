/*
 * Builds the fixed list of the seventeen toolbars and gives each its reaper-menu.ini section name,
 * its localized display name and REAPER's default title.
 */
#include "Reaper/ReaperToolbar.h"

#include "Support/AppLanguage.h"

namespace stagora {

const std::array<ReaperToolbar, 17>& ReaperToolbar::all() {
    static const std::array<ReaperToolbar, 17> toolbars = [] {
        // The array is first filled with main() because the type has no default constructor; slots
        // 1 to 16 are then replaced, so a toolbar's index equals its number.
        std::array<ReaperToolbar, 17> list{main(), main(), main(), main(), main(), main(), main(), main(), main(),
                                           main(), main(), main(), main(), main(), main(), main(), main()};
        for (int n = 1; n <= 16; ++n) list[static_cast<std::size_t>(n)] = floating(n);
        return list;
    }();
    return toolbars;
}

std::string ReaperToolbar::section() const {
    // Example: floating toolbar 3 has the section "Floating toolbar 3" and the default title
    // "Toolbar 3".
    return isMain() ? std::string("Main toolbar") : "Floating toolbar " + std::to_string(number_);
}

std::string ReaperToolbar::displayName() const {
    if (isMain()) return localized("Основная панель", "Main toolbar");
    std::string n = std::to_string(number_);
    return localized("Плавающая панель " + n, "Floating toolbar " + n);
}

std::string ReaperToolbar::defaultTitle() const {
    return isMain() ? std::string("Main toolbar") : "Toolbar " + std::to_string(number_);
}

}  // namespace stagora
