#pragma once

#include <gtkmm.h>

#include "Stores/InterfacePreferences.h"
#include "Views/InterfacePreferencesSections.h"

namespace stagora {

// Asks for one language synchronisation each time a widget comes on screen and cancels it when
// the widget goes away. A member of the widget: the toolkit unmaps a widget it destroys only
// after the C++ members are gone, so this lets go of the widget's signals first.
class LanguageSyncWhileShown {
public:
    LanguageSyncWhileShown(Gtk::Widget& widget, InterfacePreferences& preferences);
    ~LanguageSyncWhileShown();
    LanguageSyncWhileShown(const LanguageSyncWhileShown&) = delete;
    LanguageSyncWhileShown& operator=(const LanguageSyncWhileShown&) = delete;

private:
    MainTask<void> task_;
    sigc::connection mapped_;
    sigc::connection unmapped_;
};

// The main window's settings section: the preference sections alone. Each time it comes on
// screen it asks for one language synchronisation, cancelled when it goes away.
class PreferencesView : public Gtk::Box {
public:
    explicit PreferencesView(InterfacePreferences& preferences);
    InterfacePreferencesSections& sections() { return sections_; }

private:
    InterfacePreferencesSections sections_;
    LanguageSyncWhileShown sync_;
};

// The settings window: the preference sections and the open-at-login switch, which nothing acts
// on yet and which stays off and insensitive. 520 × 380, rebuilt when the language changes;
// Escape and Ctrl+W close it.
class SettingsView : public Gtk::Window {
public:
    static constexpr const char* openAtLoginKey = "Stagora.OpenAtLogin";
    static constexpr int width = 520;
    static constexpr int height = 380;

    SettingsView(InterfacePreferences& preferences, PreferenceStore& defaults);
    ~SettingsView() override;

    void rebuild();
    InterfacePreferencesSections* sections() { return sections_; }
    Gtk::Switch* openAtLoginSwitch() { return openAtLogin_; }

private:
    InterfacePreferences& preferences_;
    PreferenceStore& defaults_;
    sigc::connection connection_;
    AppLanguage builtLanguage_ = AppLanguage::current();
    InterfacePreferencesSections* sections_ = nullptr;
    Gtk::Switch* openAtLogin_ = nullptr;
    LanguageSyncWhileShown sync_;
};

}  // namespace stagora
