/*
 * Builds a vertical box with a theme picker and an interface-language picker, both showing and
 * changing one InterfacePreferences. The user's toggles and picks go straight to the preferences.
 * The preferences' changed signal calls update, which copies the stored values back into the
 * widgets. The updating_ flag is raised around that copy so the widget handlers do not send the
 * same values back as new choices.
 */
#include "Views/InterfacePreferencesSections.h"

namespace stagora {

namespace {

// The toggle handler maps a button index through this array, while appearanceButton indexes by the
// enum's integer value. Both only agree if this order matches the enum's values.
constexpr AppAppearance appearances[3] = {AppAppearance::system, AppAppearance::light, AppAppearance::dark};

Gtk::Label* sectionHeader(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->add_css_class("heading");
    label->set_xalign(0);
    return label;
}

}  // namespace

InterfacePreferencesSections::InterfacePreferencesSections(InterfacePreferences& preferences)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), preferences_(preferences) {
    append(*sectionHeader(localized("Внешний вид", "Appearance")));
    auto* appearanceRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* themeTitle = Gtk::make_managed<Gtk::Label>(localized("Тема", "Theme"));
    themeTitle->set_hexpand(true);
    themeTitle->set_xalign(0);
    appearanceRow->append(*themeTitle);
    // Three linked toggle buttons make the segmented picker.
    auto* segmented = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    segmented->add_css_class("linked");
    const std::string labels[3] = {localized("Авто", "Auto"), localized("Светлая", "Light"),
                                   localized("Тёмная", "Dark")};
    for (int index = 0; index < 3; ++index) {
        auto& button = appearanceButtons_[index];
        button.set_label(labels[index]);
        // Grouping under the first button makes the three buttons exclusive, so turning one on
        // turns the one that was on off.
        if (index > 0) button.set_group(appearanceButtons_[0]);
        button.signal_toggled().connect([this, index] {
            // In a group, toggled fires for the button going off as well as the one going on, so
            // only the newly active button sets the appearance.
            if (updating_ || !appearanceButtons_[index].get_active()) return;
            preferences_.setAppearance(appearances[index]);
        });
        segmented->append(button);
    }
    appearanceRow->append(*segmented);
    append(*appearanceRow);

    append(*sectionHeader(localized("Язык", "Language")));
    auto* languageRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* languageTitle = Gtk::make_managed<Gtk::Label>(localized("Язык интерфейса", "Interface language"));
    languageTitle->set_hexpand(true);
    languageTitle->set_xalign(0);
    languageRow->append(*languageTitle);
    // The languages' own names, never translated.
    languagePicker_.set_model(Gtk::StringList::create({"Русский", "English"}));
    languagePicker_.property_selected().signal_changed().connect([this] {
        if (updating_) return;
        auto index = languagePicker_.get_selected();
        // When nothing is selected, get_selected returns GTK's invalid position, which is far past
        // the end of the list, so this check skips it.
        if (index >= AppLanguage::allCases().size()) return;
        [[maybe_unused]] auto task = preferences_.chooseLanguage(AppLanguage::allCases()[index]);
    });
    languageRow->append(languagePicker_);
    languageRow->append(spinner_);
    append(*languageRow);
    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    note_.set_xalign(0);
    note_.set_wrap(true);
    note_.add_css_class("caption");
    note_.add_css_class("dim-label");
    error_.set_xalign(0);
    error_.set_wrap(true);
    error_.add_css_class("caption");
    error_.add_css_class("error");
    footer->append(note_);
    footer->append(error_);
    append(*footer);

    // Fills the widgets before connecting, so the first frame already shows the stored values.
    update();
    connection_ = preferences_.changed().connect([this] { update(); });
}

// Disconnecting means a later change of the preferences, which outlive this box, cannot call
// update on a destroyed widget.
InterfacePreferencesSections::~InterfacePreferencesSections() { connection_.disconnect(); }

Gtk::ToggleButton& InterfacePreferencesSections::appearanceButton(AppAppearance appearance) {
    return appearanceButtons_[static_cast<int>(appearance)];
}

std::string InterfacePreferencesSections::noteText(const InterfacePreferences& preferences) {
    // While a sync is running the spinner shows that, so the "once running" note appears only for
    // a language that is waiting and not being synced.
    if (preferences.pendingLanguage() && !preferences.isSyncingLanguage()) {
        return localized("Веб-интерфейс перейдёт на этот язык, когда Stagora запустится.",
                         "The web interface will switch to this language once Stagora is running.");
    }
    return localized("Общий с веб-интерфейсом: это язык по умолчанию для всех устройств, где язык не выбран отдельно.",
                     "Shared with the web interface: it’s the default language for all devices that haven’t chosen "
                     "their own.");
}

void InterfacePreferencesSections::update() {
    updating_ = true;
    // set_active and set_selected fire their handlers right away, which is why they sit inside the
    // updating_ window.
    appearanceButton(preferences_.appearance()).set_active(true);
    // Index 0 is "Русский" in the picker's model, so any language other than ru shows as English.
    languagePicker_.set_selected(preferences_.language() == AppLanguage::ru ? 0 : 1);
    updating_ = false;
    spinner_.set_visible(preferences_.isSyncingLanguage());
    spinner_.set_spinning(preferences_.isSyncingLanguage());
    note_.set_text(noteText(preferences_));
    error_.set_visible(preferences_.languageError().has_value());
    error_.set_text(preferences_.languageError().value_or(""));
}

}  // namespace stagora
