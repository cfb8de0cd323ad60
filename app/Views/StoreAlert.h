#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtkmm.h>

#include "Stores/AppStore.h"

namespace stagora {

// The "Stagora" alert of the store's error message: shown while the store holds one; "OK" or
// any other dismissal clears the message, and the store's change then drops the dialog.
class StoreAlert {
public:
    // Shows, replaces or drops the dialog for the store's current message, over `parent`.
    void update(Gtk::Window& parent, const std::shared_ptr<AppStore>& store);
    void drop();
    Gtk::MessageDialog* dialog() { return dialog_.get(); }

private:
    std::unique_ptr<Gtk::MessageDialog> dialog_;
    std::optional<std::string> text_;
};

}  // namespace stagora
