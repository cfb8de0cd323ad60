// What an install or a write cut short leaves below Components/Optional, and what the next
// inspection or install of the manager sweeps of it: only names of our own making, never the
// version a receipt names, never an install that is under way.

#include <gtest/gtest.h>

#include "Modules/ModuleFixtures.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/OptionalModuleFiles.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Support/UUID.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Shorthand for the one module every test in this file installs, inspects or sweeps.
constexpr auto vision = OptionalModuleID::vision;

// Holds a preflight until the test lets it go.
struct Gate {
    // Set by the paused preflight once it has begun waiting, so the test thread knows the install
    // is held.
    std::atomic<bool> reached{false};
    // Polled by the paused preflight every 5 ms; the install goes on only after the test sets it.
    std::atomic<bool> open{false};
};

// Stands in for an installer's preflight: it marks the gate reached, then yields in 5 ms sleeps
// until the test opens it. The install stays suspended inside preflight in the meantime, with its
// staging folder already on disk.
asio::awaitable<void> waitAt(std::shared_ptr<Gate> gate) {
    gate->reached = true;
    while (!gate->open) co_await sleepFor(5ms);
}

// Each test gets the harness's scratch folder, Optional root and manager helpers, and rebuilds its
// state per case with remove_all so that cases run in one process do not see each other's files.
class OptionalModuleManagerLeftoversIntegrationTest : public ::testing::Test, public ModuleManagerHarness {
protected:
    // Entries of our own naming and others' that look like them; only the first may go.
    struct Planted {
        // Files shaped exactly like a temporary of our own write; each must be gone after the
        // sweep.
        std::vector<fs::path> stale;
        // Entries that only resemble ours, or that have our name but are not plain files; each
        // must survive.
        std::vector<fs::path> foreign;
    };

    // The uuidString form is the one our writes use. The lowercased form of a UUID is planted as a
    // foreign name, so the sweep must match only this form.
    static std::string freshUUID() { return UUID::random().uuidString(); }

    // Temporary files of interrupted private writes in `where`, among names that are not ours.
    Planted plantTemporaries(const fs::path& where) {
        // Run before any write so that the folder the temporaries go into exists.
        OptionalModuleFiles::prepareDirectory(where);
        Planted planted;
        // Two stale temporaries, each holding a cut-off JSON body, as a write killed before its
        // rename would leave.
        for (int i = 0; i < 2; ++i) {
            planted.stale.push_back(where / (".receipt-" + freshUUID()));
            TestFolder::write(planted.stale.back(), "{\"half\":");
        }
        const std::string uuid = freshUUID();
        const std::string lower = UUID::random().lowercasedString();
        // Each foreign name breaks the pattern in one way: a lowercase UUID, a ".json" suffix,
        // text before ".receipt-", a tail that is no UUID, and a UUID cut to 35 of its 36
        // characters.
        for (const std::string& name : {".receipt-" + lower, ".receipt-" + uuid + ".json", "x.receipt-" + uuid,
                                        std::string(".receipt-notes"), ".receipt-" + uuid.substr(0, 35)}) {
            planted.foreign.push_back(where / name);
            TestFolder::write(planted.foreign.back(), "someone else's");
        }
        // A folder and a link with our very name are no files of a write of ours.
        planted.foreign.push_back(where / (".receipt-" + freshUUID()));
        // Given content so that a sweep that removed it would have to remove a whole tree, not one
        // file.
        fs::create_directories(planted.foreign.back() / "inside");
        // Written outside `where`, so that a sweep following the link below would reach a file the
        // test checks afterwards.
        TestFolder::write(folder / "elsewhere.txt", "kept");
        planted.foreign.push_back(where / (".receipt-" + freshUUID()));
        // The link is left dangling if its target is gone. expectSwept uses symlink_status, so the
        // link itself counts either way.
        fs::create_symlink(folder / "elsewhere.txt", planted.foreign.back());
        return planted;
    }

    static void expectSwept(const Planted& planted) {
        // symlink_status judges the entry itself and not what a link points to, so a removed link
        // reads as gone and a kept dangling link reads as present.
        for (const auto& path : planted.stale) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        for (const auto& path : planted.foreign) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
};

// The same interrupted update is rebuilt for each case, and then only the case's one follow-up
// action runs before the checks.
TEST_F(OptionalModuleManagerLeftoversIntegrationTest, WhatAKillAfterTheReceiptLeftGoesAtTheNextInspectionOrInstall) {
    const BuiltModulePackage first = visionPackage("1.0.0");
    const BuiltModulePackage second = visionPackage("2.0.0");
    struct Case {
        const char* name;
        // Called with the fixture and a new manager, as a fresh launch would have.
        std::function<void(ModuleManagerHarness&, const std::shared_ptr<OptionalModuleManager>&)> next;
    };
    const std::vector<Case> cases{
        {"the next launch's inspection", [](ModuleManagerHarness& h, const auto& m) { h.inspect(m); }},
        {"an install of the module that is up to date",
         [](ModuleManagerHarness& h, const auto& m) { EXPECT_EQ(h.install(m, vision).state, ModuleInstallationState::ready); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty Optional root and no saved copy, because both are rebuilt
        // below.
        fs::remove_all(optionalRoot);
        fs::remove_all(folder / "kept");
        // The earlier version as it was installed, then the update that superseded it.
        publish({first});
        auto earlier = manager();
        ASSERT_EQ(install(earlier, vision).state, ModuleInstallationState::ready);
        const fs::path earlierRoot = *root(earlier, vision);
        // A copy of the 1.0.0 tree, so that one file of it can be put back after the update has
        // removed it.
        fs::copy(earlierRoot, folder / "kept", fs::copy_options::recursive);
        publish({second});
        auto updater = manager();
        // The 2.0.0 install lands in its own root and writes the receipt that names it, while
        // earlierRoot still names the old path.
        ASSERT_EQ(install(updater, vision).state, ModuleInstallationState::ready);
        const fs::path installedRoot = *root(updater, vision);

        // The update killed after its receipt's rename: the earlier version partly deleted, the
        // staging folder with the package still in it.
        fs::create_directories(earlierRoot / "model");
        // Only labels.txt is restored, which gives the earlier version the look of a deletion cut
        // short.
        fs::copy_file(folder / "kept" / "model" / "labels.txt", earlierRoot / "model" / "labels.txt");
        // A staging folder named in our own ".install-" plus uuidString form, holding the package
        // and part of its unpacked content.
        const fs::path staging = optionalRoot / (".install-" + freshUUID());
        fs::create_directories(staging / "content" / "bin");
        TestFolder::write(staging / "module.zip", second.archive);
        TestFolder::write(staging / "content" / "bin" / "run", "#!/bin/sh\n");
        // Look-alikes of other making stay.
        const std::vector<fs::path> foreign{optionalRoot / ".install-notes", optionalRoot / (".install-" + UUID::random().lowercasedString()),
                                            optionalRoot / "vision" / "notes"};
        for (const auto& path : foreign) fs::create_directories(path);

        // A manager made after the damage was done, so it knows of the leftovers only from what it
        // finds on disk.
        c.next(*this, manager());
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(earlierRoot));
        for (const auto& path : foreign) EXPECT_TRUE(fs::exists(path)) << path;
        // The version the receipt names is untouched and still verifies.
        auto fresh = manager();
        // inspect returns one status per module, indexed by the module ID cast to a position.
        EXPECT_EQ(inspect(fresh)[static_cast<std::size_t>(vision)].state, ModuleInstallationState::ready);
        // The root is still the one the update installed, so the sweep spared the folder the
        // receipt names.
        EXPECT_EQ(root(fresh, vision), installedRoot);
    }
}

// Without a receipt that reads as this module's schema 1 receipt, the manager cannot tell which
// version folder is in use, so it removes neither.
TEST_F(OptionalModuleManagerLeftoversIntegrationTest, VersionFoldersStayWhenNoReceiptTellsWhichOneIsInUse) {
    const BuiltModulePackage package = visionPackage();
    publish({package});
    // Both names have the shape of a version folder, the package sha followed by a lowercase UUID,
    // so only the missing receipt protects them.
    const std::string one = package.package.sha256 + "-" + UUID::random().lowercasedString();
    const std::string two = package.package.sha256 + "-" + UUID::random().lowercasedString();
    struct Case {
        const char* name;
        std::optional<std::string> receipt;
    };
    // The four cases are a missing receipt, truncated JSON, schema version 2, and a schema 1
    // receipt whose id is "cues-vst3".
    for (const Case& c : {Case{"no receipt", std::nullopt}, Case{"a receipt that does not read", std::string("{\"schemaVersion\":")},
                          Case{"a receipt of another schema", "{\"schemaVersion\":2,\"id\":\"vision\",\"sha256\":\"" +
                                                                  package.package.sha256 + "\",\"version\":\"1.0.0\"}"},
                          Case{"another module's receipt", "{\"schemaVersion\":1,\"id\":\"cues-vst3\",\"sha256\":\"" +
                                                               package.package.sha256 + "\",\"version\":\"1.0.0\"}"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(optionalRoot);
        for (const auto& name : {one, two}) fs::create_directories(optionalRoot / "vision" / name / "model");
        if (c.receipt) {
            // The receipt's own folder is prepared first, because the write below needs it to
            // exist.
            OptionalModuleFiles::prepareDirectory(receipt(vision).parent_path());
            TestFolder::write(receipt(vision), *c.receipt);
        }
        inspect(manager());
        EXPECT_TRUE(fs::exists(optionalRoot / "vision" / one));
        EXPECT_TRUE(fs::exists(optionalRoot / "vision" / two));
    }
}

// An install held in preflight owns a staging folder that an inspection on the same manager must
// neither remove nor empty.
TEST_F(OptionalModuleManagerLeftoversIntegrationTest, AnInspectionWhileAnInstallRunsLeavesItsStagingFolderAlone) {
    const BuiltModulePackage package = visionPackage();
    publish({package});
    auto gate = std::make_shared<Gate>();
    auto installer = manager([gate](OptionalModuleInstallerIO& io) {
        // Every preflight of this manager waits at the gate, so the install started below stops
        // there.
        io.preflight = [gate](OptionalModulePackage, fs::path, OptionalModuleInstallerIO::InstalledRoots) { return waitAt(gate); };
    });
    auto running = start(installer, vision);
    // The test thread polls for up to 2000 × 5 ms, about ten seconds, for the install to reach the
    // gate.
    for (int i = 0; i < 2000 && !gate->reached; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gate->reached);
    const auto staged = stagingLeftovers();
    // Exactly one staging folder exists, and it is the running install's.
    ASSERT_EQ(staged.size(), 1u);
    inspect(installer);
    EXPECT_EQ(stagingLeftovers(), staged);
    // The unpacked weights are still inside the staging folder, so its content was not removed
    // either.
    EXPECT_TRUE(fs::exists(optionalRoot / staged.front() / "content" / "model" / "weights.bin"));
    // Once the gate opens, the held install completes with its staging folder intact.
    gate->open = true;
    EXPECT_EQ(finish(running).state, ModuleInstallationState::ready);
}

// Temporaries are swept from the receipts folder by an inspection or an install, and from the
// catalog-copies folder by reading or keeping a copy. Each of the four cases plants its own set.
TEST_F(OptionalModuleManagerLeftoversIntegrationTest, StaleTemporaryFilesOfInterruptedWritesGoWhenTheFolderIsNextUsed) {
    FeedSigner signer(folder.path());
    const BuiltModulePackage package = visionPackage();
    publish({package});
    // A signed feed listing the one vision package. The same text is written as the kept copy, and
    // the store is expected to answer with it.
    const std::string feed = signer.envelope(FeedSigner::catalogPayload(
        4, nlohmann::json::array({FeedSigner::entry(nlohmann::json::parse(package.package.toJSON().dump()))})));
    const fs::path receipts = optionalRoot / "Receipts";
    // The store's folder is derived from the same application paths the manager uses.
    const fs::path catalogs = PublishedModuleCatalogStore::directory(paths);
    struct Case {
        const char* name;
        fs::path folder;
        std::function<void()> use;
    };
    const std::vector<Case> cases{
        {"receipts, at an inspection", receipts, [&] { inspect(manager()); }},
        {"receipts, at an install", receipts, [&] { EXPECT_EQ(install(manager(), vision).state, ModuleInstallationState::ready); }},
        {"catalog copies, when the kept one is read", catalogs,
         [&] {
             // The kept copy is written first so that stored() has a file to read, and reading the
             // folder is what sweeps it.
             TestFolder::write(catalogs / "stable.json", feed);
             EXPECT_TRUE(loop.runUntilComplete(storeAnswering(signer, paths, feed)->stored()));
         }},
        {"catalog copies, when one is kept", catalogs,
         [&] {
             auto store = storeAnswering(signer, paths, feed);
             EXPECT_TRUE(loop.runUntilComplete(store->refresh()));
             // Keeping a fetched catalog writes the feed as stable.json, and the temporaries
             // beside it are swept on that write.
             EXPECT_EQ(TestFolder::read(catalogs / "stable.json"), feed);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(optionalRoot);
        // plantTemporaries writes this file again, and the case starts from its absence.
        fs::remove_all(folder / "elsewhere.txt");
        const Planted planted = plantTemporaries(c.folder);
        c.use();
        expectSwept(planted);
        // The link's target still holds "kept", so the sweep did not follow the link.
        EXPECT_EQ(TestFolder::read(folder / "elsewhere.txt"), "kept");
    }
}

}  // namespace
