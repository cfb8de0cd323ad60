#pragma once

#include <string>
#include <string_view>

#include <gtkmm.h>

namespace stagora {

// The views name their symbols as the design does ("checkmark.circle.fill"); this maps each to
// the icon theme's symbolic icon that draws it on Linux. An unknown name gives the theme's
// "image-missing" so that a gap shows rather than an empty space.
std::string symbolIconName(std::string_view symbol);

// Colours of symbols and texts, as the theme's style classes.
namespace SymbolColour {
inline constexpr const char* green = "success";
inline constexpr const char* red = "error";
inline constexpr const char* orange = "warning";
inline constexpr const char* accent = "accent";
inline constexpr const char* secondary = "dim-label";
}  // namespace SymbolColour

// An image of `symbol` in `colour` (one of SymbolColour).
Gtk::Image* makeSymbolImage(std::string_view symbol, const char* colour);

// A caption line in the secondary style: wrapping and never cut, or kept to one line.
Gtk::Label* makeCaption(const std::string& text, bool wraps = true);

}  // namespace stagora
