/*
 * Exercises the display catalog and its display-list wire form with fixed screen lists and no real
 * monitors. Each test builds KaraokeScreen values with the local helpers and passes them to
 * KaraokeSystemDisplayCatalog::displays or current. It then checks the resulting order, primary
 * flag, names and identifiers. Identifier tests call the catalog again with changed lists to check
 * that an id survives unplugging, replugging and other monitors. The last tests encode a
 * KaraokeDisplayList to one JSON line and decode it back strictly.
 */
#include <gtest/gtest.h>

#include "KaraokeJSON.h"
#include "KaraokePresenterProtocolEncoder.h"
#include "KaraokeSystemDisplayCatalog.h"

using namespace stagora;

namespace {

// Every test screen is 1920x1080, so a test's outcome rests only on connector, model, horizontal
// position, the named-primary flag and EDID bytes.
KaraokeScreen screen(std::string connector, std::string model, int x, bool primary = false, std::string edid = "") {
    KaraokeScreen s;
    s.connector = std::move(connector);
    s.model = std::move(model);
    s.x = x;
    s.widthPixels = 1920;
    s.heightPixels = 1080;
    s.namedPrimary = primary;
    s.edid = std::move(edid);
    return s;
}

// Returns a copy of list on each call, so a test can change list between calls to current to act
// out monitors being unplugged and plugged in.
class FixedSource : public KaraokeDisplaySource {
public:
    std::vector<KaraokeScreen> list;
    std::vector<KaraokeScreen> screens() override { return list; }
};

// Keeps the catalog's order, so comparing the result with a vector checks order and names at once.
std::vector<std::string> names(const std::vector<KaraokeSystemDisplay>& displays) {
    std::vector<std::string> result;
    for (const auto& d : displays) result.push_back(d.descriptor.name);
    return result;
}

}  // namespace

// A byte-order comparison would put "Panel" before "alpha" and "Panel 10" before "Panel 2". The
// expected order needs a case-blind comparison that reads digit runs as numbers, applied after the
// one screen marked primary.
TEST(KaraokeSystemDisplayCatalogTest, OrderIsPrimaryThenNaturalNameThenId) {
    const auto displays = KaraokeSystemDisplayCatalog::displays({
        screen("HDMI-1", "Panel 10", 0),
        screen("DP-2", "Panel 2", 1920),
        screen("DP-1", "Zeta", 3840, true),
        screen("DP-3", "alpha", 5760),
    });
    EXPECT_EQ(names(displays), (std::vector<std::string>{"Zeta", "alpha", "Panel 2", "Panel 10"}));
    EXPECT_TRUE(displays[0].descriptor.isPrimary);
    for (std::size_t i = 1; i < displays.size(); ++i) EXPECT_FALSE(displays[i].descriptor.isPrimary);
}

// Index 0 is the primary Twin, so indices 1 and 2 are the two screens named Same, and their order
// can only come from their ids.
TEST(KaraokeSystemDisplayCatalogTest, SameNamesOrderByIdAndIdsDiffer) {
    const auto displays = KaraokeSystemDisplayCatalog::displays({
        screen("DP-1", "Twin", 0, true),
        screen("DP-2", "Same", 1920),
        screen("DP-3", "Same", 3840),
    });
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_LT(displays[1].descriptor.id, displays[2].descriptor.id);
    EXPECT_NE(displays[1].descriptor.id, displays[2].descriptor.id);
}

// The id is a 36-character UUID text in 8-4-4-4-12 hex groups, and character 14 holds its version
// digit. DP-2 moves from x 1920 to the origin yet must keep its id, so position plays no part in
// it.
TEST(KaraokeSystemDisplayCatalogTest, IdentifiersAreStableUpperCaseUUIDs) {
    const auto first = KaraokeSystemDisplayCatalog::displays({screen("DP-1", "A", 0), screen("DP-2", "B", 1920)});
    // The second monitor alone, as after the first was unplugged: same identifier.
    const auto later = KaraokeSystemDisplayCatalog::displays({screen("DP-2", "B", 0)});
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(first[1].descriptor.id, later[0].descriptor.id);
    const std::string& id = first[0].descriptor.id;
    ASSERT_EQ(id.size(), 36u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
    EXPECT_EQ(id[14], '5');  // name-based
}

// A 128-byte EDID of one model; `serial` goes into the header's serial number, `serialText`
// into a serial descriptor. Monitors of the same model without either send identical bytes.
std::string modelEDID(std::uint32_t serial = 0, const std::string& serialText = "") {
    std::string edid(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x34, 0x12};
    for (std::size_t i = 0; i < sizeof header; ++i) edid[i] = static_cast<char>(header[i]);
    // The serial fills bytes 12 to 15, least significant byte first: 1001 gives E9 03 00 00.
    for (int i = 0; i < 4; ++i) edid[12 + static_cast<std::size_t>(i)] = static_cast<char>(serial >> (8 * i));
    // The five fixed bytes and the text overwrite the block at offset 90; an empty serialText
    // leaves that block zero.
    if (!serialText.empty()) edid.replace(90, 5 + serialText.size(), std::string("\0\0\0\xFF\0", 5) + serialText);
    return edid;
}

// The cases differ only in what the EDID carries. In each one, DP-2's id must differ from DP-1's,
// survive DP-1 being unplugged and replugged, and follow the monitor to HDMI-1 only when the EDID
// has a serial.
TEST(KaraokeSystemDisplayCatalogTest, AMonitorKeepsItsIdentifierWhateverElseIsPluggedIn) {
    const auto idOn = [](const std::vector<KaraokeScreen>& screens, const std::string& connector) {
        for (const auto& display : KaraokeSystemDisplayCatalog::displays(screens)) {
            if (display.screen.connector == connector) return display.descriptor.id;
        }
        return std::string();
    };
    const struct {
        const char* label;
        std::string leftEDID;
        std::string rightEDID;
        bool followsToAnotherPort;
    } cases[] = {
        // Twins of one model: only the connector tells them apart, so it is always part of the name.
        {"no serial", modelEDID(), modelEDID(), false},
        {"serial numbers in the header", modelEDID(1001), modelEDID(1002), true},
        {"serial descriptors", modelEDID(0, "A1B2C3\n"), modelEDID(0, "A1B2C4\n"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto left = screen("DP-1", "M", 0, true, c.leftEDID);
        const auto right = screen("DP-2", "M", 1920, false, c.rightEDID);
        // Reference id of the right-hand monitor; every later check in the case compares against
        // it.
        const std::string both = idOn({left, right}, "DP-2");
        ASSERT_FALSE(both.empty());
        EXPECT_NE(idOn({left, right}, "DP-1"), both);
        // The other monitor unplugged, then plugged in again.
        EXPECT_EQ(idOn({right}, "DP-2"), both);
        EXPECT_EQ(idOn({left, right}, "DP-2"), both);
        // Moved to another port.
        EXPECT_EQ(idOn({screen("HDMI-1", "M", 0, false, c.rightEDID)}, "HDMI-1") == both, c.followsToAnotherPort);
    }
    // Twins whose makers wrote the same serial number into both are still told apart, by their
    // connectors, while both are connected.
    for (const auto& edid : {modelEDID(7), modelEDID(0, "SAME\n")}) {
        // Both the header form and the descriptor form of a shared serial are checked.
        const auto twins = KaraokeSystemDisplayCatalog::displays(
            {screen("DP-1", "M", 0, false, edid), screen("DP-2", "M", 1920, false, edid)});
        ASSERT_EQ(twins.size(), 2u);
        EXPECT_NE(twins[0].descriptor.id, twins[1].descriptor.id);
    }
}

// No screen sets namedPrimary, so the screen at x 0 must become primary rather than the leftmost
// one at -1920. The screen with neither connector nor model must be dropped.
TEST(KaraokeSystemDisplayCatalogTest, PrimaryFallsBackToTheOriginAndNamelessScreensAreSkipped) {
    auto atOrigin = screen("DP-2", "Right", 0);
    auto left = screen("DP-1", "Left", -1920);
    const auto displays = KaraokeSystemDisplayCatalog::displays({left, atOrigin, screen("", "", 1920)});
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].descriptor.name, "Right");
    EXPECT_TRUE(displays[0].descriptor.isPrimary);
    EXPECT_FALSE(displays[1].descriptor.isPrimary);

    // With no model, the connector becomes the name.
    const auto one = KaraokeSystemDisplayCatalog::displays({screen("VGA-1", "", 500)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].descriptor.name, "VGA-1");
}

// Ids must match exactly. The lower-case form of a valid id selects nothing, and an id stops
// selecting while its screen is absent and selects again once the screen returns.
TEST(KaraokeSystemDisplayCatalogTest, SelectionIsExact) {
    FixedSource source;
    source.list = {screen("DP-1", "A", 0, true), screen("DP-2", "B", 1920)};
    const auto displays = KaraokeSystemDisplayCatalog::current(source);
    const std::string id = displays[1].descriptor.id;
    ASSERT_TRUE(KaraokeSystemDisplayCatalog::selected(id, displays).has_value());
    EXPECT_EQ(KaraokeSystemDisplayCatalog::selected(id, displays)->descriptor.name, "B");
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(KaraokeSystemDisplayCatalog::selected(lower, displays).has_value());

    source.list = {screen("DP-1", "A", 0, true)};
    EXPECT_FALSE(KaraokeSystemDisplayCatalog::selected(id, KaraokeSystemDisplayCatalog::current(source)).has_value());
    source.list = {screen("DP-1", "A", 0, true), screen("DP-2", "B", 1920)};
    EXPECT_TRUE(KaraokeSystemDisplayCatalog::selected(id, KaraokeSystemDisplayCatalog::current(source)).has_value());
}

// The encoder escapes the slash as \/ and ends the line with a newline. Decoding must throw
// KaraokeJSONDecodeError both for isPrimary given as a number and for a display missing height.
TEST(KaraokeDisplayListTest, LineFormAndStrictDecoding) {
    KaraokeDisplayList list{{{"ID", "Panel / 2", 3840, 2160, true}}};
    const std::string line = KaraokePresenterProtocolEncoder::line(list);
    EXPECT_EQ(line, R"({"displays":[{"id":"ID","name":"Panel \/ 2","width":3840,"height":2160,"isPrimary":true}]})" "\n");
    EXPECT_EQ(KaraokeDisplayList::fromJSON(nlohmann::json::parse(line)), list);
    EXPECT_EQ(KaraokePresenterProtocolEncoder::line(KaraokeDisplayList{}), "{\"displays\":[]}\n");
    EXPECT_THROW(KaraokeDisplayList::fromJSON(nlohmann::json::parse(
                     R"({"displays":[{"id":"ID","name":"N","width":1,"height":1,"isPrimary":1}]})")),
                 KaraokeJSONDecodeError);
    EXPECT_THROW(KaraokeDisplayList::fromJSON(nlohmann::json::parse(
                     R"({"displays":[{"id":"ID","name":"N","width":1,"isPrimary":true}]})")),
                 KaraokeJSONDecodeError);
}

// The name descriptor sits in the block at offset 72. The expected name drops the line feed and
// the padding, and the model passed to screen goes unused.
TEST(KaraokeSystemDisplayCatalogTest, NameComesFromTheEDIDWhenItHasOne) {
    std::string edid(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (std::size_t i = 0; i < sizeof header; ++i) edid[i] = static_cast<char>(header[i]);
    // Second descriptor: the monitor name, ended by a line feed and padded with spaces.
    const std::string descriptor = std::string("\0\0\0\xFC\0", 5) + "Studio 27\n   ";
    edid.replace(72, descriptor.size(), descriptor);
    const auto named = KaraokeSystemDisplayCatalog::displays({screen("DP-1", "model", 0, true, edid)});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].descriptor.name, "Studio 27");

    // Without a name descriptor the maker and model name the monitor.
    KaraokeScreen plain = screen("DP-2", "U2720Q", 0, true, std::string(128, '\0'));
    plain.manufacturer = "DEL";
    EXPECT_EQ(KaraokeSystemDisplayCatalog::displays({plain})[0].descriptor.name, "DEL U2720Q");
}
