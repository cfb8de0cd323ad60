/*
 * Builds the Installation screen and keeps it in step with the store. The constructor lays out
 * four framed sections (components with the REAPER set-up, optional modules, data transfer, paths)
 * with `section`, wires each button to a store task, then listens to the store's `changed` signal.
 * Every change runs `update`, which redraws notices, transfer rows, button sensitivity and paths.
 * `InstallationStatusBoxes` is shared with the wizard and rebuilds its rows only when the store's
 * values differ from those last drawn. `transferLabel` and `transferReason` turn transfer outcomes
 * into text in the window's language.
 */
#include "Views/InstallationView.h"

#include <map>

#include "Support/AppLanguage.h"
#include "Views/ComponentResultRow.h"
#include "Views/OptionalModulesView.h"
#include "Views/ReaperSetupStatusView.h"
#include "Views/SymbolIcon.h"

namespace stagora {

namespace {

// A labelled row: the label at the leading edge, the value (selectable, one line) at the trailing.
Gtk::Box* valueRow(const std::string& title, Gtk::Label& value) {
    // The row and its title label are managed, so the caller's container owns them once the row is
    // appended; `value` stays owned by whoever passed it.
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    row->append(*label);
    // Expanding pushes the value to the trailing edge, and middle ellipsis keeps both ends of a
    // long path readable in one line.
    value.set_hexpand(true);
    value.set_xalign(1);
    value.set_selectable(true);
    value.set_single_line_mode(true);
    value.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    value.add_css_class("dim-label");
    row->append(value);
    return row;
}

}  // namespace

void InstallationStatusBoxes::update(const AppStore& store) {
    // An empty `shownResults_` never equals the store's list, so the first call always fills the
    // rows; after that they are rebuilt only when the list really changes.
    if (shownResults_ != store.componentResults()) {
        shownResults_ = store.componentResults();
        fillComponentRows(componentRows, *shownResults_);
    }
    // The outer optional means "drawn at least once", the inner is the store's own report.
    // Checking the outer one explicitly makes the first call draw even when the store has no
    // report yet (inner empty).
    if (!shownReport_ || *shownReport_ != store.reaperSetupReport()) {
        shownReport_ = store.reaperSetupReport();
        fillSetupStatus(setupStatus, *shownReport_);
    }
}

void chooseReaperFolder(FolderPicker& picker, Gtk::Widget& from, const std::shared_ptr<AppStore>& store) {
    // Only a weak pointer goes into the completion, so a chooser left open does not keep the store
    // alive. If the store is gone, or the user cancelled (no folder), the answer is dropped.
    std::weak_ptr<AppStore> weak = store;
    // A widget not yet inside a window has a non-window root or none, so the cast yields null and
    // the chooser opens without a parent.
    picker.pickFolder(dynamic_cast<Gtk::Window*>(from.get_root()),
                      localized("Каталог ресурсов REAPER", "REAPER resource folder"),
                      [weak](std::optional<std::filesystem::path> folder) {
                          auto owner = weak.lock();
                          if (!owner || !folder) return;
                          // The returned task is not kept; the store runs the selection and
                          // publishes its outcome itself.
                          [[maybe_unused]] auto selecting = owner->selectReaperResource(*folder);
                      });
}

std::string InstallationView::transferReason(const std::string& reason) {
    // The transfer reports its reasons in English, as it stores them; the window says them in its
    // own language. A reason not listed here (a system error's text) is shown as it came.
    static const std::map<std::string, std::string, std::less<>> russian{
        {"Source and destination must be separate data directories.",
         "Источник и назначение должны быть разными папками данных."},
        {"Source or destination is unavailable.", "Источник или назначение недоступны."},
        {"Invalid source path.", "Недопустимый путь источника."},
        {"Source changed during transfer.", "Источник изменился во время переноса."},
        {"Copy failed.", "Не удалось скопировать."},
        {"Transferred data must belong to the current user and reject external writes.",
         "Переносимые данные должны принадлежать текущему пользователю и быть закрыты для записи другими."},
        {"Visual data directory exceeds transfer bounds.", "Папка оформлений превышает допустимые для переноса размеры."},
        {"Symbolic links are not accepted in transferred data.", "Символические ссылки в переносимых данных не принимаются."},
        {"Source must be a regular JSON file.", "Источник должен быть обычным файлом JSON."},
        {"Source file is too large.", "Файл источника слишком большой."},
        {"Visual data exceeds the 2 GiB transfer limit.", "Оформления превышают предел переноса в 2 ГиБ."},
        {"Source must contain only regular files and directories.",
         "Источник должен содержать только обычные файлы и папки."},
        {"Drafts require the current container v1 and drafts v2.",
         "Черновикам нужны текущие форматы: контейнер v1 и черновики v2."},
        {"Unsupported current Cues configuration.", "Неподдерживаемая конфигурация Cues."},
        {"Unsupported transferred document.", "Неподдерживаемый переносимый документ."},
        {"Data directory must be a canonical real directory.",
         "Папка данных должна быть настоящей папкой с каноническим путём."},
        {"Visual data must be a directory.", "Оформления должны быть папкой."},
        {"Visual data requires a current shows.json document.", "Оформлениям нужен текущий документ shows.json."},
    };
    // English needs no lookup: the reasons already arrive in English.
    if (AppLanguage::current() == AppLanguage::en) return reason;
    // An exact match wins before the patterns below, so a listed reason starting with "Unsupported
    // " never reaches the format parser.
    if (auto found = russian.find(reason); found != russian.end()) return found->second;
    // The two reasons that name the document.
    const std::string unsupported = "Unsupported ";
    const std::string needs = " format: requires current version ";
    // Example: "Unsupported shows.json format: requires current version 2." gives the document
    // between the prefix and `needs` ("shows.json") and the version between `needs` and the final
    // period ("2"). A reason without `needs` falls through unchanged.
    if (reason.starts_with(unsupported) && reason.ends_with(".")) {
        if (auto at = reason.find(needs); at != std::string::npos) {
            const std::string document = reason.substr(unsupported.size(), at - unsupported.size());
            // The length subtracts one extra character so the trailing period is left out of the
            // version.
            const std::string version =
                reason.substr(at + needs.size(), reason.size() - 1 - at - needs.size());
            return "Неподдерживаемый формат " + document + ": нужна текущая версия " + version + ".";
        }
    }
    const std::string invalid = "Invalid JSON document: ";
    if (reason.starts_with(invalid) && reason.ends_with(".")) {
        // The JSON parser's detail after the prefix is kept verbatim, trailing period included.
        return "Недопустимый документ JSON: " + reason.substr(invalid.size());
    }
    return reason;
}

std::string InstallationView::transferLabel(const CurrentStateTransferState& state) {
    using Kind = CurrentStateTransferState::Kind;
    // Rejections and failures carry their reason in `text()`, which is translated; the other kinds
    // are fixed words.
    switch (state.kind()) {
        case Kind::copied: return localized("перенесён", "transferred");
        case Kind::destinationExists: return localized("уже существует", "already exists");
        case Kind::sourceMissing: return localized("нет в источнике", "not in source");
        case Kind::rejected: return localized("отклонён: ", "rejected: ") + transferReason(state.text());
        case Kind::failed: return localized("ошибка: ", "error: ") + transferReason(state.text());
    }
    // Reached only for a value outside the listed kinds, giving an empty label.
    return {};
}

// Sections appear on the page in the order this is called. Each heading is recorded so
// `sectionTitles` can report the titles in that order; the returned inner box is where the caller
// appends the section's content.
Gtk::Box& InstallationView::section(const std::string& title) {
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->add_css_class("heading");
    heading->set_xalign(0);
    sectionLabels_.push_back(heading);
    page_.append(*heading);
    auto* frame = Gtk::make_managed<Gtk::Frame>();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    content->set_margin(12);
    frame->set_child(*content);
    page_.append(*frame);
    return *content;
}

InstallationView::InstallationView(std::shared_ptr<AppStore> store, std::shared_ptr<FolderPicker> picker)
    : store_(std::move(store)), picker_(std::move(picker)) {
    set_name("installation-view");
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_vexpand(true);

    // The components section puts the status rows, the toolbar choice, the set-up button and its
    // caption before the set-up status, so the notice sits between the instructions and the
    // result.
    auto& components = section(localized("Компоненты", "Components"));
    components.append(status_.componentRows);
    // Managed, so the components box owns the picker; the raw pointer is only kept for the
    // accessor.
    toolbarPicker_ = Gtk::make_managed<ReaperToolbarPicker>(store_);
    components.append(*toolbarPicker_);
    setUpButton_.set_label(localized("Настроить REAPER", "Set up REAPER"));
    setUpButton_.set_halign(Gtk::Align::START);
    // The task returned by the store is discarded; progress and outcome reach this view through
    // `changed`.
    setUpButton_.signal_clicked().connect([this] { [[maybe_unused]] auto task = store_->installComponents(); });
    components.append(setUpButton_);
    components.append(*makeCaption(localized(
        "Закройте REAPER перед настройкой: Stagora зарегистрирует Action, добавит кнопку на выбранную панель и "
        "включит Web Interface. Остальные кнопки и настройки REAPER сохраняются, предыдущая конфигурация копируется "
        "в резервную папку.",
        "Quit REAPER before setup: Stagora registers the Action, adds the button to the chosen toolbar and turns on "
        "the Web Interface. Other REAPER buttons and settings are kept, and the previous configuration is backed "
        "up.")));
    // Right above the status and the manual steps that the set-up notice points to.
    components.append(setupNotice_);
    components.append(status_.setupStatus);
    refreshButton_.set_label(localized("Обновить статусы", "Refresh statuses"));
    refreshButton_.set_halign(Gtk::Align::START);
    refreshButton_.signal_clicked().connect([this] { [[maybe_unused]] auto task = store_->refreshInstallation(); });
    components.append(refreshButton_);

    auto& modules = section(localized("Дополнительные модули", "Optional modules"));
    modules.append(modulesNotice_);
    modules.append(modulesBox_);
    // The modules view talks to the store directly; this screen only gives it a place and a notice
    // line above it.
    modulesBox_.append(*Gtk::make_managed<OptionalModulesView>(store_));

    auto& transfer = section(localized("Перенос данных", "Data transfer"));
    auto* explanation = Gtk::make_managed<Gtk::Label>(localized(
        "Переносятся текущие настройки, сет-листы, MIDI, Cues, черновики и оформления с медиа и шрифтами из "
        "checkout или папки данных Stagora, например скопированной с другого компьютера. Существующие данные не "
        "перезаписываются.",
        "Transfers current settings, setlists, MIDI, Cues, drafts and styles with their media and fonts from a "
        "checkout or a Stagora data folder, such as one copied from another machine. Existing data isn’t "
        "overwritten."));
    explanation->set_wrap(true);
    explanation->set_xalign(0);
    explanation->add_css_class("dim-label");
    transfer.append(*explanation);
    // The transfer buttons get the same picker as this view, so tests that answer themselves cover
    // both choosers.
    transferButtons_ = Gtk::make_managed<StateTransferButtons>(store_, picker_);
    transfer.append(*transferButtons_);
    transfer.append(transferNotice_);
    transfer.append(transferRows_);

    auto& paths = section(localized("Пути", "Paths"));
    paths.append(*valueRow(localized("Данные", "Data"), dataPath_));
    paths.append(*valueRow(localized("Каталог ресурсов REAPER", "REAPER resource folder"), reaperPath_));
    chooseFolderButton_.set_label(localized("Выбрать другой каталог REAPER…", "Choose another REAPER folder…"));
    chooseFolderButton_.set_halign(Gtk::Align::START);
    // The view itself is the anchor for finding the parent window of the chooser.
    chooseFolderButton_.signal_clicked().connect([this] { chooseReaperFolder(*picker_, *this, store_); });
    paths.append(chooseFolderButton_);
    paths.append(*valueRow("VST3", vst3Path_));

    page_.set_margin(4);
    set_child(page_);
    // Connected before the first `update`, so a change published during construction is not lost;
    // the destructor cuts it so the store never calls into a destroyed view.
    storeConnection_ = store_->changed().connect([this] { update(); });
    update();
}

InstallationView::~InstallationView() { storeConnection_.disconnect(); }

std::vector<std::string> InstallationView::sectionTitles() const {
    std::vector<std::string> titles;
    for (auto* label : sectionLabels_) titles.push_back(label->get_text());
    return titles;
}

void InstallationView::update() {
    status_.update(*store_);
    using Place = AppStore::NoticePlace;
    constexpr auto here = Place::Screen::installation;
    // The set-up line also takes notices of no particular topic, since the screen has no footer of
    // its own for them.
    setupNotice_.show(noticeAt(*store_, here, {Place::Topic::reaperSetup, Place::Topic::general}));
    modulesNotice_.show(noticeAt(*store_, here, {Place::Topic::modules}));
    transferNotice_.show(noticeAt(*store_, here, {Place::Topic::transfer}));
    // Same outer-optional rule as the status boxes: the first call always draws, later ones only
    // when the report differs.
    if (!shownTransfer_ || *shownTransfer_ != store_->transferReport()) {
        shownTransfer_ = store_->transferReport();
        while (auto* child = transferRows_.get_first_child()) transferRows_.remove(*child);
        if (const auto& report = *shownTransfer_) {
            for (const auto& item : report->items) {
                // Wrapping is asked for before `valueRow`, and single-line mode and ellipsis are
                // undone after it, so long rejection reasons wrap instead of being cut in the
                // middle.
                auto* value = Gtk::make_managed<Gtk::Label>(transferLabel(item.state));
                value->set_wrap(true);
                auto* row = valueRow(item.filename, *value);
                value->set_single_line_mode(false);
                value->set_ellipsize(Pango::EllipsizeMode::NONE);
                transferRows_.append(*row);
            }
        }
    }
    const bool busy = store_->isBusy();
    setUpButton_.set_sensitive(!busy);
    // The refresh re-reads the module statuses, which the running installation publishes itself.
    refreshButton_.set_sensitive(!busy && !store_->installingModule());
    chooseFolderButton_.set_sensitive(!busy);
    // Paths are set on every update; they are cheap and may change after the user picks another
    // REAPER folder.
    dataPath_.set_text(store_->paths().applicationSupport().string());
    reaperPath_.set_text(store_->reaperResourceURL().string());
    vst3Path_.set_text(store_->paths().vst3().string());
}

}  // namespace stagora
