#pragma once

#include <memory>

#include <gtkmm.h>

#include "Stores/AppStore.h"

namespace stagora {

// The one-page wizard shown until the first run is complete. It owns no logic: every control
// calls the store and every state shown is the store's.
class FirstRunView : public Gtk::ScrolledWindow {
public:
    explicit FirstRunView(std::shared_ptr<AppStore> store);
    // Redraws from the store's published fields.
    void update();

    Gtk::Button& continueButton() { return continueButton_; }
    Gtk::Label& noticeLabel() { return noticeLabel_; }
    Gtk::Label& resourceFolderLabel() { return resourceFolderLabel_; }
    // The step boxes that the REAPER and module views fill.
    Gtk::Box& componentsBox() { return componentsBox_; }
    Gtk::Box& modulesBox() { return modulesBox_; }

private:
    std::shared_ptr<AppStore> store_;
    Gtk::Box page_{Gtk::Orientation::VERTICAL, 24};
    Gtk::Box componentsBox_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Box modulesBox_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Label resourceFolderLabel_;
    Gtk::Label noticeLabel_;
    Gtk::Button continueButton_;
};

}  // namespace stagora
