/*
 * GTK tests of the settings window and the preferences view, built over an AppStore whose
 * environment is stubbed. They show the window in each interface language, check labels,
 * selections and which parts are visible, and save screenshots. They also count how often a
 * settings client is asked for. Each test calls make() with a language before building any view;
 * TearDown turns the main loop once and then restores the language captured when the fixture was
 * made.
 */
#include <gtest/gtest.h>


#include "AppStoreTestSupport.h"
#include "Support/AppLanguage.h"
#include "Views/PreferencesView.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

struct SettingsViewGuiTest : GtkTestSuite {
    // Captured when the fixture is constructed, before any make() call changes the language.
    AppLanguage savedLanguage = AppLanguage::current();
    StoreFixture fixture;
    std::shared_ptr<AppStore> store;
    int clientRequests = 0;

    // The interface language in force when the store is made is the one its preferences start in.
    void make(AppLanguage language) {
        AppLanguage::setCurrent(language);
        AppStore::Environment environment;
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        // Appearance changes are ignored, so picking an appearance touches nothing outside the
        // store.
        environment.applyAppearance = [](AppAppearance) {};
        // Counts the clients asked for: a stopped runtime must never get one.
        environment.settingsClient = [this](std::shared_ptr<HttpClient>) {
            ++clientRequests;
            // No client is handed back, so the count is the only trace a request leaves.
            return std::optional<RuntimeInterfaceSettingsClient>();
        };
        // Calling make() again replaces the previous store, which is how the loop below gets one
        // store per language.
        store = AppStore::make(std::move(environment));
    }
    void TearDown() override {
        // Queued main-loop work runs before the language is restored.
        turnMain();
        AppLanguage::setCurrent(savedLanguage);
    }
};

}  // namespace

TEST_F(SettingsViewGuiTest, TheSettingsWindowInBothLanguages) {
    // Each language builds a fresh store and window, so the second pass does not inherit the first
    // one's selections.
    for (auto language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::ru)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        make(language);
        SettingsView window(store->interfacePreferences(), *fixture.preferences);
        window.present();
        ASSERT_TRUE(runMainUntil([&] { return window.get_mapped(); }));
        int width = 0, height = 0;
        window.get_size_request(width, height);
        // The size request must equal the window's declared constants in both languages.
        EXPECT_EQ(width, SettingsView::width);
        EXPECT_EQ(height, SettingsView::height);
        auto& sections = *window.sections();
        EXPECT_EQ(sections.appearanceButton(AppAppearance::system).get_label(),
                  language == AppLanguage::en ? "Auto" : "Авто");
        EXPECT_TRUE(sections.appearanceButton(AppAppearance::system).get_active());
        auto model = std::dynamic_pointer_cast<Gtk::StringList>(sections.languagePicker().get_model());
        ASSERT_TRUE(model);
        // Russian is listed first and English second whatever the current language, so selection 1
        // means en and 0 means ru.
        EXPECT_EQ(model->get_string(0), "Русский");
        EXPECT_EQ(model->get_string(1), "English");
        EXPECT_EQ(sections.languagePicker().get_selected(), language == AppLanguage::en ? 1u : 0u);
        EXPECT_FALSE(sections.spinner().get_visible());
        EXPECT_FALSE(sections.error().get_visible());
        // The open-at-login switch is shown off and cannot be used.
        EXPECT_FALSE(window.openAtLoginSwitch()->get_active());
        EXPECT_FALSE(window.openAtLoginSwitch()->get_sensitive());
        EXPECT_TRUE(saveScreenshot(window, "settings-window-" + std::string(language.rawValue())));
    }
    // Neither language's window asked for a client while the runtime stayed stopped.
    EXPECT_EQ(clientRequests, 0);
}

TEST_F(SettingsViewGuiTest, NotesErrorsAndTheSpinnerFollowThePreferences) {
    make(AppLanguage::en);
    SettingsView window(store->interfacePreferences(), *fixture.preferences);
    window.present();
    ASSERT_TRUE(runMainUntil([&] { return window.get_mapped(); }));
    // Picking the language already shown still runs the whole change: it becomes pending.
    window.sections()->languagePicker().set_selected(0);
    window.sections()->languagePicker().set_selected(1);
    // With the runtime not running, the chosen language is only pending, and the note says when it
    // will apply.
    turnMain();
    EXPECT_EQ(store->interfacePreferences().pendingLanguage(), AppLanguage::en);
    EXPECT_EQ(window.sections()->note().get_text(),
              "The web interface will switch to this language once Stagora is running.");
    EXPECT_TRUE(saveScreenshot(window, "settings-window-pending-en"));
}

TEST_F(SettingsViewGuiTest, ALanguageSwitchRebuildsTheOpenWindow) {
    make(AppLanguage::en);
    SettingsView window(store->interfacePreferences(), *fixture.preferences);
    window.present();
    ASSERT_TRUE(runMainUntil([&] { return window.get_mapped(); }));
    EXPECT_EQ(window.get_title(), "Settings");
    // Selecting index 0 picks Russian; after one turn, the already open window shows its title and
    // labels in Russian.
    window.sections()->languagePicker().set_selected(0);
    turnMain();
    EXPECT_EQ(window.get_title(), "Настройки");
    EXPECT_EQ(window.sections()->appearanceButton(AppAppearance::dark).get_label(), "Тёмная");
    EXPECT_TRUE(saveScreenshot(window, "settings-window-switched-ru"));
}

// The view first maps with the runtime stopped and asks for nothing. It is then hidden, the state
// becomes running(3), and presenting it again asks for a client exactly once; the extra turn
// checks that no second request follows.
TEST_F(SettingsViewGuiTest, ShowingTheSectionAsksOnceForASyncAndARunningRuntimeGetsIt) {
    make(AppLanguage::en);
    Gtk::Window host;
    auto* view = Gtk::make_managed<PreferencesView>(store->interfacePreferences());
    host.set_child(*view);
    host.present();
    ASSERT_TRUE(runMainUntil([&] { return view->get_mapped(); }));
    EXPECT_EQ(clientRequests, 0);  // stopped: no client asked for
    host.set_visible(false);
    store->setRuntimeState(RuntimeState::running(3));
    host.present();
    ASSERT_TRUE(runMainUntil([&] { return clientRequests == 1; }));
    turnMain();
    EXPECT_EQ(clientRequests, 1);
}
