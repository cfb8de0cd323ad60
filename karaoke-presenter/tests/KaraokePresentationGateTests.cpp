/*
 * Tests the presentation gate, which decides when a rendered frame may be shown. Frame messages
 * move it through loading, prepared, snapshot, cover, reveal and ready, while requirement changes,
 * viewport changes and stop invalidate whatever was in flight. Tokens from beginSnapshot carry the
 * frame and a generation: they stay valid while nothing is invalidated and are refused afterwards.
 * The Gate helper chains the steps so each test starts from a known state. The tests then check
 * receive's and the snapshot calls' return values together with isVisible, visibleToken and
 * currentFrame.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KaraokePresentationGate.h"

using namespace stagora;
using State = KaraokeFrameMessage::State;

namespace {

// The two frames agree in their first two fields and differ in the last two; the gate treats them
// as different frames.
const KaraokeRenderedFrame frameA{"6F9619FF-8B86-D011-B42D-00C04FC964FF", 1, "0B1C2D3E-4F50-4617-8899-AABBCCDDEE01", 100};
const KaraokeRenderedFrame frameB{"6F9619FF-8B86-D011-B42D-00C04FC964FF", 1, "0B1C2D3E-4F50-4617-8899-AABBCCDDEE02", 200};

// Only the preparation time changes, 100 becoming 117 for frameA, so the result matches the
// original by identity but is not equal to it.
KaraokeRenderedFrame preparedLater(KaraokeRenderedFrame frame) {
    frame.preparedAtMs += 17;
    return frame;
}

KaraokeFrameMessage message(State state, const KaraokeRenderedFrame& frame) {
    return KaraokeFrameMessage(state, frame);
}

// Drives a gate through the page's usual sequence; each step asserts that it was taken, so a
// test that reaches a state really is in it.
struct Gate {
    KaraokePresentationGate gate;

    // The three flags, in the order the cases below use them, are authorisation, display
    // connection and navigation; all hold from the start, so only frame messages and snapshot
    // steps decide progress.
    Gate() { gate.updateRequirements(true, true, true); }

    void preparing(const KaraokeRenderedFrame& frame) { ASSERT_TRUE(gate.receive(message(State::loading, frame))); }
    void prepared(const KaraokeRenderedFrame& frame) {
        preparing(frame);
        ASSERT_TRUE(gate.receive(message(State::prepared, frame)));
    }
    // If beginSnapshot refuses, the failure is recorded and a default token is returned so callers
    // still get a value.
    KaraokePresentationToken snapshotting(const KaraokeRenderedFrame& frame) {
        prepared(frame);
        auto token = gate.beginSnapshot();
        EXPECT_TRUE(token.has_value());
        return token.value_or(KaraokePresentationToken{});
    }
    // A successful snapshot places the cover but does not yet make the gate visible.
    KaraokePresentationToken covered(const KaraokeRenderedFrame& frame) {
        auto token = snapshotting(frame);
        EXPECT_TRUE(gate.completeSnapshot(token, true));
        return token;
    }
    KaraokePresentationToken revealed(const KaraokeRenderedFrame& frame) {
        auto token = covered(frame);
        EXPECT_TRUE(gate.showCover(token));
        return token;
    }
    // A ready message for the same frame after the reveal makes the frame live.
    KaraokePresentationToken live(const KaraokeRenderedFrame& frame) {
        auto token = revealed(frame);
        EXPECT_TRUE(gate.receive(message(State::ready, frame)));
        return token;
    }
};

}  // namespace

// Without a current frame, only a loading message is accepted.
TEST(KaraokePresentationGateTest, FreshGateRefusesEverythingButLoading) {
    KaraokePresentationGate gate;
    for (State state : {State::prepared, State::ready, State::failed}) {
        EXPECT_FALSE(gate.receive(message(state, frameA))) << wireValue(state);
    }
    EXPECT_FALSE(gate.visibleToken().has_value());
    EXPECT_FALSE(gate.beginSnapshot().has_value());
    EXPECT_FALSE(gate.isVisible());
    EXPECT_FALSE(gate.currentFrame().has_value());

    // A loading frame alone, then a prepared one without the requirements, allows no snapshot.
    EXPECT_TRUE(gate.receive(message(State::loading, frameA)));
    EXPECT_FALSE(gate.beginSnapshot().has_value());
    EXPECT_TRUE(gate.receive(message(State::prepared, frameA)));
    EXPECT_FALSE(gate.beginSnapshot().has_value());
    // Every requirement must hold: with navigation false the prepared frame still allows no
    // snapshot.
    gate.updateRequirements(true, true, false);
    EXPECT_FALSE(gate.beginSnapshot().has_value());
    gate.updateRequirements(true, true, true);
    const auto token = gate.beginSnapshot();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->frame, frameA);
}

TEST(KaraokePresentationGateTest, InvalidFramesAreRefusedInEveryState) {
    KaraokeRenderedFrame badId = frameA;
    badId.frameId = "not-a-uuid";
    KaraokeRenderedFrame badRevision = frameA;
    badRevision.publicationRevision = 9007199254740992;
    KaraokeRenderedFrame negativeTime = frameA;
    negativeTime.preparedAtMs = -1;
    Gate g;
    g.prepared(frameA);
    // Each of the three bad frames is tried with every state; the checks after the loop show that
    // none changed the current frame or closed its preparation.
    for (const auto& frame : {badId, badRevision, negativeTime}) {
        for (State state : {State::loading, State::prepared, State::ready, State::failed}) {
            EXPECT_FALSE(g.gate.receive(message(state, frame))) << frame.frameId << " " << wireValue(state);
        }
    }
    EXPECT_EQ(g.gate.currentFrame(), frameA);
    EXPECT_TRUE(g.gate.beginSnapshot().has_value());
}

TEST(KaraokePresentationGateTest, PreparedMatchesTheCurrentFrameByIdentity) {
    Gate g;
    g.preparing(frameA);
    // frameB is not the loading frame, so its prepared message is refused; preparedLater(frameA)
    // matches by identity and is accepted.
    EXPECT_FALSE(g.gate.receive(message(State::prepared, frameB)));
    EXPECT_TRUE(g.gate.receive(message(State::prepared, preparedLater(frameA))));
    // The token carries the frame as announced, not as prepared.
    const auto token = g.gate.beginSnapshot();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->frame, frameA);
}

TEST(KaraokePresentationGateTest, PreparedWhileStillOpenReplacesThePreparedFrame) {
    Gate g;
    g.prepared(frameA);
    EXPECT_TRUE(g.gate.receive(message(State::prepared, preparedLater(frameA))));
    EXPECT_TRUE(g.gate.beginSnapshot().has_value());

    Gate live;
    const auto token = live.live(frameA);
    // On a live gate a repeated prepared message is accepted yet leaves the visible token, frame
    // and generation, as it was.
    EXPECT_TRUE(live.gate.receive(message(State::prepared, preparedLater(frameA))));
    EXPECT_EQ(live.gate.visibleToken(), token);
}

TEST(KaraokePresentationGateTest, SnapshotCoverRevealAndReadyFollowEachOther) {
    Gate g;
    const auto token = g.snapshotting(frameA);
    EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << "a second snapshot while one is taken";
    EXPECT_FALSE(g.gate.showCover(token)) << "no cover placed yet";

    // Completing a snapshot is accepted once; the cover it places blocks a new snapshot and does
    // not yet show anything.
    EXPECT_TRUE(g.gate.completeSnapshot(token, true));
    EXPECT_FALSE(g.gate.completeSnapshot(token, true)) << "the snapshot was already recorded";
    EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << "a cover is placed";
    EXPECT_FALSE(g.gate.isVisible());
    EXPECT_FALSE(g.gate.receive(message(State::ready, frameA))) << "ready before the reveal";

    // Revealing is accepted again while the cover is still in place.
    EXPECT_TRUE(g.gate.showCover(token));
    EXPECT_TRUE(g.gate.showCover(token)) << "repeating the reveal";
    EXPECT_TRUE(g.gate.isVisible());
    EXPECT_EQ(g.gate.visibleToken(), token);
    EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << "the panel is revealed";

    // Ready must name the revealed frame by identity; once accepted it removes the cover, so
    // showCover now refuses while the gate stays visible with the same token.
    EXPECT_FALSE(g.gate.receive(message(State::ready, frameB)));
    EXPECT_TRUE(g.gate.receive(message(State::ready, preparedLater(frameA))));
    EXPECT_FALSE(g.gate.showCover(token)) << "the ready cleared the cover";
    EXPECT_TRUE(g.gate.isVisible());
    EXPECT_EQ(g.gate.visibleToken(), token);
    EXPECT_TRUE(g.gate.receive(message(State::ready, frameA))) << "ready while live";
}

TEST(KaraokePresentationGateTest, FailedSnapshotReturnsToPrepared) {
    Gate g;
    const auto token = g.snapshotting(frameA);
    // A failed completion is still accepted but places no cover, so showCover refuses and
    // beginSnapshot works again.
    EXPECT_TRUE(g.gate.completeSnapshot(token, false));
    EXPECT_FALSE(g.gate.showCover(token));
    EXPECT_FALSE(g.gate.isVisible());
    const auto retry = g.gate.beginSnapshot();
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(*retry, token) << "nothing was invalidated, so the generation is unchanged";
}

TEST(KaraokePresentationGateTest, StaleSnapshotsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(KaraokePresentationGate&)> invalidate;
    };
    // Some cases end in the same state they started from, such as loading the same frame or a
    // requirement lost and restored; the token must be refused even then, so staleness cannot rest
    // on the state looking the same.
    const std::vector<Case> cases = {
        {"new loading", [](KaraokePresentationGate& gate) { gate.receive(message(State::loading, frameB)); }},
        {"loading of the same frame", [](KaraokePresentationGate& gate) { gate.receive(message(State::loading, frameA)); }},
        {"failed", [](KaraokePresentationGate& gate) { gate.receive(message(State::failed, frameA)); }},
        {"display lost", [](KaraokePresentationGate& gate) { gate.updateRequirements(true, false, true); }},
        {"display lost and back",
         [](KaraokePresentationGate& gate) {
             gate.updateRequirements(true, false, true);
             gate.updateRequirements(true, true, true);
         }},
        {"authorisation lost and back",
         [](KaraokePresentationGate& gate) {
             gate.updateRequirements(false, true, true);
             gate.updateRequirements(true, true, true);
         }},
        {"navigation restarted", [](KaraokePresentationGate& gate) { gate.updateRequirements(true, true, false); }},
        {"viewport changed", [](KaraokePresentationGate& gate) { gate.viewportChanged(); }},
        {"stopped", [](KaraokePresentationGate& gate) { gate.stop(); }},
    };
    // Each case uses fresh gates, since the invalidations leave them in different states.
    for (const auto& c : cases) {
        Gate g;
        const auto token = g.snapshotting(frameA);
        c.invalidate(g.gate);
        EXPECT_FALSE(g.gate.completeSnapshot(token, true)) << c.name;
        EXPECT_FALSE(g.gate.showCover(token)) << c.name;
        EXPECT_FALSE(g.gate.isVisible()) << c.name;

        // A cover placed before the invalidation cannot be revealed either.
        Gate coveredGate;
        const auto coverToken = coveredGate.covered(frameA);
        c.invalidate(coveredGate.gate);
        EXPECT_FALSE(coveredGate.gate.showCover(coverToken)) << c.name;
        EXPECT_FALSE(coveredGate.gate.isVisible()) << c.name;
    }
}

TEST(KaraokePresentationGateTest, LoadingHidesUnlessAFrameIsLive) {
    using Setup = std::function<void(Gate&)>;
    // In every state short of live, a new loading hides the gate and makes frameB current; a
    // snapshot then waits for frameB to be prepared.
    const std::vector<std::pair<const char*, Setup>> hiddenAfterLoading = {
        {"preparing", [](Gate& g) { g.preparing(frameA); }},
        {"prepared", [](Gate& g) { g.prepared(frameA); }},
        {"snapshotting", [](Gate& g) { g.snapshotting(frameA); }},
        {"covered", [](Gate& g) { g.covered(frameA); }},
        {"revealed", [](Gate& g) { g.revealed(frameA); }},
    };
    for (const auto& [name, setup] : hiddenAfterLoading) {
        Gate g;
        setup(g);
        EXPECT_TRUE(g.gate.receive(message(State::loading, frameB))) << name;
        EXPECT_FALSE(g.gate.isVisible()) << name;
        EXPECT_EQ(g.gate.currentFrame(), frameB) << name;
        EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << name << ": the new frame is not prepared";
        EXPECT_TRUE(g.gate.receive(message(State::prepared, frameB))) << name;
        const auto token = g.gate.beginSnapshot();
        ASSERT_TRUE(token.has_value()) << name;
        EXPECT_EQ(token->frame, frameB) << name;
    }

    // Loading while live keeps the old frame visible but drops the visible token; once frameB is
    // prepared, the token moves to it with a higher generation and no snapshot.
    Gate g;
    const auto first = g.live(frameA);
    EXPECT_TRUE(g.gate.receive(message(State::loading, frameB)));
    EXPECT_TRUE(g.gate.isVisible());
    EXPECT_FALSE(g.gate.visibleToken().has_value()) << "the next frame is not prepared yet";
    EXPECT_FALSE(g.gate.receive(message(State::ready, frameA))) << "the old frame is no longer named";
    EXPECT_TRUE(g.gate.receive(message(State::prepared, frameB)));
    EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << "a live page needs no snapshot";
    const auto next = g.gate.visibleToken();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->frame, frameB);
    EXPECT_GT(next->generation, first.generation);
    EXPECT_TRUE(g.gate.receive(message(State::ready, frameB)));
    EXPECT_TRUE(g.gate.isVisible());
}

TEST(KaraokePresentationGateTest, FailedClosesThePreparationOfTheCurrentFrame) {
    Gate g;
    g.prepared(frameA);
    // Failed must name the current frame; for the same identity it is accepted and closes
    // preparation until a new loading.
    EXPECT_FALSE(g.gate.receive(message(State::failed, frameB))) << "not the current frame";
    EXPECT_TRUE(g.gate.receive(message(State::failed, preparedLater(frameA))));
    EXPECT_FALSE(g.gate.beginSnapshot().has_value());
    EXPECT_FALSE(g.gate.receive(message(State::prepared, frameA))) << "closed until a new loading";
    EXPECT_EQ(g.gate.currentFrame(), frameA);
    EXPECT_TRUE(g.gate.receive(message(State::failed, frameA))) << "still the current frame";
    EXPECT_TRUE(g.gate.receive(message(State::loading, frameA)));
    EXPECT_TRUE(g.gate.receive(message(State::prepared, frameA)));

    Gate revealed;
    revealed.revealed(frameA);
    // Failed after a reveal but before ready hides the gate.
    EXPECT_TRUE(revealed.gate.receive(message(State::failed, frameA)));
    EXPECT_FALSE(revealed.gate.isVisible()) << "nothing live to keep showing";

    Gate live;
    live.live(frameA);
    // Failed for a new frame while live keeps the old frame on screen without a token; another
    // loading reopens preparation.
    EXPECT_TRUE(live.gate.receive(message(State::loading, frameB)));
    EXPECT_TRUE(live.gate.receive(message(State::failed, frameB)));
    EXPECT_TRUE(live.gate.isVisible()) << "the live frame stays on screen";
    EXPECT_FALSE(live.gate.visibleToken().has_value());
    EXPECT_FALSE(live.gate.receive(message(State::prepared, frameB)));
    EXPECT_TRUE(live.gate.receive(message(State::loading, frameB)));
    EXPECT_TRUE(live.gate.receive(message(State::prepared, frameB)));
    EXPECT_TRUE(live.gate.visibleToken().has_value());
}

TEST(KaraokePresentationGateTest, LostRequirementWithdrawsAndItsReturnAllowsANewSnapshot) {
    struct Case {
        const char* name;
        bool authorized, connected;
    };
    // Each requirement is lost alone and then both together, with navigation kept true.
    for (const Case& c : {Case{"authorisation", false, true}, Case{"display", true, false}, Case{"both", false, false}}) {
        Gate g;
        const auto shown = g.live(frameA);
        g.gate.updateRequirements(c.authorized, c.connected, true);
        EXPECT_FALSE(g.gate.isVisible()) << c.name;
        EXPECT_FALSE(g.gate.visibleToken().has_value()) << c.name;
        EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << c.name;
        EXPECT_FALSE(g.gate.receive(message(State::ready, frameA))) << c.name;
        g.gate.updateRequirements(true, true, true);
        EXPECT_FALSE(g.gate.isVisible()) << c.name << ": a return reveals nothing by itself";
        const auto again = g.gate.beginSnapshot();
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->frame, frameA) << c.name;
        // The return allows a snapshot of the same frame, but with a higher generation than the
        // token that was shown.
        EXPECT_GT(again->generation, shown.generation) << c.name;
    }
}

TEST(KaraokePresentationGateTest, LostNavigationAlsoForgetsThePreparedFrame) {
    Gate g;
    g.live(frameA);
    // Losing navigation also closes preparation: the prepared message is refused both while it is
    // lost and after it returns.
    g.gate.updateRequirements(true, true, false);
    EXPECT_FALSE(g.gate.isVisible());
    EXPECT_FALSE(g.gate.receive(message(State::prepared, frameA)));
    g.gate.updateRequirements(true, true, true);
    EXPECT_FALSE(g.gate.beginSnapshot().has_value()) << "the prepared frame was forgotten";
    EXPECT_FALSE(g.gate.receive(message(State::prepared, frameA))) << "only a new loading reopens";
    EXPECT_EQ(g.gate.currentFrame(), frameA);
    // g.prepared sends loading and then prepared, which reopens the frame.
    g.prepared(frameA);
    EXPECT_TRUE(g.gate.beginSnapshot().has_value());
}

TEST(KaraokePresentationGateTest, UnchangedOrRisingRequirementsInvalidateNothing) {
    Gate g;
    const auto token = g.covered(frameA);
    // Repeating requirements that already hold leaves the cover token valid.
    g.gate.updateRequirements(true, true, true);
    g.gate.updateRequirements(true, true, true);
    EXPECT_TRUE(g.gate.showCover(token));
    EXPECT_EQ(g.gate.visibleToken(), token);

    // Requirements that only rise keep a snapshot token of the same generation.
    KaraokePresentationGate gate;
    gate.receive(message(State::loading, frameA));
    gate.receive(message(State::prepared, frameA));
    // The gate starts without requirements; raising them one step at a time up to all three allows
    // the first snapshot. The failed completion and another unchanged update then keep the second
    // token's generation equal to the first.
    gate.updateRequirements(true, false, false);
    gate.updateRequirements(true, true, false);
    gate.updateRequirements(true, true, true);
    const auto first = gate.beginSnapshot();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(gate.completeSnapshot(*first, false));
    gate.updateRequirements(true, true, true);
    const auto second = gate.beginSnapshot();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->generation, first->generation);
}

TEST(KaraokePresentationGateTest, ViewportChangeEmptiesTheGate) {
    Gate g;
    g.live(frameA);
    // A viewport change clears the current frame, so afterwards only a loading message is accepted
    // again.
    g.gate.viewportChanged();
    EXPECT_FALSE(g.gate.isVisible());
    EXPECT_FALSE(g.gate.currentFrame().has_value());
    EXPECT_FALSE(g.gate.visibleToken().has_value());
    for (State state : {State::prepared, State::ready, State::failed}) {
        EXPECT_FALSE(g.gate.receive(message(state, frameA))) << wireValue(state);
    }
    g.prepared(frameA);
    EXPECT_TRUE(g.gate.beginSnapshot().has_value());
}

TEST(KaraokePresentationGateTest, StoppedGateRefusesEverythingButKeepsItsCurrentFrame) {
    Gate g;
    const auto token = g.live(frameA);
    // After stop every message is refused, loading included, and even restored requirements allow
    // no snapshot; the current frame is kept.
    g.gate.stop();
    EXPECT_FALSE(g.gate.isVisible());
    EXPECT_EQ(g.gate.currentFrame(), frameA);
    EXPECT_FALSE(g.gate.visibleToken().has_value());
    for (State state : {State::loading, State::prepared, State::ready, State::failed}) {
        EXPECT_FALSE(g.gate.receive(message(state, frameA))) << wireValue(state);
        EXPECT_FALSE(g.gate.receive(message(state, frameB))) << wireValue(state);
    }
    g.gate.updateRequirements(true, true, true);
    EXPECT_FALSE(g.gate.beginSnapshot().has_value());
    EXPECT_FALSE(g.gate.completeSnapshot(token, true));
    EXPECT_FALSE(g.gate.showCover(token));
    EXPECT_EQ(g.gate.currentFrame(), frameA);
}
