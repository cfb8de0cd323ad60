/*
 * GTK views for component rows, host setup status, toolbar choice, data transfer, installation and
 * the first-run wizard are built against a test store, and these tests check their texts, icons,
 * sensitivity and flows in each app language. The `ViewGuiTest` fixture writes host files into the
 * resource folder before each test, shows a view in a real window and waits until it is mapped. It
 * can also hold the store busy behind a latch. `AnsweringPicker` plays the folder chooser: it
 * answers through the main loop or keeps the completion for later. Most tests set a language with
 * `LanguageScope`, make a store, build a view and drive it with `click` or store calls. They then
 * turn the main loop with `runMainUntil` until asynchronous work has landed, and read the result
 * with the `labels` and `descendants` tree walks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>


#include "AppStoreTestSupport.h"
#include "ReaperFolderSupport.h"
#include "Support/AppLanguage.h"
#include "Views/ComponentResultRow.h"
#include "Views/FirstRunView.h"
#include "Views/InstallationView.h"
#include "Views/MainWindow.h"
#include "Views/ReaperSetupStatusView.h"
#include "Views/ReaperToolbarPicker.h"
#include "Views/StateTransferButtons.h"
#include "Views/SymbolIcon.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// Answers the folder choosers as the test says: the given folder, or nothing.
class AnsweringPicker final : public FolderPicker {
public:
    // An empty answer means a cancelled chooser. It starts empty, so in a test that never sets it
    // every pick is a cancel.
    std::optional<fs::path> answer;
    // Counts every call to pickFolder, whether it is cancelled, answered or held, so a test can
    // check that the view asked exactly once.
    int asked = 0;
    std::string lastTitle;
    // When set, the chooser stays open until the test calls `held`.
    bool hold = false;
    // The completion kept while `hold` is set. A test may call it long after the view that asked
    // has been destroyed, which is how a chooser that outlives its wizard is simulated.
    Completion held;
    // Records the call and the title, then either parks the completion or posts the answer. The
    // parent window argument is not used.
    void pickFolder(Gtk::Window*, const std::string& title, Completion done) override {
        ++asked;
        lastTitle = title;
        if (hold) {
            held = std::move(done);
            return;
        }
        // Like the real chooser, the answer comes later on the main loop.
        auto folder = answer;
        postToMain([done, folder] { done(folder); });
    }
};

// The member initializer runs before the constructor body, so `saved` holds the language in force
// before the switch, and the destructor puts it back. Nested scopes unwind in reverse, so an inner
// Russian scope restores English and the outer one restores the original.
struct LanguageScope {
    AppLanguage saved = AppLanguage::current();
    explicit LanguageScope(AppLanguage language) { AppLanguage::setCurrent(language); }
    ~LanguageScope() { AppLanguage::setCurrent(saved); }
};

// Walks depth first from the first child through each sibling and only descends into visible
// children. A visible label inside a hidden container is therefore not collected, and neither is
// any hidden label.
void collectLabels(Gtk::Widget& widget, std::vector<std::string>& texts) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_visible()) {
        texts.push_back(label->get_text().raw());
    }
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
        if (child->get_visible()) collectLabels(*child, texts);
    }
}

// The visible texts under `widget`, in tree order.
std::vector<std::string> labels(Gtk::Widget& widget) {
    std::vector<std::string> texts;
    collectLabels(widget, texts);
    return texts;
}

// A press as the user makes it; the button's own sensitivity is checked by the tests apart.
void click(Gtk::Button& button) {
    // A failed ASSERT in a void helper returns from this helper only. The emit is skipped, so an
    // insensitive button is never pressed, while the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(button.get_sensitive());
    // Emitting "clicked" on the GObject runs the handlers at once. Anything they post to the main
    // loop, such as a chooser answer, still needs turnMain or runMainUntil before the test can see
    // it.
    g_signal_emit_by_name(button.gobj(), "clicked");
}

// An exact whole-string match against each collected text; a substring does not count.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Unlike `labels`, this walk ignores visibility and also tests the root itself. Results come in
// pre-order, which the tests rely on when they index results as `[0]` or `[1]`.
template <class W>
std::vector<W*> descendants(Gtk::Widget& widget) {
    std::vector<W*> found;
    // Held in a std::function because the lambda calls itself by name. It captures `found` and
    // itself by reference and lives only for this call.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& node) {
        if (auto* match = dynamic_cast<W*>(&node)) found.push_back(match);
        for (auto* child = node.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
    };
    walk(widget);
    return found;
}

struct ViewGuiTest : GtkTestSuite {
    StoreFixture fixture;
    // Stays null until a test calls `makeStore`, so tests that only check static labels never
    // create one.
    std::shared_ptr<AppStore> store;
    // One picker is shared by every view a test builds, so `asked` and `lastTitle` accumulate
    // across presses.
    std::shared_ptr<AnsweringPicker> picker = std::make_shared<AnsweringPicker>();
    std::unique_ptr<Gtk::Window> window;

    // Fills the fixture's resource folder before each test. Tests that create their own
    // `StoreFixture` call `writeReaperFiles` on it themselves.
    void SetUp() override { writeReaperFiles(fixture.paths.reaperResource()); }
    // The window goes first so the views it owns are destroyed. One more turn of the main loop
    // then handles work posted meanwhile while the fixture still exists.
    void TearDown() override {
        window.reset();
        turnMain();
    }
    // Replaces any earlier window, and with it the content that window owned. The test waits until
    // the window is mapped so that sizes, pixels and screenshots read from allocated widgets.
    void show(Gtk::Widget& content, int width = 760, int height = 900) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(width, height);
        window->set_child(content);
        window->present();
        ASSERT_TRUE(runMainUntil([&] { return window->get_mapped(); }));
    }
    // Points the fixture runtime's `holdStart` at the latch before starting, so the start stays in
    // progress and the store stays busy until the test opens the latch. The returned handle is
    // discarded, and callers later wait for `!isBusy()` themselves.
    void holdBusy(Latch& hold) {
        fixture.runtime->holdStart = &hold;
        [[maybe_unused]] auto starting = store->startRuntime();
        ASSERT_TRUE(store->isBusy());
    }
};

// The parameter order (component, state, version, message, destination) differs from the
// aggregate's field order (component, destination, state, version, message), so the braces list
// them in the struct's order.
ComponentInstallationResult result(BundledComponent component, ComponentInstallationState state,
                                   std::optional<std::string> version = std::nullopt,
                                   std::optional<std::string> message = std::nullopt,
                                   std::optional<fs::path> destination = std::nullopt) {
    return {component, std::move(destination), std::move(state), std::move(version), std::move(message)};
}

}  // namespace

using ComponentResultRowGuiTest = ViewGuiTest;

// Checks the icon, colour class and state label for each state, plus that the symbol names map to
// distinct theme icons.
TEST_F(ComponentResultRowGuiTest, EachStateHasItsSymbolColourAndLabel) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    using State = ComponentInstallationState;
    using C = BundledComponent;
    struct Case {
        ComponentInstallationResult result;
        std::string symbol;
        const char* colour;
        std::string label;
    };
    // The two `unavailable` cases show that the component changes the outcome. `looperPlugin`
    // reads "downloaded separately" with a download arrow, while `runtime` reads "not in the
    // build" with a minus icon.
    const std::vector<Case> cases{
        {result(C::luaConnector, State::deferred("REAPER is running.")), "clock", SymbolColour::orange, "setup deferred"},
        {result(C::cuesPlugin, State::failed("Disk full.")), "xmark.octagon.fill", SymbolColour::red, "error"},
        {result(C::runtime, State::bundled()), "shippingbox", SymbolColour::accent, "included in the app"},
        {result(C::luaConnector, State::available()), "arrow.down.circle", SymbolColour::accent, "available to install"},
        {result(C::looperPlugin, State::installed()), "checkmark.circle", SymbolColour::green, "installed"},
        {result(C::looperPlugin, State::alreadyInstalled()), "checkmark.circle", SymbolColour::green, "installed"},
        {result(C::luaConnector, State::ready()), "checkmark.circle.fill", SymbolColour::green, "ready"},
        {result(C::looperPlugin, State::unavailable()), "arrow.down.circle", SymbolColour::secondary, "downloaded separately"},
        {result(C::runtime, State::unavailable()), "minus.circle", SymbolColour::secondary, "not in the build"},
    };
    for (const auto& test : cases) {
        // Names the case in any failure message, because several cases share the label
        // "installed".
        SCOPED_TRACE(test.label + " / " + ComponentResultRow::title(test.result.component));
        ComponentResultRow row(test.result);
        EXPECT_EQ(row.icon().get_icon_name().raw(), symbolIconName(test.symbol));
        // Guards against a design name that resolves to a theme name with no icon, which would
        // draw the placeholder.
        EXPECT_NE(row.icon().get_icon_name().raw(), "image-missing");
        EXPECT_TRUE(row.icon().has_css_class(test.colour));
        EXPECT_EQ(row.stateLabel().get_text().raw(), test.label);
    }
    // Each symbol draws differently: no two design names share a theme icon.
    std::set<std::string> icons;
    for (const char* name : {"clock", "xmark.octagon.fill", "shippingbox", "arrow.down.circle", "checkmark.circle",
                             "checkmark.circle.fill", "minus.circle", "info.circle"}) {
        icons.insert(symbolIconName(name));
    }
    // The list has eight distinct design names, so the set keeps eight entries only if no two of
    // them map to the same theme icon.
    EXPECT_EQ(icons.size(), 8u);
}

// Covers when the version, destination and message lines exist, and that the same rows switch
// language.
TEST_F(ComponentResultRowGuiTest, VersionAndMessageLinesFollowTheirRules) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    using State = ComponentInstallationState;
    using C = BundledComponent;
    {
        SCOPED_TRACE("ready without anything else");
        ComponentResultRow row(result(C::luaConnector, State::ready()));
        ASSERT_NE(row.versionText(), nullptr);
        // With no version given, the version line still appears, holding a fallback text.
        EXPECT_EQ(row.versionText()->get_text().raw(), "Version: not listed in the component files");
        EXPECT_EQ(row.destinationText(), nullptr);
        EXPECT_EQ(row.messageText(), nullptr);
        EXPECT_EQ(row.titleLabel().get_text().raw(), "Bridge for REAPER");
    }
    {
        SCOPED_TRACE("failed shows its own text, not the message");
        // "ignored" is passed as the message to show that a failed state prints its own text in
        // the message line instead.
        ComponentResultRow row(result(C::cuesPlugin, State::failed("The copy failed."), "1.2", "ignored"));
        ASSERT_NE(row.messageText(), nullptr);
        EXPECT_EQ(row.messageText()->get_text().raw(), "The copy failed.");
        EXPECT_EQ(row.versionText()->get_text().raw(), "Version: 1.2");
    }
    {
        SCOPED_TRACE("unavailable: a version line only with a version");
        // Without a version the unavailable row builds no version line at all, so the accessor
        // returns null.
        EXPECT_EQ(ComponentResultRow(result(C::looperPlugin, State::unavailable())).versionText(), nullptr);
        ComponentResultRow versioned(result(C::looperPlugin, State::unavailable(), "2.0"));
        ASSERT_NE(versioned.versionText(), nullptr);
        EXPECT_EQ(versioned.versionText()->get_text().raw(), "Version: 2.0");
    }
    {
        SCOPED_TRACE("other states show the message");
        ComponentResultRow row(result(C::runtime, State::bundled(), std::nullopt, "Inside the app."));
        ASSERT_NE(row.messageText(), nullptr);
        EXPECT_EQ(row.messageText()->get_text().raw(), "Inside the app.");
    }
    // Opened inside the English scope, so when both unwind the Russian one restores English first
    // and the outer scope then restores the original language.
    LanguageScope russian(AppLanguage(AppLanguage::ru));
    ComponentResultRow row(result(C::luaConnector, State::installed()));
    EXPECT_EQ(row.titleLabel().get_text().raw(), "Bridge для REAPER");
    EXPECT_EQ(row.versionText()->get_text().raw(), "Версия: не указана в файлах компонента");
    EXPECT_EQ(row.stateLabel().get_text().raw(), "установлен");
    // The Cues title stays the same in Russian.
    EXPECT_EQ(ComponentResultRow::title(C::cuesPlugin), "Stagora Cues VST3");
}

TEST_F(ComponentResultRowGuiTest, AccentSymbolsShowInTheLightTheme) {
    using State = ComponentInstallationState;
    using C = BundledComponent;
    // The global prefer-dark flag is forced off for the light theme and the previous value is
    // restored after the loop.
    auto settings = Gtk::Settings::get_default();
    const bool wasDark = settings->property_gtk_application_prefer_dark_theme().get_value();
    settings->property_gtk_application_prefer_dark_theme().set_value(false);
    for (auto state : {State::available(), State::bundled()}) {
        SCOPED_TRACE(ComponentResultRow::label(result(C::runtime, state)));
        auto* row = Gtk::make_managed<ComponentResultRow>(result(C::runtime, state));
        show(*row, 300, 60);
        // Rendering is only meaningful once the icon has been allocated a width.
        ASSERT_TRUE(runMainUntil([&] { return row->icon().get_width() > 0; }));
        // The symbol's own pixels stand out from the light page behind them: some pixel of it
        // is clearly coloured, not the white or grey of the background.
        const Pixels pixels = renderPixels(row->icon());
        ASSERT_FALSE(pixels.colours.empty());
        int coloured = 0;
        for (const auto& colour : pixels.colours) {
            // The spread between the highest and lowest channel tells colour from grey. White
            // (255,255,255) or grey (128,128,128) gives 0, while a blue such as (40,110,220) gives
            // 220−40 = 180, above the threshold of 60.
            const int spread = std::max({colour[0], colour[1], colour[2]}) - std::min({colour[0], colour[1], colour[2]});
            // Nearly transparent pixels are skipped, since their RGB doesn't show on screen.
            if (colour[3] > 128 && spread > 60) ++coloured;
        }
        // More than ten strongly coloured, mostly opaque pixels count as a visible accent tint.
        EXPECT_GT(coloured, 10);
        // Each state gets a fresh window, so the next row is rendered on its own.
        window.reset();
        turnMain();
    }
    settings->property_gtk_application_prefer_dark_theme().set_value(wasDark);
}

TEST_F(ComponentResultRowGuiTest, ALongPathStaysOneLineAndALongMessageWraps) {
    // Runs once per app language, because translated texts change line lengths.
    for (AppLanguage language : AppLanguage::allCases()) {
        LanguageScope scope(language);
        const std::string longMessage(40, 'm');
        std::string message;
        // Thirty copies of a 19-character phrase give a 570-character message that cannot fit on
        // one line at 520 pixels.
        for (int word = 0; word < 30; ++word) message += "a long explanation ";
        // One 200-character folder name makes the destination far wider than the window.
        const fs::path deep = "/home/performer/" + std::string(200, 'd') + "/Scripts/Stagora/Stagora.lua";
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
        box->set_margin(12);
        fillComponentRows(*box, {result(BundledComponent::luaConnector, ComponentInstallationState::failed(message),
                                        "abcdef012345", std::nullopt, deep),
                                 result(BundledComponent::cuesPlugin, ComponentInstallationState::installed(), "1.0"),
                                 result(BundledComponent::looperPlugin, ComponentInstallationState::unavailable()),
                                 result(BundledComponent::runtime, ComponentInstallationState::bundled())});
        show(*box, 520, 300);
        // The first child is expected to be the row for the first result, `luaConnector`, which
        // carries both the long path and the long message.
        auto* row = dynamic_cast<ComponentResultRow*>(box->get_first_child());
        ASSERT_NE(row, nullptr);
        // Heights are only valid after layout, so the test waits until the destination line is
        // allocated.
        ASSERT_TRUE(runMainUntil([&] { return row->destinationText()->get_height() > 0; }));
        const int lineHeight = row->titleLabel().get_height();
        // Less than two title-line heights means the path stayed on one line instead of wrapping.
        EXPECT_LT(row->destinationText()->get_height(), 2 * lineHeight);
        EXPECT_LE(row->get_width(), 520);
        // The message must be more than twice the one-line path height, which proves it wrapped
        // onto several lines.
        EXPECT_GT(row->messageText()->get_height(), 2 * row->destinationText()->get_height());
        EXPECT_TRUE(saveScreenshot(*window, std::string("component-rows-") + std::string(language.rawValue())));
        window.reset();
        turnMain();
    }
}

using ReaperSetupStatusGuiTest = ViewGuiTest;

// Builds a report with every kind of item state plus a command ID, a backup folder and two toolbar
// locations, and reads it in English and Russian.
TEST_F(ReaperSetupStatusGuiTest, ShowsTheItemsWhereTheButtonIsAndTheClosedManualSteps) {
    ReaperSetupReport report;
    report.resourceDirectory = "/home/performer/Portable REAPER";
    report.action = ReaperSetupState::manual("Load the script by hand.");
    report.toolbar = ReaperSetupState::ready();
    report.webInterface = ReaperSetupState::missing();
    report.pluginDiscovery = ReaperSetupState::failed("The plug-in list could not be read.");
    report.commandID = "_RS1234abcd";
    report.backupDirectory = "/home/performer/.local/share/Stagora/Backups/REAPER-1";
    // Two locations are listed so the "Now on:" line can be checked joining them with a comma, in
    // report order.
    report.toolbarLocations = {ReaperToolbar::main(), ReaperToolbar::floating(3)};
    {
        LanguageScope language(AppLanguage(AppLanguage::en));
        ReaperSetupStatusView view(report);
        auto texts = labels(view);
        EXPECT_TRUE(contains(texts, "Now on: Main toolbar, Floating toolbar 3"));
        EXPECT_TRUE(contains(texts, "manual step needed"));
        EXPECT_TRUE(contains(texts, "Load the script by hand."));
        EXPECT_TRUE(contains(texts, "not set up"));
        EXPECT_TRUE(contains(texts, "The plug-in list could not be read."));
        EXPECT_TRUE(contains(texts, "Command ID: _RS1234abcd"));
        EXPECT_TRUE(contains(texts, "Backup: /home/performer/.local/share/Stagora/Backups/REAPER-1"));
        EXPECT_FALSE(view.manualSteps().get_expanded());
        EXPECT_EQ(view.manualSteps().get_label().raw(), "How to set up manually");
        auto steps = labels(view.manualLines());
        // The closed manual section still holds six step labels. The second one is the script path
        // built under `resourceDirectory`.
        ASSERT_EQ(steps.size(), 6u);
        EXPECT_EQ(steps[1], "/home/performer/Portable REAPER/Scripts/Stagora/Stagora.lua");
        auto pathLines = descendants<Gtk::Label>(view.manualLines());
        // The path line is selectable, so the user can copy it.
        EXPECT_TRUE(pathLines[1]->get_selectable());
        auto icons = descendants<Gtk::Image>(view);
        // The view holds four images in pre-order. Toolbar is the only `ready` item in this
        // report, and index 1 is the green filled check.
        ASSERT_EQ(icons.size(), 4u);
        EXPECT_EQ(icons[1]->get_icon_name().raw(), symbolIconName("checkmark.circle.fill"));
        EXPECT_TRUE(icons[1]->has_css_class(SymbolColour::green));
        EXPECT_EQ(icons[0]->get_icon_name().raw(), symbolIconName("info.circle"));
    }
    {
        LanguageScope language(AppLanguage(AppLanguage::ru));
        ReaperSetupStatusView view(report);
        auto texts = labels(view);
        EXPECT_TRUE(contains(texts, "Сейчас: Основная панель, Плавающая панель 3"));
        EXPECT_TRUE(contains(texts, "Command ID: _RS1234abcd"));
        // In the Russian view the word "Action" is expected among the texts untranslated, like the
        // command ID line.
        EXPECT_TRUE(contains(texts, "Action"));
    }
    ReaperSetupReport plain;
    plain.resourceDirectory = "/r";
    // A chained assignment sets all four items to ready.
    plain.action = plain.toolbar = plain.webInterface = plain.pluginDiscovery = ReaperSetupState::ready();
    LanguageScope language(AppLanguage(AppLanguage::en));
    ReaperSetupStatusView view(plain);
    // Four rows, then the closed steps: no location, command or backup line.
    int children = 0;
    for (auto* child = view.get_first_child(); child; child = child->get_next_sibling()) ++children;
    // The expected five children are the four item rows plus the manual steps.
    EXPECT_EQ(children, 5);
    const auto texts = labels(view);
    // With all four items ready, "confirmed" appears once per row.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "confirmed"), 4);
}

using ReaperToolbarPickerGuiTest = ViewGuiTest;

// Checks the entry texts and default selection without a report, then the static `label` for a
// hand-made report.
TEST_F(ReaperToolbarPickerGuiTest, LabelsAndTheShownSelectionFollowTheReportAndTheChoice) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    ReaperToolbarPicker picker(store);
    // With no report and no choice the main toolbar, at index 0, is selected. Index n from 1 up is
    // floating toolbar n, as entry 16 shows.
    EXPECT_EQ(picker.dropDown().get_selected(), 0u);
    EXPECT_EQ(picker.entry(0), "Main toolbar (recommended)");
    EXPECT_EQ(picker.entry(16), "Floating toolbar 16");
    // The caption that tells how to open a floating toolbar stays hidden while the main toolbar is
    // selected.
    EXPECT_FALSE(picker.caption().get_visible());

    ReaperSetupReport report;
    // `floating(2)` is listed twice, but its label below carries the "already there" mark only
    // once.
    report.toolbarLocations = {ReaperToolbar::floating(2), ReaperToolbar::main(), ReaperToolbar::floating(2)};
    report.toolbarTitles = {{ReaperToolbar::floating(5), "Lights"}, {ReaperToolbar::main(), "Home"}};
    // A toolbar's title joins after an em dash, "(recommended)" follows for the main toolbar, and
    // the mark for a placed button comes last after a middle dot.
    EXPECT_EQ(ReaperToolbarPicker::label(ReaperToolbar::floating(2), report), "Floating toolbar 2 · button already there");
    EXPECT_EQ(ReaperToolbarPicker::label(ReaperToolbar::floating(5), report), "Floating toolbar 5 — Lights");
    EXPECT_EQ(ReaperToolbarPicker::label(ReaperToolbar::main(), report),
              "Main toolbar — Home (recommended) · button already there");
}

// Runs the full path: a location read from disk sets the selection, a user pick is recorded in the
// store, and set-up puts the button at the picked toolbar.
TEST_F(ReaperToolbarPickerGuiTest, AReportedToolbarIsShownAPickIsRecordedAndSetUpUsesIt) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    // The button already sits on floating toolbar 2 in REAPER's own files.
    store = fixture.makeStore();
    // A first installation makes the store produce a command ID that the hand-written menu file
    // can then reference.
    auto first = store->installComponents();
    ASSERT_TRUE(runMainUntil([&] { return first.done(); }));
    const std::string menu = TestFolder::read(fixture.paths.reaperResource() / "reaper-menu.ini");
    const auto commandID = *store->reaperSetupReport()->commandID;
    // The menu file is overwritten with a single floating toolbar 2 section holding the button, so
    // after refresh exactly one location is reported.
    put(fixture.paths.reaperResource() / "reaper-menu.ini",
                      "[Floating toolbar 2]\nitem_0=" + commandID + " Stagora\n");
    auto refreshing = store->refreshInstallation();
    ASSERT_TRUE(runMainUntil([&] { return refreshing.done(); }));
    ASSERT_EQ(store->reaperSetupReport()->toolbarLocations.size(), 1u);
    ASSERT_EQ(store->reaperSetupReport()->toolbarLocations[0], ReaperToolbar::floating(2));

    ReaperToolbarPicker picker(store);
    show(picker, 520, 120);
    // The picker opens on the reported toolbar, index 2, with no user choice made.
    EXPECT_EQ(picker.dropDown().get_selected(), 2u);
    EXPECT_EQ(picker.entry(2), "Floating toolbar 2 · button already there");
    EXPECT_TRUE(picker.caption().get_visible());
    EXPECT_EQ(picker.caption().get_text().raw(),
              "Open the floating toolbar in REAPER with the “Toolbar: Open/close toolbar 2” action from the Actions "
              "list.");
    // Showing a reported location records no choice in the store; only a user selection does, as
    // the next step shows.
    EXPECT_FALSE(store->reaperToolbarChoice());

    // The user picks floating toolbar 7; set-up puts the button there.
    picker.dropDown().set_selected(7);
    // Changing the dropdown writes the choice into the store at once, without a main-loop turn.
    ASSERT_EQ(store->reaperToolbarChoice(), ReaperToolbar::floating(7));
    EXPECT_TRUE(picker.caption().get_text().raw().find("toolbar 7”") != std::string::npos);
    auto setUp = store->installComponents();
    ASSERT_TRUE(runMainUntil([&] { return setUp.done(); }));
    const auto& locations = store->reaperSetupReport()->toolbarLocations;
    EXPECT_NE(std::find(locations.begin(), locations.end(), ReaperToolbar::floating(7)), locations.end());
    // The selection stays on the user's pick after set-up reports the new location.
    EXPECT_EQ(picker.dropDown().get_selected(), 7u);

    // Back to the main toolbar: the caption goes at once.
    picker.dropDown().set_selected(0);
    EXPECT_FALSE(picker.caption().get_visible());

    Latch hold;
    // While the store is busy the dropdown is insensitive, and it comes back once the held start
    // finishes.
    holdBusy(hold);
    EXPECT_FALSE(picker.dropDown().get_sensitive());
    hold.open();
    ASSERT_TRUE(runMainUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(picker.dropDown().get_sensitive());
    (void)menu;
}

using StateTransferButtonsGuiTest = ViewGuiTest;

// Walks the runtime states, then a busy store, and checks when the transfer button locks and the
// caption shows.
TEST_F(StateTransferButtonsGuiTest, TheLockFollowsTheRuntimeAndTheBusyStore) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    StateTransferButtons buttons(store, picker);
    struct Case {
        RuntimeState state;
        bool sensitive;
        bool caption;
    };
    // Running, starting and stopping lock the button and show the caption. Failed and stopped
    // unlock it and hide the caption.
    for (const auto& test : std::vector<Case>{{RuntimeState::running(4242), false, true},
                                              {RuntimeState::starting(), false, true},
                                              {RuntimeState::stopping(), false, true},
                                              {RuntimeState::failed("x"), true, false},
                                              {RuntimeState::stopped(), true, false}}) {
        store->setRuntimeState(test.state);
        EXPECT_EQ(buttons.button().get_sensitive(), test.sensitive);
        EXPECT_EQ(buttons.caption().get_visible(), test.caption);
    }
    EXPECT_EQ(buttons.caption().get_text().raw(), "Stop the server to transfer data.");
    Latch hold;
    // Even from a stopped runtime, a busy store alone locks the button.
    holdBusy(hold);
    EXPECT_FALSE(buttons.button().get_sensitive());
    // The start that keeps the store busy shows the runtime as starting, with the caption.
    EXPECT_EQ(store->runtimeState(), RuntimeState::starting());
    EXPECT_TRUE(buttons.caption().get_visible());
    // The latch is opened and the store drained so the test ends with the store idle.
    hold.open();
    ASSERT_TRUE(runMainUntil([&] { return !store->isBusy(); }));
}

// A cancelled pick leaves the store untouched, a real pick transfers once, and a pick that lands
// after the runtime started is refused.
TEST_F(StateTransferButtonsGuiTest, APickTransfersOnceACancelledOneCallsNothing) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    StateTransferButtons buttons(store, picker);
    show(buttons, 400, 100);
    click(buttons.button());
    // The answer is posted to the main loop, so one turn delivers the cancel.
    turnMain();
    EXPECT_EQ(picker->asked, 1);
    // The chooser title is checked only for the phrase about another machine, not the whole text.
    EXPECT_NE(picker->lastTitle.find("another machine"), std::string::npos);
    EXPECT_FALSE(store->transferReport());
    EXPECT_FALSE(store->notice());

    const fs::path source = fixture.home / "old data";
    put(source / "settings.json", "{}");
    picker->answer = source;
    int busyTurns = 0;
    // Counts change notifications sent while the store is busy. Exactly one means a single busy
    // phase, so the pick started one transfer.
    store->changed().connect([&] { busyTurns += store->isBusy() ? 1 : 0; });
    click(buttons.button());
    ASSERT_TRUE(runMainUntil([&] { return store->transferReport().has_value(); }));
    EXPECT_EQ(busyTurns, 1);
    EXPECT_EQ(store->transferReport()->sourceDirectory, source);

    // The runtime came up between the press and the pick: the store refuses.
    store->setNotice(std::nullopt);
    auto report = store->transferReport();
    picker->answer = fixture.home / "another";
    put(*picker->answer / "settings.json", "{}");
    // The runtime state changes before the posted answer runs, so when the completion arrives the
    // runtime is already running.
    click(buttons.button());
    store->setRuntimeState(RuntimeState::running(7));
    turnMain();
    EXPECT_EQ(store->transferReport(), report);
    // A refused pick leaves no notice either; the notice was cleared above so this check sees only
    // the refused pick.
    EXPECT_FALSE(store->notice());
}

using InstallationViewGuiTest = ViewGuiTest;

// Runs the whole installation view per language, with a fresh fixture each time so every pass
// starts without a report.
TEST_F(InstallationViewGuiTest, ShowsTheSectionsAfterSetUpAndATransferInBothLanguages) {
    for (AppLanguage language : AppLanguage::allCases()) {
        LanguageScope scope(language);
        StoreFixture local;
        writeReaperFiles(local.paths.reaperResource());
        store = local.makeStore();
        // Managed, so the window that `show` creates owns and frees the view.
        auto* view = Gtk::make_managed<InstallationView>(store, picker);
        show(*view, 760, 1200);
        const bool english = language == AppLanguage(AppLanguage::en);
        const std::vector<std::string> sections =
            english ? std::vector<std::string>{"Components", "Optional modules", "Data transfer", "Paths"}
                    : std::vector<std::string>{"Компоненты", "Дополнительные модули", "Перенос данных", "Пути"};
        EXPECT_EQ(view->sectionTitles(), sections);
        // No report yet: the caption goes straight on to Refresh.
        EXPECT_EQ(view->setupStatus().get_first_child(), nullptr);
        EXPECT_EQ(view->transferRows().get_first_child(), nullptr);

        // Set up calls the store's installation.
        click(view->setUpButton());
        ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value() && !store->isBusy(); }));
        // After set-up there is one row per component, four in all, and a single status view.
        EXPECT_EQ(descendants<ComponentResultRow>(view->componentRows()).size(), 4u);
        EXPECT_EQ(descendants<ReaperSetupStatusView>(view->setupStatus()).size(), 1u);

        const fs::path source = local.home / "copied data";
        put(source / "settings.json", "{}");
        // A second file with invalid content gives the transfer report a non-copied item as well.
        put(source / "cues.json", "not json");
        auto transferring = store->transferFolder(source);
        ASSERT_TRUE(runMainUntil([&] { return transferring.done(); }));
        auto rows = labels(view->transferRows());
        // Each transfer item gives two labels, its file name followed by its state label, in item
        // order.
        ASSERT_EQ(rows.size(), 2 * store->transferReport()->items.size());
        for (std::size_t index = 0; index < store->transferReport()->items.size(); ++index) {
            const auto& item = store->transferReport()->items[index];
            EXPECT_EQ(rows[2 * index], item.filename);
            EXPECT_EQ(rows[2 * index + 1], InstallationView::transferLabel(item.state));
        }
        EXPECT_EQ(view->dataPath().get_text().raw(), local.paths.applicationSupport().string());
        EXPECT_EQ(view->reaperPath().get_text().raw(), local.paths.reaperResource().string());
        // The VST3 line shows the user plug-in folder joined with a path part named ".vst3".
        EXPECT_EQ(view->vst3Path().get_text().raw(), (local.paths.userAudioPlugIns() / ".vst3").string());
        EXPECT_TRUE(saveScreenshot(*window, std::string("installation-") + std::string(language.rawValue())));
        // The window goes before the store so the views release their store references first, and
        // a main-loop turn then clears any posted work.
        window.reset();
        store.reset();
        turnMain();
    }
}

TEST_F(InstallationViewGuiTest, TransferOutcomesReadInBothLanguages) {
    using S = CurrentStateTransferState;
    struct Case {
        S state;
        std::string english;
        std::string russian;
    };
    // Each outcome gets a fixed prefix. Free-text reasons that the transfer itself produces are
    // translated too, while reasons such as "bad JSON" pass through unchanged.
    for (const auto& test : std::vector<Case>{{S::copied(), "transferred", "перенесён"},
                                              {S::destinationExists(), "already exists", "уже существует"},
                                              {S::sourceMissing(), "not in source", "нет в источнике"},
                                              {S::rejected("bad JSON"), "rejected: bad JSON", "отклонён: bad JSON"},
                                              {S::failed("disk full"), "error: disk full", "ошибка: disk full"},
                                              // The transfer's own reasons read in the window's language.
                                              {S::rejected("Source file is too large."),
                                               "rejected: Source file is too large.",
                                               "отклонён: Файл источника слишком большой."},
                                              {S::rejected("Invalid JSON document: cues.json."),
                                               "rejected: Invalid JSON document: cues.json.",
                                               "отклонён: Недопустимый документ JSON: cues.json."},
                                              {S::rejected("Unsupported shows.json format: requires current version 3."),
                                               "rejected: Unsupported shows.json format: requires current version 3.",
                                               "отклонён: Неподдерживаемый формат shows.json: нужна текущая версия 3."},
                                              {S::failed("Copy failed."), "error: Copy failed.",
                                               "ошибка: Не удалось скопировать."}}) {
        // The Russian scope is opened inside the English one and both close at the end of each
        // iteration.
        LanguageScope english(AppLanguage(AppLanguage::en));
        EXPECT_EQ(InstallationView::transferLabel(test.state), test.english);
        LanguageScope russian(AppLanguage(AppLanguage::ru));
        EXPECT_EQ(InstallationView::transferLabel(test.state), test.russian);
    }
}

// Covers the folder chooser's cancel and pick paths, refresh, and the lock on all three buttons
// while busy.
TEST_F(InstallationViewGuiTest, BusyLocksTheButtonsAndTheFolderPickerReachesTheStore) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    auto* view = Gtk::make_managed<InstallationView>(store, picker);
    show(*view);

    // Cancelled: nothing is asked of the store.
    click(view->chooseFolderButton());
    turnMain();
    EXPECT_EQ(picker->asked, 1);
    // After the cancel, the resource folder and the missing report show that the store received no
    // call.
    EXPECT_EQ(store->reaperResourceURL(), fixture.paths.reaperResource());
    EXPECT_FALSE(store->reaperSetupReport());

    const fs::path chosen = fixture.home / "Second REAPER";
    writeReaperFiles(chosen);
    picker->answer = chosen;
    click(view->chooseFolderButton());
    // Picking a folder runs a check there, so the test waits for the report.
    ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value(); }));
    EXPECT_EQ(view->reaperPath().get_text().raw(), chosen.string());
    EXPECT_EQ(store->reaperSetupReport()->resourceDirectory, chosen);
    auto status = descendants<ReaperSetupStatusView>(view->setupStatus());
    ASSERT_EQ(status.size(), 1u);
    auto steps = descendants<Gtk::Label>(status[0]->manualLines());
    ASSERT_GE(steps.size(), 2u);
    // The manual path follows the chosen folder, not the default one.
    EXPECT_EQ(steps[1]->get_text().raw(), (chosen / "Scripts/Stagora/Stagora.lua").string());

    // Refresh publishes what changed on disk.
    put(chosen / "Scripts/Stagora/Stagora.lua", TestFolder::read(store->bundledComponents().luaConnector()));
    click(view->refreshButton());
    ASSERT_TRUE(runMainUntil([&] {
        return !store->componentResults().empty() &&
               store->componentResults()[0].state == ComponentInstallationState::alreadyInstalled();
    }));

    Latch hold;
    // While the store is busy all three buttons lock, and they unlock once it is idle.
    holdBusy(hold);
    EXPECT_FALSE(view->setUpButton().get_sensitive());
    EXPECT_FALSE(view->refreshButton().get_sensitive());
    EXPECT_FALSE(view->chooseFolderButton().get_sensitive());
    hold.open();
    ASSERT_TRUE(runMainUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(view->setUpButton().get_sensitive());
    EXPECT_TRUE(view->refreshButton().get_sensitive());
    EXPECT_TRUE(view->chooseFolderButton().get_sensitive());
}

using FirstRunWizardGuiTest = ViewGuiTest;

// Checks step one's headings, buttons and status in each language, and where the set-up notice
// appears after set-up.
TEST_F(FirstRunWizardGuiTest, StepOneHoldsTheComponentsTheFolderThePickerTheButtonsAndTheStatus) {
    for (AppLanguage language : AppLanguage::allCases()) {
        LanguageScope scope(language);
        StoreFixture local;
        writeReaperFiles(local.paths.reaperResource());
        store = local.makeStore();
        auto* wizard = Gtk::make_managed<FirstRunView>(store, picker);
        show(*wizard, 860, 1200);
        const bool english = language == AppLanguage(AppLanguage::en);
        auto texts = labels(*wizard);
        EXPECT_TRUE(contains(texts, english ? "Let’s set up Stagora" : "Подготовим Stagora"));
        // Frames come in pre-order, so index 0 is step 1 and index 1 is step 2.
        auto frames = descendants<Gtk::Frame>(*wizard);
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[0]->get_label().raw(), english ? "1. REAPER components" : "1. Компоненты REAPER");
        EXPECT_EQ(frames[1]->get_label().raw(), english ? "2. Optional modules" : "2. Дополнительные модули");
        EXPECT_EQ(wizard->setUpButton().get_label().raw(), english ? "Set up REAPER" : "Настроить REAPER");
        EXPECT_EQ(wizard->otherFolderButton().get_label().raw(), english ? "Another REAPER folder…" : "Другой каталог REAPER…");
        EXPECT_EQ(wizard->transferButtons().button().get_label().raw(),
                  english ? "Transfer from a folder…" : "Перенести из папки…");
        // No status view exists before set-up.
        EXPECT_EQ(wizard->setupStatus().get_first_child(), nullptr);

        click(wizard->setUpButton());
        ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value() && !store->isBusy(); }));
        EXPECT_EQ(descendants<ComponentResultRow>(wizard->componentRows()).size(), 4u);
        EXPECT_EQ(descendants<ReaperSetupStatusView>(wizard->setupStatus()).size(), 1u);
        // The set-up hint stands in step 1, above the status it points to, not in the footer.
        EXPECT_FALSE(wizard->noticeLabel().get_visible());
        ASSERT_TRUE(wizard->setupNotice().get_visible());
        EXPECT_EQ(wizard->setupNotice().label().get_text().raw(), *store->notice());
        EXPECT_TRUE(saveScreenshot(*window, std::string("first-run-") + std::string(language.rawValue())));
        window.reset();
        store.reset();
        turnMain();
    }
}

// Covers the folder line after a cancel and a pick, the busy lock on three buttons, and the error
// alert lifecycle.
TEST_F(FirstRunWizardGuiTest, BusyLocksItsButtonsTheFolderLineFollowsTheStoreAndErrorsGetItsAlert) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    auto* wizard = Gtk::make_managed<FirstRunView>(store, picker);
    show(*wizard, 860, 900);

    click(wizard->otherFolderButton());
    turnMain();
    EXPECT_EQ(picker->asked, 1);
    // After a cancel the folder line still shows the default resource folder.
    EXPECT_EQ(wizard->resourceFolderLabel().get_text().raw(),
              "REAPER resource folder: " + fixture.paths.reaperResource().string());
    const fs::path chosen = fixture.home / "Live REAPER";
    picker->answer = chosen;
    click(wizard->otherFolderButton());
    ASSERT_TRUE(runMainUntil([&] { return store->reaperResourceURL() == chosen; }));
    EXPECT_EQ(wizard->resourceFolderLabel().get_text().raw(), "REAPER resource folder: " + chosen.string());
    // The folder line is selectable so the path can be copied.
    EXPECT_TRUE(wizard->resourceFolderLabel().get_selectable());

    Latch hold;
    holdBusy(hold);
    EXPECT_FALSE(wizard->setUpButton().get_sensitive());
    EXPECT_FALSE(wizard->otherFolderButton().get_sensitive());
    // Continue is locked too while busy, and it comes back afterwards.
    EXPECT_FALSE(wizard->continueButton().get_sensitive());
    hold.open();
    ASSERT_TRUE(runMainUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(wizard->continueButton().get_sensitive());

    // Setting an error on the store opens the wizard's alert right away.
    store->setErrorMessage("The bridge could not be installed.");
    ASSERT_NE(wizard->alert(), nullptr);
    // The alert's heading is the app name and the error text goes in the secondary text.
    EXPECT_EQ(wizard->alert()->property_text().get_value().raw(), "Stagora");
    EXPECT_EQ(wizard->alert()->property_secondary_text().get_value().raw(), "The bridge could not be installed.");
    // Answering OK clears the store's error on a later main-loop turn, and the wizard then drops
    // its alert pointer.
    wizard->alert()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(runMainUntil([&] { return !store->errorMessage().has_value(); }));
    EXPECT_EQ(wizard->alert(), nullptr);
}

// Shows that a chooser's completion still updates the store after the wizard that opened it is
// destroyed.
TEST_F(FirstRunWizardGuiTest, AChooserThatOutlivesTheWizardStillReachesTheStore) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    picker->hold = true;
    {
        auto* wizard = Gtk::make_managed<FirstRunView>(store, picker);
        show(*wizard, 860, 900);
        click(wizard->otherFolderButton());
        // With `hold` set, the press parked a completion instead of answering.
        ASSERT_TRUE(picker->held);
        // A language change rebuilds the window's content while the chooser is open.
        window.reset();
        turnMain();
    }
    const fs::path chosen = fixture.home / "Chosen later";
    // The completion runs with no wizard alive, and the store still switches folder and builds a
    // report.
    picker->held(chosen);
    ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value(); }));
    EXPECT_EQ(store->reaperResourceURL(), chosen);
}

TEST_F(FirstRunWizardGuiTest, InTheMainWindowContinueLeavesForHomeAndOnlyTheWizardAlerts) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    store = fixture.makeStore();
    // The main window is created with `new` and deleted by hand at the end, followed by a
    // main-loop turn.
    auto* main = new MainWindow(store);
    main->present();
    ASSERT_TRUE(runMainUntil([&] { return main->get_mapped(); }));
    ASSERT_NE(main->firstRunView(), nullptr);
    store->setErrorMessage("Something failed.");
    // An error opens an alert only in the wizard, not a second one from the main window.
    ASSERT_NE(main->firstRunView()->alert(), nullptr);
    EXPECT_EQ(main->alert(), nullptr);
    store->setErrorMessage(std::nullopt);

    // The selection is set to settings first, to show that Continue lands on home regardless of
    // it.
    store->setSelection(AppSection::settings);
    click(main->firstRunView()->continueButton());
    // Continue marks the first run complete, removes the wizard and shows the sidebar with the
    // home page.
    EXPECT_TRUE(store->firstRunComplete());
    EXPECT_EQ(main->firstRunView(), nullptr);
    ASSERT_NE(main->sidebar(), nullptr);
    EXPECT_EQ(main->detail()->get_visible_child_name().raw(), "home");
    // The other screens are built right after the shown one is on screen.
    ASSERT_TRUE(runMainUntil([&] { return main->installationView() != nullptr; }, std::chrono::seconds(10)));
    EXPECT_TRUE(main->installationView()->is_ancestor(*main->sectionSlot(AppSection::installation)));
    delete main;
    turnMain();
}
