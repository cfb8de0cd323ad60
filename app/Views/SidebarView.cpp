#include "Views/SidebarView.h"

namespace stagora {

namespace {

// The list's own handler, which the sidebar's type inherited.
gboolean (*listFocus)(GtkWidget*, GtkDirectionType) = nullptr;

gboolean sidebarFocus(GtkWidget* widget, GtkDirectionType direction) {
    // A row holds the focus: Tab leaves the sidebar from there, as if no other row followed.
    // Coming in from outside, the list's handler puts the focus on the selected row.
    const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
    if (tab && gtk_widget_get_focus_child(widget)) return FALSE;
    return listFocus(widget, direction);
}

}  // namespace

SidebarFocusPassage::SidebarFocusPassage() : Glib::ExtraClassInit(&SidebarFocusPassage::classInit) {}

void SidebarFocusPassage::classInit(void* klass, void*) {
    auto* widgetClass = static_cast<GtkWidgetClass*>(klass);
    listFocus = widgetClass->focus;
    widgetClass->focus = sidebarFocus;
}

const char* SidebarView::iconName(AppSection section) {
    switch (section) {
        case AppSection::home: return "user-home-symbolic";
        case AppSection::installation: return "package-x-generic-symbolic";
        case AppSection::settings: return "emblem-system-symbolic";
    }
    return "";
}

SidebarView::SidebarView(std::function<void(AppSection)> onSelect)
    : Glib::ObjectBase("StagoraSidebarView"), onSelect_(std::move(onSelect)) {
    set_name("sidebar");
    add_css_class("navigation-sidebar");
    set_selection_mode(Gtk::SelectionMode::SINGLE);
    set_size_request(minimumWidth, -1);
    for (auto section : allAppSections) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        box->set_margin(8);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name(iconName(section));
        auto* label = Gtk::make_managed<Gtk::Label>(title(section));
        label->set_xalign(0);
        box->append(*icon);
        box->append(*label);
        auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
        row->set_name(std::string(rawValue(section)));
        row->set_child(*box);
        append(*row);
    }
    // Return on a section row means that section, never the window's default action (Open
    // interface on Home): the key ends here once the row has had it.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [](guint keyval, guint, Gdk::ModifierType) {
            return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
        },
        false);
    add_controller(keys);
    signal_row_selected().connect([this](Gtk::ListBoxRow* row) {
        if (updating_ || !row) return;
        auto section = allAppSections.at(static_cast<std::size_t>(row->get_index()));
        if (onSelect_) onSelect_(section);
    });
}

void SidebarView::select(std::optional<AppSection> section) {
    updating_ = true;
    if (!section) {
        unselect_all();
    } else if (auto* row = get_row_at_index(static_cast<int>(*section)); row && get_selected_row() != row) {
        select_row(*row);
    }
    updating_ = false;
}

}  // namespace stagora
