/*
 * Tests KaraokeFirstFramePresenter through a fake surface that records every panel, cover,
 * snapshot and script call and holds each completion until the test delivers it. PresenterFixture
 * builds the presenter with callbacks that read its authorized, connected and navigationFinished
 * flags, count reveals in shown and record failures. The path under test runs as follows: the page
 * sends loading, then prepared; once every requirement holds and a viewport is set, the presenter
 * asks for a snapshot. Delivering the snapshot puts the cover up, orders the panel front and
 * dispatches the visible event, and ready takes the cover down. The other tests cover what makes a
 * pending completion stale, viewport changes, script errors, stop and the presenter's lifetime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KaraokeFirstFramePresenter.h"

using namespace stagora;
using State = KaraokeFrameMessage::State;

namespace {

// Both frames share server instance and revision and differ in frame identifier and last field, so
// frameB plays the page's next frame after frameA.
const KaraokeRenderedFrame frameA{"6F9619FF-8B86-D011-B42D-00C04FC964FF", 4, "0B1C2D3E-4F50-4617-8899-AABBCCDDEE01", 100};
const KaraokeRenderedFrame frameB{"6F9619FF-8B86-D011-B42D-00C04FC964FF", 4, "0B1C2D3E-4F50-4617-8899-AABBCCDDEE02", 200};
// A viewport at the origin; the tests later move only its origin ({1920, 0, 1920, 1080}) or change
// its size, and the two are handled differently.
const KaraokeViewportRect screen{0, 0, 1920, 1080};

// Any non-null image serves, because the tests only check that the cover holds one.
struct FakeImage : KaraokeSnapshotImage {};

// Stands in for the panel, its web view and the cover. Snapshot and script completions are held
// until the test delivers them, as the platform delivers them later on the main thread.
struct FakeSurface : KaraokePresenterSurface {
    // Keeps a script's text with its completion, so a test can finish it later with or without an
    // error string.
    struct Script {
        std::string text;
        ScriptCompletion completion;
    };

    // installContent is expected once, when the presenter is created.
    int installs = 0;
    bool onScreen = false;
    int orderedFront = 0;
    // One entry per setPanelFrame call, so a test can tell whether a viewport reached the panel.
    std::vector<KaraokeViewportRect> panelFrames;
    std::shared_ptr<const KaraokeSnapshotImage> coverImage;
    bool coverShown = false;
    // Pending snapshot completions in request order; deliverSnapshot picks one by index.
    std::vector<SnapshotCompletion> snapshots;
    std::vector<Script> scripts;

    void installContent() override { ++installs; }
    bool isPanelOnScreen() const override { return onScreen; }
    void orderPanelOut() override { onScreen = false; }
    void orderPanelFrontRegardless() override {
        onScreen = true;
        ++orderedFront;
    }
    void setPanelFrame(const KaraokeViewportRect& frame) override { panelFrames.push_back(frame); }
    void showCover(std::shared_ptr<const KaraokeSnapshotImage> image) override {
        coverImage = std::move(image);
        coverShown = true;
    }
    void hideCover() override {
        coverImage.reset();
        coverShown = false;
    }
    void takeSnapshot(SnapshotCompletion completion) override { snapshots.push_back(std::move(completion)); }
    void evaluateScript(const std::string& script, ScriptCompletion completion) override {
        scripts.push_back({script, std::move(completion)});
    }

    // The scripts that dispatched the named event, in order, as the frame identifiers they carried.
    std::vector<std::string> eventFrames(const std::string& eventName) const {
        // Each event script is this prefix, then the JSON detail, then the closing "}))".
        const std::string head = "window.dispatchEvent(new CustomEvent('" + eventName + "', {detail: ";
        std::vector<std::string> frames;
        for (const auto& script : scripts) {
            // rfind with position 0 is a prefix test, so scripts for other events are skipped.
            if (script.text.rfind(head, 0) != 0) continue;
            // Cuts off the prefix and the trailing three characters, leaving only the detail
            // object, e.g. {"frameId":"…"}.
            const auto detail = script.text.substr(head.size(), script.text.size() - head.size() - 3);
            EXPECT_EQ(script.text.substr(script.text.size() - 3), "}))");
            frames.push_back(nlohmann::json::parse(detail).at("frameId").get<std::string>());
        }
        return frames;
    }
};

// One call of the failure callback; frame is empty when the presenter had no current frame to
// name.
struct Failure {
    std::string description;
    std::optional<KaraokeRenderedFrame> frame;
};

// The flags start true and are read by the presenter whenever it checks its requirements, so a
// test turns one off and calls reconcile to make the change count.
struct PresenterFixture {
    std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
    bool authorized = true;
    bool connected = true;
    bool navigationFinished = true;
    int shown = 0;
    std::vector<Failure> failures;
    // The callbacks capture this, so a fixture must stay where it was built; each test makes its
    // own.
    std::shared_ptr<KaraokeFirstFramePresenter> presenter = KaraokeFirstFramePresenter::create(
        surface, [this] { return authorized; }, [this] { return connected; }, [this] { return navigationFinished; },
        [this] { ++shown; },
        [this](const std::string& description, const std::optional<KaraokeRenderedFrame>& frame) {
            failures.push_back({description, frame});
        });

    // Returns whether the presenter accepted the message.
    bool send(State state, const KaraokeRenderedFrame& frame) {
        return presenter->receive(KaraokeFrameMessage(state, frame));
    }
    // Runs the chosen pending completion as the platform would; withImage false passes a null
    // image, and error passes the platform's error text.
    void deliverSnapshot(std::size_t index, bool withImage = true, std::optional<std::string> error = std::nullopt) {
        ASSERT_LT(index, surface->snapshots.size());
        surface->snapshots[index](withImage ? std::make_shared<FakeImage>() : nullptr, std::move(error));
    }
    // The page announces and prepares a frame and the snapshot arrives: the panel is revealed.
    void reveal(const KaraokeRenderedFrame& frame) {
        ASSERT_TRUE(send(State::loading, frame));
        ASSERT_TRUE(send(State::prepared, frame));
        ASSERT_FALSE(surface->snapshots.empty());
        deliverSnapshot(surface->snapshots.size() - 1);
        ASSERT_TRUE(surface->onScreen);
    }
};

}  // namespace

// The detail is encoded as JSON, not pasted into the script text.
TEST(KaraokeFirstFramePresenterTest, EventScriptsAreBuiltFromEncodedDetail) {
    EXPECT_EQ(KaraokeFirstFramePresenter::eventScript("stagora-presenter-visible", {frameA.frameId}),
              "window.dispatchEvent(new CustomEvent('stagora-presenter-visible', {detail: "
              "{\"frameId\":\"0B1C2D3E-4F50-4617-8899-AABBCCDDEE01\"}}))");
    // Whatever the identifier holds stays inside one string literal of the detail.
    const auto hostile = KaraokeFirstFramePresenter::eventScript("stagora-presenter-prepare", {"x\"}));alert(1);//"});
    ASSERT_TRUE(hostile.has_value());
    // The quote in the identifier comes back escaped, so the closing sequence it carries stays
    // text inside the frameId value.
    EXPECT_EQ(*hostile, "window.dispatchEvent(new CustomEvent('stagora-presenter-prepare', {detail: "
                        "{\"frameId\":\"x\\\"}));alert(1);//\"}}))");
    // An identifier that cannot be encoded yields no script at all.
    EXPECT_FALSE(KaraokeFirstFramePresenter::eventScript("stagora-presenter-prepare", {"\xFF\xFE"}).has_value());
}

TEST(KaraokeFirstFramePresenterTest, FirstFrameIsRevealedOnlyOverItsSnapshot) {
    PresenterFixture f;
    EXPECT_EQ(f.surface->installs, 1);
    f.presenter->setViewport(screen);
    EXPECT_EQ(f.surface->panelFrames, std::vector<KaraokeViewportRect>{screen});
    EXPECT_FALSE(f.surface->onScreen);

    // Loading alone asks for no snapshot; only prepared does.
    EXPECT_TRUE(f.send(State::loading, frameA));
    EXPECT_TRUE(f.surface->snapshots.empty());
    EXPECT_TRUE(f.send(State::prepared, frameA));
    ASSERT_EQ(f.surface->snapshots.size(), 1u);
    EXPECT_FALSE(f.surface->onScreen) << "nothing is shown before the cover is in place";
    EXPECT_EQ(f.shown, 0);

    // Delivering the snapshot raises the cover first, then orders the panel front once and
    // dispatches the visible event for frameA.
    f.deliverSnapshot(0);
    EXPECT_TRUE(f.surface->coverShown);
    EXPECT_NE(f.surface->coverImage, nullptr);
    EXPECT_TRUE(f.surface->onScreen);
    EXPECT_EQ(f.surface->orderedFront, 1);
    EXPECT_EQ(f.shown, 1);
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-visible"), std::vector<std::string>{frameA.frameId});

    // Ready takes the cover down and leaves the panel up.
    EXPECT_TRUE(f.send(State::ready, frameA));
    EXPECT_FALSE(f.surface->coverShown) << "the live page shows through";
    EXPECT_EQ(f.surface->coverImage, nullptr);
    EXPECT_TRUE(f.surface->onScreen);
    EXPECT_TRUE(f.failures.empty());
}

// Each requirement held back in turn keeps the snapshot from being requested; a flag change counts
// only at the next reconcile.
TEST(KaraokeFirstFramePresenterTest, MissingRequirementHoldsTheSnapshotBack) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.navigationFinished = false;
    EXPECT_TRUE(f.send(State::loading, frameA));
    EXPECT_TRUE(f.send(State::prepared, frameA));
    f.presenter->reconcile();
    EXPECT_TRUE(f.surface->snapshots.empty());
    f.navigationFinished = true;
    f.authorized = false;
    f.presenter->reconcile();
    EXPECT_TRUE(f.surface->snapshots.empty());
    f.authorized = true;
    f.presenter->reconcile();
    EXPECT_EQ(f.surface->snapshots.size(), 1u);
}

// With the snapshot still pending the panel is out, so the page cannot yet be ready.
TEST(KaraokeFirstFramePresenterTest, ReadyWhileThePanelIsOutIsRefused) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.send(State::loading, frameA);
    f.send(State::prepared, frameA);
    EXPECT_FALSE(f.send(State::ready, frameA));
    EXPECT_FALSE(f.surface->onScreen);
}

// A move of the origin keeps the attempt in flight. A size change takes the panel out and, once
// requirements hold, sends one prepare event for the frame and starts the gate over.
TEST(KaraokeFirstFramePresenterTest, ViewportSizeChangeAsksThePageOnceToPrepareAgain) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    EXPECT_TRUE(f.send(State::loading, frameA));
    EXPECT_TRUE(f.send(State::prepared, frameA));
    ASSERT_EQ(f.surface->snapshots.size(), 1u) << "the first viewport reset nothing";

    f.presenter->setViewport({1920, 0, 1920, 1080});
    f.presenter->reconcile();
    EXPECT_TRUE(f.surface->eventFrames("stagora-presenter-prepare").empty()) << "only the origin moved";
    f.deliverSnapshot(0);
    EXPECT_TRUE(f.surface->onScreen) << "a move keeps the attempt";
    EXPECT_TRUE(f.send(State::ready, frameA));

    f.authorized = false;
    f.presenter->setViewport({1920, 0, 2560, 1440});
    // A size change hides the panel at setViewport itself, even while a requirement fails.
    EXPECT_FALSE(f.surface->onScreen) << "the old frame does not fit the new size";
    f.presenter->reconcile();
    EXPECT_TRUE(f.surface->eventFrames("stagora-presenter-prepare").empty()) << "not while a requirement fails";
    f.authorized = true;
    f.presenter->reconcile();
    // The second reconcile sends nothing more, which is why exactly one prepare event is expected.
    f.presenter->reconcile();
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-prepare"), std::vector<std::string>{frameA.frameId});
    EXPECT_EQ(f.surface->scripts.back().text,
              "window.dispatchEvent(new CustomEvent('stagora-presenter-prepare', {detail: "
              "{\"frameId\":\"0B1C2D3E-4F50-4617-8899-AABBCCDDEE01\"}}))");
    EXPECT_FALSE(f.presenter->gate().currentFrame().has_value()) << "the gate starts over";
    // After the gate starts over, prepared is refused until loading announces the frame again;
    // then a second snapshot is taken.
    EXPECT_FALSE(f.send(State::prepared, frameA)) << "the page must announce the frame again";
    EXPECT_TRUE(f.send(State::loading, frameA));
    EXPECT_TRUE(f.send(State::prepared, frameA));
    EXPECT_EQ(f.surface->snapshots.size(), 2u);
}

// In each case the pending snapshot becomes stale before it arrives. It then shows nothing and
// reports no failure, even when authorisation has come back in the meantime.
TEST(KaraokeFirstFramePresenterTest, LateSnapshotDoesNotReveal) {
    struct Case {
        const char* name;
        void (*invalidate)(PresenterFixture&);
    };
    const Case cases[] = {
        {"new loading", [](PresenterFixture& f) { EXPECT_TRUE(f.send(State::loading, frameB)); }},
        {"display lost", [](PresenterFixture& f) {
             f.connected = false;
             f.presenter->reconcile();
         }},
        {"authorisation lost and back", [](PresenterFixture& f) {
             f.authorized = false;
             f.presenter->reconcile();
             f.authorized = true;
         }},
        {"stopped", [](PresenterFixture& f) { f.presenter->stop(); }},
    };
    for (const auto& c : cases) {
        PresenterFixture f;
        f.presenter->setViewport(screen);
        f.send(State::loading, frameA);
        f.send(State::prepared, frameA);
        ASSERT_EQ(f.surface->snapshots.size(), 1u) << c.name;
        c.invalidate(f);
        f.deliverSnapshot(0);
        EXPECT_FALSE(f.surface->onScreen) << c.name;
        EXPECT_FALSE(f.surface->coverShown) << c.name;
        EXPECT_EQ(f.shown, 0) << c.name;
        EXPECT_TRUE(f.surface->eventFrames("stagora-presenter-visible").empty()) << c.name;
        EXPECT_TRUE(f.failures.empty()) << c.name;
    }
}

// Repeated reconcile calls and ready send no second visible event for the same reveal. Losing
// authorisation hides the panel, and regaining it captures the still-prepared frame again without
// a new loading, so shown reaches 2 and visible goes twice.
TEST(KaraokeFirstFramePresenterTest, VisibleEventGoesOncePerTokenAndAgainAfterAHide) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.reveal(frameA);
    f.presenter->reconcile();
    f.presenter->reconcile();
    EXPECT_TRUE(f.send(State::ready, frameA));
    f.presenter->reconcile();
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-visible"), std::vector<std::string>{frameA.frameId});

    f.authorized = false;
    f.presenter->reconcile();
    EXPECT_FALSE(f.surface->onScreen);
    f.authorized = true;
    f.presenter->reconcile();
    ASSERT_EQ(f.surface->snapshots.size(), 2u) << "the still-prepared frame is captured again";
    f.deliverSnapshot(1);
    EXPECT_TRUE(f.surface->onScreen);
    EXPECT_EQ(f.shown, 2);
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-visible"),
              (std::vector<std::string>{frameA.frameId, frameA.frameId}));
}

// Once frameA is live, frameB's loading leaves the panel up, and its prepared sends visible
// straight away with no new snapshot, so shown stays 1.
TEST(KaraokeFirstFramePresenterTest, NextFrameOfALivePageIsAnnouncedWithoutASnapshot) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.reveal(frameA);
    ASSERT_TRUE(f.send(State::ready, frameA));
    EXPECT_TRUE(f.send(State::loading, frameB));
    EXPECT_TRUE(f.surface->onScreen);
    EXPECT_TRUE(f.send(State::prepared, frameB));
    EXPECT_EQ(f.surface->snapshots.size(), 1u);
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-visible"),
              (std::vector<std::string>{frameA.frameId, frameB.frameId}));
    EXPECT_EQ(f.shown, 1) << "the panel never left the screen";
    EXPECT_TRUE(f.send(State::ready, frameB));
}

// The platform's error text wins even when an image arrived too; with neither, the default message
// is used. After a failure the frame's preparation is closed: no further snapshot is taken and
// prepared for the same frame is refused.
TEST(KaraokeFirstFramePresenterTest, FailedSnapshotFailsThePreparationOfTheCurrentFrame) {
    struct Case {
        const char* name;
        bool withImage;
        std::optional<std::string> error;
        std::string expected;
    };
    const Case cases[] = {
        {"error", false, "Snapshot failed: no surface", "Snapshot failed: no surface"},
        {"image and error", true, "Snapshot failed late", "Snapshot failed late"},
        {"neither", false, std::nullopt, "The karaoke presenter could not prepare its first visible frame."},
    };
    for (const auto& c : cases) {
        PresenterFixture f;
        f.presenter->setViewport(screen);
        f.send(State::loading, frameA);
        f.send(State::prepared, frameA);
        f.deliverSnapshot(0, c.withImage, c.error);
        ASSERT_EQ(f.failures.size(), 1u) << c.name;
        EXPECT_EQ(f.failures[0].description, c.expected) << c.name;
        EXPECT_EQ(f.failures[0].frame, frameA) << c.name;
        EXPECT_FALSE(f.surface->onScreen) << c.name;
        EXPECT_FALSE(f.surface->coverShown) << c.name;
        EXPECT_EQ(f.shown, 0) << c.name;
        f.presenter->reconcile();
        EXPECT_EQ(f.surface->snapshots.size(), 1u) << c.name << ": the frame's preparation is closed";
        EXPECT_FALSE(f.send(State::prepared, frameA)) << c.name;
    }
}

// The completion of the prepare script counts only if no requirement fails and the page has not
// announced another frame since.
TEST(KaraokeFirstFramePresenterTest, PrepareScriptErrorCountsOnlyForTheNewestAttempt) {
    // Sets up a live frame, then a size change whose prepare event is pending.
    auto pendingPrepare = [](PresenterFixture& f) -> FakeSurface::ScriptCompletion {
        f.presenter->setViewport(screen);
        f.reveal(frameA);
        EXPECT_TRUE(f.send(State::ready, frameA));
        f.presenter->setViewport({0, 0, 1280, 720});
        f.presenter->reconcile();
        EXPECT_EQ(f.surface->eventFrames("stagora-presenter-prepare").size(), 1u);
        return f.surface->scripts.back().completion;
    };

    {
        PresenterFixture f;
        auto completion = pendingPrepare(f);
        completion(std::nullopt);
        EXPECT_TRUE(f.failures.empty()) << "a script without error";
    }
    {
        PresenterFixture f;
        auto completion = pendingPrepare(f);
        EXPECT_TRUE(f.send(State::loading, frameB)) << "the page already moved on";
        completion(std::string("ReferenceError"));
        EXPECT_TRUE(f.failures.empty());
    }
    {
        PresenterFixture f;
        auto completion = pendingPrepare(f);
        f.connected = false;
        completion(std::string("ReferenceError"));
        EXPECT_TRUE(f.failures.empty()) << "not while a requirement fails";
    }
    {
        PresenterFixture f;
        auto completion = pendingPrepare(f);
        completion(std::string("ReferenceError: x"));
        ASSERT_EQ(f.failures.size(), 1u);
        EXPECT_EQ(f.failures[0].description, "ReferenceError: x");
        // The gate had started over at the size change, so the failure names no frame, and after
        // it even loading is refused.
        EXPECT_FALSE(f.failures[0].frame.has_value()) << "the gate had started over";
        EXPECT_FALSE(f.send(State::loading, frameA)) << "a failure without a frame stops the gate";
        EXPECT_FALSE(f.surface->onScreen);
    }
}

// A visible-script error counts only while the gate still names that frame.
TEST(KaraokeFirstFramePresenterTest, VisibleScriptErrorCountsWhileTheGateStillNamesItsToken) {
    {
        PresenterFixture f;
        f.presenter->setViewport(screen);
        f.reveal(frameA);
        f.surface->scripts.back().completion(std::string("TypeError"));
        ASSERT_EQ(f.failures.size(), 1u);
        EXPECT_EQ(f.failures[0].description, "TypeError");
        EXPECT_EQ(f.failures[0].frame, frameA);
        // No live frame stands behind frameA, so the panel goes out.
        EXPECT_FALSE(f.surface->onScreen) << "nothing live to keep showing";
    }
    {
        PresenterFixture f;
        f.presenter->setViewport(screen);
        f.reveal(frameA);
        auto completion = f.surface->scripts.back().completion;
        EXPECT_TRUE(f.send(State::loading, frameB));
        completion(std::string("TypeError"));
        EXPECT_TRUE(f.failures.empty());
    }
    {
        // A live frame stays up when the next frame's visible event fails.
        PresenterFixture f;
        f.presenter->setViewport(screen);
        f.reveal(frameA);
        ASSERT_TRUE(f.send(State::ready, frameA));
        f.send(State::loading, frameB);
        f.send(State::prepared, frameB);
        f.surface->scripts.back().completion(std::string("TypeError"));
        ASSERT_EQ(f.failures.size(), 1u);
        EXPECT_EQ(f.failures[0].frame, frameB);
        // frameA is still live, so the panel stays up while the failure names frameB.
        EXPECT_TRUE(f.surface->onScreen);
    }
}

// A lost display hides the panel, and no prepare is sent while it stays lost. When it returns and
// a viewport is set, one prepare goes out for frameA, the latest frame. The panel stays out until
// a new snapshot reveals it, so shown reaches 2.
TEST(KaraokeFirstFramePresenterTest, DisplayReturnAsksThePageToPrepareItsLatestFrame) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.reveal(frameA);
    ASSERT_TRUE(f.send(State::ready, frameA));

    f.connected = false;
    f.presenter->reconcile();
    EXPECT_FALSE(f.surface->onScreen);
    f.presenter->reconcile();
    EXPECT_TRUE(f.surface->eventFrames("stagora-presenter-prepare").empty());

    f.connected = true;
    f.presenter->setViewport(screen);
    f.presenter->reconcile();
    EXPECT_EQ(f.surface->eventFrames("stagora-presenter-prepare"), std::vector<std::string>{frameA.frameId});
    EXPECT_FALSE(f.surface->onScreen);
    f.reveal(frameA);
    EXPECT_EQ(f.shown, 2);
}

// After stop, every state is refused and neither reconcile nor a new viewport starts a snapshot or
// a prepare.
TEST(KaraokeFirstFramePresenterTest, StoppedPresenterNeverShowsAgain) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.reveal(frameA);
    f.presenter->stop();
    EXPECT_FALSE(f.surface->onScreen);
    EXPECT_FALSE(f.surface->coverShown);
    for (State state : {State::loading, State::prepared, State::ready, State::failed}) {
        EXPECT_FALSE(f.send(state, frameB)) << wireValue(state);
    }
    f.presenter->setViewport({0, 0, 800, 600});
    f.presenter->reconcile();
    EXPECT_EQ(f.surface->snapshots.size(), 1u);
    EXPECT_TRUE(f.surface->eventFrames("stagora-presenter-prepare").empty());
    EXPECT_FALSE(f.surface->onScreen);
}

// Completions keep only a weak hold, so a completion that arrives after the last owner is released
// shows nothing.
TEST(KaraokeFirstFramePresenterTest, CompletionsAfterThePresenterIsGoneDoNothing) {
    PresenterFixture f;
    f.presenter->setViewport(screen);
    f.send(State::loading, frameA);
    f.send(State::prepared, frameA);
    ASSERT_EQ(f.surface->snapshots.size(), 1u);
    std::weak_ptr<KaraokeFirstFramePresenter> weak = f.presenter;
    f.presenter.reset();
    EXPECT_TRUE(weak.expired()) << "completions must not keep the presenter alive";
    f.surface->snapshots[0](std::make_shared<FakeImage>(), std::nullopt);
    EXPECT_FALSE(f.surface->onScreen);
    EXPECT_EQ(f.shown, 0);
}
