#include "Views/SymbolIcon.h"

#include <array>
#include <utility>

namespace stagora {

std::string symbolIconName(std::string_view symbol) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> map{{
        {"clock", "document-open-recent-symbolic"},
        {"xmark.octagon.fill", "dialog-error-symbolic"},
        {"shippingbox", "package-x-generic-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"checkmark.circle", "emblem-ok-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"minus.circle", "list-remove-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"waveform.circle.fill", "audio-x-generic-symbolic"},
    }};
    for (const auto& [name, icon] : map) {
        if (name == symbol) return std::string(icon);
    }
    return "image-missing";
}

namespace {

// The theme colours labels by these classes but not symbolic icons: give the icons the same
// named colours, once per display.
void installSymbolColours() {
    static bool installed = false;
    auto display = Gdk::Display::get_default();
    if (installed || !display) return;
    installed = true;
    auto provider = Gtk::CssProvider::create();
    // The accent is the selection colour, which every theme defines; a colour a theme lacks
    // (as the built-in theme lacks "accent_color") drops the rule and leaves the icon in the
    // label colour, white on white in a light theme's selected look.
    provider->load_from_data("image.success { color: @success_color; }\n"
                             "image.warning { color: @warning_color; }\n"
                             "image.error { color: @error_color; }\n"
                             "image.accent { color: @theme_selected_bg_color; }\n");
    Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Gtk::Image* makeSymbolImage(std::string_view symbol, const char* colour) {
    installSymbolColours();
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(symbolIconName(symbol));
    image->add_css_class(colour);
    return image;
}

Gtk::Label* makeCaption(const std::string& text, bool wraps) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->add_css_class("caption");
    label->add_css_class("dim-label");
    if (wraps) {
        label->set_wrap(true);
        label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    } else {
        label->set_single_line_mode(true);
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    }
    return label;
}

}  // namespace stagora
