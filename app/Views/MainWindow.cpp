#include "Views/MainWindow.h"

#include "Support/AppLanguage.h"

namespace stagora {

namespace {

// The home rows install through the store; the actions hold it weakly like every callback.
InterfaceLauncherView::Options homeOptions(const std::shared_ptr<AppStore>& store) {
    std::weak_ptr<AppStore> weak = store;
    InterfaceLauncherView::Options options;
    options.install.installOptionalModule = [weak](OptionalModuleID id) {
        if (auto owner = weak.lock()) owner->installOptionalModule(id);
    };
    options.install.installComponents = [weak] {
        if (auto owner = weak.lock()) [[maybe_unused]] auto installing = owner->installComponents();
    };
    options.install.installCuesPlugin = [weak] {
        if (auto owner = weak.lock()) owner->installCuesPlugin();
    };
    options.install.installLooperPlugin = [weak] {
        if (auto owner = weak.lock()) owner->installLooperPlugin();
    };
    return options;
}

}  // namespace

MainWindow::MainWindow(std::shared_ptr<AppStore> store) : store_(std::move(store)) {
    set_title("Stagora");
    set_default_size(defaultWidth, defaultHeight);
    set_size_request(minimumWidth, minimumHeight);
    set_titlebar(header_);
    runtimeButton_.set_name("runtime-control");
    auto* runtimeContent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    runtimeContent->append(runtimeIcon_);
    runtimeContent->append(runtimeSpinner_);
    runtimeContent->append(runtimeLabel_);
    runtimeButton_.set_child(*runtimeContent);
    runtimeButton_.signal_clicked().connect([this] { runtimeButtonClicked(); });
    header_.pack_start(runtimeButton_);
    menuButton_.set_icon_name("open-menu-symbolic");
    header_.pack_end(menuButton_);
    set_child(root_);
    lastRuntimeState_ = store_->runtimeState();
    rebuild();
    storeConnection_ = store_->changed().connect([this] { update(); });
    // A language change rebuilds the whole content in the new language, on the same section.
    preferencesConnection_ = store_->interfacePreferences().changed().connect([this] {
        if (store_->interfacePreferences().language() != builtLanguage_) rebuild();
    });
    // Coming back to the window is when the user may have changed the language in the browser.
    activeConnection_ = property_is_active().signal_changed().connect([this] {
        if (is_active()) store_->syncInterfaceLanguage();
    });
}

MainWindow::~MainWindow() {
    remainingSections_.disconnect();
    sectionsOnMap_.disconnect();
    if (home_) home_->detach();
    storeConnection_.disconnect();
    preferencesConnection_.disconnect();
    // The window loses its focus while the toolkit destroys it, after the members are gone.
    activeConnection_.disconnect();
}

Gtk::Box* MainWindow::sectionSlot(AppSection section) {
    auto found = slots_.find(section);
    return found == slots_.end() ? nullptr : found->second;
}

void MainWindow::rebuild() {
    if (home_) home_->detach();
    while (auto* child = root_.get_first_child()) root_.remove(*child);
    builtLanguage_ = store_->interfacePreferences().language();
    firstRun_ = nullptr;
    sidebar_ = nullptr;
    preferencesView_ = nullptr;
    installationView_ = nullptr;
    home_ = nullptr;
    detail_ = nullptr;
    slots_.clear();
    alert_.drop();

    auto menu = Gio::Menu::create();
    menu->append(localized("Главный экран", "Home"), "app.home");
    menu->append(localized("Настройки…", "Settings…"), "app.settings");
    menu->append(localized("Завершить Stagora", "Quit Stagora"), "app.quit");
    menuButton_.set_menu_model(menu);

    showsWizard_ = !store_->firstRunComplete();
    if (showsWizard_) {
        firstRun_ = Gtk::make_managed<FirstRunView>(store_);
        firstRun_->set_vexpand(true);
        root_.append(*firstRun_);
    } else {
        auto* paned = Gtk::make_managed<Gtk::Paned>(Gtk::Orientation::HORIZONTAL);
        paned->set_vexpand(true);
        sidebar_ = Gtk::make_managed<SidebarView>([this](AppSection section) { store_->setSelection(section); });
        auto* sidebarScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
        sidebarScroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        sidebarScroll->set_child(*sidebar_);
        paned->set_start_child(*sidebarScroll);
        paned->set_resize_start_child(false);
        paned->set_shrink_start_child(false);
        paned->set_position(SidebarView::defaultWidth);
        // The detail column is never squeezed below what its page needs: a paned that shrinks
        // it would cut the page's right side off instead of making the window wider.
        paned->set_resize_end_child(true);
        paned->set_shrink_end_child(false);
        // The sidebar column stays between its minimum and maximum widths.
        paned->property_position().signal_changed().connect([paned] {
            if (paned->get_position() > SidebarView::maximumWidth) paned->set_position(SidebarView::maximumWidth);
        });
        detail_ = Gtk::make_managed<Gtk::Stack>();
        detail_->set_hexpand(true);
        // Each page asks for its own size: a homogeneous stack would make every page as wide as
        // the widest one, and the window's minimum with it.
        detail_->set_hhomogeneous(false);
        detail_->set_vhomogeneous(false);
        for (auto section : allAppSections) {
            auto* page = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
            page->set_name(std::string(rawValue(section)));
            page->set_margin(20);
            auto* heading = Gtk::make_managed<Gtk::Label>(title(section));
            heading->add_css_class("title-2");
            heading->set_xalign(0);
            heading->set_wrap(true);
            page->append(*heading);
            auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
            slot->set_vexpand(true);
            page->append(*slot);
            slots_[section] = slot;
            detail_->add(*page, std::string(rawValue(section)));
        }
        paned->set_end_child(*detail_);
        root_.append(*paned);
        // Only the shown section's screen is built before the first frame; the others follow
        // once the window is on screen, or at once when the user goes to them.
        buildSection(store_->selection().value_or(AppSection::home));
        remainingSections_.disconnect();
        sectionsOnMap_.disconnect();
        auto buildRest = [this] {
            remainingSections_ = Glib::signal_idle().connect(
                [this] {
                    for (auto section : allAppSections) buildSection(section);
                    return false;
                },
                Glib::PRIORITY_LOW);
        };
        if (get_mapped()) {
            buildRest();
        } else {
            sectionsOnMap_ = signal_map().connect([this, buildRest] {
                sectionsOnMap_.disconnect();
                buildRest();
            });
        }
    }
    update();
}

void MainWindow::buildSection(AppSection section) {
    if (showsWizard_ || slots_.empty()) return;
    switch (section) {
        case AppSection::home:
            if (home_) return;
            home_ = Gtk::make_managed<InterfaceLauncherView>(store_, homeOptions(store_));
            home_->set_vexpand(true);
            slots_[AppSection::home]->append(*home_);
            break;
        case AppSection::settings:
            if (preferencesView_) return;
            preferencesView_ = Gtk::make_managed<PreferencesView>(store_->interfacePreferences());
            slots_[AppSection::settings]->append(*preferencesView_);
            break;
        case AppSection::installation:
            if (installationView_) return;
            installationView_ = Gtk::make_managed<InstallationView>(store_);
            slots_[AppSection::installation]->append(*installationView_);
            break;
    }
}

void MainWindow::update() {
    if (showsWizard_ != !store_->firstRunComplete()) {
        rebuild();
        return;
    }
    // Each time the runtime comes up, the window's language is handed to it.
    const RuntimeState state = store_->runtimeState();
    if (state != lastRuntimeState_) {
        lastRuntimeState_ = state;
        if (state.kind() == RuntimeState::Kind::running) store_->syncInterfaceLanguage();
    }
    updateRuntimeButton();
    if (firstRun_) {
        firstRun_->update();
    } else {
        auto section = store_->selection();
        buildSection(section.value_or(AppSection::home));
        sidebar_->select(section);
        detail_->set_visible_child(std::string(rawValue(section.value_or(AppSection::home))));
        updateAlert();
    }
}

bool MainWindow::offersStop() const {
    return store_->runtimeState().kind() == RuntimeState::Kind::running || store_->isRuntimeRestarting();
}

void MainWindow::updateRuntimeButton() {
    // The wizard has no runtime control.
    runtimeButton_.set_visible(!showsWizard_);
    const bool stop = offersStop();
    const auto kind = store_->runtimeState().kind();
    const bool underWay = kind == RuntimeState::Kind::starting || kind == RuntimeState::Kind::stopping;
    runtimeIcon_.set_from_icon_name(stop ? "media-playback-stop-symbolic" : "media-playback-start-symbolic");
    runtimeIcon_.set_visible(!underWay);
    // A spinner left turning would redraw the header for nothing, so it runs only while shown.
    runtimeSpinner_.set_spinning(underWay && !showsWizard_);
    runtimeSpinner_.set_visible(underWay);
    // The label says what the button does, so no tooltip repeats it. A tooltip here opens below
    // the button, over the sidebar's first row, while the pointer rests on the button after Start
    // or Stop; a quick click on Home then lands on the tooltip as it goes away, and the toolkit
    // loses count of the pressed widgets and warns about each one on standard error.
    runtimeLabel_.set_text(stop ? localized("Остановить", "Stop") : localized("Запустить", "Start"));
    // Start waits until a stop under way has ended.
    runtimeButton_.set_sensitive(stop || (!store_->isBusy() && kind != RuntimeState::Kind::stopping));
}

void MainWindow::runtimeButtonClicked() {
    if (offersStop()) {
        [[maybe_unused]] auto task = store_->stopRuntime();
    } else {
        [[maybe_unused]] auto task = store_->startRuntime();
    }
}

void MainWindow::updateAlert() { alert_.update(*this, store_); }

}  // namespace stagora
