#pragma once

#include <array>
#include <compare>
#include <functional>
#include <string>

namespace stagora {

// One of the seventeen REAPER toolbars that can carry the system's button: the main
// toolbar or floating toolbar n.
class ReaperToolbar {
public:
    static constexpr ReaperToolbar main() { return ReaperToolbar(0); }
    static constexpr ReaperToolbar floating(int number) { return ReaperToolbar(number); }
    // main, then floating 1 to 16.
    static const std::array<ReaperToolbar, 17>& all();

    constexpr bool isMain() const { return number_ == 0; }
    // The floating toolbar's number; 0 for the main toolbar.
    constexpr int number() const { return number_; }

    // The name of its section in reaper-menu.ini.
    std::string section() const;
    // The name shown to the user, in the current interface language.
    std::string displayName() const;
    // The title REAPER gives it when the user did not rename it.
    std::string defaultTitle() const;

    // Ordered as in all().
    friend constexpr auto operator<=>(const ReaperToolbar&, const ReaperToolbar&) = default;

private:
    explicit constexpr ReaperToolbar(int number) : number_(number) {}
    int number_;
};

}  // namespace stagora

template <>
struct std::hash<stagora::ReaperToolbar> {
    std::size_t operator()(const stagora::ReaperToolbar& toolbar) const noexcept {
        return std::hash<int>()(toolbar.number());
    }
};
