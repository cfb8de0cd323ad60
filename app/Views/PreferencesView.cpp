/*
 * Provides the main window's settings section and the separate settings window, both built on the
 * shared preference sections. `LanguageSyncWhileShown` ties a widget's map and unmap signals to
 * one language sync task and is held as a member of each view. `SettingsView` builds its form in
 * `rebuild()` and rebuilds when the preferences report a language other than the one it was built
 * in.
 */
#include "Views/PreferencesView.h"

namespace stagora {

LanguageSyncWhileShown::LanguageSyncWhileShown(Gtk::Widget& widget, InterfacePreferences& preferences) {
    // Each map starts a new sync and stores it in `task_` over the one held before.
    mapped_ = widget.signal_map().connect([this, &preferences] { task_ = preferences.syncWithRuntime(); });
    unmapped_ = widget.signal_unmap().connect([this] { task_.cancel(); });
}

LanguageSyncWhileShown::~LanguageSyncWhileShown() {
    mapped_.disconnect();
    unmapped_.disconnect();
    // Cancelled here too for a widget destroyed while still shown, since the unmap handler is
    // already disconnected by then.
    task_.cancel();
}

PreferencesView::PreferencesView(InterfacePreferences& preferences)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), sections_(preferences), sync_(*this, preferences) {
    append(sections_);
}

SettingsView::SettingsView(InterfacePreferences& preferences, PreferenceStore& defaults)
    : preferences_(preferences), defaults_(defaults), sync_(*this, preferences) {
    set_default_size(width, height);
    set_size_request(width, height);
    set_resizable(false);
    // Escape and Ctrl+W close it, as they close every window of its kind; closing keeps the
    // window for the next time when the application asked for that.
    auto keys = Gtk::ShortcutController::create();
    // One shortcut carries both triggers and activates the window's close action.
    keys->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("Escape|<Control>w"),
                                             Gtk::NamedAction::create("window.close")));
    add_controller(keys);
    rebuild();
    // Only a language change rebuilds; any other preference change leaves the form as it is.
    connection_ = preferences_.changed().connect([this] {
        if (preferences_.language() != builtLanguage_) rebuild();
    });
}

SettingsView::~SettingsView() { connection_.disconnect(); }

// Replaces the window's whole child with a new form, so `sections_` and `openAtLogin_` point at
// the new widgets afterwards. The switch shows the stored open-at-login value, or false when none
// is stored, and is insensitive so it cannot be toggled here.
void SettingsView::rebuild() {
    builtLanguage_ = preferences_.language();
    set_title(localized("Настройки", "Settings"));
    auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    form->set_margin(20);
    sections_ = Gtk::make_managed<InterfacePreferencesSections>(preferences_);
    form->append(*sections_);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("Открывать окно Stagora при входе", "Open the Stagora window at login"));
    title->set_hexpand(true);
    title->set_xalign(0);
    openAtLogin_ = Gtk::make_managed<Gtk::Switch>();
    openAtLogin_->set_active(defaults_.boolean(openAtLoginKey).value_or(false));
    openAtLogin_->set_sensitive(false);
    openAtLogin_->set_valign(Gtk::Align::CENTER);
    row->append(*title);
    row->append(*openAtLogin_);
    form->append(*row);
    auto* caption = Gtk::make_managed<Gtk::Label>(
        localized("Автозапуск будет включён, когда появится подписанная вспомогательная программа для входа.",
                  "Launch at login will be enabled once a signed production helper is available."));
    caption->set_xalign(0);
    caption->set_wrap(true);
    caption->add_css_class("caption");
    caption->add_css_class("dim-label");
    form->append(*caption);
    set_child(*form);
}

}  // namespace stagora
