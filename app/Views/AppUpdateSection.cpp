/*
 * Draws the application-update part of a screen from the store's AppUpdateState and sends its
 * buttons to the Actions callbacks. The constructor builds the widgets once and connects update()
 * to the store's changed signal. After that, update() rewrites texts, visibility and sensitivity
 * from the current state on each change. A click on the main button goes through actionClicked(),
 * which either calls an action at once or opens a confirmation dialog whose accept answer calls
 * actions_.update. detached_ is the shared switch: once detach() sets it, redraws, clicks, pause
 * and cancel do nothing.
 */
#include "Views/AppUpdateSection.h"

#include <algorithm>

#include <glib.h>

#include "Models/InstalledModule.h"
#include "Support/AppLanguage.h"

namespace stagora {

namespace {

// Gives a label the small caption look, left-aligned and wrapping; secondary adds the dimmed style
// on top.
void styleCaption(Gtk::Label& label, bool secondary) {
    label.add_css_class("caption");
    if (secondary) label.add_css_class("dim-label");
    label.set_xalign(0);
    label.set_wrap(true);
}

}  // namespace

// Converts the time point to whole Unix seconds, dropping any fraction, then formats it in the
// local time zone as hour and minute, for example 14:05. It returns an empty string when GLib
// cannot build the local time.
std::string AppUpdateSection::formattedTime(AppUpdateState::Date date) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    GDateTime* local = g_date_time_new_from_unix_local(static_cast<gint64>(seconds));
    if (!local) return {};
    gchar* text = g_date_time_format(local, "%H:%M");
    // A null result from g_date_time_format gives an empty string; g_free accepts null.
    std::string result = text ? text : "";
    g_free(text);
    g_date_time_unref(local);
    return result;
}

// Any Actions member left empty is filled with a default that calls the store. A caller can
// therefore replace any subset of the four, and every member is callable afterwards.
AppUpdateSection::AppUpdateSection(std::shared_ptr<AppStore> store, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), store_(std::move(store)), actions_(std::move(actions)) {
    set_name("app-update");
    // Empty actions go to the store, which is held weakly so that a pending click never keeps it.
    std::weak_ptr<AppStore> weak = store_;
    if (!actions_.check) {
        actions_.check = [weak] {
            if (auto store = weak.lock()) [[maybe_unused]] auto task = store->checkForAppUpdate(true);
        };
    }
    if (!actions_.update) {
        actions_.update = [weak](const AppUpdateRelease& release) {
            if (auto store = weak.lock()) store->updateApp(release);
        };
    }
    if (!actions_.install) {
        actions_.install = [weak] {
            if (auto store = weak.lock()) [[maybe_unused]] auto task = store->installAppUpdate();
        };
    }
    if (!actions_.discard) {
        actions_.discard = [weak] {
            if (auto store = weak.lock()) [[maybe_unused]] auto task = store->discardAppUpdate();
        };
    }

    header_.add_css_class("heading");
    header_.set_xalign(0);
    append(header_);

    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    version_.set_xalign(0);
    version_.set_name("app-update-version");
    texts->append(version_);
    status_.add_css_class("dim-label");
    status_.set_xalign(0);
    status_.set_wrap(true);
    status_.set_name("app-update-status");
    texts->append(status_);
    row->append(*texts);
    action_.set_valign(Gtk::Align::CENTER);
    action_.set_name("app-update-action");
    // The handler takes no state of its own; actionClicked reads the store's state at the moment
    // of the click.
    action_.signal_clicked().connect([this] { actionClicked(); });
    row->append(action_);
    spinner_.set_valign(Gtk::Align::CENTER);
    spinner_.set_size_request(16, 16);
    row->append(spinner_);
    append(*row);

    styleCaption(notes_, true);
    notes_.set_selectable(true);
    notes_.set_name("app-update-notes");
    append(notes_);

    styleCaption(progressTitle_, false);
    progressBox_.append(progressTitle_);
    progressBox_.append(progressBar_);
    styleCaption(progressAmount_, true);
    progressBox_.append(progressAmount_);
    auto* controls = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    controls->set_valign(Gtk::Align::CENTER);
    pause_.signal_clicked().connect([this] {
        // Pausing is cancelling the preparation: the store shows what is already on disk.
        if (detached_) return;
        // Only the store's current app-update task is cancelled, if there is one; without a task
        // the click does nothing.
        if (const auto& task = store_->appUpdateTask()) task->cancel();
    });
    cancelDownload_.add_css_class("destructive-action");
    cancelDownload_.signal_clicked().connect([this] {
        // Cancelling the download uses the same discard action as the store's discard operation,
        // or the caller's replacement.
        if (!detached_) actions_.discard();
    });
    controls->append(pause_);
    controls->append(cancelDownload_);
    progressBox_.append(*controls);
    append(progressBox_);

    styleCaption(installingCaption_, true);
    append(installingCaption_);
    styleCaption(failure_, false);
    failure_.add_css_class("error");
    failure_.set_name("app-update-failure");
    append(failure_);

    // Every store change redraws the whole section, and the direct call fills it before the first
    // change.
    storeConnection_ = store_->changed().connect(sigc::mem_fun(*this, &AppUpdateSection::update));
    update();
}

// Going through detach() means the store connection and any open dialog are gone before the
// widgets are destroyed.
AppUpdateSection::~AppUpdateSection() { detach(); }

void AppUpdateSection::detach() {
    // The flag is set first, so that any handler fired while the connection and dialog are being
    // dropped returns at once.
    detached_ = true;
    storeConnection_.disconnect();
    dismissConfirmation();
}

void AppUpdateSection::update() {
    if (detached_) return;
    using Kind = AppUpdateState::Kind;
    const AppUpdateState& state = store_->appUpdate();
    // Without a release the version is empty, so texts that name it read without a number.
    const std::string version = state.release() ? state.release()->version : std::string();
    // Texts are picked on every redraw, so a language change shows at the next one.
    header_.set_text(localized("Обновления", "Updates"));
    version_.set_text(localized("Версия ", "Version ") + store_->clientVersion());
    pause_.set_label(localized("Пауза", "Pause"));
    cancelDownload_.set_label(localized("Отменить загрузку", "Cancel download"));

    std::string status;
    switch (state.kind()) {
        case Kind::idle:
            status = localized("Обновления проверяются автоматически раз в сутки.",
                               "Updates are checked automatically once a day.");
            break;
        case Kind::checking: status = localized("Проверка обновлений…", "Checking for updates…"); break;
        case Kind::upToDate: {
            // checkedAt is formatted at redraw time, so the shown hour follows the local time zone
            // of that moment.
            const std::string time = formattedTime(state.checkedAt());
            status = localized("Установлена последняя версия · проверено в " + time,
                               "You have the latest version · checked at " + time);
            break;
        }
        case Kind::available:
            status = localized("Доступна версия " + version, "Version " + version + " is available");
            break;
        case Kind::preparing: status = localized("Загрузка версии " + version, "Downloading version " + version); break;
        case Kind::ready:
            status = localized("Версия " + version + " скачана и проверена",
                               "Version " + version + " is downloaded and verified");
            break;
        case Kind::installing:
            status = localized("Установка версии " + version + "…", "Installing version " + version + "…");
            break;
        case Kind::failed: status = localized("Обновление не выполнено", "The update didn’t complete"); break;
    }
    status_.set_text(status);

    // The main action, or a spinner while work runs that no button can start again.
    const bool occupied = store_->isBusy() || store_->installingModule().has_value();
    const bool spinning = state.kind() == Kind::checking || state.kind() == Kind::preparing ||
                          state.kind() == Kind::installing;
    action_.set_visible(!spinning);
    spinner_.set_visible(spinning);
    spinner_.set_spinning(spinning);
    // The highlight is cleared on every redraw, so only the available and ready states end up with
    // it.
    action_.remove_css_class("suggested-action");
    switch (state.kind()) {
        case Kind::available: {
            // The available state is taken to carry a release, because it is dereferenced without
            // a check.
            const std::int64_t size = state.release()->archive.byteSize;
            const std::int64_t partial = state.partialBytes();
            // A resumable download needs some bytes on disk and some still missing. For example, a
            // 100 MB archive with 40 MB kept reads as Continue (60 MB left). With 0 bytes kept, or
            // with at least the full size kept, the label falls back to the full size.
            if (partial >= 1 && size - partial > 0) {
                const std::string rest = formattedFileSize(size - partial);
                action_.set_label(localized("Продолжить (осталось " + rest + ")", "Continue (" + rest + " left)"));
            } else {
                const std::string full = formattedFileSize(size);
                action_.set_label(localized("Обновить (" + full + ")", "Update (" + full + ")"));
            }
            action_.add_css_class("suggested-action");
            action_.set_sensitive(!occupied);
            break;
        }
        case Kind::ready:
            action_.set_label(localized("Установить и перезапустить", "Install and relaunch"));
            action_.add_css_class("suggested-action");
            // Installing a verified download is allowed even while the store is busy.
            action_.set_sensitive(true);
            break;
        case Kind::failed:
            // A failure that still knows its release offers a retry of that release; one without a
            // release falls through to a new check.
            if (state.release()) {
                action_.set_label(localized("Повторить", "Try again"));
                action_.set_sensitive(!occupied);
                break;
            }
            [[fallthrough]];
        // The default covers idle, upToDate and the three spinning states. For the spinning states
        // the button is hidden anyway.
        default:
            action_.set_label(localized("Проверить обновления", "Check for updates"));
            action_.set_sensitive(true);
            break;
    }

    // The details of the state.
    const bool showNotes = state.kind() == Kind::available && state.release()->notes &&
                           !state.release()->notes->empty();
    notes_.set_visible(showNotes);
    notes_.set_text(showNotes ? *state.release()->notes : std::string());

    progressBox_.set_visible(state.kind() == Kind::preparing);
    if (state.kind() == Kind::preparing) {
        std::int64_t received = 0;
        std::int64_t total = state.release()->archive.byteSize;
        std::string title = localized("Подготовка", "Preparing");
        // Reported progress replaces the fallback of zero received out of the release's archive
        // size, and its phase replaces the Preparing title.
        if (const auto& progress = state.progress()) {
            received = progress->receivedBytes;
            total = progress->totalBytes;
            title = progress->phase;
        }
        progressTitle_.set_text(title);
        // A total of zero or less is raised to 1, so the division never fails. For example, 30 of
        // 120 bytes gives 0.25. Received bytes above the total are clamped to a full bar.
        const double scale = static_cast<double>(std::max<std::int64_t>(total, 1));
        progressBar_.set_fraction(std::clamp(static_cast<double>(received) / scale, 0.0, 1.0));
        const std::string receivedText = formattedFileSize(received);
        const std::string totalText = formattedFileSize(total);
        progressAmount_.set_text(localized(receivedText + " из " + totalText, receivedText + " of " + totalText));
    }

    installingCaption_.set_visible(state.kind() == Kind::installing);
    installingCaption_.set_text(localized(
        "Stagora закроется и откроется уже обновлённым. Если окно не закрылось, завершите приложение (Ctrl+Q) — "
        "обновление установится после выхода.",
        "Stagora will quit and reopen updated. If the window stays open, quit the app (Ctrl+Q) — the update "
        "installs after it exits."));

    failure_.set_visible(state.kind() == Kind::failed);
    // The failure text is cleared in every other state, so an old message never lingers hidden in
    // the label.
    failure_.set_text(state.kind() == Kind::failed ? state.message() : std::string());
}

// Dispatches the main button by the state at click time and repeats the busy test, so a click that
// arrives after the state changed still does nothing the current state forbids.
void AppUpdateSection::actionClicked() {
    if (detached_) return;
    using Kind = AppUpdateState::Kind;
    // The state is copied, not referenced, so the release passed on below stays valid while the
    // actions change the store.
    const AppUpdateState state = store_->appUpdate();
    const bool occupied = store_->isBusy() || store_->installingModule().has_value();
    switch (state.kind()) {
        case Kind::idle:
        case Kind::upToDate: actions_.check(); break;
        case Kind::available:
            // A download is never started straight away: it always goes through the confirmation.
            // While the store is occupied the click is ignored.
            if (!occupied) requestConfirmation(*state.release());
            break;
        // A ready update installs without a confirmation.
        case Kind::ready: actions_.install(); break;
        case Kind::failed:
            if (!state.release()) {
                actions_.check();
            } else if (!occupied) {
                requestConfirmation(*state.release());
            }
            break;
        // While work runs, the button is hidden behind the spinner; a stray click here is ignored.
        case Kind::checking:
        case Kind::preparing:
        case Kind::installing: break;
    }
}

// Only one confirmation exists at a time: any open dialog is closed first, and confirming_ is set
// before presenting because the heading reads its version.
void AppUpdateSection::requestConfirmation(const AppUpdateRelease& release) {
    dismissConfirmation();
    confirming_ = release;
    presentConfirmation();
}

void AppUpdateSection::presentConfirmation() {
    const std::string version = confirming_ ? confirming_->version : std::string();
    const std::string heading =
        localized("Обновить Stagora до версии " + version + "?", "Update Stagora to version " + version + "?");
    // The dialog is made transient for, and modal over, the window holding the section. Outside a
    // window it is still modal, but it has no parent.
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(gobj()));
    auto* window = GTK_IS_WINDOW(root) ? dynamic_cast<Gtk::Window*>(Glib::wrap(GTK_WIDGET(root))) : nullptr;
    if (window) {
        dialog_ = std::make_unique<Gtk::MessageDialog>(*window, heading, false, Gtk::MessageType::QUESTION,
                                                       Gtk::ButtonsType::NONE, true);
    } else {
        dialog_ = std::make_unique<Gtk::MessageDialog>(heading, false, Gtk::MessageType::QUESTION,
                                                       Gtk::ButtonsType::NONE, true);
    }
    dialog_->set_secondary_text(localized(
        "Stagora скачает и проверит обновление, затем закроется и откроется снова. Интерфейс в браузере и "
        "подключённые устройства переподключатся через несколько секунд.",
        "Stagora will download and verify the update, then quit and reopen. The browser interface and connected "
        "devices reconnect within a few seconds."));
    // Cancel first, the action last: the desktop's order, and the removal dialog's.
    dialog_->add_button(localized("Отмена", "Cancel"), Gtk::ResponseType::CANCEL);
    auto* accept = dialog_->add_button(localized("Обновить", "Update"), Gtk::ResponseType::ACCEPT);
    accept->add_css_class("suggested-action");
    dialog_->set_hide_on_close(true);
    dialog_->signal_response().connect([this](int response) {
        // Any answer closes the dialog; the dialog object goes once its own signal has returned.
        std::optional<AppUpdateRelease> presented = std::move(confirming_);
        confirming_.reset();
        std::shared_ptr<Gtk::MessageDialog> closing(std::move(dialog_));
        closing->hide();
        Glib::signal_idle().connect_once([closing] {});
        // Only an accept answer for a known release, with the section still attached, starts the
        // update; any other answer just closes the dialog.
        if (response == Gtk::ResponseType::ACCEPT && presented && !detached_) actions_.update(*presented);
    });
    dialog_->present();
}

// Clears the pending release even when no dialog is open. An open dialog is hidden, released from
// its parent window and destroyed at once, so its response handler never runs for it.
void AppUpdateSection::dismissConfirmation() {
    confirming_.reset();
    if (!dialog_) return;
    dialog_->hide();
    dialog_->unset_transient_for();
    dialog_.reset();
}

}  // namespace stagora
