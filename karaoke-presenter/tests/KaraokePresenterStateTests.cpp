#include <gtest/gtest.h>

#include "KaraokePresenterState.h"

using namespace stagora;

TEST(KaraokePresenterStateTest, WireValuesRoundTripAndOthersAreRefused) {
    for (auto state : {KaraokePresenterState::active, KaraokePresenterState::occluded,
                       KaraokePresenterState::waitingForDisplay, KaraokePresenterState::failed}) {
        EXPECT_EQ(karaokePresenterStateFromWire(wireValue(state)), state);
    }
    EXPECT_EQ(wireValue(KaraokePresenterState::waitingForDisplay), "waiting-for-display");
    for (const char* bad : {"", "Active", "waitingForDisplay", "failed "}) {
        EXPECT_FALSE(karaokePresenterStateFromWire(bad).has_value()) << bad;
    }
}
