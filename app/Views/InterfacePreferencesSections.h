#pragma once

#include <gtkmm.h>

#include "Stores/InterfacePreferences.h"

namespace stagora {

// The appearance and interface-language sections shared by the settings window and the main
// window's settings section. It stores nothing: it shows the preferences and calls them.
class InterfacePreferencesSections : public Gtk::Box {
public:
    explicit InterfacePreferencesSections(InterfacePreferences& preferences);
    ~InterfacePreferencesSections() override;

    void update();

    Gtk::ToggleButton& appearanceButton(AppAppearance appearance);
    Gtk::DropDown& languagePicker() { return languagePicker_; }
    Gtk::Spinner& spinner() { return spinner_; }
    Gtk::Label& note() { return note_; }
    Gtk::Label& error() { return error_; }

    static std::string noteText(const InterfacePreferences& preferences);

private:
    InterfacePreferences& preferences_;
    sigc::connection connection_;
    Gtk::ToggleButton appearanceButtons_[3];
    Gtk::DropDown languagePicker_;
    Gtk::Spinner spinner_;
    Gtk::Label note_;
    Gtk::Label error_;
    bool updating_ = false;
};

}  // namespace stagora
