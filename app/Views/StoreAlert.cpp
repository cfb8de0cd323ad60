/*
 * Keeps at most one modal dialog in step with the store's error message: update shows a new dialog
 * when a message appears or changes, and drops it once the message is cleared. A response clears
 * the message through the main loop, and that store change then drops the dialog.
 */
#include "Views/StoreAlert.h"

namespace stagora {

void StoreAlert::drop() {
    if (dialog_) dialog_->hide();
    dialog_.reset();
    text_.reset();
}

void StoreAlert::update(Gtk::Window& parent, const std::shared_ptr<AppStore>& store) {
    const auto& message = store->errorMessage();
    if (!message) {
        drop();
        return;
    }
    // The same message already shown keeps its dialog open.
    if (dialog_ && text_ == message) return;
    text_ = message;
    dialog_ = std::make_unique<Gtk::MessageDialog>(parent, "Stagora", false, Gtk::MessageType::OTHER,
                                                   Gtk::ButtonsType::NONE, true);
    dialog_->set_secondary_text(*message);
    dialog_->add_button("OK", Gtk::ResponseType::OK);
    dialog_->set_hide_on_close(true);
    std::weak_ptr<AppStore> weak = store;
    dialog_->signal_response().connect([weak](int) {
        postToMain([weak] {
            if (auto owner = weak.lock()) owner->setErrorMessage(std::nullopt);
        });
    });
    dialog_->present();
}

}  // namespace stagora
