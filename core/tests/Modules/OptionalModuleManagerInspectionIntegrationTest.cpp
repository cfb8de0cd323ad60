/*
 * Drives OptionalModuleManager through the harness and checks how inspection reads receipts and
 * installed trees. It also covers how removal, partial discard and the busy flag behave, and how
 * the Trash takes removed modules. Most tests install vision through quickManager, change one
 * receipt or tree, and let a fresh manager inspect the disk. Trash tests run in two stages. The
 * outer run calls runCurrentTestWithHome with a home of its own. Inside that run trashTestHome
 * returns the home, and the body acts and reports through trashTestFinished.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "HeldThreads.h"
#include "LanguageScope.h"
#include "ProcessTestSupport.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/ModuleTestSupport.h"
#include "Platform/TrashError.h"
#include "TrashTestCopy.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto vision = OptionalModuleID::vision;

// Module IDs index the status vector from inspect by their enum value.
std::size_t at(OptionalModuleID id) { return static_cast<std::size_t>(id); }

asio::awaitable<void> copyArchive(std::string archive, fs::path destination) {
    TestFolder::write(destination, archive);
    co_return;
}

class OptionalModuleManagerInspectionIntegrationTest : public ::testing::Test, public ModuleManagerHarness {
protected:
    // English is fixed for the fixture, so status messages compare against the English texts.
    LanguageScope english{AppLanguage(AppLanguage::en)};
    BuiltModulePackage package = visionPackage();

    // A manager whose downloads hand over the archive at once.
    std::shared_ptr<OptionalModuleManager> quickManager() {
        // The download stub writes the whole archive to its destination at once, with no transfer.
        return manager([archive = package.archive](OptionalModuleInstallerIO& io) {
            io.download = [archive](OptionalModulePackage, fs::path destination, OptionalModuleInstallerIO::Progress) {
                return copyArchive(archive, std::move(destination));
            };
        });
    }
    // Installs through a quick manager and returns the root it reports. Dereferencing assumes the
    // install succeeded.
    fs::path installVision() {
        auto installer = quickManager();
        install(installer, vision);
        return *root(installer, vision);
    }
    // Rewritten receipts keep mode 0600, because a receipt readable by others is refused, as one
    // case below shows.
    void rewriteReceipt(const nlohmann::ordered_json& receipt) { TestFolder::write(this->receipt(vision), receipt.dump(), 0600); }
    nlohmann::ordered_json receiptJSON() { return nlohmann::ordered_json::parse(TestFolder::read(receipt(vision))); }
};

TEST_F(OptionalModuleManagerInspectionIntegrationTest, ReceiptsAndTreesOnDiskDecideWhatCountsAsInstalled) {
    publish({package});
    const std::string sha = package.package.sha256;
    const std::string verificationText = "The installed package failed verification. Install it again.";
    const std::string earlierText = "An earlier version of the module is installed. Download the update.";
    using Change = std::function<void(const fs::path& tree)>;
    struct Case {
        const char* name;
        Change change;
        ModuleInstallationState expected;
    };
    // Moves the installed tree to a new name inside the module folder.
    auto renameTree = [this](const fs::path& tree, const std::string& name) {
        fs::rename(tree, optionalRoot / "vision" / name);
    };
    // A well-formed UUID in upper case. Its case below shows that only a lower-case suffix is
    // accepted in a folder name.
    const std::string upperUUID = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    // Each case changes one thing after a clean install. A receipt of exactly 16,384 bytes passes
    // and one of 16,385 fails. Links, a mode readable by others, schema 2, another module's id,
    // malformed or escaping folder names, duplicate keys, deep nesting and a changed tree byte all
    // give failed. A sha256 no catalog lists gives available.
    const std::vector<Case> cases{
        {"as written", [](const fs::path&) {}, ModuleInstallationState::ready},
        {"folder named by the sha256 alone",
         [&](const fs::path& tree) {
             renameTree(tree, sha);
             auto receipt = receiptJSON();
             // Without directoryName, the receipt is taken to name the folder called by the sha256
             // alone.
             receipt.erase("directoryName");
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::ready},
        {"an extra key",
         [&](const fs::path&) {
             auto receipt = receiptJSON();
             // An unknown key is ignored and the module stays ready.
             receipt["installedAt"] = "yesterday";
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::ready},
        {"padded to exactly 16,384 bytes",
         [&](const fs::path&) {
             std::string text = receiptJSON().dump();
             // Spaces pad the JSON after its closing brace up to the limit; a 300-byte receipt,
             // for example, gains 16,084 spaces.
             text.append(16'384 - text.size(), ' ');
             TestFolder::write(receipt(vision), text, 0600);
         },
         ModuleInstallationState::ready},
        {"one byte more than 16,384",
         [&](const fs::path&) {
             std::string text = receiptJSON().dump();
             text.append(16'385 - text.size(), ' ');
             TestFolder::write(receipt(vision), text, 0600);
         },
         ModuleInstallationState::failed},
        {"readable by others", [&](const fs::path&) { ::chmod(receipt(vision).c_str(), 0644); }, ModuleInstallationState::failed},
        {"a link to a good receipt",
         [&](const fs::path&) {
             fs::rename(receipt(vision), optionalRoot / "elsewhere.json");
             fs::create_symlink(optionalRoot / "elsewhere.json", receipt(vision));
         },
         ModuleInstallationState::failed},
        {"schema version 2",
         [&](const fs::path&) {
             auto receipt = receiptJSON();
             receipt["schemaVersion"] = 2;
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::failed},
        {"another module's id",
         [&](const fs::path&) {
             auto receipt = receiptJSON();
             receipt["id"] = "cues-vst3";
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::failed},
        {"upper-case UUID suffix",
         [&](const fs::path& tree) {
             renameTree(tree, sha + "-" + upperUUID);
             auto receipt = receiptJSON();
             receipt["directoryName"] = sha + "-" + upperUUID;
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::failed},
        {"suffix that is no UUID",
         [&](const fs::path& tree) {
             const std::string name = sha + "-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dz";
             renameTree(tree, name);
             auto receipt = receiptJSON();
             receipt["directoryName"] = name;
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::failed},
        {"a folder name leaving the module folder",
         [&](const fs::path&) {
             auto receipt = receiptJSON();
             receipt["directoryName"] = "../vision";
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::failed},
        {"duplicate keys",
         [&](const fs::path&) {
             std::string text = receiptJSON().dump();
             // The key is inserted right after the opening brace, so "version" appears twice.
             text.insert(1, "\"version\":\"1.0.0\",");
             TestFolder::write(receipt(vision), text, 0600);
         },
         ModuleInstallationState::failed},
        {"deep nesting",
         [&](const fs::path&) {
             std::string text = receiptJSON().dump();
             text.pop_back();
             // The closing brace comes off, a key holding 600 nested arrays goes in, and the brace
             // goes back.
             text += ",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}";
             TestFolder::write(receipt(vision), text, 0600);
         },
         ModuleInstallationState::failed},
        {"one changed byte in an installed file",
         [&](const fs::path& tree) {
             std::fstream file(tree / "model/labels.txt", std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             // Overwrites the first byte in place, so the file's size is unchanged and only its
             // hash can differ.
             file.put('P');
         },
         ModuleInstallationState::failed},
        {"the installed folder replaced by a file",
         [&](const fs::path& tree) {
             fs::remove_all(tree);
             TestFolder::write(tree, "not a folder");
         },
         ModuleInstallationState::failed},
        {"a linked module folder",
         [&](const fs::path& tree) {
             // The whole module folder moves out and a link takes its place.
             fs::rename(optionalRoot / "vision", folder / "moved");
             fs::create_symlink(folder / "moved", optionalRoot / "vision");
             (void)tree;
         },
         ModuleInstallationState::failed},
        {"a version no catalog lists",
         [&](const fs::path&) {
             auto receipt = receiptJSON();
             // The receipt now names a hash and a version that the catalog does not list.
             receipt["sha256"] = SHA256::hexDigest("an older archive");
             receipt["version"] = "0.9.0";
             rewriteReceipt(receipt);
         },
         ModuleInstallationState::available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the module root and any folder an earlier case moved out.
        fs::remove_all(optionalRoot);
        fs::remove_all(folder / "moved");
        const fs::path tree = installVision();
        c.change(tree);
        // A fresh manager knows only what is on disk.
        auto manager = this->manager();
        const auto statuses = inspect(manager);
        const auto& status = statuses[at(vision)];
        EXPECT_EQ(status.state, c.expected);
        // Even where the receipt says 0.9.0, the reported version stays 1.0.0, so it comes from
        // the catalog, not the receipt.
        EXPECT_EQ(status.version, "1.0.0");
        // A root is offered only for a ready module.
        EXPECT_EQ(root(manager, vision).has_value(), c.expected == ModuleInstallationState::ready);
        if (c.expected == ModuleInstallationState::failed) {
            EXPECT_EQ(status.message, verificationText);
        } else if (c.expected == ModuleInstallationState::available) {
            EXPECT_EQ(status.message, earlierText);
        }
        // What inspection finds is reported, never deleted.
        EXPECT_TRUE(fs::exists(fs::symlink_status(receipt(vision))));
    }
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, AChangedTreeDropsTheRootOfARunningManager) {
    publish({package});
    auto manager = quickManager();
    install(manager, vision);
    const auto tree = *root(manager, vision);
    // Changes an installed file while the manager that installed it is still running.
    TestFolder::write(tree / "model/labels.txt", "person\nfacE\n", 0644);
    EXPECT_EQ(inspect(manager)[at(vision)].state, ModuleInstallationState::failed);
    EXPECT_FALSE(root(manager, vision));
    // roots() no longer offers the dropped tree.
    EXPECT_TRUE(loop.runUntilComplete(manager->roots()).empty());
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, WithoutAUsableCatalogNoReceiptIsRead) {
    publish({package});
    installVision();
    // A catalog with schema 2 and a number in place of its module list cannot be used.
    TestFolder::write(bundleRoot / "Contents/Resources/OptionalModules/catalog.json", "{\"schemaVersion\":2,\"modules\":7}");
    auto damaged = manager();
    const auto statuses = inspect(damaged);
    EXPECT_EQ(statuses[at(vision)].state, ModuleInstallationState::failed);
    // The status carries the invalid-catalog message, not the verification message, since no
    // receipt is consulted.
    EXPECT_EQ(statuses[at(vision)].message, OptionalModuleError::invalidCatalog().message());
    EXPECT_FALSE(root(damaged, vision));

    fs::remove(bundleRoot / "Contents/Resources/OptionalModules/catalog.json");
    auto empty = manager();
    EXPECT_FALSE(onLoop([&] { return empty->catalogInvalid(); }));
    // With no catalog file at all, the catalog is empty rather than invalid, so vision is missing
    // rather than failed.
    EXPECT_EQ(inspect(empty)[at(vision)].state, ModuleInstallationState::missing);
    EXPECT_FALSE(root(empty, vision));
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, OverlappingInspectionsShareOneWalk) {
    publish({package});
    installVision();
    auto manager = this->manager();
    // Every pool thread held, so the first inspection waits inside its tree check.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each posted task waits on the shared future until release.set_value() runs.
    for (int i = 0; i < 3; ++i) asio::post(loop.blockingPool(), [released] { released.wait(); });

    auto first = onLoop([&] { return spawnTask(loop.executor(), manager->inspect()); });
    // The verifying state shows the first walk has started and is stuck behind the held threads.
    ASSERT_TRUE(eventually([&] { return status(manager, vision).state == ModuleInstallationState::verifying; }));
    // A walk that started now would sweep this stray partial download.
    fs::create_directories(optionalRoot / ".downloads");
    TestFolder::write(optionalRoot / ".downloads" / "stray.part", "x");
    // The second inspect starts while the first is still in flight.
    auto second = onLoop([&] { return spawnTask(loop.executor(), manager->inspect()); });
    release.set_value();

    const auto a = loop.runUntilComplete(joined(first));
    const auto b = loop.runUntilComplete(joined(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[at(vision)].state, ModuleInstallationState::ready);
    // Both results match and the stray partial survives, so the second inspect joined the first
    // walk instead of starting its own.
    EXPECT_TRUE(fs::exists(optionalRoot / ".downloads" / "stray.part"));
    // A later inspection is a walk of its own.
    inspect(manager);
    EXPECT_FALSE(fs::exists(optionalRoot / ".downloads" / "stray.part"));
}

// Where the Trash of `home` (a test copy's own) put a trashed item: the entry whose info names the
// original path.
std::optional<fs::path> trashed(const fs::path& home, const fs::path& original) {
    // Follows the freedesktop Trash layout. info holds .trashinfo files, each with a Path= line
    // naming the original, and files holds each item under the same stem.
    const fs::path trash = home / "xdg-data" / "Trash";
    std::error_code error;
    // Any error ends the scan, so a Trash without an info folder gives nullopt.
    for (fs::directory_iterator it(trash / "info", error), end; !error && it != end; it.increment(error)) {
        std::ifstream info(it->path());
        for (std::string line; std::getline(info, line);) {
            // stem drops the .trashinfo extension, so lyrics-sync.trashinfo maps to
            // files/lyrics-sync.
            if (line == "Path=" + original.string()) return trash / "files" / it->path().stem();
        }
    }
    return std::nullopt;
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, RemovingTheLyricsCoreTakesItsLanguagesFirstIntoTheTrash) {
    // Inside the run started with its own home, trashTestHome gives that home. The outer run
    // continues after this block.
    if (auto home = trashTestHome()) {
        const auto core = lyricsSyncPackage();
        const auto russian = lyricsLanguagePackage(OptionalModuleID::lyricsSyncRu);
        publish({core, russian});
        auto manager = this->manager();
        install(manager, OptionalModuleID::lyricsSync);
        install(manager, OptionalModuleID::lyricsSyncRu);

        std::vector<fs::path> removed;
        // Records each item in the order given, then passes it to the real move to the Trash.
        auto recorded = [&removed](const fs::path& item) {
            removed.push_back(item);
            OptionalModuleManager::moveToTrash(item);
        };
        const auto status = uninstall(manager, OptionalModuleID::lyricsSync, recorded);
        EXPECT_EQ(status.state, ModuleInstallationState::available);
        // The language module goes before the core it depends on.
        EXPECT_EQ(removed, (std::vector<fs::path>{optionalRoot / "lyrics-sync-ru", optionalRoot / "lyrics-sync"}));
        for (auto id : {OptionalModuleID::lyricsSyncRu, OptionalModuleID::lyricsSync}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(receipt(id))));
            EXPECT_FALSE(root(manager, id));
            EXPECT_EQ(this->status(manager, id).state, ModuleInstallationState::available);
        }
        for (const auto& item : removed) {
            EXPECT_FALSE(fs::exists(item));
            // Each removed folder must reappear in the Trash as a folder.
            const auto inTrash = trashed(*home, item);
            ASSERT_TRUE(inTrash) << item;
            EXPECT_TRUE(fs::is_directory(*inTrash));
        }
        // Nothing installed and nothing on disk: removal succeeds and only resets the status.
        EXPECT_EQ(uninstall(manager, OptionalModuleID::vision).state, ModuleInstallationState::missing);
        trashTestFinished(*home);
        return;
    }
    // The copy trashes into a home of its own beside its folders, where a Trash works whatever
    // file system the temporary folder is on.
    TestFolder home;
    // The outer run starts the inner one with a fresh home and expects exit status 0. It then
    // finds both module folders in that home's Trash.
    ASSERT_EQ(runCurrentTestWithHome(home.path()), 0);
    EXPECT_EQ(TestFolder::names(home / "xdg-data/Trash/files"), (std::vector<std::string>{"lyrics-sync", "lyrics-sync-ru"}));
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, ARemovalTheTrashRefusesLeavesTheModuleInstalled) {
    if (auto home = trashTestHome()) {
        // noTrashFolder gives a place on a file system that has no Trash.
        const auto place = noTrashFolder();
        ASSERT_TRUE(place);
        // The data folder on a file system that no Trash serves, as /tmp is on many machines.
        paths = ApplicationPaths{*place / "support", folder / "caches", folder / "reaper", folder / "home"};
        // optionalRoot must follow the changed paths, so that receipts and trees are looked for in
        // the new place.
        optionalRoot = paths.components() / "Optional";
        publish({package});
        const fs::path tree = installVision();
        auto manager = this->manager();
        inspect(manager);

        const fs::path moduleFolder = optionalRoot / "vision";
        std::optional<TrashError> refusal;
        try {
            uninstall(manager, vision);
        } catch (const TrashError& error) {
            refusal = error;
        }
        ASSERT_TRUE(refusal);
        // The refusal is of case unavailable and names the module folder, not its receipt.
        EXPECT_EQ(refusal->value(), TrashError::Case::unavailable);
        EXPECT_EQ(refusal->item(), moduleFolder);
        EXPECT_EQ(refusal->message(), "“" + moduleFolder.string() +
                                          "” can’t be moved to the Trash: the disk it is on has no Trash. Nothing was "
                                          "deleted; remove it yourself if you no longer need it.");
        {
            // The same error's message follows whichever language is in effect when it is read.
            LanguageScope russian{AppLanguage(AppLanguage::ru)};
            EXPECT_EQ(refusal->message(), "«" + moduleFolder.string() +
                                              "» нельзя переместить в Корзину: на этом диске нет Корзины. Ничего не "
                                              "удалено; если это больше не нужно, удалите вручную.");
        }
        // Nothing was deleted: the receipt and the tree are where they were, and the next
        // inspection finds the module installed.
        EXPECT_TRUE(fs::exists(receipt(vision)));
        EXPECT_TRUE(fs::is_directory(tree));
        // The refused removal leaves the manager free for the next action.
        EXPECT_FALSE(onLoop([&] { return manager->busy(); }));
        EXPECT_EQ(inspect(manager)[at(vision)].state, ModuleInstallationState::ready);
        EXPECT_EQ(root(manager, vision), tree);
        trashTestFinished(*home);
        return;
    }
    STAGORA_RUN_CURRENT_TEST_WITHOUT_A_TRASH();
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, LinksAreRefusedAndKeptByRemovalAndDiscard) {
    publish({package});
    installVision();
    auto manager = this->manager();
    inspect(manager);
    const fs::path target = folder / "victim.json";
    TestFolder::write(target, "{}", 0600);
    fs::remove(receipt(vision));
    // The receipt is replaced by a link to a file outside the module root.
    fs::create_symlink(target, receipt(vision));
    int removals = 0;
    EXPECT_EQ(outcomeOf([&] { uninstall(manager, vision, [&](const fs::path&) { ++removals; }); }), "unsafePath");
    EXPECT_TRUE(fs::is_symlink(receipt(vision)));
    EXPECT_TRUE(fs::exists(target));
    // The removal callback was never called, so the link target was not touched.
    EXPECT_EQ(removals, 0);
    // The statuses were reset before the files were touched.
    EXPECT_FALSE(root(manager, vision));

    // The partial download is named by the target package's sha256.
    const fs::path partial = optionalRoot / ".downloads" / (package.package.sha256 + ".part");
    fs::create_directories(partial.parent_path());
    fs::create_symlink(target, partial);
    // Discarding a linked partial is refused, and both the link and its target stay.
    EXPECT_EQ(outcomeOf([&] { discardPartial(manager, vision); }), "unsafePath");
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_TRUE(fs::exists(target));

    fs::remove(partial);
    TestFolder::write(partial, "12345");
    // partialBytes reports the size of the plain five-byte partial.
    EXPECT_EQ(onLoop([&] { return manager->partialBytes(vision); }), 5);
    discardPartial(manager, vision);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(onLoop([&] { return manager->partialBytes(vision); }), 0);
    // A module without a target package has no partial to discard.
    discardPartial(manager, OptionalModuleID::looperVst3);
    // looperVst3 is not published here, so it has no package and reports zero partial bytes.
    EXPECT_EQ(onLoop([&] { return manager->partialBytes(OptionalModuleID::looperVst3); }), 0);
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, TheManagerStaysBusyUntilADiscardedPartialIsGone) {
    publish({package});
    auto manager = quickManager();
    const fs::path partial = optionalRoot / ".downloads" / (package.package.sha256 + ".part");
    fs::create_directories(partial.parent_path());
    TestFolder::write(partial, std::string(4096, 'p'));
    Task<void> discarding;
    {
        // Every thread of the harness's pool (three) is taken: the deletion waits for one.
        HeldThreads pool(loop.blockingPool().get_executor(), 3);
        ASSERT_TRUE(pool.held());
        // The discard is spawned while no pool thread is free, so it stays in progress.
        discarding = onLoop([&] { return spawnTask(loop.executor(), manager->discardPartial(vision)); });
        EXPECT_TRUE(onLoop([&] { return manager->busy(); }));
        // Nothing may act on the modules beside the deletion: a resumed download would read the
        // file as it goes.
        EXPECT_EQ(outcomeOf([&] { install(manager, vision); }), "busy");
        EXPECT_EQ(outcomeOf([&] { uninstall(manager, vision); }), "busy");
        EXPECT_EQ(outcomeOf([&] { discardPartial(manager, vision); }), "busy");
        // The file is not deleted until a thread frees up.
        EXPECT_TRUE(fs::exists(partial));
    }
    // Leaving the scope releases the held threads, and the discard then completes.
    loop.runUntilComplete(joined(discarding));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(onLoop([&] { return manager->busy(); }));
    // Once busy clears, install works again.
    EXPECT_EQ(install(manager, vision).state, ModuleInstallationState::ready);
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, ARemovalErrorPassesThroughAndKeepsTheModule) {
    publish({package});
    installVision();
    auto manager = this->manager();
    inspect(manager);
    const auto failing = [](const fs::path& item) {
        // Stands in for a Trash that refuses, by throwing a filesystem_error.
        throw fs::filesystem_error("no Trash here", item, std::make_error_code(std::errc::operation_not_supported));
    };
    EXPECT_EQ(outcomeOf([&] { uninstall(manager, vision, failing); }), "filesystem");
    // The folder goes before its receipt, so a refused removal leaves the module installed.
    EXPECT_TRUE(fs::exists(receipt(vision)));
    EXPECT_TRUE(fs::exists(optionalRoot / "vision"));
    EXPECT_FALSE(onLoop([&] { return manager->busy(); }));
    // A fresh manager still finds the module ready.
    EXPECT_EQ(inspect(this->manager())[at(vision)].state, ModuleInstallationState::ready);
    // The Trash's own refusal passes through as well, naming the item.
    try {
        // moveToTrash on a missing item throws a TrashError of case failed that names the item.
        OptionalModuleManager::moveToTrash(folder / "never-there");
        ADD_FAILURE() << "a missing item was trashed";
    } catch (const TrashError& error) {
        EXPECT_EQ(error.value(), TrashError::Case::failed);
        EXPECT_EQ(error.item(), folder / "never-there");
    }
}

TEST_F(OptionalModuleManagerInspectionIntegrationTest, ALinkFoundLateInARemovalStopsItBeforeAnythingGoes) {
    publish({lyricsSyncPackage(), lyricsLanguagePackage(OptionalModuleID::lyricsSyncRu)});
    auto manager = this->manager();
    install(manager, OptionalModuleID::lyricsSync);
    install(manager, OptionalModuleID::lyricsSyncRu);
    // The core's receipt, checked after the language module's, is a link.
    const fs::path coreReceipt = receipt(OptionalModuleID::lyricsSync);
    const fs::path saved = folder / "saved.json";
    fs::rename(coreReceipt, saved);
    // The core's receipt moves out and a link to it takes its place.
    fs::create_symlink(saved, coreReceipt);
    std::vector<fs::path> removed;
    EXPECT_EQ(outcomeOf([&] {
                  uninstall(manager, OptionalModuleID::lyricsSync, [&](const fs::path& item) { removed.push_back(item); });
              }),
              "unsafePath");
    // Not even the language module, which would go first, was handed over. So every receipt is
    // checked before anything is removed.
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(fs::exists(receipt(OptionalModuleID::lyricsSyncRu)));
    EXPECT_TRUE(fs::is_directory(optionalRoot / "lyrics-sync-ru"));
}

}  // namespace
