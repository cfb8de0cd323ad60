/*
 * A button that asks the folder picker for a folder and hands the answer to the store's transfer,
 * and a caption that explains the lock. update runs at construction and on every store change: it
 * disables the button while the runtime is running, starting or stopping or while the store is
 * busy, and shows the caption only for the runtime case.
 */
#include "Views/StateTransferButtons.h"

#include "Support/AppLanguage.h"

namespace stagora {

bool StateTransferButtons::transferLocked(const RuntimeState& state) {
    using Kind = RuntimeState::Kind;
    // Every other runtime kind leaves the transfer open.
    return state.kind() == Kind::running || state.kind() == Kind::starting || state.kind() == Kind::stopping;
}

StateTransferButtons::StateTransferButtons(std::shared_ptr<AppStore> store, std::shared_ptr<FolderPicker> picker)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), store_(std::move(store)), picker_(std::move(picker)) {
    set_name("state-transfer");
    button_.set_label(localized("Перенести из папки…", "Transfer from a folder…"));
    button_.set_halign(Gtk::Align::START);
    button_.signal_clicked().connect([this] { pick(); });
    append(button_);
    caption_.set_text(localized("Остановите сервер, чтобы перенести данные.", "Stop the server to transfer data."));
    caption_.set_xalign(0);
    caption_.add_css_class("caption");
    caption_.add_css_class("dim-label");
    append(caption_);
    storeConnection_ = store_->changed().connect([this] { update(); });
    update();
}

StateTransferButtons::~StateTransferButtons() { storeConnection_.disconnect(); }

void StateTransferButtons::update() {
    const bool locked = transferLocked(store_->runtimeState());
    // A busy store alone disables the button but keeps the caption hidden.
    button_.set_sensitive(!locked && !store_->isBusy());
    caption_.set_visible(locked);
}

void StateTransferButtons::pick() {
    // The answer goes to the store, never to this view, which a language change may rebuild
    // while the chooser is open.
    std::weak_ptr<AppStore> weak = store_;
    // Null when the view is not rooted in a window.
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    picker_->pickFolder(parent,
                        localized("Выберите checkout Stagora или папку данных Stagora, например скопированную с "
                                  "другого компьютера.",
                                  "Choose a Stagora checkout or a Stagora data folder, such as one copied from "
                                  "another machine."),
                        [weak](std::optional<std::filesystem::path> folder) {
                            auto store = weak.lock();
                            // A cancelled chooser gives no folder, and a store gone meanwhile
                            // gives no target: either way nothing happens.
                            if (!store || !folder) return;
                            // The returned task is not followed here; the view sees the outcome
                            // only through the store's change signal.
                            [[maybe_unused]] auto transferring = store->transferFolder(*folder);
                        });
}

}  // namespace stagora
