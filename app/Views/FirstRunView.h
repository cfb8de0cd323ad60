#pragma once

#include <memory>

#include <gtkmm.h>

#include "Stores/AppStore.h"
#include "Views/FolderPicker.h"
#include "Views/InstallationView.h"
#include "Views/NoticeLine.h"
#include "Views/StoreAlert.h"
#include "Views/ReaperToolbarPicker.h"
#include "Views/StateTransferButtons.h"

namespace stagora {

// The one-page wizard shown until the first run is complete. It owns no logic: every control
// calls the store and every state shown is the store's.
class FirstRunView : public Gtk::ScrolledWindow {
public:
    explicit FirstRunView(std::shared_ptr<AppStore> store,
                          std::shared_ptr<FolderPicker> picker = FolderPicker::native());
    ~FirstRunView() override;
    // Redraws from the store's published fields.
    void update();

    Gtk::Button& continueButton() { return continueButton_; }
    // The footer's notice: one of no particular action. Those of the set-up, the modules and the
    // transfer stand beside their controls.
    Gtk::Label& noticeLabel() { return noticeLabel_; }
    NoticeLine& setupNotice() { return setupNotice_; }
    NoticeLine& modulesNotice() { return modulesNotice_; }
    NoticeLine& transferNotice() { return transferNotice_; }
    Gtk::Label& resourceFolderLabel() { return resourceFolderLabel_; }
    // The step boxes that the REAPER and module views fill.
    Gtk::Box& componentsBox() { return componentsBox_; }
    Gtk::Box& modulesBox() { return modulesBox_; }
    Gtk::Box& componentRows() { return status_.componentRows; }
    Gtk::Box& setupStatus() { return status_.setupStatus; }
    Gtk::Button& setUpButton() { return setUpButton_; }
    Gtk::Button& otherFolderButton() { return otherFolderButton_; }
    ReaperToolbarPicker& toolbarPicker() { return *toolbarPicker_; }
    StateTransferButtons& transferButtons() { return *transferButtons_; }
    // The wizard's own "Stagora" alert while the store holds an error.
    Gtk::MessageDialog* alert() { return alert_.dialog(); }

private:
    void updateAlert();

    std::shared_ptr<AppStore> store_;
    std::shared_ptr<FolderPicker> picker_;
    sigc::connection storeConnection_;
    Gtk::Box page_{Gtk::Orientation::VERTICAL, 24};
    Gtk::Box componentsBox_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Box modulesBox_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Label resourceFolderLabel_;
    Gtk::Label noticeLabel_;
    NoticeLine setupNotice_;
    NoticeLine modulesNotice_;
    NoticeLine transferNotice_;
    Gtk::Button continueButton_;
    InstallationStatusBoxes status_;
    Gtk::Button setUpButton_;
    Gtk::Button otherFolderButton_;
    ReaperToolbarPicker* toolbarPicker_ = nullptr;
    StateTransferButtons* transferButtons_ = nullptr;
    StoreAlert alert_;
};

}  // namespace stagora
