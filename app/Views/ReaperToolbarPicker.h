#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtkmm.h>

#include "Stores/AppStore.h"

namespace stagora {

// Which REAPER toolbar receives the button at the next set-up: a drop-down of the main toolbar
// and the sixteen floating ones. A pick only records the choice in the store.
class ReaperToolbarPicker : public Gtk::Box {
public:
    explicit ReaperToolbarPicker(std::shared_ptr<AppStore> store);
    ~ReaperToolbarPicker() override;

    // The recorded choice, else the first toolbar already holding the button, else the main one.
    static ReaperToolbar shownSelection(const AppStore& store);
    static std::string label(ReaperToolbar toolbar, const std::optional<ReaperSetupReport>& report);

    Gtk::DropDown& dropDown() { return dropDown_; }
    // The entry texts in the drop-down's order.
    std::string entry(unsigned index) const;
    Gtk::Label& caption() { return caption_; }

private:
    void update();

    std::shared_ptr<AppStore> store_;
    sigc::connection storeConnection_;
    Glib::RefPtr<Gtk::StringList> entries_;
    Gtk::DropDown dropDown_;
    Gtk::Label caption_;
    bool updating_ = false;
};

}  // namespace stagora
