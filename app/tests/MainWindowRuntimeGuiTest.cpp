// The real main window as the runtime comes and goes: the header's Start/Stop with its spinner
// and the home screen's status row, driven by the supervisor's reports.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "LanguageScope.h"
#include "Views/MainWindow.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

using Change = RuntimeSupervisor::StateChange;

// main window built in open, the language chosen per test and a raw window owned here and deleted
// in TearDown.
struct MainWindowRuntimeGuiTest : GtkTestSuite {
    std::optional<LanguageScope> language;
    StoreFixture fixture;
    std::shared_ptr<AppStore> store;
    MainWindow* window = nullptr;

    // Order matters: the language scope is set first, and the preference is written before
    // makeStore, so the store made from the fixture reads it at construction. The ASSERT inside
    // this helper returns only from open, not from the test.
    void open(AppLanguage chosen) {
        language.emplace(chosen);
        fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
        store = fixture.makeStore();
        window = new MainWindow(store);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return window->get_mapped(); }));
    }
    // Deletes the window while store, fixture and language are still alive. turnMain follows the
    // delete.
    void TearDown() override {
        delete window;
        turnMain();
    }

    // Looks only at the direct children of the button's content box, and returns the first label's
    // text, or empty if there is none.
    std::string buttonText() {
        for (auto* child = window->runtimeButton().get_child()->get_first_child(); child; child = child->get_next_sibling()) {
            if (auto* label = dynamic_cast<Gtk::Label*>(child)) return label->get_text();
        }
        return {};
    }
    // Hidden images are skipped, so the icon reads as empty whenever the spinner replaces it.
    std::string buttonIcon() {
        for (auto* child = window->runtimeButton().get_child()->get_first_child(); child; child = child->get_next_sibling()) {
            if (auto* image = dynamic_cast<Gtk::Image*>(child); image && image->get_visible()) return image->get_icon_name();
        }
        return {};
    }
    // Counts as spinning only when the spinner is both visible and turning.
    bool spinning() { return window->runtimeSpinner().get_visible() && window->runtimeSpinner().get_spinning(); }
};

// The tail shared by every status that isn't running. It starts with a space and a middle dot.
const std::string notUpYet = " · the interface becomes available once it’s running";

}  // namespace

// Each change goes straight into the store, and the checks run after each one. The rows run in
// order, so a row is checked on top of the state the previous row left. The failed row with its
// flag set is expected to read as starting, with Stop and a spinner.
TEST_F(MainWindowRuntimeGuiTest, TheHeaderAndTheStatusRowFollowTheSupervisorsReports) {
    open(AppLanguage::en);
    struct Row {
        const char* name;
        Change change;
        const char* button;
        const char* icon;  // empty while the spinner turns
        const char* status;
    };
    const std::vector<Row> rows{
        {"stopped", {RuntimeState::stopped(), false, ""}, "Start", "media-playback-start-symbolic",
         "Runtime stopped · the interface becomes available once it’s running"},
        {"running", {RuntimeState::running(812), true, ""}, "Stop", "media-playback-stop-symbolic",
         "Running · the interface opens in the browser"},
        {"crashed, restart on its way", {RuntimeState::failed("Runtime exited unexpectedly (signal_9)."), true, ""},
         "Stop", "", "Runtime starting · the interface becomes available once it’s running"},
        {"restart attempt", {RuntimeState::starting(), true, ""}, "Stop", "",
         "Runtime starting · the interface becomes available once it’s running"},
        {"back up", {RuntimeState::running(813), true, ""}, "Stop", "media-playback-stop-symbolic",
         "Running · the interface opens in the browser"},
        {"stopping by itself", {RuntimeState::stopping(), false, "active_runtime_lease_ownership_lost"}, "Start", "",
         "Runtime stopping · the interface becomes available once it’s running"},
        {"ended for good", {RuntimeState::stopped(), false, "active_runtime_lease_ownership_lost"}, "Start",
         "media-playback-start-symbolic", "Runtime stopped · the interface becomes available once it’s running"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store->runtimeStateChanged(row.change);
        EXPECT_EQ(buttonText(), row.button);
        EXPECT_EQ(buttonIcon(), row.icon);
        // The spinner takes the icon's place: it turns exactly when the row expects no icon.
        EXPECT_EQ(spinning(), std::string(row.icon).empty());
        // Start waits while the runtime stops; everything else can be pressed.
        EXPECT_EQ(window->runtimeButton().get_sensitive(), row.change.state.kind() != RuntimeState::Kind::stopping);
        EXPECT_EQ(window->homeView()->statusLabel().get_text(), row.status);
        // The browser button can be pressed only while the runtime is running.
        EXPECT_EQ(window->homeView()->openButton().get_sensitive(), row.change.state.kind() == RuntimeState::Kind::running);
    }
    // The notice comes from the last rows' active_runtime_lease_ownership_lost reason, and it is
    // still shown after the loop.
    EXPECT_TRUE(window->homeView()->noticeSection().get_visible());
    EXPECT_EQ(window->homeView()->noticeLabel().get_text(),
              "The runtime stopped: another copy of Stagora took over the REAPER bridge.");
}

TEST_F(MainWindowRuntimeGuiTest, AStartShowsItsSpinnerAndStopDuringARestartEndsTheRetries) {
    open(AppLanguage::en);
    // The latch holds the scripted runtime's start, so the busy state can be seen.
    Latch held;
    fixture.runtime->holdStart = &held;
    window->runtimeButton().activate();
    ASSERT_TRUE(runMainUntil([&] { return store->isBusy(); }));
    // While the start is held, the label still reads Start, but the button can't be pressed and
    // the spinner turns.
    EXPECT_EQ(buttonText(), "Start");
    EXPECT_FALSE(window->runtimeButton().get_sensitive());
    EXPECT_TRUE(spinning());
    EXPECT_EQ(std::string(window->homeView()->statusLabel().get_text()), "Runtime starting" + notUpYet);
    EXPECT_TRUE(saveScreenshot(*window, "main-window-starting-en"));
    // Opening the latch lets the start complete, and the store then stops being busy.
    held.open();
    ASSERT_TRUE(runMainUntil([&] { return !store->isBusy(); }));
    EXPECT_FALSE(spinning());

    // The server crashed and the supervisor is bringing it back: Stop ends that.
    store->runtimeStateChanged({RuntimeState::failed("Runtime exited unexpectedly (signal_9)."), true, ""});
    ASSERT_EQ(buttonText(), "Stop");
    window->runtimeButton().activate();
    // The runtime records each call. Stop during the restart must be sent with reason
    // explicit_stop.
    ASSERT_TRUE(runMainUntil([&] { return fixture.runtime->calls.size() == 2; }));
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
    // The test reports the stopped state itself. With reason explicit_stop, no notice is shown.
    store->runtimeStateChanged({RuntimeState::stopped(), false, "explicit_stop"});
    EXPECT_EQ(buttonText(), "Start");
    EXPECT_FALSE(spinning());
    EXPECT_FALSE(window->homeView()->noticeSection().get_visible());
}

TEST_F(MainWindowRuntimeGuiTest, ARestartReadsAsStartingInRussianToo) {
    open(AppLanguage::ru);
    // A failed state with the restart flag set reads as starting in Russian too.
    store->runtimeStateChanged({RuntimeState::failed("Runtime exited unexpectedly (signal_9)."), true, ""});
    EXPECT_EQ(buttonText(), "Остановить");
    EXPECT_TRUE(spinning());
    EXPECT_EQ(window->homeView()->statusLabel().get_text(),
              "Runtime запускается · интерфейс станет доступен после запуска");
    EXPECT_TRUE(saveScreenshot(*window, "main-window-restarting-ru"));
    store->runtimeStateChanged({RuntimeState::stopped(), false, "active_runtime_lease_ownership_lost"});
    EXPECT_EQ(window->homeView()->noticeLabel().get_text(),
              "Runtime остановлен: мостом REAPER теперь управляет другая копия Stagora.");
    // The notice closes the home screen and comes into sight by itself.
    auto& home = *window->homeView();
    // Waits up to five seconds for the notice to be mapped and to fit inside the scroller's
    // visible height, with a tolerance of one pixel at each edge. gtk_widget_compute_bounds
    // returning false fails that check.
    EXPECT_TRUE(runMainUntil([&] {
        graphene_rect_t bounds;
        return home.noticeSection().get_mapped() &&
               gtk_widget_compute_bounds(GTK_WIDGET(home.noticeSection().gobj()), GTK_WIDGET(home.scroller().gobj()),
                                         &bounds) &&
               bounds.origin.y >= -1.0 && bounds.origin.y + bounds.size.height <= home.scroller().get_height() + 1.0;
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(saveScreenshot(*window, "main-window-ended-by-itself-ru"));
}
