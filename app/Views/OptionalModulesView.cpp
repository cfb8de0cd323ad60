/*
 * Lists every optional module as a card under an introduction, and redraws the introduction and
 * each card whenever the store reports a change. The cards are created once and kept in `cards_`,
 * so `update()` walks them instead of rebuilding the list.
 */
#include "Views/OptionalModulesView.h"

#include "Support/AppLanguage.h"

namespace stagora {

OptionalModulesView::OptionalModulesView(std::shared_ptr<AppStore> store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), store_(std::move(store)) {
    set_name("optional-modules");
    introduction_.add_css_class("dim-label");
    introduction_.set_xalign(0);
    introduction_.set_wrap(true);
    append(introduction_);
    // Every module is listed whatever its state; the state only changes what its card says.
    for (auto id : allOptionalModuleIDs) {
        auto* card = Gtk::make_managed<OptionalModuleCard>(store_, id);
        cards_.push_back(card);
        append(*card);
        append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
    }
    storeConnection_ = store_->changed().connect([this] { update(); });
    update();
}

// Disconnecting here keeps a later store change from calling `update()` on a view that is gone.
OptionalModulesView::~OptionalModulesView() { storeConnection_.disconnect(); }

void OptionalModulesView::update() {
    // Set again on every update, so the text follows whichever interface language is current at
    // that moment.
    introduction_.set_text(localized(
        "Основа Stagora уже установлена. Автосинхронизация, языки для неё, жесты и плагины Cues и Looper для REAPER "
        "скачиваются отдельно — только если они нужны. Загрузку можно прервать и продолжить позже.",
        "The Stagora base is already installed. Automatic lyrics sync, its languages, gestures and the Cues and "
        "Looper plug-ins for REAPER download separately, only if you need them. You can pause a download and "
        "continue later."));
    for (auto* card : cards_) card->update();
}

}  // namespace stagora
