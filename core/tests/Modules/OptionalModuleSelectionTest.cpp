/*
 * Unit tests of how an OptionalModuleManager chooses a module's version. Candidates come from the
 * bundled catalog and a published catalog, and a package's fit is judged by architecture and by a
 * three-part system version parsed from text. The initial and ready statuses shown to the user
 * follow from that choice. Managers are built from a Catalogs value with placeholder paths, so
 * nothing is read from disk. A ScriptedStore stands in for the published catalog store so the
 * tests can control its answers and count its calls.
 */
#include "Modules/OptionalModuleManager.h"
#include "Modules/OptionalModuleError.h"
#include "Platform/CoreLoop.h"
#include "Support/AppLanguage.h"

#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::fakeSHA;
using stagora::testing::package;
using ID = OptionalModuleID;

namespace {

// Days counted from a fixed base, so that a larger n is a later publication date.
ISO8601::Instant day(int n) { return ISO8601::Instant(std::chrono::days(20000 + n)); }

// A published entry for a package with the given version and sha seed, published on
// day(publishedDay).
PublishedModulePackage published(ID id, const char* version, const char* sha, int publishedDay) {
    return {package(id, version, fakeSHA(sha)), "1.0.0", day(publishedDay)};
}

// Everything a manager is built from in these tests, with a fixed system version of 2.36.0 unless
// a test changes it.
struct Catalogs {
    std::vector<OptionalModulePackage> bundled;
    std::vector<PublishedModulePackage> offered;
    bool catalogInvalid = false;
    OptionalModuleManager::SystemVersion system{2, 36, 0};

    std::shared_ptr<OptionalModuleManager> manager(std::shared_ptr<PublishedModuleCatalogStoring> store = nullptr,
                                                   const std::filesystem::path& support = "/nonexistent") const {
        OptionalModuleManager::Configuration configuration{
            ApplicationPaths(support, "/c", "/r", "/h"), OptionalModuleCatalog{2, bundled}, catalogInvalid, store};
        configuration.osVersion = system;
        return std::make_shared<OptionalModuleManager>(std::move(configuration));
    }
};

// A store whose answers are set by the test and whose calls are counted. Each call waits on
// the loop until the test opens the gate, so that callers can overlap.
class ScriptedStore final : public PublishedModuleCatalogStoring {
public:
    std::optional<PublishedModuleCatalog> kept;
    std::optional<PublishedModuleCatalog> refreshed;
    int storedCalls = 0;
    int refreshCalls = 0;
    // Only stored() waits while this is set; refresh() answers at once.
    bool hold = false;

    asio::awaitable<std::optional<PublishedModuleCatalog>> stored() override {
        ++storedCalls;
        while (hold) co_await sleepFor(std::chrono::milliseconds(1));
        co_return kept;
    }
    asio::awaitable<std::optional<PublishedModuleCatalog>> refresh() override {
        ++refreshCalls;
        co_return refreshed;
    }
};

}  // namespace

// Each case gives bundled and published packages for the vision module and checks which are
// accepted and which one is the target.
TEST(OptionalModuleSelectionTest, CandidatesAndTarget) {
    struct Case {
        const char* name;
        Catalogs setup;
        std::vector<std::string> accepted;  // versions, candidate order
        std::optional<std::string> target;  // sha seed of the target
    };
    const Case cases[] = {
        {"nothing listed", {}, {}, std::nullopt},
        {"newer published wins, bundle first in accepted",
         {{package(ID::vision, "1.0.0", fakeSHA("b"))}, {published(ID::vision, "1.1.0", "p", 1)}},
         {"1.0.0", "1.1.0"},
         "p"},
        {"older published is no candidate",
         {{package(ID::vision, "1.0.0", fakeSHA("b"))}, {published(ID::vision, "0.9.0", "p", 1)}},
         {"1.0.0"},
         "b"},
        {"same archive is no candidate",
         {{package(ID::vision, "1.0.0", fakeSHA("b"))}, {published(ID::vision, "2.0.0", "b", 1)}},
         {"1.0.0"},
         "b"},
        {"equal version: bundle wins",
         {{package(ID::vision, "1.0.0", fakeSHA("b"))}, {published(ID::vision, "1.0.0", "p", 1)}},
         {"1.0.0", "1.0.0"},
         "b"},
        {"equal published versions: later date wins",
         {{}, {published(ID::vision, "1.0.0", "p1", 1), published(ID::vision, "1.0.0", "p2", 2)}},
         {"1.0.0", "1.0.0"},
         "p2"},
        {"equal published versions and dates: first listed",
         {{}, {published(ID::vision, "1.0.0", "p1", 1), published(ID::vision, "1.0.0", "p2", 1)}},
         {"1.0.0", "1.0.0"},
         "p1"},
        {"numeric order 1.2.0 < 1.10.0",
         {{}, {published(ID::vision, "1.10.0", "p10", 1), published(ID::vision, "1.2.0", "p2", 2)}},
         {"1.10.0", "1.2.0"},
         "p10"},
        {"bundle version not a version shuts out the published ones",
         {{package(ID::vision, "1.0", fakeSHA("b"))}, {published(ID::vision, "3.0.0", "p", 1)}},
         {"1.0"},
         "b"},
        {"other modules are ignored",
         {{package(ID::cuesVst3, "1.0.0", fakeSHA("c"))}, {published(ID::looperVst3, "1.0.0", "l", 1)}},
         {},
         std::nullopt},
    };
    // Every case feeds OptionalModuleSelection::make directly, with compatibility asked of a
    // manager built from the same setup.
    for (const auto& c : cases) {
        auto manager = c.setup.manager();
        // Only the published catalog a store delivered counts; here it is handed in directly.
        auto chosen = OptionalModuleSelection::make(
            ID::vision, OptionalModuleCatalog{2, c.setup.bundled},
            c.setup.offered.empty() ? std::nullopt
                                    : std::optional(PublishedModuleCatalog{1, day(0), c.setup.offered}),
            [&](const OptionalModulePackage& p) { return manager->compatible(p); });
        std::vector<std::string> versions;
        for (const auto& p : chosen.accepted) versions.push_back(p.version);
        // Accepted versions keep the candidate order: bundled first, then published in listed
        // order. In the numeric-order case 1.10.0 stays before 1.2.0, and it is also the target,
        // because 10 > 2 is compared as numbers even though 1.2.0 has the later date.
        EXPECT_EQ(versions, c.accepted) << c.name;
        EXPECT_EQ(chosen.target ? std::optional(chosen.target->sha256) : std::nullopt,
                  c.target ? std::optional(fakeSHA(*c.target)) : std::nullopt)
            << c.name;
        // No case here sets the incompatible flag.
        EXPECT_FALSE(chosen.incompatible) << c.name;
    }
}

TEST(OptionalModuleSelectionTest, CompatibilityFollowsArchitectureAndTheCLibraryVersion) {
    Catalogs setup;
    setup.system = {2, 36, 0};
    auto manager = setup.manager();
    // Builds a vision package with the given minimum in minimumMacOS and, unless one is given, the
    // architecture of the current build.
    auto with = [](const char* minimum, std::string architecture = std::string(OptionalModuleCatalog::buildArchitecture())) {
        auto p = package(ID::vision, "1.0.0");
        p.minimumMacOS = minimum;
        p.architecture = std::move(architecture);
        return p;
    };
    // Against a system of 2.36.0, a minimum of "2.36" or "2.35.9" is at or below it and fits,
    // while "2.36.1" and "2.37" are above it.
    EXPECT_TRUE(manager->compatible(with("2.36")));
    EXPECT_TRUE(manager->compatible(with("2.35.9")));
    EXPECT_FALSE(manager->compatible(with("2.36.1")));
    EXPECT_FALSE(manager->compatible(with("2.37")));
    // A matching version does not help if the architecture is not the build's.
    EXPECT_FALSE(manager->compatible(with("2.36", "arm64")));
    // The version read from the machine the test runs on, whose first part must be 2 and whose
    // second part is positive.
    const auto running = OptionalModuleManager::runningSystemVersion();
    EXPECT_EQ(running[0], 2);  // glibc 2.x
    EXPECT_GT(running[1], 0);
}

// Text is split at dots, pieces that are not wholly digits or do not fit are dropped, and the
// first three that remain fill the version, with 0 for the rest. "14..x.1" splits into "14", "",
// "x" and "1", and keeps 14 and 1.
TEST(OptionalModuleSelectionTest, SystemVersionKeepsThePiecesThatAreNumbers) {
    using Version = OptionalModuleManager::SystemVersion;
    struct Case {
        const char* text;
        Version version;
    };
    const Case cases[] = {
        {"2.36", {2, 36, 0}},
        {"14..x.1", {14, 1, 0}},
        {"", {0, 0, 0}},
        {"1.2.3.4", {1, 2, 3}},
        // A sign makes no number here.
        {"+5.-1.7", {7, 0, 0}},
        // The largest piece that fits is a number; one more, or twenty digits, is dropped
        // without being multiplied out.
        {"9223372036854775807.1", {INT64_MAX, 1, 0}},
        {"9223372036854775808.1", {1, 0, 0}},
        {"99999999999999999999.2.3", {2, 3, 0}},
        {"2.000000000000000000000036", {2, 36, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(OptionalModuleManager::systemVersion(c.text), c.version) << c.text;
}

TEST(OptionalModuleSelectionTest, InitialAndReadyStatuses) {
    LanguageScope english(AppLanguage::en);
    Catalogs setup;
    setup.bundled = {package(ID::vision, "1.2.0", fakeSHA("installed")), package(ID::cuesVst3, "1.0.0")};
    // A minimum of 99.0 is above the 2.36.0 system, so the manager reports this module as
    // incompatible.
    setup.bundled[1].minimumMacOS = "99.0";
    setup.offered = {published(ID::vision, "1.10.0", "new", 1)};
    auto store = std::make_shared<ScriptedStore>();
    store->kept = PublishedModuleCatalog{1, day(0), setup.offered};
    auto manager = setup.manager(store);
    CoreLoop loop(1);
    // The manager takes the store's kept copy here, which is what makes the 1.10.0 offer visible
    // to it.
    loop.runUntilComplete(manager->loadPublishedCatalog());

    auto vision = manager->initialStatus(ID::vision);
    EXPECT_EQ(vision.state, ModuleInstallationState::available);
    // Nothing is installed, so the initial status names the target: the published 1.10.0, which is
    // newer than the bundled 1.2.0.
    EXPECT_EQ(vision.version, "1.10.0");
    EXPECT_FALSE(vision.message);
    auto cues = manager->initialStatus(ID::cuesVst3);
    EXPECT_EQ(cues.state, ModuleInstallationState::incompatible);
    EXPECT_EQ(cues.version, "1.0.0");
    EXPECT_EQ(cues.downloadBytes, 100);
    EXPECT_FALSE(cues.message);
    auto looper = manager->initialStatus(ID::looperVst3);
    EXPECT_EQ(looper.state, ModuleInstallationState::missing);
    // looperVst3 is in neither catalog, so it is missing and has no version.
    EXPECT_EQ(looper.message, "The package isn\u2019t published for this version of Stagora.");
    EXPECT_FALSE(looper.version);

    // The installed bundled 1.2.0 is ready, with the published 1.10.0 offered as its update.
    auto ready = manager->readyStatus(setup.bundled[0]);
    EXPECT_EQ(ready.state, ModuleInstallationState::ready);
    EXPECT_EQ(ready.version, "1.2.0");
    ASSERT_TRUE(ready.update);
    EXPECT_EQ(ready.update->version, "1.10.0");
    auto odd = setup.bundled[0];
    // A version that does not parse cannot be compared, so no update is offered for it.
    odd.version = "build-7";
    EXPECT_FALSE(manager->readyStatus(odd).update);

    // A damaged bundle catalog: every module failed, no offers, the published catalog unused.
    Catalogs damaged = setup;
    damaged.bundled.clear();
    damaged.catalogInvalid = true;
    auto broken = damaged.manager(store);
    loop.runUntilComplete(broken->loadPublishedCatalog());
    // The published catalog was still loaded, but the checks below show that nothing is offered
    // from it.
    ASSERT_TRUE(broken->publishedCatalog());
    for (auto id : allOptionalModuleIDs) {
        auto status = broken->initialStatus(id);
        EXPECT_EQ(status.state, ModuleInstallationState::failed);
        EXPECT_EQ(status.message, "The optional module catalog is damaged.");
    }
    EXPECT_FALSE(broken->readyStatus(setup.bundled[0]).update);
    EXPECT_FALSE(broken->selection(ID::vision).target);
}

// Two overlapping loads make one stored() call and share its answer. A refresh replaces the
// catalog only when the store brings one.
TEST(OptionalModuleSelectionTest, PublishedCatalogLoadAndRefresh) {
    CoreLoop loop(1);
    Catalogs setup;
    // A manager without a store has nothing to refresh and answers false.
    EXPECT_FALSE(loop.runUntilComplete(setup.manager()->refreshPublishedCatalog()));

    auto store = std::make_shared<ScriptedStore>();
    store->kept = PublishedModuleCatalog{4, day(0), {}};
    store->hold = true;
    auto manager = setup.manager(store);
    auto both = [](std::shared_ptr<OptionalModuleManager> m, ScriptedStore* s) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first = spawnTask(executor, m->loadPublishedCatalog());
        auto second = spawnTask(executor, m->loadPublishedCatalog());
        // The two loads get 5 ms to both reach the held stored() call before the store is
        // released.
        co_await sleepFor(std::chrono::milliseconds(5));
        s->hold = false;
        co_await first.join();
        co_await second.join();
    };
    loop.runUntilComplete(both(manager, store.get()));
    EXPECT_EQ(store->storedCalls, 1);
    EXPECT_EQ(manager->publishedCatalog()->sequence, 4);

    // A refresh that brings nothing keeps the kept copy; one that brings a catalog replaces it.
    EXPECT_FALSE(loop.runUntilComplete(manager->refreshPublishedCatalog()));
    EXPECT_EQ(manager->publishedCatalog()->sequence, 4);
    // Sequence 3 is lower than the kept 4 and still replaces it, so the refresh does not compare
    // sequences.
    store->refreshed = PublishedModuleCatalog{3, day(1), {}};
    EXPECT_TRUE(loop.runUntilComplete(manager->refreshPublishedCatalog()));
    EXPECT_EQ(manager->publishedCatalog()->sequence, 3);
    EXPECT_EQ(store->storedCalls, 1);
    // Loads after the first do not ask the store again, while each refresh does.
    EXPECT_EQ(store->refreshCalls, 2);
}
