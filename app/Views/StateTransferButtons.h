#pragma once

#include <memory>

#include <gtkmm.h>

#include "Stores/AppStore.h"
#include "Views/FolderPicker.h"

namespace stagora {

// Brings the state documents over from a folder the user picks. Locked while the runtime is
// up or the store is busy; the store refuses a transfer that the lock missed.
class StateTransferButtons : public Gtk::Box {
public:
    StateTransferButtons(std::shared_ptr<AppStore> store, std::shared_ptr<FolderPicker> picker);
    ~StateTransferButtons() override;

    // The runtime is running, starting or stopping.
    static bool transferLocked(const RuntimeState& state);

    Gtk::Button& button() { return button_; }
    Gtk::Label& caption() { return caption_; }

private:
    void update();
    void pick();

    std::shared_ptr<AppStore> store_;
    std::shared_ptr<FolderPicker> picker_;
    sigc::connection storeConnection_;
    Gtk::Button button_;
    Gtk::Label caption_;
};

}  // namespace stagora
