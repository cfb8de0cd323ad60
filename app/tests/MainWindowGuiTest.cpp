#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "Support/AppLanguage.h"
#include "FakeReaper.h"
#include "LogCaptureSupport.h"
#include "ReaperFolderSupport.h"
#include "Views/MainWindow.h"
#include "WindowBoundsSupport.h"
// Last: the X headers define macros that clash with names above.
#include "KeyboardSupport.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

// The two sizes a user's window has without being dragged: as it opens, and as small as it goes.
struct WindowSize {
    const char* name;
    int width;
    int height;
};
const std::vector<WindowSize> sizes{{"default", MainWindow::defaultWidth, MainWindow::defaultHeight},
                                    {"minimum", MainWindow::minimumWidth, MainWindow::minimumHeight}};

struct MainWindowGuiTest : GtkTestSuite {

    AppLanguage savedLanguage = AppLanguage::current();
    StoreFixture fixture;
    std::shared_ptr<AppStore> store;
    MainWindow* window = nullptr;

    void open(AppLanguage language, bool firstRunDone = true) {
        AppLanguage::setCurrent(language);
        if (firstRunDone) fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        store = fixture.makeStore();
        window = new MainWindow(store);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return window->get_mapped(); }));
    }
    // Opens the window over the current store at `width`×`height` and waits for its layout.
    void openAt(int width, int height) {
        window = new MainWindow(store);
        window->set_default_size(width, height);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return window->get_mapped() && window->get_width() > 0; }));
        settle();
    }
    // Lets the window lay out what the store published: a few frames with nothing pending.
    void settle() {
        turnMain(std::chrono::milliseconds(150));
        runMainUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    }
    // Sets REAPER up in the fixture's folder, so that the picker reads "… · button already there".
    void setUpReaper() {
        writeReaperFiles(fixture.paths.reaperResource());
        auto setUp = store->installComponents();
        ASSERT_TRUE(runMainUntil([&] { return setUp.done(); }));
        ASSERT_TRUE(store->reaperSetupReport());
        ASSERT_FALSE(store->reaperSetupReport()->toolbarLocations.empty());
    }
    void expectInside(const std::string& what) {
        auto outside = widgetsOutside(*window);
        std::string list;
        for (std::size_t index = 0; index < outside.size() && index < 6; ++index) list += "\n  " + outside[index];
        EXPECT_TRUE(outside.empty()) << what << ": " << outside.size() << " widgets outside:" << list;
        EXPECT_TRUE(saveScreenshot(*window, what)) << what;
    }
    void TearDown() override {
        // Some tests here click with the real pointer; the pointer is left hovering over nothing.
        parkPointer();
        if (window) {
            delete window;
        }
        turnMain();
        AppLanguage::setCurrent(savedLanguage);
    }

    static std::string labelOf(Gtk::Widget& container) {
        for (auto* child = container.get_first_child(); child; child = child->get_next_sibling()) {
            if (auto* label = dynamic_cast<Gtk::Label*>(child)) return label->get_text();
            auto inner = labelOf(*child);
            if (!inner.empty()) return inner;
        }
        return {};
    }
    static std::string iconOf(Gtk::Widget& container) {
        for (auto* child = container.get_first_child(); child; child = child->get_next_sibling()) {
            if (auto* image = dynamic_cast<Gtk::Image*>(child)) return image->get_icon_name();
            auto inner = iconOf(*child);
            if (!inner.empty()) return inner;
        }
        return {};
    }
    // Where the window's keyboard focus is: "sidebar", the name of the section whose page holds
    // it, "header", or "none".
    std::string focusPlace() {
        auto* focus = window->get_focus();
        if (!focus) return "none";
        auto inside = [focus](Gtk::Widget* area) { return area && (focus == area || focus->is_ancestor(*area)); };
        if (inside(window->sidebar())) return "sidebar";
        for (auto section : allAppSections) {
            if (inside(window->sectionSlot(section))) return std::string(rawValue(section));
        }
        if (inside(window->get_titlebar())) return "header";
        return "elsewhere";
    }
    std::vector<std::string> sidebarTitles() {
        std::vector<std::string> titles;
        for (int index = 0; auto* row = window->sidebar()->get_row_at_index(index); ++index) titles.push_back(labelOf(*row));
        return titles;
    }
};

}  // namespace

TEST_F(MainWindowGuiTest, TheWizardStandsAloneUntilTheFirstRunIsComplete) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        fixture.preferences->remove(AppStore::firstRunCompletedKey);
        open(language, false);
        EXPECT_EQ(window->get_title(), "Stagora");
        int width = 0, height = 0;
        window->get_default_size(width, height);
        EXPECT_EQ(width, MainWindow::defaultWidth);
        EXPECT_EQ(height, MainWindow::defaultHeight);
        window->get_size_request(width, height);
        EXPECT_EQ(width, MainWindow::minimumWidth);
        EXPECT_EQ(height, MainWindow::minimumHeight);
        ASSERT_NE(window->firstRunView(), nullptr);
        EXPECT_EQ(window->sidebar(), nullptr);
        EXPECT_FALSE(window->runtimeButton().get_visible());
        store->setErrorMessage("shown by the wizard, not the window");
        turnMain();
        EXPECT_EQ(window->alert(), nullptr);
        store->setErrorMessage(std::nullopt);
        EXPECT_TRUE(saveScreenshot(*window, "main-window-wizard-" + std::string(language.rawValue())));

        // A button activated from the keyboard shows itself pressed for a moment before it clicks.
        window->firstRunView()->continueButton().activate();
        ASSERT_TRUE(runMainUntil([&] { return store->firstRunComplete(); }));
        turnMain();
        EXPECT_EQ(window->firstRunView(), nullptr);
        ASSERT_NE(window->sidebar(), nullptr);
        EXPECT_TRUE(window->runtimeButton().get_visible());
        delete window;
        window = nullptr;
    }
}

TEST_F(MainWindowGuiTest, TheSidebarListsTheThreeSectionsAndFollowsTheSelection) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        open(language);
        if (language == AppLanguage::en) {
            EXPECT_EQ(sidebarTitles(), (std::vector<std::string>{"Home", "Installation", "Settings"}));
        } else {
            EXPECT_EQ(sidebarTitles(), (std::vector<std::string>{"Главный экран", "Установка", "Настройки"}));
        }
        std::vector<std::string> icons;
        for (int index = 0; index < 3; ++index) icons.push_back(iconOf(*window->sidebar()->get_row_at_index(index)));
        EXPECT_EQ(icons, (std::vector<std::string>{"user-home-symbolic", "package-x-generic-symbolic",
                                                    "emblem-system-symbolic"}));
        EXPECT_EQ(window->detail()->get_visible_child_name(), "home");
        EXPECT_TRUE(saveScreenshot(*window, "main-window-home-" + std::string(language.rawValue())));

        window->sidebar()->select_row(*window->sidebar()->get_row_at_index(2));
        EXPECT_EQ(store->selection(), AppSection::settings);
        EXPECT_EQ(window->detail()->get_visible_child_name(), "settings");
        store->setSelection(AppSection::installation);
        EXPECT_EQ(window->sidebar()->get_selected_row()->get_index(), 1);
        EXPECT_EQ(window->detail()->get_visible_child_name(), "installation");
        store->setSelection(std::nullopt);
        EXPECT_EQ(window->detail()->get_visible_child_name(), "home");
        delete window;
        window = nullptr;
    }
}

TEST_F(MainWindowGuiTest, ALanguageChangeRebuildsTheWindowOnTheSameSection) {
    open(AppLanguage::en);
    store->setSelection(AppSection::installation);
    AppLanguage::setCurrent(AppLanguage::ru);
    window->rebuild();
    EXPECT_EQ(sidebarTitles().front(), "Главный экран");
    EXPECT_EQ(window->detail()->get_visible_child_name(), "installation");
    EXPECT_EQ(labelOf(window->runtimeButton()), "Запустить");
}

TEST_F(MainWindowGuiTest, TheRuntimeControlFollowsTheStateAndTheBusyFlag) {
    open(AppLanguage::en);
    struct Row {
        RuntimeState state;
        bool busy;
        const char* label;
        const char* icon;
        bool sensitive;
    };
    const std::vector<Row> table{
        {RuntimeState::stopped(), false, "Start", "media-playback-start-symbolic", true},
        {RuntimeState::failed("x"), false, "Start", "media-playback-start-symbolic", true},
        {RuntimeState::starting(), true, "Start", "media-playback-start-symbolic", false},
        {RuntimeState::stopping(), true, "Start", "media-playback-start-symbolic", false},
        {RuntimeState::running(4242), false, "Stop", "media-playback-stop-symbolic", true},
        {RuntimeState::running(4242), true, "Stop", "media-playback-stop-symbolic", true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.label + std::string(row.busy ? " busy" : ""));
        fixture.runtime->current = row.state;
        if (row.busy) {
            // The store is busy while a start waits on the held runtime.
            Latch held;
            fixture.runtime->holdStart = &held;
            store->setRuntimeState(row.state);
            auto start = store->startRuntime();
            ASSERT_TRUE(store->isBusy());
            EXPECT_EQ(labelOf(window->runtimeButton()), row.label);
            EXPECT_EQ(iconOf(window->runtimeButton()), row.icon);
            EXPECT_EQ(window->runtimeButton().get_sensitive(), row.sensitive);
            held.open();
            ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
            fixture.runtime->holdStart = nullptr;
        } else {
            store->setRuntimeState(row.state);
            EXPECT_EQ(labelOf(window->runtimeButton()), row.label);
            EXPECT_EQ(iconOf(window->runtimeButton()), row.icon);
            EXPECT_EQ(window->runtimeButton().get_sensitive(), row.sensitive);
        }
    }
}

TEST_F(MainWindowGuiTest, StartAndStopGoThroughTheStore) {
    open(AppLanguage::en);
    window->runtimeButton().activate();
    ASSERT_TRUE(runMainUntil([&] { return store->runtimeState() == RuntimeState::running(4242); }));
    EXPECT_TRUE(saveScreenshot(*window, "main-window-running-en"));
    window->runtimeButton().activate();
    ASSERT_TRUE(runMainUntil([&] { return store->runtimeState() == RuntimeState::stopped(); }));
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
    EXPECT_FALSE(store->isBusy());
}

TEST_F(MainWindowGuiTest, AnErrorOpensTheStagoraAlertAndOKClearsIt) {
    open(AppLanguage::en);
    store->setErrorMessage("The runtime did not become ready.");
    ASSERT_NE(window->alert(), nullptr);
    EXPECT_EQ(window->alert()->property_text().get_value(), "Stagora");
    EXPECT_EQ(window->alert()->property_secondary_text().get_value(), "The runtime did not become ready.");
    EXPECT_TRUE(saveScreenshot(*window->alert(), "main-window-alert-en"));
    window->alert()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(runMainUntil([&] { return !store->errorMessage().has_value(); }));
    EXPECT_EQ(window->alert(), nullptr);
}

TEST_F(MainWindowGuiTest, TheRuntimeComingUpStartsOneLanguageSyncAndNothingElseDoes) {
    open(AppLanguage::en);
    // The window's own activation starts a sync of its own, before the steps are counted.
    ASSERT_TRUE(runMainUntil([&] { return window->is_active(); }, std::chrono::seconds(5)));
    turnMain();
    // Every sync the window starts asks the preferences for a runtime client once.
    int syncs = 0;
    store->interfacePreferences().runtimeClient = [&] {
        ++syncs;
        return std::optional<RuntimeInterfaceSettingsClient>();
    };
    struct Step {
        RuntimeState state;
        int syncs;
    };
    const std::vector<Step> steps{
        {RuntimeState::starting(), 0},    {RuntimeState::running(4242), 1}, {RuntimeState::running(4242), 0},
        {RuntimeState::stopping(), 0},    {RuntimeState::stopped(), 0},     {RuntimeState::running(4243), 1},
        {RuntimeState::failed("x"), 0},   {RuntimeState::starting(), 0},    {RuntimeState::running(4244), 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(displayLabel(step.state));
        syncs = 0;
        store->setRuntimeState(step.state);
        turnMain();
        EXPECT_EQ(syncs, step.syncs);
    }
}

TEST_F(MainWindowGuiTest, ComingBackToTheWindowStartsOneLanguageSync) {
    open(AppLanguage::en);
    ASSERT_TRUE(runMainUntil([&] { return window->is_active(); }, std::chrono::seconds(5)));
    int syncs = 0;
    store->interfacePreferences().runtimeClient = [&] {
        ++syncs;
        return std::optional<RuntimeInterfaceSettingsClient>();
    };
    Gtk::Window other;
    other.present();
    ASSERT_TRUE(runMainUntil([&] { return !window->is_active(); }, std::chrono::seconds(5)));
    EXPECT_EQ(syncs, 0);  // leaving the window asks for nothing
    window->present();
    ASSERT_TRUE(runMainUntil([&] { return window->is_active(); }, std::chrono::seconds(5)));
    turnMain();
    EXPECT_EQ(syncs, 1);
}

TEST_F(MainWindowGuiTest, EveryPageFitsTheWindowInBothLanguagesAtTheDefaultAndTheMinimumSize) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        for (const auto& size : sizes) {
            const std::string suffix = std::string(language.rawValue()) + "-" + size.name;
            SCOPED_TRACE(suffix);
            AppLanguage::setCurrent(language);
            // The wizard, before and after Set up REAPER.
            fixture.preferences->remove(AppStore::firstRunCompletedKey);
            store = fixture.makeStore();
            openAt(size.width, size.height);
            expectInside("fit-wizard-" + suffix);
            setUpReaper();
            settle();
            expectInside("fit-wizard-set-up-" + suffix);
            delete window;
            window = nullptr;

            // The sidebar window after set-up, on every page.
            fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
            store = fixture.makeStore();
            setUpReaper();
            openAt(size.width, size.height);
            for (auto section : allAppSections) {
                store->setSelection(section);
                settle();
                expectInside("fit-" + std::string(rawValue(section)) + "-" + suffix);
            }
            // The window does not grow past the size it was given: its content fits that size.
            const auto [width, height] = shownSize(*window, size.width, size.height);
            EXPECT_EQ(window->get_width(), width);
            EXPECT_EQ(window->get_height(), height);
            delete window;
            window = nullptr;
        }
    }
}

TEST_F(MainWindowGuiTest, TheKeyboardDoesWhatTheFocusedPlaceOffers) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        // The wizard opens on its primary button, and Return continues.
        fixture.preferences->remove(AppStore::firstRunCompletedKey);
        open(language, false);
        ASSERT_NE(window->firstRunView(), nullptr);
        ASSERT_TRUE(runMainUntil([&] { return window->firstRunView()->continueButton().has_focus(); },
                                 std::chrono::seconds(5)));
        EXPECT_FALSE(window->firstRunView()->resourceFolderLabel().has_focus());
        ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
        ASSERT_TRUE(runMainUntil([&] { return store->firstRunComplete(); }, std::chrono::seconds(5)));
        settle();

        // On Home with the runtime up: Return in the sidebar stays there; elsewhere it opens
        // the interface.
        store->interfacePreferences().runtimeClient = [] { return std::optional<RuntimeInterfaceSettingsClient>(); };
        store->setRuntimeState(RuntimeState::running(4242));
        settle();
        ASSERT_TRUE(window->homeView()->openButton().get_sensitive());
        window->sidebar()->get_row_at_index(0)->grab_focus();
        ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
        turnMain(std::chrono::milliseconds(200));
        EXPECT_TRUE(fixture.openedURLs.empty());
        EXPECT_EQ(store->selection(), AppSection::home);
        window->unset_focus();
        ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
        EXPECT_TRUE(runMainUntil([&] { return fixture.openedURLs.size() == 1; }, std::chrono::seconds(5)));
        fixture.openedURLs.clear();
        delete window;
        window = nullptr;
    }
}

TEST_F(MainWindowGuiTest, TheKeyboardMovesBetweenSectionsWithArrowsAndLeavesTheSidebarWithTab) {
    open(AppLanguage::en);
    store->interfacePreferences().runtimeClient = [] { return std::optional<RuntimeInterfaceSettingsClient>(); };
    store->setRuntimeState(RuntimeState::running(4242));
    settle();
    ASSERT_TRUE(focusWindow(*window));
    ASSERT_TRUE(window->homeView()->openButton().get_sensitive());

    // A performer clicks Home, then goes on with keys only.
    ASSERT_TRUE(clickWidget(*window->sidebar()->get_row_at_index(0)));
    ASSERT_EQ(store->selection(), AppSection::home);
    ASSERT_EQ(focusPlace(), "sidebar");
    const std::vector<unsigned> shift{GDK_KEY_Shift_L};
    struct Step {
        const char* key;
        unsigned keysym;
        std::vector<unsigned> modifiers;
        const char* shown;
        const char* focus;
    };
    const std::vector<Step> steps{
        // Tab leaves the sidebar for the page shown; the section stays.
        {"Tab", GDK_KEY_Tab, {}, "home", "home"},
        // Shift+Tab comes back to the selected section's row, again without switching.
        {"Shift+Tab", GDK_KEY_Tab, shift, "home", "sidebar"},
        {"Down", GDK_KEY_Down, {}, "installation", "sidebar"},
        {"Down", GDK_KEY_Down, {}, "settings", "sidebar"},
        {"Up", GDK_KEY_Up, {}, "installation", "sidebar"},
        {"Tab", GDK_KEY_Tab, {}, "installation", "installation"},
        {"Shift+Tab", GDK_KEY_Tab, shift, "installation", "sidebar"},
        {"Up", GDK_KEY_Up, {}, "home", "sidebar"},
        // And from the row, Shift+Tab goes back to the header.
        {"Shift+Tab", GDK_KEY_Tab, shift, "home", "header"},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const auto& step = steps[index];
        SCOPED_TRACE("step " + std::to_string(index + 1) + ": " + step.key);
        ASSERT_TRUE(pressKey(*window, step.keysym, step.modifiers));
        settle();
        EXPECT_EQ(store->selection() ? std::string(rawValue(*store->selection())) : "none", step.shown);
        EXPECT_EQ(window->detail()->get_visible_child_name().raw(), step.shown);
        EXPECT_EQ(focusPlace(), step.focus);
    }

    // From the clicked Home row, Tab reaches Open interface, and Return there opens the interface.
    ASSERT_TRUE(clickWidget(*window->sidebar()->get_row_at_index(0)));
    ASSERT_TRUE(pressKey(*window, GDK_KEY_Tab));
    EXPECT_TRUE(window->homeView()->openButton().has_focus());
    EXPECT_TRUE(fixture.openedURLs.empty());
    ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
    EXPECT_TRUE(runMainUntil([&] { return fixture.openedURLs.size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(store->selection(), AppSection::home);
}

TEST_F(MainWindowGuiTest, EachNoticeStandsWhereItsActionWasTakenAndSaysWhatHappened) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        const bool en = language == AppLanguage(AppLanguage::en);
        AppLanguage::setCurrent(language);

        // Set up from the wizard: the hint stands above the status and the steps it points to.
        fixture.preferences->remove(AppStore::firstRunCompletedKey);
        store = fixture.makeStore();
        openAt(MainWindow::minimumWidth, MainWindow::minimumHeight);
        writeReaperFiles(fixture.paths.reaperResource());
        window->firstRunView()->setUpButton().activate();
        ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport() && !store->isBusy(); }));
        settle();
        auto& wizard = *window->firstRunView();
        EXPECT_TRUE(wizard.setupNotice().get_visible());
        EXPECT_FALSE(wizard.noticeLabel().get_visible());
        EXPECT_EQ(wizard.setupNotice().get_next_sibling(), &wizard.setupStatus());
        EXPECT_NE(wizard.setupNotice().label().get_text().raw().find(en ? "instructions below" : "инструкции ниже"),
                  std::string::npos);
        expectInside("notice-wizard-set-up-" + std::string(language.rawValue()));
        delete window;
        window = nullptr;

        // A transfer made on Installation reports there, counted by outcome; Home shows nothing.
        fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        store = fixture.makeStore();
        openAt(MainWindow::minimumWidth, MainWindow::minimumHeight);
        store->setSelection(AppSection::installation);
        settle();
        const auto source = fixture.home / ("copied data " + std::string(language.rawValue()));
        // Neither document passes the checks: nothing may read as a complete transfer.
        put(source / "settings.json", "{}");
        put(source / "cues.json", "not json");
        auto transferring = store->transferFolder(source);
        ASSERT_TRUE(runMainUntil([&] { return transferring.done(); }));
        settle();
        auto& installation = *window->installationView();
        EXPECT_TRUE(installation.transferNotice().get_visible());
        EXPECT_EQ(installation.transferNotice().label().get_text().raw(),
                  en ? "Nothing was transferred: 2 documents rejected." : "Ничего не перенесено: 2 документа отклонены.");
        EXPECT_FALSE(installation.setupNotice().get_visible());
        // Scrolled into sight: the line lies within the visible part of the page.
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(installation.transferNotice().gobj()),
                                              GTK_WIDGET(installation.gobj()), &bounds));
        EXPECT_GE(bounds.origin.y, -1.0);
        EXPECT_LE(bounds.origin.y + bounds.size.height, installation.get_height() + 1.0);
        expectInside("notice-installation-transfer-" + std::string(language.rawValue()));
        store->setSelection(AppSection::home);
        settle();
        EXPECT_FALSE(window->homeView()->noticeSection().get_visible());

        // Set up from Home, which has no steps of its own: the notice says where they are and
        // comes into sight at the bottom of the page.
        auto setUp = store->installComponents();
        ASSERT_TRUE(runMainUntil([&] { return setUp.done(); }));
        settle();
        auto& home = *window->homeView();
        ASSERT_TRUE(home.noticeSection().get_visible());
        const std::string text = home.noticeLabel().get_text().raw();
        EXPECT_EQ(text.find(en ? "below" : "ниже"), std::string::npos) << text;
        EXPECT_NE(text.find(en ? "Installation" : "«Установка»"), std::string::npos) << text;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(home.noticeSection().gobj()), GTK_WIDGET(home.scroller().gobj()),
                                              &bounds));
        EXPECT_GE(bounds.origin.y, -1.0);
        EXPECT_LE(bounds.origin.y + bounds.size.height, home.scroller().get_height() + 1.0);
        expectInside("notice-home-set-up-" + std::string(language.rawValue()));
        delete window;
        window = nullptr;
    }
}

// The states a performer meets, in the real window at both sizes and in both languages: each fits
// the window, and each picture is kept for a person to look at.
TEST_F(MainWindowGuiTest, TheStatesAPerformerMeetsFitTheWindow) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        for (const auto& size : sizes) {
            const std::string suffix = std::string(language.rawValue()) + "-" + size.name;
            SCOPED_TRACE(suffix);
            const bool en = language == AppLanguage(AppLanguage::en);
            AppLanguage::setCurrent(language);
            fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
            store = fixture.makeStore();
            // The runtime here is scripted: no language comes back from a server on this machine.
            store->interfacePreferences().runtimeClient = [] { return std::optional<RuntimeInterfaceSettingsClient>(); };
            setUpReaper();
            // The set-up's notice would scroll Home to its end, and the runtime row out of the picture.
            store->setNotice(std::nullopt);
            openAt(size.width, size.height);

            // Starting: the start is held while the runtime comes up.
            Latch held;
            fixture.runtime->holdStart = &held;
            fixture.runtime->failStart = false;
            // The store shows the start under way by itself, with the header's spinner turning.
            auto starting = store->startRuntime();
            settle();
            EXPECT_EQ(store->runtimeState(), RuntimeState::starting());
            EXPECT_TRUE(window->runtimeSpinner().get_mapped() && window->runtimeSpinner().get_spinning());
            EXPECT_NE(window->homeView()->statusLabel().get_text().raw().find(en ? "starting" : "запускается"),
                      std::string::npos);
            expectInside("state-starting-" + suffix);
            held.open();
            ASSERT_TRUE(runMainUntil([&] { return starting.done(); }));
            fixture.runtime->holdStart = nullptr;

            // Running: the spinner is gone and still.
            settle();
            ASSERT_EQ(store->runtimeState(), RuntimeState::running(4242));
            EXPECT_TRUE(window->homeView()->openButton().get_sensitive());
            EXPECT_FALSE(window->runtimeSpinner().get_mapped() || window->runtimeSpinner().get_spinning());
            expectInside("state-running-" + suffix);

            // Stopping, held until the picture is taken.
            Latch stopHeld;
            fixture.runtime->holdStop = &stopHeld;
            auto stopping = store->stopRuntime();
            settle();
            EXPECT_EQ(store->runtimeState(), RuntimeState::stopping());
            EXPECT_TRUE(window->runtimeSpinner().get_mapped() && window->runtimeSpinner().get_spinning());
            EXPECT_FALSE(window->runtimeButton().get_sensitive());
            EXPECT_NE(window->homeView()->statusLabel().get_text().raw().find(en ? "stopping" : "останавливается"),
                      std::string::npos);
            expectInside("state-stopping-" + suffix);
            stopHeld.open();
            ASSERT_TRUE(runMainUntil([&] { return stopping.done(); }));
            fixture.runtime->holdStop = nullptr;
            ASSERT_EQ(store->runtimeState(), RuntimeState::stopped());

            // A failed start: the alert over the window, the home screen saying "error".
            fixture.runtime->failStart = true;
            auto failing = store->startRuntime();
            ASSERT_TRUE(runMainUntil([&] { return failing.done(); }));
            settle();
            ASSERT_NE(window->alert(), nullptr);
            EXPECT_NE(window->homeView()->statusLabel().get_text().raw().find(en ? "error" : "ошибка"), std::string::npos);
            expectInside("state-failed-start-" + suffix);
            EXPECT_TRUE(saveScreenshot(*window->alert(), "state-failed-start-alert-" + suffix));
            window->alert()->response(Gtk::ResponseType::OK);
            ASSERT_TRUE(runMainUntil([&] { return !store->errorMessage(); }));
            fixture.runtime->failStart = false;

            // A module installing.
            store->setInstallingModule(OptionalModuleID::vision);
            store->setModuleDownloadProgress(
                ModuleDownloadProgress{OptionalModuleID::vision, 12'000'000, 48'000'000, ModuleDownloadProgress::downloadingPhase()});
            settle();
            EXPECT_TRUE(window->homeView()->progressBar().get_mapped());
            expectInside("state-module-installing-" + suffix);
            store->setSelection(AppSection::installation);
            settle();
            expectInside("state-module-installing-installation-" + suffix);
            store->setModuleDownloadProgress(std::nullopt);
            store->setInstallingModule(std::nullopt);
            store->setSelection(AppSection::home);
            settle();

            // REAPER running: removals wait, with the reason in sight.
            {
                FakeReaper reaper(fixture.home.path());
                reaper.start();
                ASSERT_TRUE(runMainUntil([&] { return window->homeView()->reaperRunning(); }, std::chrono::seconds(20)));
                settle();
                expectInside("state-reaper-running-" + suffix);
            }
            delete window;
            window = nullptr;
        }
    }
}

// A performer starts or stops the runtime from the header, waits for it with the pointer still
// on the button, then goes for the Home row, already selected, in one quick move and clicks it.
// Nothing of this may write to standard error.
TEST_F(MainWindowGuiTest, APointerClickOnTheSelectedRowAfterStartOrStopWritesNoWarning) {
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        open(language);
        store->interfacePreferences().runtimeClient = [] { return std::optional<RuntimeInterfaceSettingsClient>(); };
        settle();
        ASSERT_TRUE(focusWindow(*window));
        ASSERT_EQ(store->selection().value_or(AppSection::home), AppSection::home);
        CapturedLogs logs;
        struct Leg {
            const char* button;
            RuntimeState::Kind reached;
        };
        const std::vector<Leg> legs{{"Start", RuntimeState::Kind::running}, {"Stop", RuntimeState::Kind::stopped}};
        for (const auto& leg : legs) {
            SCOPED_TRACE(leg.button);
            ASSERT_TRUE(clickWidget(window->runtimeButton()));
            ASSERT_TRUE(runMainUntil([&] { return store->runtimeState().kind() == leg.reached && !store->isBusy(); }));
            settle();
            // The toolkit shows a tooltip once the pointer has rested half a second; the wait
            // gives the header that time and a few frames more.
            turnMain(std::chrono::milliseconds(800));
            // The upper left of the row, right under the header's button.
            ASSERT_TRUE(clickWidget(*window->sidebar()->get_row_at_index(0), Arrival::quick, 0.25, 0.35));
            settle();
            EXPECT_EQ(store->selection().value_or(AppSection::home), AppSection::home);
            EXPECT_EQ(window->detail()->get_visible_child_name(), "home");
        }
        EXPECT_TRUE(logs.lines().empty()) << logs.text();
        delete window;
        window = nullptr;
    }
}
