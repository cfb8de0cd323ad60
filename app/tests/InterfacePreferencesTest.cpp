/*
 * Tests how interface preferences keep the app's language and appearance and agree on the language
 * with a running runtime over HTTP. Each test builds an AppStore whose settings client talks to a
 * local loopback server that the test scripts. A test changes the store's runtime state, calls
 * chooseLanguage or syncWithRuntime, and turns the main loop until the returned task ends. It then
 * checks the saved preference keys, what the server received and the language error text. The last
 * test checks that the launcher opens its admin page only while the runtime runs and no start is
 * under way.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "AppStoreTestSupport.h"
#include "LoopbackHttpServer.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// A runtime settings endpoint whose default language and answers the test scripts. An update
// can be held back until the test lets it go.
struct SettingsEndpoint {
    // Guards every field below, because the server's handler reads and writes them while the test
    // changes them between requests.
    std::mutex lock;
    std::optional<std::string> runtimeDefault;
    std::vector<std::string> sent;  // languages PATCHed, in order
    int gets = 0;
    std::optional<int> failStatus;
    std::string garbage;
    bool holdUpdates = false;
    std::vector<std::string> held;  // languages of updates not answered yet
    // Declared last so that it is destroyed first, before the fields its handler reads.
    LoopbackHttpServer server{[this](const LoopbackRequest& request) -> std::optional<std::string> {
        std::lock_guard guard(lock);
        // Failures are checked before the method, so a failing request is counted in neither sent
        // nor gets.
        if (failStatus) return LoopbackHttpServer::answer(*failStatus, "{}");
        if (!garbage.empty()) return LoopbackHttpServer::answer(200, garbage);
        if (request.method == "PATCH") {
            auto language = nlohmann::json::parse(request.body).at("defaultLanguage").get<std::string>();
            sent.push_back(language);
            if (holdUpdates) {
                held.push_back(language);
                // Giving no answer leaves the request open, so only the client's request timeout
                // ends it.
                return std::nullopt;
            }
            runtimeDefault = language;
        } else {
            ++gets;
        }
        // Without a runtime default the reply is an empty object, which is how a runtime that has
        // no default language is modelled.
        nlohmann::json body = nlohmann::json::object();
        if (runtimeDefault) body["interface"] = {{"defaultLanguage", *runtimeDefault}};
        return LoopbackHttpServer::answer(200, body.dump());
    }};
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

struct LanguageScope {
    // This member initializer runs before the constructor body, so it captures the language in
    // force before the switch, which the destructor puts back.
    AppLanguage saved = AppLanguage::current();
    explicit LanguageScope(AppLanguage language) { AppLanguage::setCurrent(language); }
    ~LanguageScope() { AppLanguage::setCurrent(saved); }
};

struct InterfacePreferencesTest : ::testing::Test {
    // Declared first, so it is destroyed last, after the store and the endpoint are gone.
    LanguageScope language{AppLanguage::ru};
    StoreFixture fixture;
    SettingsEndpoint endpoint;
    std::vector<AppAppearance> applied;
    int refreshes = 0;
    std::shared_ptr<AppStore> store;

    // Each call replaces the store with a new one built on the same fixture, so whatever an
    // earlier store saved in the preferences is still there.
    std::shared_ptr<AppStore> make(std::chrono::milliseconds requestTimeout = 3000ms) {
        AppStore::Environment environment;
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        environment.applyAppearance = [this](AppAppearance appearance) { applied.push_back(appearance); };
        std::string url = endpoint.url();
        // The URL and the timeout are captured by value, so the factory does not depend on this
        // fixture's locals.
        environment.settingsClient = [url, requestTimeout](std::shared_ptr<HttpClient> http) {
            return RuntimeInterfaceSettingsClient::make(url, http, requestTimeout);
        };
        store = AppStore::make(std::move(environment));
        store->changed().connect([this] {
            // Only changes made while no notice is shown count as refreshes.
            if (!store->notice()) ++refreshes;
        });
        return store;
    }
    InterfacePreferences& preferences() { return store->interfacePreferences(); }
    void run(const MainTask<void>& task) { ASSERT_TRUE(runMainUntil([&] { return task.done(); })); }
};

}  // namespace

TEST_F(InterfacePreferencesTest, AChoiceWhileStoppedAppliesAtOnceAndIsSentOnceTheRuntimeRuns) {
    make();
    auto choice = preferences().chooseLanguage(AppLanguage::en);
    // Choosing while stopped saves the language as both current and pending; the pending key is
    // what a later sync sends.
    EXPECT_TRUE(choice.done());  // no runtime: nothing to wait for
    EXPECT_EQ(AppLanguage::current(), AppLanguage::en);
    EXPECT_EQ(preferences().language(), AppLanguage::en);
    EXPECT_EQ(preferences().pendingLanguage(), AppLanguage::en);
    EXPECT_FALSE(preferences().isSyncingLanguage());
    EXPECT_EQ(fixture.preferences->string(InterfacePreferences::languageKey), "en");
    EXPECT_EQ(fixture.preferences->string(InterfacePreferences::pendingLanguageKey), "en");

    store->setRuntimeState(RuntimeState::running(1));
    auto sync = preferences().syncWithRuntime();
    run(sync);
    EXPECT_EQ(endpoint.sent, (std::vector<std::string>{"en"}));
    // A successful send clears the pending choice in memory and in the saved preferences.
    EXPECT_EQ(preferences().pendingLanguage(), std::nullopt);
    EXPECT_EQ(fixture.preferences->string(InterfacePreferences::pendingLanguageKey), std::nullopt);
    EXPECT_EQ(preferences().languageError(), std::nullopt);
}

TEST_F(InterfacePreferencesTest, ANewerChoiceWinsOverALateAnswer) {
    // The 500 ms timeout is what ends the held request of the first choice.
    make(500ms);
    store->setRuntimeState(RuntimeState::running(1));
    endpoint.holdUpdates = true;
    auto first = preferences().chooseLanguage(AppLanguage::en);
    ASSERT_TRUE(runMainUntil([&] {
        std::lock_guard guard(endpoint.lock);
        return endpoint.held.size() == 1;
    }));
    auto second = preferences().chooseLanguage(AppLanguage::ru);
    // Both the second choice and this sync finish at once; they leave their work to the pass that
    // is already running.
    auto third = preferences().syncWithRuntime();  // one more request during the pass
    EXPECT_TRUE(second.done());
    EXPECT_TRUE(third.done());
    {
        std::lock_guard guard(endpoint.lock);
        endpoint.holdUpdates = false;
    }
    // The held update times out on the client's side; the pass ends and the next sends ru.
    run(first);
    // The held request was recorded as en before it hung, so ru reaches the server only on the
    // pass that follows.
    EXPECT_EQ(endpoint.sent, (std::vector<std::string>{"en", "ru"}));
    EXPECT_EQ(preferences().language(), AppLanguage::ru);
    EXPECT_EQ(preferences().pendingLanguage(), std::nullopt);
    EXPECT_FALSE(preferences().isSyncingLanguage());
}

TEST_F(InterfacePreferencesTest, FailuresOfTheRuntimeGiveTheirTextsAndKeepThePendingChoice) {
    LanguageScope english(AppLanguage::en);
    struct Case {
        std::optional<int> status;
        std::string garbage;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {403, "", "Stagora didn’t allow changing the default language."},
        {401, "", "Stagora didn’t allow changing the default language."},
        {500, "", "Couldn’t save the language in Stagora (HTTP 500)."},
        {std::nullopt, "not json", "Stagora sent an unexpected language response."},
    };
    make(500ms);
    store->setRuntimeState(RuntimeState::running(1));
    // A single store serves every case, so the pending en from the first failure is still pending
    // in each later case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("none"));
        {
            std::lock_guard guard(endpoint.lock);
            endpoint.failStatus = c.status;
            endpoint.garbage = c.garbage;
        }
        auto choice = preferences().chooseLanguage(AppLanguage::en);
        run(choice);
        EXPECT_EQ(preferences().languageError(), c.error);
        EXPECT_EQ(preferences().pendingLanguage(), AppLanguage::en);
    }
    // An unreachable runtime keeps the previous text.
    {
        std::lock_guard guard(endpoint.lock);
        endpoint.failStatus.reset();
        endpoint.garbage.clear();
        // Holding the update makes the request time out, so the client gets no answer at all, not
        // a failure it can describe.
        endpoint.holdUpdates = true;
    }
    auto unreachable = preferences().syncWithRuntime();
    run(unreachable);
    EXPECT_EQ(preferences().languageError(), "Stagora sent an unexpected language response.");
}

TEST_F(InterfacePreferencesTest, WithoutAPendingChoiceTheRuntimesDefaultWins) {
    make();
    store->setNotice("made in the old language");
    store->setRuntimeState(RuntimeState::running(1));
    int changes = 0;
    // Wraps the existing callback rather than replacing it, so the store's own handling still runs
    // and the notice is cleared.
    preferences().languageDidChange = [&, previous = preferences().languageDidChange](AppLanguage language) {
        ++changes;
        previous(language);
    };
    endpoint.runtimeDefault = "en";
    auto sync = preferences().syncWithRuntime();
    run(sync);
    EXPECT_EQ(preferences().language(), AppLanguage::en);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->notice(), std::nullopt);
    // A runtime default is adopted when nothing is pending; it is never sent back.
    EXPECT_TRUE(endpoint.sent.empty());
}

TEST_F(InterfacePreferencesTest, WithoutAnyDefaultEnglishIsSentAndRussianIsNot) {
    make();
    store->setRuntimeState(RuntimeState::running(1));
    auto inRussian = preferences().syncWithRuntime();
    run(inRussian);
    EXPECT_TRUE(endpoint.sent.empty());
    // With Russian as the app language and no runtime default, the sync only reads the settings.
    EXPECT_EQ(endpoint.gets, 1);

    AppLanguage::setCurrent(AppLanguage::en);
    // A fresh fixture's preferences give the second store nothing saved by the first, so only the
    // English app language decides what is sent.
    StoreFixture other;
    fixture.preferences = other.preferences;
    make();
    store->setRuntimeState(RuntimeState::running(1));
    auto inEnglish = preferences().syncWithRuntime();
    run(inEnglish);
    EXPECT_EQ(endpoint.sent, (std::vector<std::string>{"en"}));
}

TEST_F(InterfacePreferencesTest, NoRequestReachesAStoppedRuntime) {
    make();
    auto sync = preferences().syncWithRuntime();
    EXPECT_TRUE(sync.done());
    // A stopped runtime ends the sync before any request is made.
    EXPECT_EQ(endpoint.gets, 0);
    EXPECT_TRUE(endpoint.sent.empty());
}

TEST_F(InterfacePreferencesTest, AppearanceStartsFromTheSavedTextAndIsSavedAndAppliedOnEveryChoice) {
    for (auto [text, expected] : std::vector<std::pair<std::string, AppAppearance>>{
             {"dark", AppAppearance::dark}, {"Dark", AppAppearance::system}, {"sepia", AppAppearance::system}}) {
        fixture.preferences->setString(InterfacePreferences::appearanceKey, text);
        applied.clear();
        make();
        EXPECT_EQ(preferences().appearance(), expected) << text;
        // Building the store applies the saved appearance exactly once.
        EXPECT_EQ(applied, std::vector<AppAppearance>{expected}) << text;
    }
    preferences().setAppearance(AppAppearance::dark);
    EXPECT_EQ(fixture.preferences->string(InterfacePreferences::appearanceKey), "dark");
    EXPECT_EQ(applied.back(), AppAppearance::dark);
}

TEST_F(InterfacePreferencesTest, TheLauncherOpensTheAdministrationPageOnlyWhileRunningAndIdle) {
    LanguageScope english(AppLanguage::en);
    std::vector<std::string> opened;
    bool accept = true;
    AppStore::Environment environment;
    environment.preferences = fixture.preferences;
    environment.paths = fixture.paths;
    environment.runtime = fixture.runtime;
    environment.openBrowser = [&](const std::string& url) {
        opened.push_back(url);
        return accept;
    };
    auto launcherStore = AppStore::make(std::move(environment));
    EXPECT_EQ(InterfaceLauncherController::packagedAdminURL(), "http://127.0.0.1:5173/admin");
    EXPECT_FALSE(launcherStore->canOpenInterface());
    launcherStore->openInterface();
    EXPECT_TRUE(opened.empty());
    // Opening while stopped does nothing, not even set an error.
    EXPECT_EQ(launcherStore->errorMessage(), std::nullopt);

    launcherStore->setRuntimeState(RuntimeState::running(812));
    EXPECT_TRUE(launcherStore->canOpenInterface());
    launcherStore->setErrorMessage("earlier");
    launcherStore->openInterface();
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:5173/admin"});
    // A successful open leaves an earlier error message in place.
    EXPECT_EQ(launcherStore->errorMessage(), "earlier");
    accept = false;
    launcherStore->openInterface();
    EXPECT_EQ(launcherStore->errorMessage(), "Couldn’t open the Stagora interface in the browser.");

    Latch held;
    // The runtime's start waits on this local latch, so the start must finish before the latch
    // leaves scope; the wait at the end makes sure of that.
    fixture.runtime->holdStart = &held;
    launcherStore->setRuntimeState(RuntimeState::stopped());
    auto busy = launcherStore->startRuntime();
    launcherStore->setRuntimeState(RuntimeState::running(812));
    // While a start is still under way the interface cannot be opened, even though the state says
    // running.
    EXPECT_FALSE(launcherStore->canOpenInterface());
    held.open();
    ASSERT_TRUE(runMainUntil([&] { return busy.done(); }));
}
