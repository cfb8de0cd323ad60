/*
 * GTK tests for AppUpdateSection, the panel that shows the app's self-update state and its
 * buttons. The fixture places the section in a window on top of a store made by StoreFixture and
 * gives it actions that only record their names. Each test sets an update state on the store, then
 * reads back the status text, the main button or spinner, and the detail widgets, often saving a
 * screenshot. SetUp pins the time zone and open() picks the language before the section is built.
 * close() must run before open() is called again, and TearDown restores the saved language and
 * time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>


#include "AppStoreTestSupport.h"
#include "Models/InstalledModule.h"
#include "Support/AppLanguage.h"
#include "Views/AppUpdateSection.h"
#include "Views/InterfaceLauncherView.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

// Every release built here uses this byte size, and the expected texts are derived from it. A
// partial download of 12,000,000 bytes leaves 36,000,000 bytes, and a quarter of the archive is
// 12,000,000 bytes, which gives a progress fraction of 0.25.
constexpr std::int64_t archiveSize = 48'000'000;

// Each call builds an identical release, so tests can compare what the section passed on with a
// fresh release123() using ==. Passing std::string() gives notes that are present but empty. The
// sha256 field is 64 characters long, the length of a hex SHA-256 digest.
AppUpdateRelease release123(std::optional<std::string> notes = std::string("Faster start.\nFixed the tuner.")) {
    AppUpdateRelease release;
    release.schemaVersion = 1;
    release.bundleIdentifier = "com.stagora.app";
    release.channel = "stable";
    release.version = "1.2.3";
    release.publishedAt = "2026-12-01T10:00:00Z";
    release.minimumSystemVersion = "2.31";
    release.notes = std::move(notes);
    release.archive.url = "https://updates.example/Stagora-1.2.3.zip";
    release.archive.byteSize = archiveSize;
    release.archive.sha256 = std::string(64, 'a');
    return release;
}

// A click as the button delivers it at once (activation would deliver it a moment later).
void click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// 14:05 UTC on 15 December 2026.
AppUpdateState::Date fixedCheck() { return std::chrono::system_clock::from_time_t(1'797'343'500); }

// The member initializers run before SetUp changes TZ, so the saved language and zone are the ones
// from before the test. calls keeps the order in which the section invoked its actions, and
// updated keeps each release handed to update.
struct AppUpdateSectionGuiTest : GtkTestSuite {
    AppLanguage savedLanguage = AppLanguage::current();
    // The getenv result is copied into a std::string here because the later setenv may invalidate
    // the pointer that getenv returned.
    std::optional<std::string> savedTZ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    StoreFixture fixture;
    // Most tests use this store, but PauseAndCancelDownloadEndTheStoresPreparation replaces it
    // with one that has a scripted updater.
    std::shared_ptr<AppStore> store = fixture.makeStore();
    std::vector<std::string> calls;
    std::vector<AppUpdateRelease> updated;
    Gtk::Window* window = nullptr;
    AppUpdateSection* section = nullptr;

    void SetUp() override {
        // The checked-at time is shown in local time; the test pins the zone.
        setenv("TZ", "UTC", 1);
        // tzset makes the C library read TZ again. Without it, local-time formatting could keep
        // the old zone, and "checked at 14:05" would fail on machines that are not on UTC.
        tzset();
    }

    // The language is set before the section is constructed, so its first texts are already in
    // that language. The window is a raw owned pointer that close() deletes, while the managed
    // section belongs to the window. The function waits until the section is mapped so that its
    // widgets have been realized before any checks.
    void open(AppLanguage language) {
        AppLanguage::setCurrent(language);
        AppUpdateSection::Actions actions;
        actions.check = [this] { calls.push_back("check"); };
        actions.update = [this](const AppUpdateRelease& release) {
            calls.push_back("update");
            updated.push_back(release);
        };
        actions.install = [this] { calls.push_back("install"); };
        actions.discard = [this] { calls.push_back("discard"); };
        window = new Gtk::Window();
        window->set_default_size(620, 10);
        section = Gtk::make_managed<AppUpdateSection>(store, actions);
        section->set_margin(20);
        window->set_child(*section);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return section->get_mapped(); }));
    }
    // The section is detached while the window still owns it, then the window is deleted, which
    // destroys the managed section too. Both pointers are nulled so that TearDown does not close a
    // second time, and turnMain gives the main loop one more turn.
    void close() {
        section->detach();
        delete window;
        window = nullptr;
        section = nullptr;
        turnMain();
    }
    // A test that ends with a window still open is closed here. The store is reset before the
    // language is restored. TZ either gets back its saved value or is removed if it was unset,
    // followed by tzset again.
    void TearDown() override {
        if (window) close();
        store.reset();
        turnMain();
        AppLanguage::setCurrent(savedLanguage);
        if (savedTZ) {
            setenv("TZ", savedTZ->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // What the main action shows: its label, or "spinner" while the spinner stands there.
    std::string action() {
        // While the spinner is visible, this also checks that the button is hidden and the spinner
        // is actually spinning, so no state can show both at once.
        if (section->spinner().get_visible()) {
            EXPECT_FALSE(section->actionButton().get_visible());
            EXPECT_TRUE(section->spinner().get_spinning());
            return "spinner";
        }
        return section->actionButton().get_label().raw();
    }
    // The details that are shown, by name.
    std::string details() {
        // Visible details are joined with "+" in a fixed order: notes, progress, installing,
        // failure. For example, only the progress box gives "progress", and nothing visible gives
        // "none".
        std::string shown;
        auto add = [&](bool visible, const std::string& name) {
            if (visible) shown += (shown.empty() ? "" : "+") + name;
        };
        add(section->notesLabel().get_visible(), "notes");
        add(section->progressBox().get_visible(), "progress");
        add(section->installingCaption().get_visible(), "installing");
        add(section->failureLabel().get_visible(), "failure");
        return shown.empty() ? "none" : shown;
    }
};

// There is one fresh section per language, and all nine states are set one after another on that
// same section. So each state must also hide whatever the previous state showed, or the details
// check fails.
TEST_F(AppUpdateSectionGuiTest, EachStateShowsItsStatusActionAndDetailsInBothLanguages) {
    struct Case {
        std::string name;
        AppUpdateState state;
        std::string ruStatus, enStatus;
        std::string ruAction, enAction;
        std::string details;
    };
    // Sizes read in the window's language: "36,0 МБ" in Russian, "36.0 MB" in English.
    auto sizeIn = [](AppLanguage language, std::int64_t bytes) {
        // formattedFileSize follows the current language, so the language is switched only for the
        // call and then restored, leaving the window's language unchanged.
        const AppLanguage saved = AppLanguage::current();
        AppLanguage::setCurrent(language);
        std::string text = formattedFileSize(bytes);
        AppLanguage::setCurrent(saved);
        return text;
    };
    // 48,000,000 − 12,000,000 = 36,000,000 bytes, the amount still missing in the
    // available-partial case.
    const std::string rest = sizeIn(AppLanguage::en, archiveSize - 12'000'000);
    const std::string restRu = sizeIn(AppLanguage::ru, archiveSize - 12'000'000);
    const std::vector<Case> cases{
        {"idle", AppUpdateState::idle(), "Обновления проверяются автоматически раз в сутки.",
         "Updates are checked automatically once a day.", "Проверить обновления", "Check for updates", "none"},
        {"checking", AppUpdateState::checking(), "Проверка обновлений…", "Checking for updates…", "spinner", "spinner",
         "none"},
        {"up-to-date", AppUpdateState::upToDate(fixedCheck()), "Установлена последняя версия · проверено в 14:05",
         "You have the latest version · checked at 14:05", "Проверить обновления", "Check for updates", "none"},
        {"available-partial", AppUpdateState::available(release123(), 12'000'000), "Доступна версия 1.2.3",
         "Version 1.2.3 is available", "Продолжить (осталось " + restRu + ")", "Continue (" + rest + " left)", "notes"},
        {"preparing", AppUpdateState::preparing(release123(), std::nullopt), "Загрузка версии 1.2.3",
         "Downloading version 1.2.3", "spinner", "spinner", "progress"},
        {"ready", AppUpdateState::ready(release123(), "/tmp/staged/Stagora.app"), "Версия 1.2.3 скачана и проверена",
         "Version 1.2.3 is downloaded and verified", "Установить и перезапустить", "Install and relaunch", "none"},
        {"installing", AppUpdateState::installing(release123()), "Установка версии 1.2.3…", "Installing version 1.2.3…",
         "spinner", "spinner", "installing"},
        {"failed-release", AppUpdateState::failed("The downloaded file is damaged.", release123()),
         "Обновление не выполнено", "The update didn’t complete", "Повторить", "Try again", "failure"},
        {"failed", AppUpdateState::failed("Couldn’t reach the update server.", std::nullopt), "Обновление не выполнено",
         "The update didn’t complete", "Проверить обновления", "Check for updates", "failure"},
    };
    for (AppLanguage language : {AppLanguage::ru, AppLanguage::en}) {
        const bool ru = language == AppLanguage::ru;
        open(language);
        // The version label is the localized word followed by the store's clientVersion, not the
        // offered release's version.
        EXPECT_EQ(section->versionLabel().get_text().raw(), (ru ? "Версия " : "Version ") + store->clientVersion());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (ru ? " ru" : " en"));
            // The checks below run with no main-loop turn after setting the state, so the section
            // must update synchronously when the store's state changes.
            store->setAppUpdate(c.state);
            EXPECT_EQ(section->statusLabel().get_text().raw(), ru ? c.ruStatus : c.enStatus);
            EXPECT_EQ(action(), ru ? c.ruAction : c.enAction);
            EXPECT_EQ(details(), c.details);
            EXPECT_TRUE(saveScreenshot(*window, "app-update-" + c.name + (ru ? "-ru" : "-en")));
        }
        close();
    }
}

// This covers the contents of each detail widget, in English, and then in Russian after switching
// the language on an open section.
TEST_F(AppUpdateSectionGuiTest, DetailsCarryTheNotesProgressCaptionAndFailure) {
    open(AppLanguage::en);

    // Available with 0 bytes on disk shows the release notes verbatim, including the line break,
    // and they can be selected.
    store->setAppUpdate(AppUpdateState::available(release123(), 0));
    EXPECT_EQ(section->notesLabel().get_text().raw(), "Faster start.\nFixed the tuner.");
    EXPECT_TRUE(section->notesLabel().get_selectable());
    // Present but empty notes show nothing.
    store->setAppUpdate(AppUpdateState::available(release123(std::string()), 0));
    EXPECT_FALSE(section->notesLabel().get_visible());

    // Before the first report: "Preparing", 0 of the archive's size.
    store->setAppUpdate(AppUpdateState::preparing(release123(), std::nullopt));
    EXPECT_EQ(section->progressTitle().get_text().raw(), "Preparing");
    EXPECT_EQ(section->progressAmount().get_text().raw(), formattedFileSize(0) + " of " + formattedFileSize(archiveSize));
    EXPECT_DOUBLE_EQ(section->progressBar().get_fraction(), 0.0);
    EXPECT_EQ(section->pauseButton().get_label().raw(), "Pause");
    EXPECT_EQ(section->cancelDownloadButton().get_label().raw(), "Cancel download");
    EXPECT_TRUE(saveScreenshot(*window, "app-update-preparing-none-en"));

    // 12,000,000 received of 48,000,000 gives a fraction of 0.25. The title comes from the
    // progress report's own text, not from a fixed label.
    store->setAppUpdate(AppUpdateState::preparing(release123(), AppUpdateProgress{12'000'000, archiveSize, "Downloading"}));
    EXPECT_EQ(section->progressTitle().get_text().raw(), "Downloading");
    EXPECT_DOUBLE_EQ(section->progressBar().get_fraction(), 0.25);
    EXPECT_EQ(section->progressAmount().get_text().raw(),
              formattedFileSize(12'000'000) + " of " + formattedFileSize(archiveSize));
    // A total of 0 is drawn against 1, never divided by.
    store->setAppUpdate(AppUpdateState::preparing(release123(), AppUpdateProgress{0, 0, "Verifying"}));
    EXPECT_DOUBLE_EQ(section->progressBar().get_fraction(), 0.0);

    store->setAppUpdate(AppUpdateState::installing(release123()));
    EXPECT_EQ(section->installingCaption().get_text().raw(),
              "Stagora will quit and reopen updated. If the window stays open, quit the app (Ctrl+Q) — the update "
              "installs after it exits.");
    store->setAppUpdate(AppUpdateState::failed("The downloaded file is damaged.", release123()));
    EXPECT_EQ(section->failureLabel().get_text().raw(), "The downloaded file is damaged.");
    // The failure text is the message passed to failed(), drawn with the "error" CSS class.
    EXPECT_TRUE(section->failureLabel().has_css_class("error"));

    // The language changes without reopening, and the next setAppUpdate already renders in
    // Russian. So texts are chosen each time the state is applied, not once at construction.
    AppLanguage::setCurrent(AppLanguage::ru);
    store->setAppUpdate(AppUpdateState::installing(release123()));
    EXPECT_EQ(section->installingCaption().get_text().raw(),
              "Stagora закроется и откроется уже обновлённым. Если окно не закрылось, завершите приложение (Ctrl+Q) — "
              "обновление установится после выхода.");
    store->setAppUpdate(AppUpdateState::preparing(release123(), std::nullopt));
    EXPECT_EQ(section->progressTitle().get_text().raw(), "Подготовка");
    // The connecting word between the two sizes is localized too ("из" in Russian, "of" in
    // English).
    EXPECT_EQ(section->progressAmount().get_text().raw(), formattedFileSize(0) + " из " + formattedFileSize(archiveSize));
}

// Only a partial size strictly between 0 and the archive size counts as resumable. The cases trace
// it: 0 gives "Update" with the full size, 1 gives 47,999,999 left, size−1 gives 1 left, and size
// or size+10 fall back to "Update" with the full size.
TEST_F(AppUpdateSectionGuiTest, UpdateOrContinueFollowsTheBytesOnDisk) {
    open(AppLanguage::en);
    const struct {
        std::int64_t partial;
        std::string label;
    } cases[] = {
        {0, "Update (" + formattedFileSize(archiveSize) + ")"},
        {1, "Continue (" + formattedFileSize(archiveSize - 1) + " left)"},
        {archiveSize - 1, "Continue (" + formattedFileSize(1) + " left)"},
        {archiveSize, "Update (" + formattedFileSize(archiveSize) + ")"},
        {archiveSize + 10, "Update (" + formattedFileSize(archiveSize) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partial);
        store->setAppUpdate(AppUpdateState::available(release123(), c.partial));
        EXPECT_EQ(section->actionButton().get_label().raw(), c.label);
    }
}

// Actions that start a download (update, continue, try again) must be insensitive while the store
// is busy or a module is installing. Check and install stay enabled, and so do Pause and Cancel
// download, so a running download can always be stopped.
TEST_F(AppUpdateSectionGuiTest, DownloadActionsWaitForBusyStoreAndModuleInstallsOthersNever) {
    open(AppLanguage::en);
    struct Case {
        std::string name;
        AppUpdateState state;
        bool blockedWhileOccupied;
    };
    const std::vector<Case> cases{
        {"update", AppUpdateState::available(release123(), 0), true},
        {"continue", AppUpdateState::available(release123(), 5), true},
        {"try again", AppUpdateState::failed("x", release123()), true},
        {"check (idle)", AppUpdateState::idle(), false},
        {"check (failed)", AppUpdateState::failed("x", std::nullopt), false},
        {"install", AppUpdateState::ready(release123(), "/tmp/s/Stagora.app"), false},
    };
    // Each pass sets every case's state in turn and expects the button to be sensitive unless the
    // store is occupied and the case is a blocked one. It then checks the two download buttons in
    // the preparing state.
    auto check = [&](bool occupied, const std::string& why) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + why);
            store->setAppUpdate(c.state);
            EXPECT_EQ(section->actionButton().get_sensitive(), !(occupied && c.blockedWhileOccupied));
        }
        store->setAppUpdate(AppUpdateState::preparing(release123(), std::nullopt));
        EXPECT_TRUE(section->pauseButton().get_sensitive());
        EXPECT_TRUE(section->cancelDownloadButton().get_sensitive());
    };
    check(false, "idle store");

    store->setInstallingModule(OptionalModuleID::lyricsSync);
    check(true, "module installing");
    store->setInstallingModule(std::nullopt);

    // A start held by the runtime keeps the store busy.
    Latch release;
    // With the latch installed, startRuntime stays pending and keeps the store busy until
    // release.open() is called.
    fixture.runtime->holdStart = &release;
    MainTask<void> starting = store->startRuntime();
    ASSERT_TRUE(store->isBusy());
    check(true, "busy");
    // A click on the insensitive button while busy opens nothing either.
    store->setAppUpdate(AppUpdateState::available(release123(), 0));
    // Emitting "clicked" directly bypasses GTK's sensitivity check, so this shows that the
    // section's own handler refuses to open the dialog while the store is busy.
    click(section->actionButton());
    turnMain();
    EXPECT_FALSE(section->confirmationDialog());
    release.open();
    // Only after the held start finishes is the store free again, so the last pass expects every
    // button to be enabled.
    ASSERT_TRUE(runMainUntil([&] { return starting.done(); }));
    check(false, "after the start");
}

TEST_F(AppUpdateSectionGuiTest, DialogAsksOnceAndUpdatesOnlyOnUpdate) {
    open(AppLanguage::en);
    store->setAppUpdate(AppUpdateState::available(release123(), 0));

    click(section->actionButton());
    // The dialog appears through the main loop rather than inside the click, so the test waits for
    // it. confirming() holds the release being asked about.
    ASSERT_TRUE(runMainUntil([&] { return section->confirmationDialog() != nullptr; }));
    ASSERT_TRUE(section->confirming());
    EXPECT_EQ(section->confirming()->version, "1.2.3");
    auto* dialog = section->confirmationDialog();
    EXPECT_EQ(dialog->property_text().get_value().raw(), "Update Stagora to version 1.2.3?");
    EXPECT_EQ(dialog->property_secondary_text().get_value().raw(),
              "Stagora will download and verify the update, then quit and reopen. The browser interface and connected "
              "devices reconnect within a few seconds.");
    EXPECT_TRUE(saveScreenshot(*dialog, "app-update-dialog-en"));
    // Cancel first and the action last, as in the removal dialog and the desktop's own.
    std::vector<std::string> buttons;
    // This walks the dialog's widget tree depth-first and collects the labels of buttons that have
    // text, in tree order, skipping buttons without a label.
    std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& widget) {
        if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !button->get_label().empty()) {
            buttons.push_back(button->get_label());
        }
        for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
    };
    collect(*dialog);
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Update"}));
    // Cancel clears both the pending release and the dialog and invokes no action.
    dialog->response(Gtk::ResponseType::CANCEL);
    turnMain();
    EXPECT_FALSE(section->confirming());
    EXPECT_FALSE(section->confirmationDialog());
    EXPECT_TRUE(calls.empty());

    // Try again opens the same dialog for the failed state's release.
    store->setAppUpdate(AppUpdateState::failed("x", release123()));
    click(section->actionButton());
    ASSERT_TRUE(runMainUntil([&] { return section->confirmationDialog() != nullptr; }));
    // Accepting passes the failed state's release to update exactly once, and the pending
    // confirmation is cleared.
    section->confirmationDialog()->response(Gtk::ResponseType::ACCEPT);
    turnMain();
    EXPECT_EQ(calls, std::vector<std::string>{"update"});
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated.front(), release123());
    EXPECT_FALSE(section->confirming());

    // No dialog for the actions that need none.
    calls.clear();
    // Three clicks in a row with one main-loop turn afterwards: ready leads to install, idle to
    // check, and Cancel download during preparing to discard. They are recorded in click order,
    // and no dialog is ever created.
    store->setAppUpdate(AppUpdateState::ready(release123(), "/tmp/s/Stagora.app"));
    click(section->actionButton());
    store->setAppUpdate(AppUpdateState::idle());
    click(section->actionButton());
    store->setAppUpdate(AppUpdateState::preparing(release123(), std::nullopt));
    click(section->cancelDownloadButton());
    turnMain();
    EXPECT_EQ(calls, (std::vector<std::string>{"install", "check", "discard"}));
    EXPECT_FALSE(section->confirmationDialog());

    AppLanguage::setCurrent(AppLanguage::ru);
    store->setAppUpdate(AppUpdateState::available(release123(), 0));
    click(section->actionButton());
    ASSERT_TRUE(runMainUntil([&] { return section->confirmationDialog() != nullptr; }));
    EXPECT_EQ(section->confirmationDialog()->property_text().get_value().raw(), "Обновить Stagora до версии 1.2.3?");
    EXPECT_TRUE(saveScreenshot(*section->confirmationDialog(), "app-update-dialog-ru"));
    section->confirmationDialog()->response(Gtk::ResponseType::CANCEL);
    turnMain();
    // Cancelling the Russian dialog adds nothing, so calls still holds the same three entries from
    // before.
    EXPECT_EQ(calls, (std::vector<std::string>{"install", "check", "discard"}));
}

// Builds a store for each updater/language pair from the fixture's parts. The store exposes an
// appUpdater only when makeAppUpdater is given, and the launcher view creates its update section
// only in that case.
TEST_F(AppUpdateSectionGuiTest, TheHomeScreenShowsTheSectionOnlyWithAnUpdater) {
    for (bool withUpdater : {false, true}) {
        for (AppLanguage language : {AppLanguage::ru, AppLanguage::en}) {
            SCOPED_TRACE(std::string(withUpdater ? "updater " : "none ") + (language == AppLanguage::ru ? "ru" : "en"));
            AppLanguage::setCurrent(language);
            AppStore::Environment environment;
            environment.bundle = StoreFixture::developmentBundle();
            environment.preferences = fixture.preferences;
            environment.paths = fixture.paths;
            environment.runtime = fixture.runtime;
            if (withUpdater) {
                environment.makeAppUpdater = [](const ApplicationBundle&, const ApplicationPaths& paths,
                                                asio::thread_pool& pool, std::shared_ptr<HttpClient> client) {
                    auto configuration = AppUpdateConfiguration::make("https://updates.example/feed.json", "stable",
                                                                      "key", std::vector<std::uint8_t>(32, 7));
                    // The updater is built for installed version "0.1.0" and the same bundle
                    // identifier as release123, with the live environment made from the store's
                    // pool and HTTP client.
                    return std::make_shared<AppUpdater>(*configuration, paths.applicationSupport() / "Updates",
                                                        "0.1.0", "com.stagora.app",
                                                        AppUpdater::Environment::live(pool, std::move(client)));
                };
            }
            auto home = AppStore::make(std::move(environment));
            ASSERT_EQ(home->appUpdater() != nullptr, withUpdater);
            home->setAppUpdate(AppUpdateState::available(release123(), 0));
            auto* screen = new Gtk::Window();
            // The main window's default size: the picture shows the update section as the user sees it.
            screen->set_default_size(860, 620);
            auto* view = Gtk::make_managed<InterfaceLauncherView>(home);
            view->set_margin(20);
            screen->set_child(*view);
            screen->present();
            ASSERT_TRUE(runMainUntil([&] { return view->get_mapped(); }));
            ASSERT_EQ(view->updateSection() != nullptr, withUpdater);
            if (withUpdater) {
                EXPECT_EQ(view->updateSection()->statusLabel().get_text().raw(),
                          language == AppLanguage::ru ? "Доступна версия 1.2.3" : "Version 1.2.3 is available");
                // The section is in sight without scrolling, not below the picture's edge.
                ASSERT_TRUE(runMainUntil([&] { return view->updateSection()->get_height() > 0; }));
                graphene_rect_t bounds;
                // The bounds are taken in the scroller's coordinates, so a bottom edge no greater
                // than the scroller's height means the section is fully visible without scrolling.
                ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(view->updateSection()->gobj()),
                                                      GTK_WIDGET(view->scroller().gobj()), &bounds));
                EXPECT_GT(bounds.size.height, 0);
                EXPECT_LE(bounds.origin.y + bounds.size.height, view->scroller().get_height());
                EXPECT_TRUE(saveScreenshot(*screen, std::string("home-with-update-") +
                                                        (language == AppLanguage::ru ? "ru" : "en")));
            }
            // The same teardown order as close(): detach the view first, then delete the window
            // that owns it, then give the main loop a turn.
            view->detach();
            delete screen;
            turnMain();
        }
    }
}

// Pause and Cancel download reach the store's running preparation: an updater whose download
// writes a quarter of the archive and then waits until it is cancelled.
TEST_F(AppUpdateSectionGuiTest, PauseAndCancelDownloadEndTheStoresPreparation) {
    AppStore::Environment environment;
    environment.bundle = StoreFixture::developmentBundle();
    environment.preferences = fixture.preferences;
    environment.paths = fixture.paths;
    environment.runtime = fixture.runtime;
    // The application folders are set to the folder that contains the development bundle.
    environment.applicationFolders = {StoreFixture::developmentBundle().root().parent_path()};
    environment.makeAppUpdater = [](const ApplicationBundle&, const ApplicationPaths& paths, asio::thread_pool& pool,
                                    std::shared_ptr<HttpClient> client) {
        auto configuration = AppUpdateConfiguration::make("https://updates.example/feed.json", "stable", "key",
                                                          std::vector<std::uint8_t>(32, 7));
        auto updaterEnvironment = AppUpdater::Environment::live(pool, std::move(client));
        // With the 48,000,000-byte archive, this writes 12,000,000 bytes to the partial file and
        // reports that count. The ten-minute sleep then keeps the download from finishing while
        // the test runs.
        updaterEnvironment.download = [](AppUpdateRelease offered, std::filesystem::path partial,
                                         AppUpdater::DownloadProgress progress) -> asio::awaitable<void> {
            const auto quarter = static_cast<std::size_t>(offered.archive.byteSize / 4);
            TestFolder::write(partial, std::string(quarter, 'z'));
            progress(static_cast<std::int64_t>(quarter));
            co_await sleepFor(std::chrono::minutes(10));
        };
        // Reports 1 << 40 bytes free and system version 99.0.0, well above the release's
        // minimumSystemVersion of 2.31.
        updaterEnvironment.availableBytes = [](const std::filesystem::path&) { return std::int64_t{1} << 40; };
        updaterEnvironment.systemVersion = {99, 0, 0};
        return std::make_shared<AppUpdater>(*configuration, paths.applicationSupport() / "Updates", "0.1.0",
                                            "com.stagora.app", updaterEnvironment);
    };
    store = AppStore::make(std::move(environment));
    AppLanguage::setCurrent(AppLanguage::en);
    window = new Gtk::Window();
    // Built with only the store, so Pause and Cancel download act on the store's running
    // preparation instead of being recorded into calls.
    section = Gtk::make_managed<AppUpdateSection>(store);
    window->set_child(*section);
    window->present();
    ASSERT_TRUE(runMainUntil([&] { return section->get_mapped(); }));

    const AppUpdateRelease release = release123();
    const std::int64_t quarter = release.archive.byteSize / 4;
    // Starts updateApp and waits until the store's progress shows exactly the quarter written by
    // the scripted download. The same helper starts the second round after the pause.
    auto downloading = [&] {
        store->updateApp(release);
        return runMainUntil([&] {
            const auto& progress = store->appUpdate().progress();
            return progress && progress->receivedBytes == quarter;
        });
    };
    ASSERT_TRUE(downloading()) << describe(store->appUpdate());
    EXPECT_EQ(section->progressAmount().get_text().raw(),
              formattedFileSize(quarter) + " of " + formattedFileSize(release.archive.byteSize));
    click(section->pauseButton());
    // Pausing ends the preparation but keeps the bytes on disk, so the state becomes available
    // with 12,000,000 bytes and the button offers to continue with 36,000,000 left.
    ASSERT_TRUE(runMainUntil([&] { return store->appUpdate().kind() == AppUpdateState::Kind::available; }));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, quarter)) << describe(store->appUpdate());
    EXPECT_EQ(section->actionButton().get_label().raw(),
              "Continue (" + formattedFileSize(release.archive.byteSize - quarter) + " left)");

    ASSERT_TRUE(downloading()) << describe(store->appUpdate());
    click(section->cancelDownloadButton());
    // Cancelling instead drops the partial bytes: the state returns to available with 0, the store
    // holds no update task, and the button goes back to "Update" with the full size.
    ASSERT_TRUE(runMainUntil([&] { return store->appUpdate() == AppUpdateState::available(release, 0); }))
        << describe(store->appUpdate());
    EXPECT_FALSE(store->appUpdateTask());
    EXPECT_EQ(section->actionButton().get_label().raw(), "Update (" + formattedFileSize(release.archive.byteSize) + ")");
}

}  // namespace
