#include <gtest/gtest.h>

#include <csignal>

#include "App/StagoraApplication.h"
#include "AppStoreTestSupport.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Runs the application object in this process, without a bus name, over a scripted runtime.
// `scenario` runs once the main window is up and the start-up work is done; the application's
// run() must then end by itself within the limit.
struct StagoraApplicationGuiTest : ::testing::Test {
    StoreFixture fixture;
    Glib::RefPtr<StagoraApplication> application;
    bool timedOut = false;

    void SetUp() override { fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true); }

    int run(std::function<void()> scenario, std::chrono::seconds limit = 20s) {
        application = StagoraApplication::create([this] { return fixture.makeStore(); },
                                                 Gio::Application::Flags::NON_UNIQUE);
        auto started = std::make_shared<bool>(false);
        auto poll = Glib::signal_timeout().connect(
            [this, started, scenario] {
                auto store = application->store();
                if (*started || !store || !application->mainWindow() || !application->mainWindow()->get_mapped() ||
                    store->isBusy() || !std::filesystem::exists(fixture.paths.logs())) {
                    return true;
                }
                *started = true;
                scenario();
                return false;
            },
            20);
        auto guard = Glib::signal_timeout().connect_seconds(
            [this] {
                timedOut = true;
                application->quit();
                return false;
            },
            static_cast<unsigned>(limit.count()));
        int status = application->run(0, nullptr);
        poll.disconnect();
        guard.disconnect();
        return status;
    }
};

}  // namespace

TEST_F(StagoraApplicationGuiTest, QuitWithTheRuntimeStoppedEndsAtOnce) {
    int status = run([this] { application->activate_action("quit"); });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 1);
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"state", "stop:explicit_stop", "state"}));
}

TEST_F(StagoraApplicationGuiTest, QuitWithTheRuntimeRunningEndsOnlyAfterTheStop) {
    Latch stopHeld;
    fixture.runtime->holdStop = &stopHeld;
    bool stillRunningWhileStopping = false;
    int status = run([&] {
        auto store = application->store();
        [[maybe_unused]] auto start = store->startRuntime();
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
    EXPECT_EQ(application->store()->runtimeState(), RuntimeState::stopped());
}

TEST_F(StagoraApplicationGuiTest, AnUnconfirmedStopKeepsTheApplicationAndShowsWhy) {
    fixture.runtime->stopResult = RuntimeState::failed("x");
    bool refused = false;
    int status = run([&] {
        application->activate_action("quit");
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
    EXPECT_EQ(application->terminationPreparations(), 1);
}

TEST_F(StagoraApplicationGuiTest, QuitTwiceRunsOnePreparation) {
    Latch stopHeld;
    fixture.runtime->holdStop = &stopHeld;
    int status = run([&] {
        application->activate_action("quit");
        application->activate_action("quit");
        Glib::signal_timeout().connect_once([&] { stopHeld.open(); }, 100);
    });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 1);
}

TEST_F(StagoraApplicationGuiTest, SigtermAndClosingTheLastWindowTakeTheSameRoad) {
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "SIGTERM" : "close");
        fixture.runtime->calls.clear();
        int status = run([&] {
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
        fixture.runtime->calls.clear();
        application->activate();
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
    int status = run([this] { application->store()->confirmedShutdown().emit(); });
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(application->terminationPreparations(), 0);
}
