/*
 * Runs the application in this process over a scripted runtime and drives its main window,
 * shortcuts, settings window and quit paths. The fixture's run() builds a fresh application, polls
 * every 20 ms until the window is mapped, the store is idle and the logs directory exists, then
 * runs the scenario exactly once. A guard timer quits the application and sets timedOut if the
 * limit passes first. pressShortcut activates a window shortcut without real key events. Each test
 * checks the shortcut or window state recorded in its scenario, and the quit tests check
 * terminationPreparations() and the runtime's recorded calls after run() returns.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "App/StagoraApplication.h"
#include "AppStoreTestSupport.h"
#include "Support/AppLanguage.h"
// Last: the X headers define macros that clash with names above.
#include "KeyboardSupport.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Runs the application object in this process, without a bus name, over a scripted runtime.
// `scenario` runs once the main window is up and the start-up work is done; the application's
// run() must then end by itself within the limit.
struct StagoraApplicationGuiTest : ::testing::Test {
    // Outlives each run(): expectations read its preferences and the runtime's recorded calls
    // after the main loop has ended.
    StoreFixture fixture;
    Glib::RefPtr<StagoraApplication> application;
    // Set only by the guard timer, so a true value means the scenario never quit by itself.
    bool timedOut = false;

    // Skips the first-run wizard; the wizard test removes this key again before calling run().
    void SetUp() override { fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true); }

    int run(std::function<void()> scenario, std::chrono::seconds limit = 20s) {
        // A new application on each call, so the two passes of the SIGTERM test each start from a
        // fresh object.
        application = StagoraApplication::create([this] { return fixture.makeStore(); },
                                                 Gio::Application::Flags::NON_UNIQUE);
        // Shared by the copies of the slot, so the scenario can never run a second time.
        auto started = std::make_shared<bool>(false);
        auto poll = Glib::signal_timeout().connect(
            [this, started, scenario] {
                auto store = application->store();
                // Any unmet condition returns true, which keeps the 20 ms timeout connected for
                // the next try.
                if (*started || !store || !application->mainWindow() || !application->mainWindow()->get_mapped() ||
                    store->isBusy() || !std::filesystem::exists(fixture.paths.logs())) {
                    return true;
                }
                *started = true;
                scenario();
                // Returning false disconnects the poll once the scenario has run.
                return false;
            },
            20);
        // With the default limit of 20 s, a scenario that never quits still ends run() here, and
        // the test fails on timedOut instead of hanging.
        auto guard = Glib::signal_timeout().connect_seconds(
            [this] {
                timedOut = true;
                application->quit();
                return false;
            },
            static_cast<unsigned>(limit.count()));
        // Blocks in the main loop until quit(); it takes no command-line arguments.
        int status = application->run(0, nullptr);
        // Both connections are dropped, so neither can fire into a later run() of the same test.
        poll.disconnect();
        guard.disconnect();
        return status;
    }
};

// Presses `accelerator` as the window's own shortcut handling does: finds the shortcut with that
// trigger among the window's controllers and activates its action on the window. False when no
// shortcut has the trigger or its action did not run (a disabled action does not run).
bool pressShortcut(Gtk::Window& window, const char* accelerator) {
    // A new trigger owned here and released after the search.
    GtkShortcutTrigger* pressed = gtk_shortcut_trigger_parse_string(accelerator);
    bool activated = false;
    // Returns a new reference to a live list of the widget's controllers; it is released at the
    // end.
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window.gobj()));
    // The loops stop at the first shortcut whose action ran.
    for (guint index = 0; !activated && index < g_list_model_get_n_items(controllers); ++index) {
        // g_list_model_get_item returns a new reference, hence the unref at the end of each pass.
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, index));
        // Only shortcut controllers are list models of GtkShortcut; other controllers are skipped.
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            auto* shortcuts = G_LIST_MODEL(controller);
            for (guint item = 0; !activated && item < g_list_model_get_n_items(shortcuts); ++item) {
                auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, item));
                if (gtk_shortcut_trigger_equal(gtk_shortcut_get_trigger(shortcut), pressed)) {
                    activated = gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                             GTK_WIDGET(window.gobj()), gtk_shortcut_get_arguments(shortcut));
                }
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    g_object_unref(pressed);
    return activated;
}

}  // namespace

TEST_F(StagoraApplicationGuiTest, CtrlShiftHSelectsHomeExceptWhileTheWizardShows) {
    // Without the key, the wizard shows at start-up and must block the shortcut.
    fixture.preferences->remove(AppStore::firstRunCompletedKey);
    bool ranInWizard = true;
    bool ranAfterFirstRun = false;
    std::optional<AppSection> inWizard;
    std::optional<AppSection> afterFirstRun;
    int status = run([&] {
        auto store = application->store();
        auto& window = *application->mainWindow();
        // Starting from settings makes a switch to home visible.
        store->setSelection(AppSection::settings);
        ranInWizard = pressShortcut(window, "<Control><Shift>h");
        inWizard = store->selection();
        // Set to settings again, so the second press starts from the same section as the first.
        store->completeFirstRun();
        store->setSelection(AppSection::settings);
        ranAfterFirstRun = pressShortcut(window, "<Control><Shift>h");
        afterFirstRun = store->selection();
        application->quit();
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(ranInWizard);
    // An unchanged selection shows that the shortcut did nothing while the wizard showed.
    EXPECT_EQ(inWizard, AppSection::settings);
    EXPECT_TRUE(ranAfterFirstRun);
    EXPECT_EQ(afterFirstRun, AppSection::home);
}

TEST_F(StagoraApplicationGuiTest, TheSettingsWindowOpensOverTheMainWindow) {
    Gtk::Window* transientFor = nullptr;
    Gtk::Window* main = nullptr;
    bool shown = false;
    int status = run([&] {
        main = application->mainWindow();
        application->activate_action("settings");
        auto* settings = application->settingsWindow();
        if (settings) {
            shown = settings->get_visible();
            transientFor = settings->get_transient_for();
        }
        application->quit();
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(shown);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(transientFor, main);
}

TEST_F(StagoraApplicationGuiTest, TheSettingsWindowOpensWithCtrlCommaAndClosesFromTheKeyboard) {
    // The modifier keys held down during a key press.
    const std::vector<unsigned> control{GDK_KEY_Control_L};
    struct Way {
        const char* name;
        unsigned keysym;
        std::vector<unsigned> modifiers;
    };
    // Escape and Ctrl+W are tried in turn, and each must close the settings window.
    const std::vector<Way> ways{{"Escape", GDK_KEY_Escape, {}}, {"Ctrl+W", GDK_KEY_w, control}};
    struct Seen {
        bool opened = false;
        bool closed = false;
        bool mainStays = false;
    };
    // One record per way, filled in the scenario and checked only after run() returns.
    std::vector<Seen> seen(ways.size());
    int status = run([&] {
        auto& main = *application->mainWindow();
        for (std::size_t index = 0; index < ways.size(); ++index) {
            // Each time from the main window, as a performer opens the settings again.
            if (!pressKey(main, GDK_KEY_comma, control)) break;
            seen[index].opened = runMainUntil(
                [&] { return application->settingsWindow() && application->settingsWindow()->is_active(); },
                std::chrono::seconds(5));
            if (!seen[index].opened) break;
            auto& settings = *application->settingsWindow();
            if (!pressKey(settings, ways[index].keysym, ways[index].modifiers)) break;
            seen[index].closed = runMainUntil([&] { return !settings.get_visible(); }, std::chrono::seconds(5));
            // Closing the settings must leave the main window shown and must not start a
            // termination preparation.
            seen[index].mainStays = main.get_visible() && application->terminationPreparations() == 0;
        }
        application->quit();
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    for (std::size_t index = 0; index < ways.size(); ++index) {
        SCOPED_TRACE(ways[index].name);
        EXPECT_TRUE(seen[index].opened);
        EXPECT_TRUE(seen[index].closed);
        EXPECT_TRUE(seen[index].mainStays);
    }
}

TEST_F(StagoraApplicationGuiTest, QuitWithTheRuntimeStoppedEndsAtOnce) {
    // The runtime was never started, so the quit needs no wait.
    int status = run([this] { application->activate_action("quit"); });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 1);
    // The quit asks for the state, stops with the explicit_stop reason, and then reads the state
    // again.
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"state", "stop:explicit_stop", "state"}));
}

TEST_F(StagoraApplicationGuiTest, QuitWithTheRuntimeRunningEndsOnlyAfterTheStop) {
    Latch stopHeld;
    // The runtime's stop is held until this latch opens, which keeps the quit waiting.
    fixture.runtime->holdStop = &stopHeld;
    bool stillRunningWhileStopping = false;
    int status = run([&] {
        auto store = application->store();
        [[maybe_unused]] auto start = store->startRuntime();
        // The quit comes 100 ms after the start, and the check and the release come 200 ms after
        // that.
        Glib::signal_timeout().connect_once(
            [&] {
                application->activate_action("quit");
                Glib::signal_timeout().connect_once(
                    [&] {
                        // The quit waits for the stop; the application is still here.
                        stillRunningWhileStopping = application->mainWindow() != nullptr;
                        stopHeld.open();
                    },
                    200);
            },
            100);
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(stillRunningWhileStopping);
    // The application ends only after the stop has completed.
    EXPECT_EQ(application->store()->runtimeState(), RuntimeState::stopped());
}

TEST_F(StagoraApplicationGuiTest, AnUnconfirmedStopKeepsTheApplicationAndShowsWhy) {
    // The stop reports a failure, which the store shows as the error message "x".
    fixture.runtime->stopResult = RuntimeState::failed("x");
    bool refused = false;
    int status = run([&] {
        application->activate_action("quit");
        // Polls every 20 ms until the failure has reached the store.
        Glib::signal_timeout().connect(
            [&] {
                auto store = application->store();
                if (store->errorMessage() != std::optional<std::string>("x")) return true;
                refused = application->mainWindow()->get_visible() && application->mainWindow()->alert() != nullptr;
                // A confirmed shutdown (an update taking over) quits without preparing again.
                application->confirmShutdown();
                return false;
            },
            20);
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(refused);
    // confirmShutdown ended the run without a second preparation.
    EXPECT_EQ(application->terminationPreparations(), 1);
}

TEST_F(StagoraApplicationGuiTest, QuitTwiceRunsOnePreparation) {
    Latch stopHeld;
    fixture.runtime->holdStop = &stopHeld;
    int status = run([&] {
        application->activate_action("quit");
        // The second quit comes while the first is still waiting for the held stop.
        application->activate_action("quit");
        Glib::signal_timeout().connect_once([&] { stopHeld.open(); }, 100);
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 1);
}

TEST_F(StagoraApplicationGuiTest, SigtermAndClosingTheLastWindowTakeTheSameRoad) {
    // Pass 0 raises SIGTERM and pass 1 closes the main window, and both must stop the runtime
    // once.
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "SIGTERM" : "close");
        // Cleared, so the search below sees only this pass's calls.
        fixture.runtime->calls.clear();
        int status = run([&] {
            // The signal is raised synchronously, and the application must turn it into its usual
            // quit for the status and the count to hold.
            if (way == 0) {
                ::raise(SIGTERM);
            } else {
                application->mainWindow()->close();
            }
        });
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(application->terminationPreparations(), 1);
        EXPECT_NE(std::find(fixture.runtime->calls.begin(), fixture.runtime->calls.end(), "stop:explicit_stop"),
                  fixture.runtime->calls.end());
    }
}

TEST_F(StagoraApplicationGuiTest, AReopenSelectsHomeAndDoesNotBootstrapAgain) {
    int status = run([&] {
        auto store = application->store();
        store->setSelection(AppSection::settings);
        // Cleared after the selection, so only calls caused by the reopen are recorded.
        fixture.runtime->calls.clear();
        // A second activation, as a repeated launch would cause.
        application->activate();
        // The results are checked 100 ms later, so any bootstrap work triggered by the activation
        // has time to show in the recorded calls.
        Glib::signal_timeout().connect_once(
            [&] {
                EXPECT_EQ(application->store()->selection(), AppSection::home);
                EXPECT_TRUE(fixture.runtime->calls.empty());
                application->quit();
            },
            100);
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
}

TEST_F(StagoraApplicationGuiTest, AnUpdateHandOverQuitsThroughTheStoreWithoutPreparingAgain) {
    // The store's confirmed shutdown ends the run with zero preparations.
    int status = run([this] { application->store()->confirmedShutdown().emit(); });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 0);
}
