/*
 * Shows the home screen: a runtime row with the Open button, an optional update section, and one
 * `ModuleRow` per installed or installable module with install, remove and reveal actions. The
 * view redraws whenever the store changes, and while mapped it polls on the store's blocking pool
 * whether REAPER is running, rebuilding the rows when that answer changes. Rows call back into the
 * view for removal, which goes through a confirmation dialog before the store moves files.
 * `detach` ends all store links, timers and pending work, and every callback checks `detached_` or
 * a weak `alive_` first.
 */
#include "Views/InterfaceLauncherView.h"

#include <map>

#include "Support/AppLanguage.h"

namespace stagora {

namespace {

// Colours the home screen needs beyond the theme's classes, installed once per display.
void installStyle() {
    // The flag is set only once a display exists, so a call made before there is one tries again
    // the next time.
    static bool installed = false;
    if (installed) return;
    auto display = Gdk::Display::get_default();
    if (!display) return;
    installed = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(
        ".stagora-running { color: #26a269; }\n"
        ".stagora-blocked { color: #e66100; }\n"
        ".stagora-installed { color: @theme_selected_bg_color; }\n");
    // Application priority lets these colours override the theme's defaults for the same classes.
    Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Gtk::Label* caption(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->add_css_class("caption");
    label->add_css_class("dim-label");
    label->set_xalign(0);
    label->set_wrap(true);
    return label;
}

}  // namespace

// Maps the symbol names modules declare to icon-theme names; for example "globe" gives
// "preferences-desktop-locale-symbolic", and an unknown name gives "image-missing-symbolic".
std::string themeIconName(const std::string& systemImage) {
    static const std::map<std::string, std::string> names{
        {"waveform", "audio-x-generic-symbolic"},
        {"puzzlepiece.extension", "application-x-addon-symbolic"},
        {"waveform.badge.plus", "audio-x-generic-symbolic"},
        {"repeat", "media-playlist-repeat-symbolic"},
        {"text.bubble", "accessories-text-editor-symbolic"},
        {"globe", "preferences-desktop-locale-symbolic"},
        {"hand.raised", "input-touchpad-symbolic"},
        {"archivebox", "package-x-generic-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
    };
    auto found = names.find(systemImage);
    return found == names.end() ? "image-missing-symbolic" : found->second;
}

// --- ModuleRow ---

ModuleRow::ModuleRow(InstalledModule module, InterfaceLauncherView& home)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), module_(std::move(module)), home_(home) {
    set_valign(Gtk::Align::START);
    set_margin_top(2);
    set_margin_bottom(2);
    set_name("module-row");

    // Installed modules get the accent colour, others the dimmed one.
    icon_.set_from_icon_name(themeIconName(module_.systemImage));
    icon_.set_pixel_size(22);
    icon_.set_size_request(28, -1);
    icon_.set_valign(Gtk::Align::START);
    icon_.add_css_class(module_.isInstalled ? "stagora-installed" : "dim-label");
    append(icon_);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    texts->set_hexpand(true);
    auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    title_.set_text(module_.title);
    title_.add_css_class("heading");
    title_.set_xalign(0);
    title_.set_wrap(true);
    status_.set_text(module_.status);
    status_.add_css_class("caption");
    status_.add_css_class("dim-label");
    status_.set_xalign(0);
    status_.set_wrap(true);
    status_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    heading->append(title_);
    heading->append(status_);
    texts->append(*heading);
    summary_.set_text(module_.summary);
    summary_.add_css_class("caption");
    summary_.add_css_class("dim-label");
    summary_.set_xalign(0);
    summary_.set_wrap(true);
    texts->append(summary_);
    // Only a blocked removal shows its reason under the summary; an available one shows its text
    // in the confirmation dialog instead.
    if (module_.removal.kind() == InstalledModule::Removal::Kind::blocked) {
        reason_ = Gtk::make_managed<Gtk::Label>(module_.removal.text());
        reason_->add_css_class("caption");
        reason_->add_css_class("stagora-blocked");
        reason_->set_xalign(0);
        texts->append(*reason_);
    }
    append(*texts);

    using Kind = InstalledModule::ID::Kind;
    const auto& install = home_.options().install;
    const bool occupied = home_.isOccupied();
    // A Remove button appears for an installed module, insensitive when removal is blocked or the
    // store is busy. A module not installed gets an Install button only when it is offered, and
    // that button is sensitive only when the matching install callback is set.
    switch (module_.removal.kind()) {
        case InstalledModule::Removal::Kind::available:
        case InstalledModule::Removal::Kind::blocked:
            action_ = Gtk::make_managed<Gtk::Button>(localized("Удалить…", "Remove…"));
            action_->add_css_class("destructive-action");
            action_->set_sensitive(module_.removal.kind() == InstalledModule::Removal::Kind::available && !occupied);
            break;
        case InstalledModule::Removal::Kind::notInstalled: {
            bool wired = false;
            switch (module_.id.kind()) {
                // An optional module also needs `canInstall`; the others depend only on whether
                // the host supplied their callback.
                case Kind::optional: wired = module_.canInstall && install.installOptionalModule; break;
                case Kind::reaperIntegration: wired = bool(install.installComponents); break;
                case Kind::cuesPlugin: wired = bool(install.installCuesPlugin); break;
                case Kind::looperPlugin: wired = bool(install.installLooperPlugin); break;
                case Kind::legacyFullPack: break;
            }
            // The plug-ins come from modules too: an unpublished one offers nothing, as a module does.
            const bool fromModule = module_.id.kind() == Kind::optional || module_.id.kind() == Kind::cuesPlugin ||
                                    module_.id.kind() == Kind::looperPlugin;
            // Example: a Cues plug-in whose module is unpublished (`canInstall` false) shows no
            // button at all, while the REAPER integration without `installComponents` shows an
            // insensitive one.
            const bool offered = module_.id.kind() != Kind::legacyFullPack && (!fromModule || module_.canInstall);
            if (offered) {
                action_ = Gtk::make_managed<Gtk::Button>(localized("Установить", "Install"));
                action_->set_sensitive(wired && !occupied);
            }
            break;
        }
    }
    if (action_) {
        action_->set_valign(Gtk::Align::CENTER);
        action_->set_margin_start(12);
        // Both Remove and Install go through `actionClicked`, which checks the state again at
        // click time.
        action_->signal_clicked().connect([this] { actionClicked(); });
        append(*action_);
    }

    // The context menu: reveal the first location while something is installed there.
    if (offersReveal()) {
        // Registering the group under the "row" prefix is what makes "row.reveal" in the menu
        // model resolve to this row's action.
        auto actions = Gio::SimpleActionGroup::create();
        actions->add_action("reveal", [this] { reveal(); });
        insert_action_group("row", actions);
        auto model = Gio::Menu::create();
        model->append(localized("Показать в файловом менеджере", "Show in file manager"), "row.reveal");
        menu_ = Gtk::make_managed<Gtk::PopoverMenu>(model);
        // The popover is parented to the row so it can point at a spot inside it.
        menu_->set_parent(*this);
        menu_->set_has_arrow(false);
        auto click = Gtk::GestureClick::create();
        click->set_button(GDK_BUTTON_SECONDARY);
        click->signal_pressed().connect([this](int, double x, double y) {
            // A one-pixel rectangle at the press point makes the menu open where the user clicked.
            Gdk::Rectangle at(static_cast<int>(x), static_cast<int>(y), 1, 1);
            menu_->set_pointing_to(at);
            menu_->popup();
        });
        add_controller(click);
        // The same menu behind a button, for the keyboard and for those who never right-click.
        moreButton_ = Gtk::make_managed<Gtk::MenuButton>();
        moreButton_->set_icon_name("view-more-symbolic");
        // Shares the model with the popover, so both menus fire the same "row.reveal" action.
        moreButton_->set_menu_model(model);
        moreButton_->set_tooltip_text(localized("Ещё", "More"));
        moreButton_->add_css_class("flat");
        moreButton_->set_valign(Gtk::Align::CENTER);
        append(*moreButton_);
    }
}

// Revealing needs both an installation and somewhere to show it; an empty list of locations offers
// nothing.
bool ModuleRow::offersReveal() const { return module_.isInstalled && !module_.locations.empty(); }

void ModuleRow::reveal() {
    // Checked again because the action can be fired even if the row's state changed underneath the
    // menu.
    if (!offersReveal()) return;
    FileRevealer::reveal(module_.locations.front(), home_.options().openFolder);
}

void ModuleRow::actionClicked() {
    using Kind = InstalledModule::ID::Kind;
    // An available removal goes to the view, which asks for confirmation before the store removes
    // anything.
    if (module_.removal.kind() == InstalledModule::Removal::Kind::available) {
        home_.requestRemoval(module_);
        return;
    }
    // Blocked removals do nothing, and an install is refused while the store is occupied, since a
    // button's sensitivity can lag behind the store.
    if (module_.removal.kind() != InstalledModule::Removal::Kind::notInstalled || home_.isOccupied()) return;
    const auto& install = home_.options().install;
    switch (module_.id.kind()) {
        case Kind::optional:
            if (module_.canInstall && install.installOptionalModule) install.installOptionalModule(module_.id.module());
            break;
        case Kind::reaperIntegration:
            if (install.installComponents) install.installComponents();
            break;
        case Kind::cuesPlugin:
            if (install.installCuesPlugin) install.installCuesPlugin();
            break;
        case Kind::looperPlugin:
            if (install.installLooperPlugin) install.installLooperPlugin();
            break;
        case Kind::legacyFullPack: break;
    }
}

// --- InterfaceLauncherView ---

InterfaceLauncherView::InterfaceLauncherView(std::shared_ptr<AppStore> store)
    : InterfaceLauncherView(std::move(store), Options{}) {}

InterfaceLauncherView::InterfaceLauncherView(std::shared_ptr<AppStore> store, Options options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), store_(std::move(store)), options_(std::move(options)) {
    installStyle();
    set_name("home");
    // The first answer is taken here synchronously so the first rows already reflect it; later
    // checks run on the pool.
    reaperRunning_ = options_.reaperRunning ? options_.reaperRunning() : false;

    // The runtime row.
    runtimeRow_.set_margin_top(4);
    runtimeRow_.set_margin_bottom(4);
    runtimeIcon_.set_from_icon_name(themeIconName("waveform"));
    runtimeIcon_.set_pixel_size(28);
    runtimeIcon_.set_size_request(36, -1);
    runtimeRow_.append(runtimeIcon_);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_valign(Gtk::Align::CENTER);
    texts->set_hexpand(true);
    auto* name = Gtk::make_managed<Gtk::Label>("Stagora");
    name->add_css_class("heading");
    name->set_xalign(0);
    texts->append(*name);
    statusLabel_.add_css_class("dim-label");
    statusLabel_.set_xalign(0);
    statusLabel_.set_wrap(true);
    texts->append(statusLabel_);
    runtimeRow_.append(*texts);
    openButton_.set_label(localized("Открыть интерфейс", "Open interface"));
    openButton_.set_name("open-interface");
    openButton_.add_css_class("suggested-action");
    openButton_.set_valign(Gtk::Align::CENTER);
    // The button is only sensitive while the store can open the interface; see `updateRuntime`.
    openButton_.signal_clicked().connect([this] { store_->openInterface(); });
    runtimeRow_.append(openButton_);
    append(runtimeRow_);

    // The application's own updates, only when the bundle configures them.
    if (store_->appUpdater()) {
        // Managed, so this box owns the section; the pointer is kept to detach it and is cleared
        // in the destructor.
        updateSection_ = Gtk::make_managed<AppUpdateSection>(store_);
        append(*updateSection_);
    }

    // The modules section.
    auto* modules = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto* header = Gtk::make_managed<Gtk::Label>(localized("Модули", "Modules"));
    header->add_css_class("heading");
    header->set_xalign(0);
    modules->append(*header);
    modules->append(modulesList_);
    progressSection_.append(progress_);
    progressLabel_.add_css_class("caption");
    progressLabel_.set_xalign(0);
    progressSection_.append(progressLabel_);
    cancelDownload_.set_label(localized("Отменить загрузку", "Cancel download"));
    cancelDownload_.set_halign(Gtk::Align::START);
    cancelDownload_.signal_clicked().connect([this] {
        // Cancels the store's current module installation task if one exists; otherwise the click
        // does nothing.
        if (const auto& task = store_->moduleInstallationTask()) task->cancel();
    });
    progressSection_.append(cancelDownload_);
    modules->append(progressSection_);
    modules->append(*caption(localized(
        "Удалённые файлы перемещаются в Корзину. Модули из каталога Stagora устанавливаются здесь же.",
        "Removed files are moved to the Trash. Modules from the Stagora catalog are installed here too.")));
    append(*modules);

    // The notice of an action taken here; it scrolls into sight when it comes.
    append(noticeLine_);

    // The screen scrolls when its rows do not fit the window: what was built above moves into
    // one column inside a scrolled window, which this box then holds alone.
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, get_spacing());
    // Moves each child into `column`, so afterwards this box holds only the scroller and the order
    // of the rows is kept.
    while (auto* child = get_first_child()) {
        // Held while it changes parents: a managed widget that loses its last parent is deleted.
        child->reference();
        remove(*child);
        column->append(*child);
        child->unreference();
    }
    scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_->set_vexpand(true);
    scroller_->set_child(*column);
    append(*scroller_);

    // Polling and the installation refresh run only while the screen is mapped; unmapping stops
    // both.
    signal_map().connect([this] { shown(); });
    signal_unmap().connect([this] { hidden(); });
    signal_realize().connect([this] {
        // Return opens the interface: the button is the window's default widget.
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(gobj()));
        // Set at realize time because only then is the screen inside its window.
        if (GTK_IS_WINDOW(root)) gtk_window_set_default_widget(GTK_WINDOW(root), GTK_WIDGET(openButton_.gobj()));
    });
    signal_unrealize().connect([this] {
        // The window must not keep a button that goes with this screen.
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(gobj()));
        // Cleared only if the button is still the default, so another screen's default widget is
        // left alone.
        if (GTK_IS_WINDOW(root) &&
            gtk_window_get_default_widget(GTK_WINDOW(root)) == GTK_WIDGET(openButton_.gobj())) {
            gtk_window_set_default_widget(GTK_WINDOW(root), nullptr);
        }
    });
    // Connected before the first `update`; `detach` cuts it so the store never calls a destroyed
    // view.
    storeConnection_ = store_->changed().connect(sigc::mem_fun(*this, &InterfaceLauncherView::update));
    update();
}

InterfaceLauncherView::~InterfaceLauncherView() {
    // The toolkit finalizes this widget after its children: the update section is gone by now
    // and detached itself on the way.
    updateSection_ = nullptr;
    detach();
}

void InterfaceLauncherView::detach() {
    // From here on every timer, signal and pool answer that still arrives returns early.
    detached_ = true;
    // Expires the weak pointers held by pending REAPER checks, so their answers are dropped on the
    // main thread.
    alive_.reset();
    storeConnection_.disconnect();
    reaperCheck_.disconnect();
    pulse_.disconnect();
    if (refreshTask_) refreshTask_->cancel();
    refreshTask_.reset();
    dismissRemovalDialog();
    if (updateSection_) updateSection_->detach();
}

// Busy covers store tasks such as set-up; a module installation counts as well, so install and
// remove buttons stay off during either.
bool InterfaceLauncherView::isOccupied() const { return store_->isBusy() || store_->installingModule().has_value(); }

void InterfaceLauncherView::shown() {
    if (detached_) return;
    checkReaper();
    // Dropping any earlier timer first means a repeated map never leaves two polls running.
    reaperCheck_.disconnect();
    reaperCheck_ = Glib::signal_timeout().connect(
        [this] {
            checkReaper();
            return true;
        },
        static_cast<unsigned>(options_.reaperCheckInterval.count()));
    // A refresh still running from an earlier showing is cancelled before a new one starts.
    if (refreshTask_) refreshTask_->cancel();
    refreshTask_ = store_->refreshInstallation();
}

void InterfaceLauncherView::hidden() {
    reaperCheck_.disconnect();
    // Stops an unfinished refresh so its results do not arrive for a screen no longer shown.
    if (refreshTask_) refreshTask_->cancel();
    refreshTask_.reset();
}

void InterfaceLauncherView::checkReaper() {
    // At most one lookup runs at a time; a tick that comes while one is out is skipped.
    if (detached_ || isCheckingReaper_) return;
    // Without a way to look, REAPER is treated as not running.
    if (!options_.reaperRunning) {
        showReaperRunning(false);
        return;
    }
    // The look walks the whole process table, which must not hold up drawing: it runs on the
    // pool and its answer comes back here, unless the screen was let go meanwhile.
    isCheckingReaper_ = true;
    // The callback is copied so the pool job does not read `options_` through `this`.
    auto look = options_.reaperRunning;
    std::weak_ptr<bool> alive = alive_;
    asio::post(store_->coreLoop().blockingPool(), [this, look, alive] {
        const bool running = look();
        postToMain([this, alive, running] {
            // `this` is only used after the lock succeeds, which proves the view has not been
            // detached.
            if (!alive.lock()) return;
            isCheckingReaper_ = false;
            showReaperRunning(running);
        });
    });
}

void InterfaceLauncherView::showReaperRunning(bool running) {
    // Rows are rebuilt only when the answer changes, since `installedModules` depends on it.
    if (detached_ || running == reaperRunning_) return;
    reaperRunning_ = running;
    rebuildRows();
}

void InterfaceLauncherView::update() {
    if (detached_) return;
    updateRuntime();
    rebuildRows();
    updateProgress();
    // Notices of actions taken on another screen are shown there.
    const bool here = store_->noticePlace().screen == AppStore::NoticePlace::Screen::home;
    noticeLine_.show(here ? store_->notice() : std::nullopt);
}

void InterfaceLauncherView::updateRuntime() {
    // Only the running state colours the icon; every other state is dimmed.
    const bool running = store_->runtimeState().kind() == RuntimeState::Kind::running;
    if (running) {
        runtimeIcon_.remove_css_class("dim-label");
        runtimeIcon_.add_css_class("stagora-running");
    } else {
        runtimeIcon_.remove_css_class("stagora-running");
        runtimeIcon_.add_css_class("dim-label");
    }
    if (store_->canOpenInterface()) {
        statusLabel_.set_text(
            localized("Работает · интерфейс откроется в браузере", "Running · the interface opens in the browser"));
    } else {
        // Names the current runtime state, so the user sees why the button is off.
        const std::string label = displayLabel(store_->runtimeState());
        statusLabel_.set_text(localized("Runtime " + label + " · интерфейс станет доступен после запуска",
                                        "Runtime " + label + " · the interface becomes available once it’s running"));
    }
    openButton_.set_sensitive(store_->canOpenInterface());
}

void InterfaceLauncherView::rebuildRows() {
    // The module list depends on whether REAPER runs, as some removals are blocked while it does.
    auto modules = store_->installedModules(reaperRunning_);
    // The sensitivity of the buttons follows the store even when the rows stay the same.
    const bool occupied = isOccupied();
    auto shown = rows();
    // Unchanged modules keep their rows and only the button sensitivity is recomputed, so a busy
    // flag flipping does not rebuild every row. An empty list has no rows and always takes the
    // rebuild path, which is harmless.
    if (modules == shownModules_ && !shown.empty()) {
        for (auto* row : shown) {
            if (!row->actionButton()) continue;
            const auto kind = row->module().removal.kind();
            // Example: a blocked removal stays insensitive; an available one is sensitive exactly
            // when the store is not occupied.
            bool sensitive = !occupied && kind != InstalledModule::Removal::Kind::blocked;
            if (kind == InstalledModule::Removal::Kind::notInstalled) {
                const auto& install = options_.install;
                switch (row->module().id.kind()) {
                    case InstalledModule::ID::Kind::optional: sensitive &= bool(install.installOptionalModule); break;
                    case InstalledModule::ID::Kind::reaperIntegration: sensitive &= bool(install.installComponents); break;
                    case InstalledModule::ID::Kind::cuesPlugin: sensitive &= bool(install.installCuesPlugin); break;
                    case InstalledModule::ID::Kind::looperPlugin: sensitive &= bool(install.installLooperPlugin); break;
                    // The legacy pack never gets an Install button, so this case only guards
                    // against a button present for another reason.
                    case InstalledModule::ID::Kind::legacyFullPack: sensitive = false; break;
                }
            }
            row->actionButton()->set_sensitive(sensitive);
        }
        return;
    }
    while (auto* child = modulesList_.get_first_child()) modulesList_.remove(*child);
    shownModules_ = modules;
    for (auto& module : modules) modulesList_.append(*Gtk::make_managed<ModuleRow>(module, *this));
}

std::vector<ModuleRow*> InterfaceLauncherView::rows() {
    std::vector<ModuleRow*> found;
    for (auto* child = modulesList_.get_first_child(); child; child = child->get_next_sibling()) {
        // The cast skips any child that is not a module row.
        if (auto* row = dynamic_cast<ModuleRow*>(child)) found.push_back(row);
    }
    return found;
}

void InterfaceLauncherView::updateProgress() {
    const auto& progress = store_->moduleDownloadProgress();
    progressSection_.set_visible(progress.has_value());
    if (!progress) {
        pulse_.disconnect();
        return;
    }
    progressLabel_.set_text(progress->phase);
    // Example: 5 MiB received of 20 MiB sets the bar to 0.25; the clamp keeps a count above the
    // total at a full bar.
    if (progress->totalBytes > 0) {
        pulse_.disconnect();
        // `max` keeps the division off zero even if the total were tiny or misreported.
        const double total = std::max(1.0, static_cast<double>(progress->totalBytes));
        progress_.set_fraction(std::clamp(static_cast<double>(progress->receivedBytes) / total, 0.0, 1.0));
    } else if (!pulse_.connected()) {
        // The total is not known yet: the bar pulses instead of dividing by nothing.
        progress_.pulse();
        pulse_ = Glib::signal_timeout().connect(
            [this] {
                progress_.pulse();
                return true;
            },
            120);
    }
}

void InterfaceLauncherView::requestRemoval(const InstalledModule& module) {
    // Only an available removal is confirmed; blocked and not-installed modules are ignored.
    if (module.removal.kind() != InstalledModule::Removal::Kind::available) return;
    // A copy is kept so the dialog does not depend on the row, which a rebuild may destroy while
    // it is open.
    pendingRemoval_ = module;
    presentRemovalDialog();
}

void InterfaceLauncherView::presentRemovalDialog() {
    if (!pendingRemoval_) return;
    const std::string title = pendingRemoval_->title;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(gobj()));
    // Without a window root the dialog opens on its own; both forms are modal.
    auto* window = GTK_IS_WINDOW(root) ? dynamic_cast<Gtk::Window*>(Glib::wrap(GTK_WIDGET(root))) : nullptr;
    const std::string heading = localized("Удалить «" + title + "»?", "Remove “" + title + "”?");
    if (window) {
        dialog_ = std::make_unique<Gtk::MessageDialog>(*window, heading, false, Gtk::MessageType::WARNING,
                                                       Gtk::ButtonsType::NONE, true);
    } else {
        dialog_ = std::make_unique<Gtk::MessageDialog>(heading, false, Gtk::MessageType::WARNING,
                                                       Gtk::ButtonsType::NONE, true);
    }
    if (pendingRemoval_->removal.kind() == InstalledModule::Removal::Kind::available) {
        dialog_->set_secondary_text(pendingRemoval_->removal.text());
    }
    dialog_->add_button(localized("Отмена", "Cancel"), Gtk::ResponseType::CANCEL);
    auto* trash = dialog_->add_button(localized("Переместить в Корзину", "Move to Trash"), Gtk::ResponseType::ACCEPT);
    trash->add_css_class("destructive-action");
    dialog_->set_hide_on_close(true);
    // Captured by value because `pendingRemoval_` is cleared when the answer comes in.
    const InstalledModule presented = *pendingRemoval_;
    dialog_->signal_response().connect([this, presented](int response) {
        // Any answer closes the dialog; the removal runs in the store after that. The dialog
        // object itself goes once its own signal has returned.
        pendingRemoval_.reset();
        // Ownership moves to a shared pointer held by an idle callback, so the dialog is destroyed
        // only after this response handler has returned.
        std::shared_ptr<Gtk::MessageDialog> closing(std::move(dialog_));
        closing->hide();
        Glib::signal_idle().connect_once([closing] {});
        if (response == Gtk::ResponseType::ACCEPT) {
            // The removal task is left to the store; its result comes back through `changed`.
            [[maybe_unused]] auto task = store_->removeModule(presented.id);
        }
    });
    dialog_->present();
}

void InterfaceLauncherView::dismissRemovalDialog() {
    pendingRemoval_.reset();
    if (!dialog_) return;
    dialog_->hide();
    // Drops the link to the window before the dialog goes, so the window keeps no reference to it.
    dialog_->unset_transient_for();
    dialog_.reset();
}

}  // namespace stagora
