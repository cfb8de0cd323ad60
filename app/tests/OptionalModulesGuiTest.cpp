/*
 * GUI tests for the optional-module list, checked against a ModulesStore. Each test shows one
 * widget in a window and drives the store directly. The list view's cards are checked for labels
 * in both languages, for progress display, and for locking when another module installs or the
 * store is busy. Button presses must reach the scripted module manager, recorded as entries such
 * as install:vision or discard:vision. Further tests put the same list inside the installation and
 * first-run screens, and install from the main window's home rows. Teardown drops the window
 * before the store and opens the shared gate, so no held task outlives the test.
 */
#include <gtest/gtest.h>

#include <gtkmm/init.h>

#include "Models/InstalledModule.h"
#include "ModulesStoreSupport.h"
#include "Views/FirstRunView.h"
#include "Views/InstallationView.h"
#include "Views/MainWindow.h"
#include "Views/OptionalModulesView.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

using ID = OptionalModuleID;
using State = ModuleInstallationState;

// Fails the click, and returns from this helper only, if the button cannot be pressed. Otherwise
// it emits clicked straight on the GObject, without any pointer events.
void click(Gtk::Button& button) {
    ASSERT_TRUE(button.get_sensitive());
    ASSERT_TRUE(button.get_visible());
    g_signal_emit_by_name(button.gobj(), "clicked");
}

// Counts the widget itself plus every descendant of type W, walking the tree depth first.
template <class W>
int countOf(Gtk::Widget& widget) {
    int found = dynamic_cast<W*>(&widget) ? 1 : 0;
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) found += countOf<W>(*child);
    return found;
}

struct OptionalModulesGuiTest : ::testing::Test {
    // Fails every test in the suite when GTK cannot open a display. The gtkmm internals must be
    // set up before C++ widget wrappers are made over an existing GTK setup.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
    }
    // Declared before the window, which goes first: the views' work may still reach the store's
    // fixture while the window is taken down.
    std::optional<ModulesStore> modulesStore;
    std::unique_ptr<Gtk::Window> window;
    // Tests that hold an installation wait on this gate. TearDown opens it first, so a waiting
    // task can finish.
    CancellableGate installing;

    // Uses the same order as TearDown: the window goes, the main loop turns, and only then is the
    // previous store destroyed.
    ModulesStore& makeStore(AppLanguage language) {
        window.reset();
        turnMain();
        modulesStore.reset();
        return modulesStore.emplace(language);
    }
    void TearDown() override {
        installing.open();
        window.reset();
        turnMain();
        modulesStore.reset();
    }
    void show(Gtk::Widget& content) {
        window = std::make_unique<Gtk::Window>();
        // A tall default size, so the whole list fits for the screenshots.
        window->set_default_size(640, 1100);
        window->set_child(content);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return window->get_mapped(); }));
    }
    // The states of the list as one look shows them all: an available core, a language pack
    // waiting for it, a paused download, a ready plug-in and a plug-in downloading.
    static void fillStates(ModulesStore& f, CancellableGate& gate) {
        // Index order follows allOptionalModuleIDs, so index 3 is vision, 4 is the Cues plug-in
        // and 5 is the Looper plug-in. The 120 MB size for vision, with a partial of 40 MB set
        // below, gives the 80 MB left on its continue button.
        auto statuses = ScriptedModules::allIn(State::available, 1'500'000'000);
        statuses[3].downloadBytes = 120'000'000;
        statuses[4] = {ID::cuesVst3, State::ready, "1.4.2", 9'000'000, 21'000'000, {}, {}};
        statuses[5].state = State::downloading;
        statuses[5].downloadBytes = 1000;
        f.modules->statuses = statuses;
        f.store->setOptionalModuleStatuses(statuses);
        f.store->setOptionalModulePartialBytes({{ID::vision, 40'000'000}});
        // The looper progress of 250 out of 1000 bytes gives the 0.25 fraction the first test
        // expects.
        f.store->setInstallingModule(ID::looperVst3);
        f.store->setModuleDownloadProgress(
            ModuleDownloadProgress{ID::looperVst3, 250, 1000, ModuleDownloadProgress::downloadingPhase()});
        // The task stays unfinished until the gate opens or the task is cancelled. While it is
        // held, the store keeps the looper marked as installing.
        auto waiting = [](CancellableGate& gate) -> MainTask<void> { co_await gate; };
        f.store->setModuleInstallationTask(waiting(gate));
    }
};

}  // namespace

TEST_F(OptionalModulesGuiTest, TheListShowsEachStateInBothLanguages) {
    // makeStore builds a fresh store for each language, so the views are made from scratch in that
    // language.
    for (auto language : {AppLanguage::ru, AppLanguage::en}) {
        const bool en = language == AppLanguage::en;
        SCOPED_TRACE(en ? "en" : "ru");
        ModulesStore& f = makeStore(language);
        CancellableGate gate;
        fillStates(f, gate);
        auto* list = Gtk::make_managed<OptionalModulesView>(f.store);
        auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
        scroller->set_child(*list);
        show(*scroller);

        // Six cards and six separators, with each card followed by its own separator.
        ASSERT_EQ(list->cards().size(), 6u);
        EXPECT_EQ(countOf<Gtk::Separator>(*list), 6);
        for (std::size_t index = 0; index < 6; ++index) {
            EXPECT_EQ(list->cards()[index]->id(), allOptionalModuleIDs[index]);
            // Each card is followed by its separator.
            EXPECT_NE(dynamic_cast<Gtk::Separator*>(list->cards()[index]->get_next_sibling()), nullptr);
        }
        // Only a prefix is compared, cut by bytes on both sides. This stays consistent for the
        // Cyrillic text, where letters take more than one byte.
        EXPECT_EQ(list->introduction().get_text().raw().substr(0, en ? 31 : 20),
                  en ? "The Stagora base is already ins" : std::string("Основа Stagora уже установлена.").substr(0, 20));

        auto& core = *list->cards()[0];
        auto& pack = *list->cards()[1];
        auto& vision = *list->cards()[3];
        auto& cues = *list->cards()[4];
        auto& looper = *list->cards()[5];
        const std::string size15 = formattedFileSize(1'500'000'000);
        EXPECT_EQ(core.titleLabel().get_text().raw(), en ? "Automatic lyrics sync" : "Автосинхронизация текста");
        EXPECT_EQ(core.statusLabel().get_text().raw(),
                  (en ? "Module not installed — download " : "Модуль не установлен — скачать ") + size15);
        EXPECT_EQ(core.downloadButton().get_label().raw(), (en ? "Download " : "Скачать ") + size15);
        EXPECT_FALSE(core.detailLabel().get_visible());

        EXPECT_EQ(pack.statusLabel().get_text().raw(), en ? "Not installed" : "Не установлен");
        EXPECT_EQ(pack.detailLabel().get_text().raw(), en ? "Install “Automatic lyrics sync” first."
                                                    : "Сначала установите модуль «Автосинхронизация текста».");
        EXPECT_FALSE(pack.downloadButton().get_visible());
        EXPECT_FALSE(pack.resumeRow().get_visible());

        const std::string forty = formattedFileSize(40'000'000);
        const std::string whole = formattedFileSize(120'000'000);
        const std::string left = formattedFileSize(80'000'000);
        EXPECT_EQ(vision.statusLabel().get_text().raw(), en ? "Download paused: " + forty + " of " + whole
                                                      : "Загрузка прервана: скачано " + forty + " из " + whole);
        EXPECT_TRUE(vision.resumeRow().get_visible());
        EXPECT_EQ(vision.continueButton().get_label().raw(),
                  en ? "Continue download (" + left + " left)" : "Продолжить загрузку (осталось " + left + ")");
        EXPECT_EQ(vision.startOverButton().get_label().raw(), en ? "Start over" : "Начать заново");

        EXPECT_EQ(cues.statusLabel().get_text().raw(), en ? "Installed · 1.4.2" : "Установлен · 1.4.2");
        EXPECT_EQ(cues.detailLabel().get_text().raw(), (en ? "Disk space: " : "Место на диске: ") + formattedFileSize(21'000'000));
        EXPECT_FALSE(cues.downloadButton().get_visible());

        EXPECT_EQ(looper.statusLabel().get_text().raw(), en ? "Downloading" : "Загружается");
        EXPECT_TRUE(looper.progressBlock().get_visible());
        EXPECT_TRUE(looper.measuredProgress().get_visible());
        EXPECT_FALSE(looper.indeterminateProgress().get_visible());
        EXPECT_EQ(looper.phaseLabel().get_text().raw(), en ? "Downloading" : "Загрузка");
        // 250 of 1000 bytes, as set in fillStates.
        EXPECT_DOUBLE_EQ(looper.progressBar().get_fraction(), 0.25);
        EXPECT_EQ(looper.bytesLabel().get_text().raw(), formattedFileSize(250) + (en ? " of " : " из ") + formattedFileSize(1000));
        EXPECT_EQ(looper.pauseButton().get_label().raw(), en ? "Pause" : "Пауза");
        EXPECT_EQ(looper.cancelDownloadButton().get_label().raw(), en ? "Cancel download" : "Отменить загрузку");
        EXPECT_TRUE(looper.cancelDownloadButton().has_css_class("destructive-action"));

        // Another module installs: the offers are locked, the running one's buttons never.
        EXPECT_FALSE(core.downloadButton().get_sensitive());
        EXPECT_FALSE(vision.continueButton().get_sensitive());
        EXPECT_FALSE(vision.startOverButton().get_sensitive());
        EXPECT_TRUE(looper.pauseButton().get_sensitive());
        EXPECT_TRUE(looper.cancelDownloadButton().get_sensitive());

        EXPECT_TRUE(saveScreenshot(*list, std::string("optional-modules-") + (en ? "en" : "ru")));
        // Opens the gate and drops the window before the next language's makeStore resets the
        // store.
        gate.open();
        window.reset();
        turnMain();
    }
}

TEST_F(OptionalModulesGuiTest, TheButtonsCallTheStore) {
    // This test's held task waits on the suite's own gate, so TearDown can release it if an
    // assertion stops the test early.
    ModulesStore& f = makeStore(AppLanguage::en);
    fillStates(f, installing);
    auto* list = Gtk::make_managed<OptionalModulesView>(f.store);
    show(*list);
    auto& core = *list->cards()[0];
    auto& vision = *list->cards()[3];
    auto& looper = *list->cards()[5];

    // Without a report of its own the running card shows the indeterminate indicator.
    f.store->setModuleDownloadProgress(ModuleDownloadProgress{ID::vision, 1, 2, "Downloading"});
    EXPECT_FALSE(looper.measuredProgress().get_visible());
    EXPECT_TRUE(looper.indeterminateProgress().get_visible());
    f.store->setModuleDownloadProgress(std::nullopt);
    EXPECT_TRUE(looper.indeterminateProgress().get_visible());

    // A copy of the held task, so the test can see that Pause cancelled it.
    MainTask<void> task = *f.store->moduleInstallationTask();
    click(looper.pauseButton());
    EXPECT_TRUE(task.isCancelled());
    // Cancel download goes further than Pause and asks the manager to discard the looper's partial
    // files.
    click(looper.cancelDownloadButton());
    ASSERT_TRUE(runMainUntil([&] {
        return std::find(f.modules->calls.begin(), f.modules->calls.end(), "discard:looper-vst3") !=
               f.modules->calls.end();
    }));

    // Nothing installs now: the offers open up and reach the store.
    f.store->setModuleInstallationTask(std::nullopt);
    f.store->setInstallingModule(std::nullopt);
    EXPECT_FALSE(looper.progressBlock().get_visible());
    f.modules->calls.clear();
    // Start over throws away the paused vision download before anything else.
    click(vision.startOverButton());
    ASSERT_TRUE(runMainUntil([&] { return !f.modules->calls.empty(); }));
    EXPECT_EQ(f.modules->calls.front(), "discard:vision");

    // A busy store locks the offers as well.
    Latch starting;
    f.fixture.runtime->holdStart = &starting;
    MainTask<void> start = f.store->startRuntime();
    EXPECT_FALSE(core.downloadButton().get_sensitive());
    EXPECT_FALSE(vision.continueButton().get_sensitive());
    starting.open();
    ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
    EXPECT_TRUE(core.downloadButton().get_sensitive());

    // Holding the install keeps the card in its installing look: the download button is hidden and
    // the progress block shows.
    f.modules->holdInstall = &installing;
    click(core.downloadButton());
    EXPECT_EQ(f.store->installingModule(), ID::lyricsSync);
    EXPECT_FALSE(core.downloadButton().get_visible());
    EXPECT_TRUE(core.progressBlock().get_visible());
    installing.open();
    // settle waits until the installation ends and then lets the partial sizes refresh.
    ASSERT_TRUE(f.settle());

    // Without the hold, continuing vision's paused 40 MB download runs through to the end.
    f.modules->holdInstall = nullptr;
    f.store->setOptionalModulePartialBytes({{ID::vision, 40'000'000}});
    click(vision.continueButton());
    EXPECT_EQ(f.store->installingModule(), ID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_NE(std::find(f.modules->calls.begin(), f.modules->calls.end(), "install:lyrics-sync"), f.modules->calls.end());
    EXPECT_NE(std::find(f.modules->calls.begin(), f.modules->calls.end(), "install:vision"), f.modules->calls.end());
}

TEST_F(OptionalModulesGuiTest, NoStatusesYetLeavesEveryCardCheckingAndTheScreensHostTheList) {
    ModulesStore& f = makeStore(AppLanguage::en);
    // An empty status list leaves every card reading "checking", with no buttons and no progress.
    f.store->setOptionalModuleStatuses({});
    auto* installation = Gtk::make_managed<InstallationView>(f.store);
    show(*installation);
    EXPECT_EQ(countOf<OptionalModulesView>(installation->modulesBox()), 1);
    EXPECT_EQ(countOf<OptionalModuleCard>(installation->modulesBox()), 6);
    // The list must be the first child of the modules box for the cards to be reached through it.
    OptionalModulesView* list = dynamic_cast<OptionalModulesView*>(installation->modulesBox().get_first_child());
    ASSERT_NE(list, nullptr);
    for (auto* card : list->cards()) {
        EXPECT_EQ(card->statusLabel().get_text().raw(), "checking");
        EXPECT_FALSE(card->downloadButton().get_visible());
        EXPECT_FALSE(card->resumeRow().get_visible());
        EXPECT_FALSE(card->progressBlock().get_visible());
    }
    // A module installing locks only the refresh of the installation screen.
    EXPECT_TRUE(installation->refreshButton().get_sensitive());
    f.store->setInstallingModule(ID::vision);
    EXPECT_FALSE(installation->refreshButton().get_sensitive());
    EXPECT_TRUE(installation->setUpButton().get_sensitive());
    EXPECT_TRUE(installation->chooseFolderButton().get_sensitive());
    f.store->setInstallingModule(std::nullopt);
    // The window is dropped and the loop turned before the first-run screen is shown in a new
    // window.
    window.reset();
    turnMain();

    auto* wizard = Gtk::make_managed<FirstRunView>(f.store);
    show(*wizard);
    EXPECT_EQ(countOf<OptionalModulesView>(wizard->modulesBox()), 1);
    EXPECT_EQ(countOf<OptionalModuleCard>(wizard->modulesBox()), 6);
}

TEST_F(OptionalModulesGuiTest, TheHomeRowsInstallThroughTheStore) {
    ModulesStore& f = makeStore(AppLanguage::en);
    f.store->completeFirstRun();
    // Owned by the test and deleted at the end, with the main loop turned afterwards.
    auto* main = new MainWindow(f.store);
    main->present();
    ASSERT_TRUE(runMainUntil([&] { return main->get_mapped(); }));
    auto& home = *main->homeView();
    auto rowOf = [&](InstalledModule::ID id) -> ModuleRow* {
        for (auto* row : home.rows()) {
            if (row->module().id == id) return row;
        }
        return nullptr;
    };
    // Waits until the store is neither busy nor installing and turns the loop once, so the rows
    // have been rebuilt. It then finds the row by ID and requires its button to read Install
    // before pressing it.
    auto pressInstall = [&](InstalledModule::ID id) {
        ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy() && f.idle(); }));
        turnMain();
        ModuleRow* row = rowOf(id);
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->actionButton(), nullptr);
        EXPECT_EQ(row->actionButton()->get_label().raw(), "Install");
        click(*row->actionButton());
    };
    pressInstall(InstalledModule::ID::optional(ID::vision));
    EXPECT_EQ(f.store->installingModule(), ID::vision);
    ASSERT_TRUE(f.settle());
    pressInstall(InstalledModule::ID::cuesPlugin());
    EXPECT_EQ(f.store->installingModule(), ID::cuesVst3);
    ASSERT_TRUE(f.settle());
    // Installing the REAPER integration marks the store busy instead of setting installingModule,
    // so the test waits on isBusy.
    pressInstall(InstalledModule::ID::reaperIntegration());
    EXPECT_TRUE(f.store->isBusy());
    ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy(); }));
    // Both optional installs must have reached the scripted manager, whatever else it recorded in
    // between.
    EXPECT_NE(std::find(f.modules->calls.begin(), f.modules->calls.end(), "install:vision"), f.modules->calls.end());
    EXPECT_NE(std::find(f.modules->calls.begin(), f.modules->calls.end(), "install:cues-vst3"), f.modules->calls.end());
    delete main;
    turnMain();
}
