/*
 * Drives the home screen (InterfaceLauncherView) through a real GTK main loop, mostly once per
 * AppLanguage, and checks its labels, button sensitivity, dialogs, scrolling and screenshots. The
 * HomeScreenGuiTest fixture builds an AppStore whose browser, install, uninstall and folder hooks
 * only append to the opened and calls vectors, so tests assert on those records instead of on real
 * effects. open() must come before any row or label is read: it sets the language, makes the store
 * if there is none yet, maps a window and waits for the view's refresh task. Tests then push state
 * into the store, read the view back, and use runMainUntil wherever an effect arrives later.
 * close() detaches the view before the window is deleted, and TearDown closes whatever is still
 * open and restores the language.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <gio/gio.h>

#include "AppStoreTestSupport.h"
#include "FakeReaper.h"
#include "Support/AppLanguage.h"
#include "Views/InterfaceLauncherView.h"
#include "Views/MainWindow.h"
// Last: the X headers define macros that clash with names above.
#include "KeyboardSupport.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

using ID = InstalledModule::ID;

// Fixture shared by every test below; the store, window and view pointers are set by open() or by
// a test and cleared by close() and TearDown().
struct HomeScreenGuiTest : GtkTestSuite {

    // Captured when the fixture is constructed and restored in TearDown, so a test's loop over
    // languages does not leave a later test in the wrong language.
    AppLanguage savedLanguage = AppLanguage::current();
    StoreFixture fixture;
    // URLs handed to the store's openBrowser hook, in order; the Return-key test expects exactly
    // one packagedAdminURL() here.
    std::vector<std::string> opened;
    // Strings recorded by the install, uninstall and openFolder hooks in call order, such as
    // "installLooperPlugin" or "uninstall:vision"; tests clear it before the action they check.
    std::vector<std::string> calls;
    // Made once by open() and kept across close(), so store state set in one language iteration is
    // still there in the next unless the test resets it.
    std::shared_ptr<AppStore> store;
    // Owned by the fixture through new/delete; the view is a managed child of it, so deleting the
    // window also frees the view.
    Gtk::Window* window = nullptr;
    InterfaceLauncherView* view = nullptr;
    // Read by the screen's REAPER look on the store's pool.
    std::atomic<bool> reaperRunning = false;

    // Builds the store from the fixture's preferences, paths and fake runtime, with every outward
    // hook replaced by a recorder that reports success.
    std::shared_ptr<AppStore> makeStore() {
        // The home screen exists only once the first run is complete.
        fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        AppStore::Environment environment;
        environment.bundle = StoreFixture::developmentBundle();
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        // Records the URL and returns true, so the store treats the open as having succeeded.
        environment.openBrowser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        // Records "uninstall:" followed by rawValue(id) and finishes at once; for
        // OptionalModuleID::vision this gives the "uninstall:vision" the removal test expects.
        environment.optionalModules.uninstall = [this](OptionalModuleID id) -> MainTask<void> {
            calls.push_back("uninstall:" + std::string(rawValue(id)));
            co_return;
        };
        // Completes immediately, so a refresh never waits on it.
        environment.refreshOptionalModules = []() -> MainTask<void> { co_return; };
        return AppStore::make(std::move(environment));
    }

    // Default view options: each install action only records its name, and the reaperRunning check
    // reads the fixture's atomic flag, so tests switch it without starting any process.
    InterfaceLauncherView::Options options() {
        InterfaceLauncherView::Options options;
        options.install.installOptionalModule = [this](OptionalModuleID id) {
            calls.push_back("installOptionalModule:" + std::string(rawValue(id)));
        };
        options.install.installComponents = [this] { calls.push_back("installComponents"); };
        options.install.installCuesPlugin = [this] { calls.push_back("installCuesPlugin"); };
        options.install.installLooperPlugin = [this] { calls.push_back("installLooperPlugin"); };
        options.reaperRunning = [this] { return reaperRunning.load(); };
        // A short poll interval keeps the 20 ms checks well inside runMainUntil's waits when tests
        // flip reaperRunning.
        options.reaperCheckInterval = std::chrono::milliseconds(20);
        // Records "openFolder:" plus the URI and reports success; the reveal tests compare the URI
        // against the vst3 folder.
        options.openFolder = [this](const std::string& uri) {
            calls.push_back("openFolder:" + uri);
            return true;
        };
        return options;
    }

    // Shows the screen in the given language, using the custom options when a test passes them and
    // options() otherwise.
    void open(AppLanguage language, std::optional<InterfaceLauncherView::Options> custom = std::nullopt) {
        AppLanguage::setCurrent(language);
        if (!store) store = makeStore();
        window = new Gtk::Window();
        window->set_default_size(760, 720);
        // Managed, so the window takes ownership through set_child and frees the view when the
        // window is deleted in close().
        view = Gtk::make_managed<InterfaceLauncherView>(store, custom ? std::move(*custom) : options());
        view->set_margin(20);
        window->set_child(*view);
        window->present();
        // The view maps only after present() and some turns of the main loop.
        ASSERT_TRUE(runMainUntil([&] { return view->get_mapped(); }));
        // The screen re-reads the installation when shown; the test's state goes on top of that.
        ASSERT_TRUE(view->refreshTask());
        ASSERT_TRUE(runMainUntil([&] { return view->refreshTask()->done(); }));
    }
    // Detaches the view before its window is deleted;
    // ALookAnsweredAfterTheScreenWasLetGoChangesNothing shows that after detach a late answer
    // leaves reaperRunning() false. The final turnMain lets pending main-loop work run before the
    // next open.
    void close() {
        view->detach();
        delete window;
        window = nullptr;
        view = nullptr;
        turnMain();
    }
    // Closes a window a test left open, drops the store, and turns the main loop so callbacks
    // still queued for them run before the language is restored.
    void TearDown() override {
        if (window) close();
        store.reset();
        turnMain();
        AppLanguage::setCurrent(savedLanguage);
    }

    // Linear search of the view's rows by module ID; returns nullptr when the screen has no row
    // for it, which callers guard with ASSERT_NE.
    ModuleRow* row(ID id) {
        for (auto* candidate : view->rows()) {
            if (candidate->module().id == id) return candidate;
        }
        return nullptr;
    }
    // A component result marking the component installed, as fed to setComponentResults.
    static ComponentInstallationResult installed(BundledComponent component) {
        ComponentInstallationResult result;
        result.component = component;
        result.state = ComponentInstallationState::installed();
        return result;
    }
    // A status carrying only the module and its state; the five remaining optional fields stay
    // empty.
    static ModuleInstallationStatus status(OptionalModuleID id, ModuleInstallationState state) {
        return ModuleInstallationStatus{id, state, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
    // Cues installed, the Looper and the REAPER integration not; the lyrics core published, its
    // Russian model waiting for it; the gesture module and the legacy pack on disk.
    void mixedInstallation() {
        fs::create_directories(fixture.paths.components() / "Optional/vision");
        fs::create_directories(fixture.paths.components() / "Full");
        store->setComponentResults({installed(BundledComponent::cuesPlugin)});
        // lyricsSync available gives it an Install button; lyricsSyncRu is available too but shows
        // no button in the cases table; lyricsSyncEn gets no status at all; vision is ready, so
        // its row offers Remove.
        store->setOptionalModuleStatuses({status(OptionalModuleID::lyricsSync, ModuleInstallationState::available),
                                          status(OptionalModuleID::lyricsSyncRu, ModuleInstallationState::available),
                                          status(OptionalModuleID::vision, ModuleInstallationState::ready)});
    }
};

// Raw language value, used in traces and in screenshot file names so each language gets its own
// image.
std::string name(AppLanguage language) { return std::string(language.rawValue()); }

// Activates a button as the keyboard does; it shows itself pressed for a moment before it clicks.
bool click(Gtk::Button& button) {
    // Connects before activating, because activation shows the button pressed first and the click
    // signal arrives only on a later turn of the main loop.
    bool clicked = false;
    auto connection = button.signal_clicked().connect([&] { clicked = true; });
    button.activate();
    const bool done = runMainUntil([&] { return clicked; }, std::chrono::seconds(5));
    // Disconnected before returning, because the handler captures the local flag by reference.
    connection.disconnect();
    return done;
}

}  // namespace

// For each language: while stopped the icon is dim and the open button insensitive; once running,
// Return opens the interface; during a held start the busy label shows the PID and the button is
// disabled again.
TEST_F(HomeScreenGuiTest, TheRuntimeRowFollowsTheRuntimeAndReturnOpensTheInterface) {
    for (auto language : AppLanguage::allCases()) {
        SCOPED_TRACE(name(language));
        open(language);
        const bool en = language == AppLanguage(AppLanguage::en);

        EXPECT_TRUE(view->runtimeIcon().has_css_class("dim-label"));
        EXPECT_FALSE(view->runtimeIcon().has_css_class("stagora-running"));
        EXPECT_EQ(view->statusLabel().get_text(),
                  en ? "Runtime stopped · the interface becomes available once it’s running"
                     : "Runtime остановлен · интерфейс станет доступен после запуска");
        EXPECT_FALSE(view->openButton().get_sensitive());
        EXPECT_TRUE(saveScreenshot(*window, "home-stopped-" + name(language)));

        // Checked right after the call, without turning the main loop: the view updates
        // synchronously from the store.
        store->setRuntimeState(RuntimeState::running(812));
        EXPECT_TRUE(view->runtimeIcon().has_css_class("stagora-running"));
        EXPECT_EQ(view->statusLabel().get_text(), en ? "Running · the interface opens in the browser"
                                                     : "Работает · интерфейс откроется в браузере");
        EXPECT_TRUE(view->openButton().get_sensitive());
        opened.clear();
        // The open button is the window's default widget, which is what lets Return reach it.
        EXPECT_EQ(window->get_default_widget(), &view->openButton());
        // Return activates the window's default widget unless a focused button takes it.
        gtk_window_set_focus(window->gobj(), nullptr);
        // Activates the default widget the way Return does once nothing holds the focus.
        gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "default.activate", nullptr);
        ASSERT_TRUE(runMainUntil([&] { return !opened.empty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(opened, std::vector<std::string>{InterfaceLauncherController::packagedAdminURL()});
        EXPECT_TRUE(saveScreenshot(*window, "home-running-" + name(language)));

        // The fake runtime blocks startRuntime on this latch, keeping the store busy long enough
        // to read the busy label with PID 812.
        Latch hold;
        fixture.runtime->holdStart = &hold;
        fixture.runtime->current = RuntimeState::running(812);
        fixture.runtime->startedProcessID = 812;
        MainTask<void> starting = store->startRuntime();
        ASSERT_TRUE(store->isBusy());
        EXPECT_EQ(view->statusLabel().get_text(),
                  en ? "Runtime running · PID 812 · the interface becomes available once it’s running"
                     : "Runtime работает · PID 812 · интерфейс станет доступен после запуска");
        EXPECT_FALSE(view->openButton().get_sensitive());
        EXPECT_TRUE(saveScreenshot(*window, "home-running-busy-" + name(language)));
        hold.open();
        ASSERT_TRUE(runMainUntil([&] { return starting.done(); }));
        // holdStart points at a latch local to this iteration, so it is cleared before the latch
        // goes out of scope.
        fixture.runtime->holdStart = nullptr;
        close();
        // Back to stopped, because the store outlives close() and the next language's checks begin
        // with the stopped state.
        store->setRuntimeState(RuntimeState::stopped());
    }
}

// Checks the row order, each row's status, button label and action, then that a busy store, a
// running reaper process and a notice change the rows as expected.
TEST_F(HomeScreenGuiTest, RowsOfferTheirActionsAndWaitWhileTheStoreIsOccupied) {
    for (auto language : AppLanguage::allCases()) {
        SCOPED_TRACE(name(language));
        const bool en = language == AppLanguage(AppLanguage::en);
        open(language);
        mixedInstallation();
        std::vector<ID> order;
        for (auto* candidate : view->rows()) order.push_back(candidate->module().id);
        EXPECT_EQ(order, (std::vector<ID>{ID::reaperIntegration(), ID::cuesPlugin(), ID::looperPlugin(),
                                          ID::optional(OptionalModuleID::lyricsSync),
                                          ID::optional(OptionalModuleID::lyricsSyncRu),
                                          ID::optional(OptionalModuleID::lyricsSyncEn),
                                          ID::optional(OptionalModuleID::vision), ID::legacyFullPack()}));
        const std::string remove = en ? "Remove…" : "Удалить…";
        const std::string install = en ? "Install" : "Установить";
        // A nullopt button means the row has no action button; a nullopt call means the button is
        // not clicked here, as for Remove buttons, whose confirmation
        // RemovalIsConfirmedInAModalDialog covers.
        struct Case {
            ID id;
            std::optional<std::string> button;
            std::optional<std::string> call;
        };
        const std::vector<Case> cases{
            {ID::reaperIntegration(), install, "installComponents"},
            {ID::cuesPlugin(), remove, std::nullopt},
            {ID::looperPlugin(), install, "installLooperPlugin"},
            {ID::optional(OptionalModuleID::lyricsSync), install, "installOptionalModule:lyrics-sync"},
            {ID::optional(OptionalModuleID::lyricsSyncRu), std::nullopt, std::nullopt},
            {ID::optional(OptionalModuleID::lyricsSyncEn), std::nullopt, std::nullopt},
            {ID::optional(OptionalModuleID::vision), remove, std::nullopt},
            {ID::legacyFullPack(), remove, std::nullopt},
        };
        for (const auto& test : cases) {
            auto* current = row(test.id);
            ASSERT_NE(current, nullptr);
            SCOPED_TRACE(current->module().title);
            // Each row's status label shows exactly its module's status text.
            EXPECT_EQ(std::string(current->statusLabel().get_text()), current->module().status);
            ASSERT_EQ(current->actionButton() != nullptr, test.button.has_value());
            if (!test.button) continue;
            EXPECT_EQ(std::string(current->actionButton()->get_label()), *test.button);
            EXPECT_TRUE(current->actionButton()->get_sensitive());
            if (!test.call) continue;
            calls.clear();
            ASSERT_TRUE(click(*current->actionButton()));
            EXPECT_EQ(calls, std::vector<std::string>{*test.call});
        }
        EXPECT_TRUE(row(ID::cuesPlugin())->icon().has_css_class("stagora-installed"));
        EXPECT_TRUE(row(ID::looperPlugin())->icon().has_css_class("dim-label"));
        EXPECT_TRUE(saveScreenshot(*window, "home-modules-" + name(language)));

        // Busy or installing: nothing is sensitive, and a click does nothing.
        store->setInstallingModule(OptionalModuleID::lyricsSync);
        // While a module is installing, every row that has an action button shows it insensitive.
        for (auto* candidate : view->rows()) {
            if (candidate->actionButton()) {
                EXPECT_FALSE(candidate->actionButton()->get_sensitive());
            }
        }
        calls.clear();
        // Even a click that reached the insensitive button would not act.
        g_signal_emit_by_name(row(ID::looperPlugin())->actionButton()->gobj(), "clicked");
        // The clicked signal was emitted directly, bypassing sensitivity, so this checks that the
        // handler itself does nothing while the store is occupied.
        EXPECT_TRUE(calls.empty());
        store->setInstallingModule(std::nullopt);
        // Clearing the installing module re-enables the buttons at once, without turning the main
        // loop.
        EXPECT_TRUE(row(ID::looperPlugin())->actionButton()->get_sensitive());

        // REAPER running blocks the REAPER-side removals, shown in orange.
        reaperRunning = true;
        // The flag is only read by the periodic look off the main thread, so the reason label
        // appears after a poll delivers, not right after the assignment.
        ASSERT_TRUE(runMainUntil([&] { return row(ID::cuesPlugin())->reasonLabel() != nullptr; }));
        auto* cues = row(ID::cuesPlugin());
        EXPECT_EQ(cues->reasonLabel()->get_text(), en ? "Quit REAPER to remove it." : "Закройте REAPER, чтобы удалить.");
        EXPECT_TRUE(cues->reasonLabel()->has_css_class("stagora-blocked"));
        EXPECT_EQ(std::string(cues->actionButton()->get_label()), remove);
        EXPECT_FALSE(cues->actionButton()->get_sensitive());
        // The gesture module's removal is not blocked, so its row gets no reason label.
        EXPECT_EQ(row(ID::optional(OptionalModuleID::vision))->reasonLabel(), nullptr);
        EXPECT_TRUE(saveScreenshot(*window, "home-modules-reaper-running-" + name(language)));
        reaperRunning = false;
        // Likewise, unblocking waits for the next poll before the label goes away.
        ASSERT_TRUE(runMainUntil([&] { return row(ID::cuesPlugin())->reasonLabel() == nullptr; }));

        // The notice shows while there is one.
        EXPECT_FALSE(view->noticeSection().get_visible());
        // Setting a notice shows its section synchronously.
        store->setNotice("Stagora Cues.vst3 was moved to the Trash.");
        EXPECT_TRUE(view->noticeSection().get_visible());
        EXPECT_EQ(view->noticeLabel().get_text(), "Stagora Cues.vst3 was moved to the Trash.");
        store->setNotice(std::nullopt);
        close();
    }
}

// Progress with a known total sets a fraction, and otherwise pulses. Cancel acts on the store's
// installation task, if there is one.
TEST_F(HomeScreenGuiTest, TheDownloadShowsItsProgressAndCanBeCancelled) {
    open(AppLanguage::en);
    // No progress yet, so the bar is not drawn.
    EXPECT_FALSE(view->progressBar().is_drawable());
    struct Case {
        std::int64_t received;
        std::int64_t total;
        bool pulsing;
        double fraction;
    };
    // Cases traced: total 0 or -3 means the size is unknown, so the bar pulses; 250 of 1000 gives
    // 0.25; 1200 of 1000 is held at 1.0.
    for (const auto& test : std::vector<Case>{{10, 0, true, 0}, {250, 1000, false, 0.25}, {5, -3, true, 0},
                                              {1200, 1000, false, 1.0}}) {
        SCOPED_TRACE(test.total);
        store->setModuleDownloadProgress(ModuleDownloadProgress{OptionalModuleID::vision, test.received, test.total, "Downloading package"});
        EXPECT_TRUE(view->progressBar().is_drawable());
        EXPECT_EQ(view->progressLabel().get_text(), "Downloading package");
        EXPECT_EQ(view->isPulsing(), test.pulsing);
        if (!test.pulsing) {
            EXPECT_DOUBLE_EQ(view->progressBar().get_fraction(), test.fraction);
        }
    }
    // Zero of zero leaves the bar pulsing for the screenshot.
    store->setModuleDownloadProgress(ModuleDownloadProgress{OptionalModuleID::vision, 0, 0, "Downloading package"});
    EXPECT_TRUE(saveScreenshot(*window, "home-download-en"));

    // Cancel download with nothing to cancel does nothing; with a task it cancels that task.
    ASSERT_TRUE(click(view->cancelDownloadButton()));
    // Never opened until the end, so the coroutine below stays suspended and its task is live and
    // cancellable.
    Latch never;
    auto waiting = [](Latch& latch) -> MainTask<void> { co_await latch; };
    MainTask<void> installing = waiting(never);
    // With a task set, the cancel button becomes sensitive.
    store->setModuleInstallationTask(installing);
    EXPECT_TRUE(view->cancelDownloadButton().get_sensitive());
    ASSERT_TRUE(click(view->cancelDownloadButton()));
    EXPECT_TRUE(installing.isCancelled());
    // Clearing the progress stops the pulse and hides the bar.
    store->setModuleDownloadProgress(std::nullopt);
    EXPECT_FALSE(view->isPulsing());
    EXPECT_FALSE(view->progressBar().is_drawable());
    // Opening the latch lets the cancelled coroutine finish before the latch it awaits leaves
    // scope.
    never.open();
    ASSERT_TRUE(runMainUntil([&] { return installing.done(); }));
}

// Remove on the gesture module opens a modal dialog titled with the module's name in each
// language's quotes, with the module's removal text as secondary text. Cancel records nothing, and
// accept runs the uninstall hook.
TEST_F(HomeScreenGuiTest, RemovalIsConfirmedInAModalDialog) {
    for (auto language : AppLanguage::allCases()) {
        SCOPED_TRACE(name(language));
        const bool en = language == AppLanguage(AppLanguage::en);
        open(language);
        mixedInstallation();
        auto* vision = row(ID::optional(OptionalModuleID::vision));
        ASSERT_NE(vision, nullptr);
        // Copied before the click, to compare the dialog's secondary text with
        // module.removal.text().
        const auto module = vision->module();
        ASSERT_TRUE(click(*vision->actionButton()));
        auto* dialog = view->removalDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->get_modal());
        EXPECT_EQ(dialog->property_text().get_value(),
                  en ? "Remove “Gesture module”?" : "Удалить «Модуль жестов»?");
        EXPECT_EQ(std::string(dialog->property_secondary_text().get_value()), module.removal.text());
        EXPECT_TRUE(saveScreenshot(*dialog, "home-removal-dialog-" + name(language)));

        calls.clear();
        dialog->response(Gtk::ResponseType::CANCEL);
        // The pending removal is dropped at once on the response, but the dialog is released only
        // after the main loop turns.
        EXPECT_FALSE(view->pendingRemoval());
        turnMain();
        EXPECT_EQ(view->removalDialog(), nullptr);
        EXPECT_TRUE(calls.empty());

        ASSERT_TRUE(click(*row(ID::optional(OptionalModuleID::vision))->actionButton()));
        ASSERT_NE(view->removalDialog(), nullptr);
        view->removalDialog()->response(Gtk::ResponseType::ACCEPT);
        // Accept starts the uninstall asynchronously; waits until the store is idle and the hook
        // has recorded its call.
        ASSERT_TRUE(runMainUntil([&] { return !store->isBusy() && !calls.empty(); }));
        EXPECT_EQ(calls, std::vector<std::string>{"uninstall:vision"});
        EXPECT_EQ(view->removalDialog(), nullptr);
        close();
        // Clears any notice so the next language starts without one.
        store->setNotice(std::nullopt);
    }
}

// The main window places the home view in its home section slot; switching language while a
// removal dialog is open drops the dialog without removing anything.
TEST_F(HomeScreenGuiTest, TheMainWindowShowsTheHomeScreenAndALanguageSwitchDropsTheDialog) {
    AppLanguage::setCurrent(AppLanguage::en);
    fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
    store = makeStore();
    // The folder makes the legacy full pack appear as a row with a Remove button.
    fs::create_directories(fixture.paths.components() / "Full");
    auto* main = new MainWindow(store);
    main->present();
    ASSERT_TRUE(runMainUntil([&] { return main->get_mapped() && main->homeView() && main->homeView()->get_mapped(); }));
    auto* home = main->homeView();
    EXPECT_EQ(home->get_parent(), main->sectionSlot(AppSection::home));
    EXPECT_TRUE(saveScreenshot(*main, "home-main-window-en"));
    ModuleRow* legacy = nullptr;
    for (auto* candidate : home->rows()) {
        if (candidate->module().id == ID::legacyFullPack()) legacy = candidate;
    }
    ASSERT_NE(legacy, nullptr);
    ASSERT_TRUE(click(*legacy->actionButton()));
    ASSERT_NE(home->removalDialog(), nullptr);
    // Counts visible message dialogs among all toplevels; g_list_free frees only the list, since
    // the windows in it are not referenced by it.
    auto visibleDialogs = [] {
        int count = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
        }
        g_list_free(toplevels);
        return count;
    };
    EXPECT_EQ(visibleDialogs(), 1);

    // Chosen while the dialog is up; after it completes and the main loop turns, the view has no
    // pending removal and no visible dialog.
    MainTask<void> choosing = store->interfacePreferences().chooseLanguage(AppLanguage::ru);
    ASSERT_TRUE(runMainUntil([&] { return choosing.done(); }));
    turnMain();
    ASSERT_NE(main->homeView(), nullptr);
    EXPECT_FALSE(main->homeView()->pendingRemoval());
    EXPECT_EQ(main->homeView()->removalDialog(), nullptr);
    EXPECT_EQ(visibleDialogs(), 0);
    // The folder still exists, so the language switch did not act as an accepted removal.
    EXPECT_TRUE(fs::exists(fixture.paths.components() / "Full"));
    // The main window was made with new, so the test deletes it and turns the loop so pending
    // callbacks run.
    delete main;
    turnMain();
}

TEST_F(HomeScreenGuiTest, AProcessNamedReaperFlipsTheBlockedRowsWithinOnePoll) {
    auto custom = options();
    // Uses the real process check instead of the fixture flag, with a 100 ms poll.
    custom.reaperRunning = [] { return ReaperSetupService::isReaperRunning(); };
    custom.reaperCheckInterval = std::chrono::milliseconds(100);
    // Made first: it holds the machine's lock on programs named reaper from here on.
    FakeReaper reaper(fixture.home.path());
    open(AppLanguage::en, custom);
    // If such a process is already running, the flip this test waits for could not be observed.
    ASSERT_FALSE(view->reaperRunning()) << "a REAPER process already runs on this machine";
    // Both plug-ins installed, so both rows have a removal that a running process blocks.
    store->setComponentResults({installed(BundledComponent::cuesPlugin), installed(BundledComponent::looperPlugin)});
    reaper.start();
    // Five seconds covers many 100 ms polls after the fake process starts.
    ASSERT_TRUE(runMainUntil([&] { return row(ID::cuesPlugin())->reasonLabel() != nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(view->reaperRunning());
    EXPECT_NE(row(ID::looperPlugin())->reasonLabel(), nullptr);
    EXPECT_FALSE(row(ID::looperPlugin())->actionButton()->get_sensitive());
    // stop() kills and reaps the process, so the next poll finds it gone.
    reaper.stop();
    ASSERT_TRUE(runMainUntil([&] { return row(ID::cuesPlugin())->reasonLabel() == nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(row(ID::looperPlugin())->actionButton()->get_sensitive());
}

// In a 520×300 window the rows and notice overflow, so the scroller's range exceeds its page while
// the window stays at most 300 tall, and scrolling to the end brings the notice into view.
TEST_F(HomeScreenGuiTest, RowsThatDoNotFitScrollInsteadOfGrowingTheWindow) {
    for (auto language : AppLanguage::allCases()) {
        SCOPED_TRACE(name(language));
        AppLanguage::setCurrent(language);
        // A new store for each language, dropped after close(), so each iteration begins from the
        // same state.
        store = makeStore();
        // State is set before the view is made, so the screen builds with it already present.
        mixedInstallation();
        store->setNotice("Stagora Cues.vst3 was moved to the Trash.");
        window = new Gtk::Window();
        window->set_default_size(520, 300);
        view = Gtk::make_managed<InterfaceLauncherView>(store, options());
        window->set_child(*view);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return view->get_mapped() && view->get_height() > 0; }));
        auto adjustment = view->scroller().get_vadjustment();
        ASSERT_TRUE(runMainUntil([&] { return adjustment->get_page_size() > 0; }));
        EXPECT_LE(window->get_height(), 300);
        EXPECT_GT(adjustment->get_upper(), adjustment->get_page_size());
        EXPECT_TRUE(saveScreenshot(*window, "home-small-window-top-" + name(language)));
        // The last row and the notice are reached by scrolling to the end.
        adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
        // Lets the new scroll position take effect before positions are measured.
        turnMain();
        double x = 0, y = 0;
        // Maps the notice label's origin into the scroller's coordinates; a y from 0 up to the
        // scroller's height means it is within the visible part.
        ASSERT_TRUE(view->noticeLabel().translate_coordinates(view->scroller(), 0, 0, x, y));
        EXPECT_GE(y, 0);
        EXPECT_LT(y, view->scroller().get_height());
        EXPECT_TRUE(saveScreenshot(*window, "home-small-window-end-" + name(language)));
        close();
        store.reset();
    }
}

// Records the thread of each reaperRunning call; the check is polled repeatedly while the test
// waits for reaperRunning() to become true.
TEST_F(HomeScreenGuiTest, TheRepeatedREAPERLookRunsOffTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::thread::id> lookedFrom;
    auto custom = options();
    custom.reaperRunning = [&] {
        std::lock_guard lock(mutex);
        lookedFrom.push_back(std::this_thread::get_id());
        return reaperRunning.load();
    };
    open(AppLanguage::en, custom);
    store->setComponentResults({installed(BundledComponent::cuesPlugin)});
    reaperRunning = true;
    ASSERT_TRUE(runMainUntil([&] { return view->reaperRunning(); }));
    EXPECT_NE(row(ID::cuesPlugin())->reasonLabel(), nullptr);
    // Held while reading, because the pool thread may still be appending.
    std::lock_guard lock(mutex);
    // The screen's first look, while it is built, is the only one on the main thread.
    ASSERT_GE(lookedFrom.size(), 2u);
    EXPECT_EQ(lookedFrom.front(), mainThread);
    // Every look after the first ran on some other thread.
    for (std::size_t index = 1; index < lookedFrom.size(); ++index) EXPECT_NE(lookedFrom[index], mainThread);
}

// A look that answers true only after the view was detached must not change the view's state.
TEST_F(HomeScreenGuiTest, ALookAnsweredAfterTheScreenWasLetGoChangesNothing) {
    std::atomic<int> looks = 0;
    std::atomic<bool> looking = false;
    std::atomic<bool> answer = false;
    auto custom = options();
    custom.reaperRunning = [&] {
        // The first look, while the screen is built, answers at once.
        if (looks++ == 0 || answer.load()) return false;
        looking = true;
        // Holds the pool thread until the test lets the answer through.
        while (!answer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };
    open(AppLanguage::en, custom);
    // Waits until a pool thread is parked inside the second look.
    ASSERT_TRUE(runMainUntil([&] { return looking.load(); }));
    view->detach();
    // Releases the parked look with true; later looks see the answer flag and return false at
    // once.
    answer = true;
    // Gives any delivery of that late answer 200 ms to reach the main loop.
    turnMain(std::chrono::milliseconds(200));
    EXPECT_FALSE(view->reaperRunning());
}

// The looperVst3 status decides the Looper row: no status or available offers Install, while
// missing or incompatible offers no button and a status explaining why.
TEST_F(HomeScreenGuiTest, APlugInWhosePackageCannotBeHadOffersNoInstall) {
    using S = ModuleInstallationState;
    for (auto language : AppLanguage::allCases()) {
        SCOPED_TRACE(name(language));
        const bool en = language == AppLanguage(AppLanguage::en);
        open(language);
        struct Case {
            std::optional<S> state;
            bool install;
            std::string status;
        };
        const std::vector<Case> cases{
            {std::nullopt, true, en ? "not installed" : "не установлен"},
            {S::available, true, en ? "not installed" : "не установлен"},
            {S::missing, false, en ? "package not published yet" : "пакет пока не опубликован"},
            {S::incompatible, false, en ? "not compatible with this machine" : "несовместим с этим компьютером"},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.status);
            std::vector<ModuleInstallationStatus> statuses;
            // For the nullopt case the list stays empty, so the module has no status at all.
            if (test.state) statuses.push_back(status(OptionalModuleID::looperVst3, *test.state));
            store->setOptionalModuleStatuses(statuses);
            auto* looper = row(ID::looperPlugin());
            ASSERT_NE(looper, nullptr);
            EXPECT_EQ(looper->statusLabel().get_text().raw(), test.status);
            EXPECT_EQ(looper->actionButton() != nullptr, test.install);
        }
        store->setOptionalModuleStatuses({status(OptionalModuleID::looperVst3, S::missing)});
        EXPECT_TRUE(saveScreenshot(*window, "home-plugin-not-published-" + name(language)));
        close();
    }
}

// Only a row with something to show gets a menu button; from the keyboard, Return opens its menu
// and a second Return takes its single item, which opens the vst3 folder.
TEST_F(HomeScreenGuiTest, TheRowMenuOpensFromTheKeyboard) {
    open(AppLanguage::en);
    store->setComponentResults({installed(BundledComponent::cuesPlugin)});
    auto* cues = row(ID::cuesPlugin());
    ASSERT_TRUE(cues->offersReveal());
    // Only a row with something to show has the button.
    EXPECT_EQ(row(ID::looperPlugin())->moreButton(), nullptr);
    ASSERT_NE(cues->moreButton(), nullptr);
    // Gives the menu button the focus so the key presses reach it.
    ASSERT_TRUE(cues->moreButton()->grab_focus());
    calls.clear();
    // Return opens the menu, Return again takes its one item.
    ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
    ASSERT_TRUE(runMainUntil([&] { return cues->moreButton()->get_popover() && cues->moreButton()->get_popover()->get_visible(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(saveScreenshot(*window, "home-row-menu-en"));
    ASSERT_TRUE(pressKey(*window, GDK_KEY_Return));
    // The item's action reaches openFolder asynchronously, so this waits for the recorded call.
    EXPECT_TRUE(runMainUntil([&] { return !calls.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(calls, std::vector<std::string>{"openFolder:file://" + fixture.paths.vst3().string()});
    // Taking the item closes the menu.
    EXPECT_TRUE(runMainUntil([&] { return !cues->moreButton()->get_popover()->get_visible(); }, std::chrono::seconds(5)));
}

// Reveal first falls back to opening the containing folder; once the test owns
// org.freedesktop.FileManager1 on the session bus, it sends the bundle's URI there and opens no
// folder.
TEST_F(HomeScreenGuiTest, RevealAsksTheFileManagerOnTheBusAndFallsBackToTheFolder) {
    open(AppLanguage::en);
    store->setComponentResults({installed(BundledComponent::cuesPlugin)});
    auto* cues = row(ID::cuesPlugin());
    ASSERT_TRUE(cues->offersReveal());
    EXPECT_FALSE(row(ID::looperPlugin())->offersReveal());
    // The space in the bundle name appears percent-encoded in the URI.
    const std::string bundleURI = "file://" + fixture.paths.vst3().string() + "/Stagora%20Cues.vst3";
    const std::string folderURI = "file://" + fixture.paths.vst3().string();

    // No file manager on the bus: the containing folder opens instead.
    calls.clear();
    cues->reveal();
    ASSERT_TRUE(runMainUntil([&] { return !calls.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(calls, std::vector<std::string>{"openFolder:" + folderURI});

    // A file manager of the test's own on the session bus.
    struct Received {
        std::vector<std::string> uris;
        bool owned = false;
    } received;
    // Needs a session bus; the test stops here when none is reachable.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>";
    // Parsed from the XML above; interfaces[0] is the single FileManager1 interface.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceVTable table{};
    // Does not check the method name, since ShowItems is the only declared method. "(as&s)" yields
    // an iterator over the URI array and a borrowed startup ID; each URI is copied into received
    // before the call returns an empty reply.
    table.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* into = static_cast<Received*>(data);
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &iter, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri)) into->uris.emplace_back(uri);
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    // Exports the handler at the file manager's object path, with received as user data; received
    // lives on the stack until the end of the test.
    const guint registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                 node->interfaces[0], &table, &received, nullptr, nullptr);
    // Asks for the well-known name; the acquired callback sets owned, and the test waits for it so
    // that the next reveal finds an owner.
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Received*>(data)->owned = true; }, nullptr,
        &received, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return received.owned; }, std::chrono::seconds(10)));
    calls.clear();
    cues->reveal();
    EXPECT_TRUE(runMainUntil([&] { return !received.uris.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(received.uris, std::vector<std::string>{bundleURI});
    // One more turn shows that the bus path did not also fall back to opening the folder.
    turnMain();
    EXPECT_TRUE(calls.empty());
    // Gives up the name and unregisters the object before received goes out of scope, then frees
    // the node info and the bus reference.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, registration);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}
