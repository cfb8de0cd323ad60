#include <gtest/gtest.h>

#include "KaraokeForkedChild.h"
#include "KaraokeGuardProcess.h"
#include "KaraokePrivateDisplay.h"
#include "KaraokePresenterSafety.h"
#include "KaraokeSafetyChannel.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeUUID.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using namespace stagora;
using stagora::testing::GuardProcess;
using stagora::testing::Child;
using stagora::testing::forkChild;
using stagora::testing::LineReader;
using namespace std::chrono_literals;

// The presenters and the forger below are forked children of the test process, as presenters
// are children of the runtime. The test process itself never touches the session bus, so
// every child starts with a clean bus connection of its own.

namespace {

long long millisecondsOf(const std::string& event) { return std::atoll(event.substr(event.find(' ') + 1).c_str()); }

std::unique_ptr<Child> startPresenter(const KaraokeSafetyTicket& ticket,
                                      KaraokePresenterSafety::Timing timing = {}) {
    return forkChild([&](GMainLoop* loop, int out) {
        const auto created = std::chrono::steady_clock::now();
        auto elapsed = [created] {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
        };
        bool ended = false;
        try {
            auto safety = KaraokePresenterSafety::make(
                ticket, static_cast<std::int32_t>(::getppid()),
                [&] { dprintf(out, "authorized %lld\n", elapsed()); },
                [&] {
                    dprintf(out, "revoked %lld\n", elapsed());
                    ended = true;
                    g_main_loop_quit(loop);
                },
                timing);
            safety->start();
            g_timeout_add(15000, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
            if (!ended) g_main_loop_run(loop);
        } catch (const std::exception& error) {
            dprintf(out, "error %s\n", error.what());
        }
    });
}

// A third process on the bus that answers presenters' requests as if it were the guard and
// posts stops in the guard's name.
std::unique_ptr<Child> startForger(const std::string& session, std::int32_t guardPID, bool stopAtOnce) {
    return forkChild([&](GMainLoop* loop, int out) {
        KaraokeSafetyChannel channel("no bus");
        channel.observe(KaraokeSafetyChannel::request(session), session, [&](const KaraokeSafetyChannel::Received& r) {
            const auto presenter = karaokeInfoValue<std::int32_t>(r.info, "presenterPID");
            const auto nonce = karaokeInfoValue<std::string>(r.info, "nonce");
            const auto generation = karaokeInfoValue<std::int64_t>(r.info, "generation");
            if (!presenter || !nonce || !generation) return;
            channel.post(KaraokeSafetyChannel::acknowledgement(session, *presenter), session,
                         {{"nonce", *nonce}, {"guardPID", guardPID}, {"generation", *generation}, {"authorized", true}},
                         r.senderBusName);
            dprintf(out, "answered\n");
        });
        if (stopAtOnce) {
            channel.post(KaraokeSafetyChannel::stop(session), session,
                         {{"guardPID", guardPID}, {"generation", std::int64_t{0}}});
            dprintf(out, "stopped\n");
        }
        dprintf(out, "listening\n");
        g_timeout_add(15000, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
        g_main_loop_run(loop);
    });
}

// A sibling of the guard that sends one request of its own making and reports the answer:
// "ack <authorized> <generation>" or "none" when nothing came within the time given.
std::unique_ptr<Child> sendRequest(const std::string& session, std::int32_t guardPID, KaraokeNotificationInfo info,
                                   std::chrono::milliseconds wait) {
    return forkChild([&](GMainLoop* loop, int out) {
        KaraokeSafetyChannel channel("no bus");
        if (!info.count("presenterPID")) info["presenterPID"] = static_cast<std::int32_t>(::getpid());
        channel.observe(KaraokeSafetyChannel::acknowledgement(session, static_cast<std::int32_t>(::getpid())), session,
                        [&](const KaraokeSafetyChannel::Received& r) {
                            if (r.senderProcessID != guardPID) return;
                            dprintf(out, "ack %d %lld\n", karaokeInfoValue<bool>(r.info, "authorized").value_or(false) ? 1 : 0,
                                    static_cast<long long>(karaokeInfoValue<std::int64_t>(r.info, "generation").value_or(-1)));
                            g_main_loop_quit(loop);
                        });
        channel.post(KaraokeSafetyChannel::request(session), session, info);
        g_timeout_add(static_cast<guint>(wait.count()), [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
        g_main_loop_run(loop);
        dprintf(out, "none\n");
    });
}

const std::string requestId = "0B7A3C59-2D71-4E0A-8F36-5C9E1A2B4D68";

class KaraokePresenterSafetyGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs an X display and a session bus (scripts/with-display)";
        }
        display = std::make_unique<stagora::testing::PrivateDisplay>();
        ASSERT_TRUE(display->started()) << "Xvfb could not be started";
        guard = std::make_unique<GuardProcess>(std::vector<std::string>{"safety", "--session-id", session});
        cell = KaraokeSafetyEpoch::pathFor(session, static_cast<std::int32_t>(guard->pid()));
        const auto ready = guard->line(10s);
        ASSERT_TRUE(ready.has_value() && ready->find("\"ready\"") != std::string::npos);
    }

    KaraokeSafetyTicket ticket(std::int64_t generation = 0) const {
        return {session, static_cast<std::int32_t>(guard->pid()), generation};
    }

    void stopByRequest(int expectedGeneration) {
        guard->send(R"({"command":"stop","requestId":")" + requestId + "\"}\n");
        EXPECT_EQ(guard->line(), R"({"event":"stopped","generation":)" + std::to_string(expectedGeneration) + "}");
        EXPECT_NE(guard->line(), std::nullopt);
    }

    std::unique_ptr<stagora::testing::PrivateDisplay> display;
    void TearDown() override {
        if (guard && guard->pid() > 0) ::kill(guard->pid(), SIGCONT);
        guard.reset();
        // A guard killed by a test cannot remove its cell.
        if (!cell.empty()) ::unlink(cell.c_str());
    }

    std::string session = randomKaraokeUUID();
    std::unique_ptr<GuardProcess> guard;
    std::string cell;
};

}  // namespace

TEST_F(KaraokePresenterSafetyGuiTest, AuthorisedUntilTheGuardStops) {
    auto presenter = startPresenter(ticket());
    const auto authorized = presenter->next();
    ASSERT_TRUE(authorized.has_value());
    EXPECT_EQ(authorized->rfind("authorized ", 0), 0u) << *authorized;
    EXPECT_LT(millisecondsOf(*authorized), 2000);  // before the deadline, or it would have been revoked

    const auto stopped = std::chrono::steady_clock::now();
    stopByRequest(1);
    const auto revoked = presenter->next();
    ASSERT_TRUE(revoked.has_value());
    EXPECT_EQ(revoked->rfind("revoked ", 0), 0u) << *revoked;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3000ms);
}

TEST_F(KaraokePresenterSafetyGuiTest, HotKeyRevokesEveryPresenter) {
    auto first = startPresenter(ticket());
    auto second = startPresenter(ticket());
    ASSERT_EQ(first->next().value_or("").rfind("authorized", 0), 0u);
    ASSERT_EQ(second->next().value_or("").rfind("authorized", 0), 0u);
    ASSERT_EQ(std::system("xdotool key super+shift+period"), 0);
    EXPECT_EQ(first->next(2s).value_or("").rfind("revoked", 0), 0u);
    EXPECT_EQ(second->next(2s).value_or("").rfind("revoked", 0), 0u);
}

TEST_F(KaraokePresenterSafetyGuiTest, GuardDeathRevokesAtTheNextCheck) {
    auto presenter = startPresenter(ticket());
    ASSERT_EQ(presenter->next().value_or("").rfind("authorized", 0), 0u);
    ::kill(guard->pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(presenter->next(3s).value_or("").rfind("revoked", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3000ms);
}

TEST_F(KaraokePresenterSafetyGuiTest, StaleTicketRevokesWithoutAsking) {
    stopByRequest(1);
    auto presenter = startPresenter(ticket(0));
    const auto event = presenter->next();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->rfind("revoked ", 0), 0u) << *event;
    EXPECT_LT(millisecondsOf(*event), 2000);
}

TEST_F(KaraokePresenterSafetyGuiTest, SilentGuardRunsIntoTheDeadline) {
    ::kill(guard->pid(), SIGSTOP);
    auto presenter = startPresenter(ticket(), {std::chrono::milliseconds(100), std::chrono::milliseconds(600)});
    const auto event = presenter->next();
    ::kill(guard->pid(), SIGCONT);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->rfind("revoked ", 0), 0u) << *event;
    EXPECT_GE(millisecondsOf(*event), 600);
    EXPECT_LT(millisecondsOf(*event), 3000);
}

TEST_F(KaraokePresenterSafetyGuiTest, AnotherProcessCanNeitherAuthoriseNorStop) {
    // With the guard frozen, only the forger answers: its answer must not count.
    ::kill(guard->pid(), SIGSTOP);
    auto forger = startForger(session, static_cast<std::int32_t>(guard->pid()), false);
    ASSERT_EQ(forger->next(), "listening");
    auto waiting = startPresenter(ticket(), {std::chrono::milliseconds(100), std::chrono::milliseconds(800)});
    EXPECT_EQ(forger->next(), "answered");
    const auto event = waiting->next();
    ::kill(guard->pid(), SIGCONT);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->rfind("revoked ", 0), 0u) << *event;
    EXPECT_GE(millisecondsOf(*event), 800);

    auto presenter = startPresenter(ticket());
    ASSERT_EQ(presenter->next().value_or("").rfind("authorized", 0), 0u);
    auto stopper = startForger(session, static_cast<std::int32_t>(guard->pid()), true);
    EXPECT_EQ(stopper->next(), "stopped");
    EXPECT_EQ(presenter->next(700ms), std::nullopt);
    stopByRequest(1);
    EXPECT_EQ(presenter->next(2s).value_or("").rfind("revoked", 0), 0u);
}

TEST_F(KaraokePresenterSafetyGuiTest, OnlyTheSiblingGuardWithItsCellWillDo) {
    const std::string unavailable = "error Native karaoke safety guard is unavailable.";
    // The test process is the presenter's parent, not its sibling.
    auto notSibling = startPresenter({session, static_cast<std::int32_t>(::getpid()), 0});
    EXPECT_EQ(notSibling->next(), unavailable);
    auto noGuard = startPresenter({session, 1, 0});
    EXPECT_EQ(noGuard->next(), unavailable);
    // The right guard, but a session whose cell does not exist.
    auto noCell = startPresenter({randomKaraokeUUID(), static_cast<std::int32_t>(guard->pid()), 0});
    EXPECT_EQ(noCell->next().value_or("").rfind("error Native safety generation cell unavailable: ", 0), 0u);
}

TEST_F(KaraokePresenterSafetyGuiTest, GuardAnswersOnlyRequestsFromItsSiblings) {
    const auto guardPID = static_cast<std::int32_t>(guard->pid());
    const auto parent = static_cast<std::int32_t>(::getpid());
    const std::string nonce = randomKaraokeUUID();
    stopByRequest(1);

    // A stale generation is answered, negatively, with the current one.
    auto stale = sendRequest(session, guardPID, {{"parentPID", parent}, {"generation", std::int64_t{0}}, {"nonce", nonce}}, 2s);
    EXPECT_EQ(stale->next(), "ack 0 1");
    auto current = sendRequest(session, guardPID, {{"parentPID", parent}, {"generation", std::int64_t{1}}, {"nonce", nonce}}, 2s);
    EXPECT_EQ(current->next(), "ack 1 1");

    // No answer: another parent, a request in another process's name, a malformed one.
    auto otherParent = sendRequest(session, guardPID, {{"parentPID", parent + 1}, {"generation", std::int64_t{1}}, {"nonce", nonce}}, 500ms);
    EXPECT_EQ(otherParent->next(), "none");
    auto impostor = sendRequest(session, guardPID,
                                {{"presenterPID", guardPID}, {"parentPID", parent}, {"generation", std::int64_t{1}}, {"nonce", nonce}}, 500ms);
    EXPECT_EQ(impostor->next(), "none");
    auto wrongType = sendRequest(session, guardPID, {{"parentPID", parent}, {"generation", std::int32_t{1}}, {"nonce", nonce}}, 500ms);
    EXPECT_EQ(wrongType->next(), "none");
    auto badNonce = sendRequest(session, guardPID, {{"parentPID", parent}, {"generation", std::int64_t{1}}, {"nonce", std::string("x")}}, 500ms);
    EXPECT_EQ(badNonce->next(), "none");
}

TEST(KaraokePresenterSafetyIntegrationTest, ChangedGenerationRevokesWithoutAnyNotification) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (scripts/with-display)";
    // A silent sibling stands in for the guard; the test owns its cell and changes it.
    const pid_t sibling = ::fork();
    if (sibling == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string session = randomKaraokeUUID();
    {
        KaraokeSafetyEpoch cell(session, static_cast<std::int32_t>(sibling), true);
        auto presenter = startPresenter({session, static_cast<std::int32_t>(sibling), 0},
                                        {std::chrono::milliseconds(100), std::chrono::milliseconds(10000)});
        EXPECT_EQ(presenter->next(300ms), std::nullopt);
        cell.increment();
        const auto changed = std::chrono::steady_clock::now();
        EXPECT_EQ(presenter->next(2s).value_or("").rfind("revoked", 0), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - changed, 3000ms);
    }
    ::kill(sibling, SIGKILL);
    ::waitpid(sibling, nullptr, 0);
}

TEST(KaraokePresenterSafetyTimingTest, DefaultsAreAQuarterSecondCheckAndATwoSecondDeadline) {
    const KaraokePresenterSafety::Timing timing;
    EXPECT_EQ(timing.verificationPeriod, std::chrono::milliseconds(250));
    EXPECT_EQ(timing.acknowledgementDeadline, std::chrono::milliseconds(2000));
}
