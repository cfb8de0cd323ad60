#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Models/ComponentRuntimeSnapshot.h"

using namespace stagora;

namespace {

std::vector<std::string> keysOf(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

TEST(ComponentRuntimeSnapshotTest, AbsentMembersAreLeftOutNeverNull) {
    auto bare = nlohmann::json::parse(ComponentRuntimeSnapshot{}.encoded());
    EXPECT_EQ(keysOf(bare), (std::vector<std::string>{"components", "runtimeSessionId", "schemaVersion"}));
    EXPECT_EQ(bare["runtimeSessionId"], "");
    EXPECT_EQ(bare["schemaVersion"], 1);

    ComponentRuntimeSnapshot full;
    full.runtimeSessionId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    full.components.push_back({OptionalModuleID::vision, ModuleInstallationState::ready, "1.2.0", 10, 20, {}, {}});
    full.components.push_back({OptionalModuleID::cuesVst3, ModuleInstallationState::missing, {}, {}, {}, {}, {}});
    full.worker = ComponentRuntimeSnapshot::Worker{41234, "tok"};
    auto json = nlohmann::json::parse(full.encoded());
    EXPECT_EQ(keysOf(json["worker"]), (std::vector<std::string>{"port", "token"}));
    EXPECT_EQ(keysOf(json["components"][0]),
              (std::vector<std::string>{"downloadBytes", "id", "installedBytes", "state", "version"}));
    EXPECT_EQ(keysOf(json["components"][1]), (std::vector<std::string>{"id", "state"}));
    EXPECT_EQ(json["components"][1]["id"], "cues-vst3");
}

TEST(ComponentRuntimeSnapshotTest, SlashesAreEscapedOnTheWireAndReadBackPlain) {
    ComponentRuntimeSnapshot snapshot;
    snapshot.visionRoot = "/home/user/.local/share/Stagora/Components/Optional/vision";
    std::string wire = snapshot.encoded();
    EXPECT_NE(wire.find(R"("visionRoot":"\/home\/user\/)"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\n"), std::string::npos);
    EXPECT_EQ(wire.find(": "), std::string::npos);
    auto back = ComponentRuntimeSnapshot::decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, snapshot);
}

TEST(ComponentRuntimeSnapshotTest, DecodingChecksRequiredMembersAndIgnoresOthers) {
    struct Case {
        const char* json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"schemaVersion":1,"runtimeSessionId":"","components":[]})", true},
        {R"({"schemaVersion":1,"components":[]})", false},
        {R"({"schemaVersion":1,"runtimeSessionId":"","components":[],"extra":true})", true},
        {R"({"schemaVersion":1,"runtimeSessionId":"","components":[],"worker":null,"visionRoot":null})", true},
        {R"({"schemaVersion":1,"runtimeSessionId":"","components":[],"worker":{"port":5}})", false},
        {R"({"schemaVersion":"1","runtimeSessionId":"","components":[]})", false},
        {R"({"schemaVersion":1,"runtimeSessionId":"","components":[{"id":"nope","state":"ready"}]})", false},
        {R"([1,2])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        auto decoded = ComponentRuntimeSnapshot::decode(c.json);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.json;
        if (decoded) {
            EXPECT_FALSE(decoded->worker);
        }
    }
}

TEST(ComponentRuntimeSnapshotTest, SixModulesWithShortVersionsStayFarBelowTheBodyLimit) {
    ComponentRuntimeSnapshot snapshot;
    snapshot.runtimeSessionId = std::string(36, 'a');
    for (auto id : allOptionalModuleIDs) {
        snapshot.components.push_back({id, ModuleInstallationState::ready, "10.20.30", 1LL << 40, 1LL << 40, {}, {}});
    }
    snapshot.visionRoot = std::string(200, 'v');
    snapshot.worker = ComponentRuntimeSnapshot::Worker{65535, std::string(43, 't')};
    EXPECT_LT(snapshot.encoded().size(), 2048u);
}
