/*
 * Builds the scrollable first-run page: a header, a REAPER components step, an optional modules
 * step, state transfer buttons, and a footer with a notice and Continue. The constructor lays
 * everything out once and connects update() to the store's changed signal. update() refreshes the
 * folder line, the four notices, the busy sensitivity and the shared setup status, then the alert.
 * The alert can only be shown once the view has a window, so updateAlert also runs when the view
 * is mapped.
 */
#include "Views/FirstRunView.h"

#include "Support/AppLanguage.h"
#include "Views/ComponentResultRow.h"
#include "Views/InstallationView.h"
#include "Views/OptionalModulesView.h"
#include "Views/ReaperSetupStatusView.h"
#include "Views/SymbolIcon.h"

namespace stagora {

namespace {

// Titles the frame as the step number followed by the name, for example 1. REAPER components, and
// gives the content a 6-pixel margin.
Gtk::Frame* stepFrame(int number, const std::string& name, Gtk::Box& content) {
    auto* frame = Gtk::make_managed<Gtk::Frame>(std::to_string(number) + ". " + name);
    content.set_margin(6);
    frame->set_child(content);
    return frame;
}

}  // namespace

FirstRunView::FirstRunView(std::shared_ptr<AppStore> store, std::shared_ptr<FolderPicker> picker)
    : store_(std::move(store)), picker_(std::move(picker)) {
    set_name("first-run");
    // The page scrolls only vertically; its width follows the window.
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    page_.set_margin(32);

    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    auto* symbol = makeSymbolImage("waveform.circle.fill", SymbolColour::accent);
    symbol->set_pixel_size(52);
    symbol->set_halign(Gtk::Align::START);
    auto* heading = Gtk::make_managed<Gtk::Label>(localized("Подготовим Stagora", "Let’s set up Stagora"));
    heading->add_css_class("title-1");
    heading->set_xalign(0);
    auto* introduction = Gtk::make_managed<Gtk::Label>(
        localized("Настройте REAPER одной кнопкой. Пароль администратора не нужен; настройка работает без "
                  "запущенного REAPER и сервера.",
                  "Set up REAPER with one button. No administrator password is needed; setup works without REAPER "
                  "or the server running."));
    introduction->set_wrap(true);
    introduction->set_xalign(0);
    introduction->add_css_class("dim-label");
    header->append(*symbol);
    header->append(*heading);
    header->append(*introduction);
    page_.append(*header);

    componentsBox_.append(status_.componentRows);
    resourceFolderLabel_.set_selectable(true);
    resourceFolderLabel_.set_wrap(true);
    resourceFolderLabel_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    resourceFolderLabel_.set_xalign(0);
    resourceFolderLabel_.add_css_class("caption");
    resourceFolderLabel_.add_css_class("dim-label");
    componentsBox_.append(resourceFolderLabel_);
    toolbarPicker_ = Gtk::make_managed<ReaperToolbarPicker>(store_);
    componentsBox_.append(*toolbarPicker_);
    auto* caption = Gtk::make_managed<Gtk::Label>(
        localized("Закройте REAPER перед настройкой: Stagora зарегистрирует Action, добавит кнопку и включит Web "
                  "Interface.",
                  "Quit REAPER before setup: Stagora registers the Action, adds the button and turns on the Web "
                  "Interface."));
    caption->set_wrap(true);
    caption->set_xalign(0);
    caption->add_css_class("caption");
    caption->add_css_class("dim-label");
    componentsBox_.append(*caption);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    setUpButton_.set_label(localized("Настроить REAPER", "Set up REAPER"));
    // Setup runs as a store task that the button does not keep. The store's changed signal brings
    // its progress and results back through update().
    setUpButton_.signal_clicked().connect([this] { [[maybe_unused]] auto task = store_->installComponents(); });
    buttons->append(setUpButton_);
    otherFolderButton_.set_label(localized("Другой каталог REAPER…", "Another REAPER folder…"));
    otherFolderButton_.signal_clicked().connect([this] { chooseReaperFolder(*picker_, *this, store_); });
    buttons->append(otherFolderButton_);
    componentsBox_.append(*buttons);
    componentsBox_.append(setupNotice_);
    componentsBox_.append(status_.setupStatus);
    page_.append(*stepFrame(1, localized("Компоненты REAPER", "REAPER components"), componentsBox_));
    auto* modules = Gtk::make_managed<OptionalModulesView>(store_);
    modules->set_margin(8);
    modulesBox_.append(modulesNotice_);
    modulesBox_.append(*modules);
    page_.append(*stepFrame(2, localized("Дополнительные модули", "Optional modules"), modulesBox_));
    transferButtons_ = Gtk::make_managed<StateTransferButtons>(store_, picker_);
    page_.append(*transferButtons_);
    page_.append(transferNotice_);

    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_vexpand(true);
    page_.append(*spacer);

    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    noticeLabel_.set_xalign(0);
    noticeLabel_.set_wrap(true);
    noticeLabel_.set_hexpand(true);
    noticeLabel_.add_css_class("caption");
    noticeLabel_.add_css_class("dim-label");
    footer->append(noticeLabel_);
    continueButton_.set_label(localized("Продолжить", "Continue"));
    continueButton_.add_css_class("suggested-action");
    continueButton_.set_halign(Gtk::Align::END);
    // The initial value is only provisional; update() sets it again from the notice in the same
    // constructor.
    continueButton_.set_hexpand(!noticeLabel_.get_visible());
    // Continue is blocked only by the busy state; update() makes it insensitive while the store
    // works.
    continueButton_.signal_clicked().connect([this] { store_->completeFirstRun(); });
    footer->append(continueButton_);
    page_.append(*footer);

    set_child(page_);
    // An error that came before the wizard had a window is shown once it has one. The window
    // opens with Continue focused and as its default, not with the first selectable text (the
    // folder line) focused and its path selected.
    signal_map().connect([this] {
        if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) {
            window->set_default_widget(continueButton_);
            continueButton_.grab_focus();
        }
        updateAlert();
    });
    // Every store change redraws the view, and the direct call fills it before the first change.
    storeConnection_ = store_->changed().connect([this] { update(); });
    update();
}

// The store connection goes first, so no redraw reaches a view being destroyed; then the alert is
// dropped.
FirstRunView::~FirstRunView() {
    storeConnection_.disconnect();
    alert_.drop();
}

void FirstRunView::update() {
    resourceFolderLabel_.set_text(localized("Каталог ресурсов REAPER: ", "REAPER resource folder: ") +
                                  store_->reaperResourceURL().string());
    using Place = AppStore::NoticePlace;
    constexpr auto here = Place::Screen::wizard;
    // The general notice for the wizard goes to the footer. The setup, modules and transfer topics
    // each go to the notice inside their own step.
    const auto notice = noticeAt(*store_, here, {Place::Topic::general});
    noticeLabel_.set_visible(notice.has_value());
    noticeLabel_.set_text(notice.value_or(""));
    // With no notice, Continue takes the free width, and its END alignment keeps it at the right
    // edge.
    continueButton_.set_hexpand(!notice.has_value());
    setupNotice_.show(noticeAt(*store_, here, {Place::Topic::reaperSetup}));
    modulesNotice_.show(noticeAt(*store_, here, {Place::Topic::modules}));
    transferNotice_.show(noticeAt(*store_, here, {Place::Topic::transfer}));
    // While the store is busy, Continue, setup and the folder choice are all disabled, so no
    // second operation starts over a running one.
    const bool busy = store_->isBusy();
    continueButton_.set_sensitive(!busy);
    setUpButton_.set_sensitive(!busy);
    otherFolderButton_.set_sensitive(!busy);
    // The component rows and setup status are refreshed by the same shared status object that
    // feeds the rows appended in the constructor.
    status_.update(*store_);
    updateAlert();
}

void FirstRunView::updateAlert() {
    // The main window shows no alert while the wizard stands in for its content: this is it.
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    // Before the view is in a window there is nothing to attach the alert to; the map handler
    // calls this again once there is.
    if (!parent) return;
    alert_.update(*parent, store_);
}

}  // namespace stagora
