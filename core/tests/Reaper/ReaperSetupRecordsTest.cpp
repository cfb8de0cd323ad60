/*
 * Checks the record types of REAPER setup: raw names of bundled components must match exactly, and
 * equality compares the case, the text and fields such as destination and toolbar order.
 */
#include <gtest/gtest.h>

#include "Reaper/ComponentInstallationResult.h"
#include "Reaper/ReaperSetupReport.h"

using namespace stagora;

TEST(ReaperSetupRecordsTest, BundledComponentRawValues) {
    EXPECT_EQ(bundledComponentFromRawValue("REAPER Action and bridge"), BundledComponent::luaConnector);
    EXPECT_EQ(bundledComponentFromRawValue("Stagora Cues VST3"), BundledComponent::cuesPlugin);
    EXPECT_EQ(bundledComponentFromRawValue("Stagora Looper VST3"), BundledComponent::looperPlugin);
    EXPECT_EQ(bundledComponentFromRawValue("Stagora runtime"), BundledComponent::runtime);
    // Matching is exact: a change of letter case, a trailing space, an empty string or a partial
    // name each give nullopt.
    for (auto bad : {"stagora runtime", "Stagora runtime ", "", "runtime"}) {
        EXPECT_EQ(bundledComponentFromRawValue(bad), std::nullopt) << bad;
    }
    // A component's hash equals the hash of its raw string, here "Stagora runtime".
    EXPECT_EQ(std::hash<BundledComponent>()(BundledComponent::runtime), std::hash<std::string_view>()("Stagora runtime"));
}

TEST(ReaperSetupRecordsTest, EqualityComparesCaseAndText) {
    EXPECT_NE(ReaperSetupState::manual("x"), ReaperSetupState::failed("x"));
    EXPECT_NE(ReaperSetupState::missing(), ReaperSetupState::ready());
    EXPECT_NE(ReaperSetupState::deferred("a"), ReaperSetupState::deferred("b"));
    EXPECT_EQ(ReaperSetupState::deferred("a"), ReaperSetupState::deferred("a"));
    EXPECT_NE(ComponentInstallationState::failed("a"), ComponentInstallationState::deferred("a"));

    ComponentInstallationResult a{BundledComponent::cuesPlugin, std::nullopt, ComponentInstallationState::installed(), "1", "m"};
    ComponentInstallationResult b = a;
    EXPECT_EQ(a, b);
    // destination takes part in equality, so changing it alone makes the results differ.
    b.destination = "/x";
    EXPECT_NE(a, b);

    ReaperSetupReport r;
    r.resourceDirectory = "/r";
    r.toolbarLocations = {ReaperToolbar::main(), ReaperToolbar::floating(2)};
    ReaperSetupReport s = r;
    EXPECT_EQ(r, s);
    // The same toolbars in another order compare unequal, so toolbarLocations is compared as an
    // ordered list.
    s.toolbarLocations = {ReaperToolbar::floating(2), ReaperToolbar::main()};
    EXPECT_NE(r, s);
}
