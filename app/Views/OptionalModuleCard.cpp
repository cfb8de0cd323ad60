/*
 * Renders one optional module's card from the store. The constructor builds a fixed widget tree
 * once and wires its buttons to store calls. `update()` reads the store again each time and only
 * changes texts, visibility, sensitivity and progress. `offer()` finds this module's status and
 * partial byte count and passes them to `OptionalModuleOffer::make`, whose action kind chooses
 * between the download button and the continue/start-over row. While this module installs, both
 * give way to a progress block: a measured bar when the store's download progress names this
 * module, a spinner otherwise.
 */
#include "Views/OptionalModuleCard.h"

#include <algorithm>

#include "Models/InstalledModule.h"
#include "Support/AppLanguage.h"
#include "Views/InterfaceLauncherView.h"
#include "Views/SymbolIcon.h"

namespace stagora {

namespace {

// Clears the text as well as hiding the label, so a detail from an earlier update does not stay
// behind in a hidden label.
void setOptionalText(Gtk::Label& label, const std::optional<std::string>& text) {
    label.set_visible(text.has_value());
    label.set_text(text.value_or(""));
}

}  // namespace

// Widgets are appended in display order and `update()` runs once at the end, so the card is never
// shown with empty texts. The card connects to no store signal itself; it redraws only when its
// owner calls `update()`.
OptionalModuleCard::OptionalModuleCard(std::shared_ptr<AppStore> store, OptionalModuleID id)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), store_(std::move(store)), id_(id) {
    set_name("optional-module-card");
    set_halign(Gtk::Align::FILL);
    set_margin_top(4);
    set_margin_bottom(4);

    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    // The module's symbol name is mapped to a theme icon name, and the secondary colour class
    // tints it like the other symbol images.
    icon_.set_from_icon_name(themeIconName(systemImage(id_)));
    icon_.add_css_class(SymbolColour::secondary);
    header->append(icon_);
    title_.add_css_class("heading");
    title_.set_xalign(0);
    header->append(title_);
    append(*header);

    // Summary and detail become dim captions; the status label keeps body size so it reads as the
    // main line.
    for (Gtk::Label* caption : {&summary_, &detail_}) {
        caption->add_css_class("caption");
        caption->add_css_class("dim-label");
    }
    // All three wrap at word or character boundaries, so long localized texts grow the card's
    // height instead of its width.
    for (Gtk::Label* label : {&summary_, &status_, &detail_}) {
        label->set_xalign(0);
        label->set_wrap(true);
        label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        append(*label);
    }

    download_.set_halign(Gtk::Align::START);
    // Download and Continue make the same store call for this id; the card does not tell a fresh
    // start from a resume.
    download_.signal_clicked().connect([this] { store_->installOptionalModule(id_); });
    append(download_);

    resumeRow_.set_valign(Gtk::Align::CENTER);
    continue_.signal_clicked().connect([this] { store_->installOptionalModule(id_); });
    startOver_.signal_clicked().connect([this] { discard(); });
    resumeRow_.append(continue_);
    resumeRow_.append(startOver_);
    append(resumeRow_);

    phase_.add_css_class("caption");
    phase_.set_xalign(0);
    bytes_.add_css_class("caption");
    bytes_.add_css_class("dim-label");
    bytes_.set_xalign(0);
    measured_.append(phase_);
    measured_.append(bar_);
    measured_.append(bytes_);
    spinner_.set_halign(Gtk::Align::START);
    progressBlock_.append(measured_);
    progressBlock_.append(spinner_);
    auto* progressButtons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    progressButtons->set_valign(Gtk::Align::CENTER);
    // Pause only cancels the store's running installation task, when there is one; unlike Cancel
    // download it does not call `discard()`.
    pause_.signal_clicked().connect([this] {
        if (const auto& task = store_->moduleInstallationTask()) task->cancel();
    });
    cancel_.add_css_class("destructive-action");
    cancel_.signal_clicked().connect([this] { discard(); });
    progressButtons->append(pause_);
    progressButtons->append(cancel_);
    progressBlock_.append(*progressButtons);
    append(progressBlock_);

    update();
}

// Reached from both Start over and Cancel download.
void OptionalModuleCard::discard() {
    // Runs on the main loop by itself; the card does not wait for it.
    [[maybe_unused]] auto discarding = store_->discardModuleDownload(id_);
}

// Linear search of the store's statuses for this id. A module with no status passes an empty
// optional, and one with no partial download passes 0 bytes. `formattedFileSize` is handed over to
// format sizes in the offer's texts.
OptionalModuleOffer OptionalModuleCard::offer() const {
    std::optional<ModuleInstallationStatus> status;
    for (const auto& candidate : store_->optionalModuleStatuses()) {
        if (candidate.id == id_) {
            status = candidate;
            break;
        }
    }
    const auto& partials = store_->optionalModulePartialBytes();
    auto partial = partials.find(id_);
    return OptionalModuleOffer::make(id_, status, store_->missingOptionalModuleDependency(id_),
                                     partial == partials.end() ? 0 : partial->second, formattedFileSize);
}

// Only the two VST3 plug-ins name themselves in the label; every other id gets a plain download
// text with the size. For example, looperVst3 reads "Download and install VST3 Looper (<size>)" in
// English.
std::string OptionalModuleCard::installLabel(std::int64_t bytes) const {
    const std::string size = formattedFileSize(bytes);
    switch (id_) {
        case OptionalModuleID::cuesVst3:
            return localized("Скачать и установить VST3 Cues (" + size + ")", "Download and install VST3 Cues (" + size + ")");
        case OptionalModuleID::looperVst3:
            return localized("Скачать и установить VST3 Looper (" + size + ")",
                             "Download and install VST3 Looper (" + size + ")");
        default: return localized("Скачать " + size, "Download " + size);
    }
}

void OptionalModuleCard::update() {
    title_.set_text(title(id_));
    summary_.set_text(summary(id_));
    const OptionalModuleOffer shown = offer();
    status_.set_text(shown.status);
    setOptionalText(detail_, shown.detail);

    // `installingModule()` is optional: the comparison is true only when a value is present and
    // equals this card's id.
    const bool installingThis = store_->installingModule() == id_;
    // Another module's installation, a partial download being deleted or a busy store keeps the
    // offers off: the manager would refuse them meanwhile.
    const bool locked =
        store_->installingModule().has_value() || store_->discardingModule().has_value() || store_->isBusy();
    using Kind = OptionalModuleOffer::Action::Kind;
    // While this module installs, both offer controls hide even if the offer still names an
    // action. The action kinds differ, so at most one of the two shows.
    download_.set_visible(!installingThis && shown.action.kind() == Kind::install);
    resumeRow_.set_visible(!installingThis && shown.action.kind() == Kind::resume);
    // Each label is set only for the action kind on show; the hidden button keeps its last label.
    if (shown.action.kind() == Kind::install) download_.set_label(installLabel(shown.action.bytes()));
    if (shown.action.kind() == Kind::resume) {
        const std::string left = formattedFileSize(shown.action.bytes());
        continue_.set_label(localized("Продолжить загрузку (осталось " + left + ")", "Continue download (" + left + " left)"));
    }
    startOver_.set_label(localized("Начать заново", "Start over"));
    // Locked offers stay visible but insensitive, so the card's layout does not jump while another
    // module downloads.
    for (Gtk::Button* button : {&download_, &continue_, &startOver_}) button->set_sensitive(!locked);

    progressBlock_.set_visible(installingThis);
    pause_.set_label(localized("Пауза", "Pause"));
    cancel_.set_label(localized("Отменить загрузку", "Cancel download"));
    const auto& progress = store_->moduleDownloadProgress();
    // A measured bar needs progress reported for this very module. Before the first report, or
    // while the progress belongs to another id, the spinner stands in.
    const bool measured = installingThis && progress && progress->id == id_;
    measured_.set_visible(measured);
    spinner_.set_visible(installingThis && !measured);
    spinner_.set_spinning(installingThis && !measured);
    if (measured) {
        phase_.set_text(progress->phase);
        // The total is floored at 1 so an unknown size of 0 cannot divide by zero, and the
        // fraction is clamped. For example, 25 of 100 bytes gives 0.25, and 5 received of 0 total
        // gives 5.0, clamped to 1.0.
        const double total = static_cast<double>(std::max<std::int64_t>(progress->totalBytes, 1));
        bar_.set_fraction(std::clamp(static_cast<double>(progress->receivedBytes) / total, 0.0, 1.0));
        const std::string received = formattedFileSize(progress->receivedBytes);
        const std::string whole = formattedFileSize(progress->totalBytes);
        bytes_.set_text(localized(received + " из " + whole, received + " of " + whole));
    }
}

}  // namespace stagora
