// What reaches the disk, and in which order, as the process's own calls show it: a power cut may
// take whatever was not flushed, so a file renamed into place must have its folder flushed after
// the rename, and an installed module's files, folders and new name must be flushed before the
// receipt that promises them is renamed into place.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Durability/FileSystemCallLog.h"
#include "Modules/ModuleFixtures.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/OptionalModuleFiles.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/FileDescriptor.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

constexpr auto vision = OptionalModuleID::vision;

// Keeps the published catalog's copy as the store does after a refresh; answers the copy's path.
fs::path saveCatalogCopy(const TestFolder& folder, CoreLoop& loop) {
    FeedSigner signer(folder.path());
    const std::string feed = signer.envelope(
        FeedSigner::catalogPayload(3, nlohmann::json::array({FeedSigner::entry(packageJSON("vision", "1.2.0"))})));
    const ApplicationPaths paths(folder / "support", folder / "caches", folder / "reaper", folder / "home");
    auto store = storeAnswering(signer, paths, feed);
    if (!loop.runUntilComplete(store->refresh())) throw std::runtime_error("the catalog was not taken");
    return PublishedModuleCatalogStore::directory(paths) / "stable.json";
}

TEST(FileDurabilityTest, EveryFileRenamedIntoPlaceHasItsFolderFlushedAfterTheRename) {
    struct Case {
        const char* name;
        // Writes one file while the log records; answers the file.
        std::function<fs::path(const TestFolder&, CoreLoop&)> write;
    };
    const std::vector<Case> cases{
        {"an atomic write by path",
         [](const TestFolder& folder, CoreLoop&) {
             fs::create_directories(folder / "plain");
             AtomicFileWriter::write("bytes", folder / "plain" / "target", ".target.tmp", {});
             return folder / "plain" / "target";
         }},
        {"an atomic write beside an open folder",
         [](const TestFolder& folder, CoreLoop&) {
             fs::create_directories(folder / "open");
             FileDescriptor directory(::open((folder / "open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             AtomicFileWriter::writeAt(directory.get(), "target", "bytes", ".target.tmp", {});
             return folder / "open" / "target";
         }},
        {"a private write replacing a file",
         [](const TestFolder& folder, CoreLoop&) {
             OptionalModuleFiles::prepareDirectory(folder / "private");
             TestFolder::write(folder / "private" / "target.json", "old");
             OptionalModuleFiles::writePrivate("new", folder / "private" / "target.json");
             return folder / "private" / "target.json";
         }},
        {"the published module catalog's kept copy", saveCatalogCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        CoreLoop loop(2);
        std::vector<FileSystemCall> calls;
        fs::path target;
        {
            FileSystemCallLog log;
            target = c.write(folder, loop);
            calls = log.calls();
        }
        const auto renamed = renameOnto(calls, target);
        ASSERT_TRUE(renamed) << target;
        EXPECT_TRUE(flushedBetween(calls, target.parent_path(), *renamed + 1, calls.size()))
            << "nothing flushed " << target.parent_path() << " after the rename";
    }
}

class ModuleInstallDurabilityIntegrationTest : public ::testing::Test, public ModuleManagerHarness {};

TEST_F(ModuleInstallDurabilityIntegrationTest, TheInstalledTreeReachesTheDiskBeforeTheReceiptAndTheReceiptAfterIt) {
    const BuiltModulePackage first = visionPackage("1.0.0");
    const BuiltModulePackage second = visionPackage("2.0.0");
    struct Case {
        const char* name;
        std::vector<BuiltModulePackage> installedBefore;
        BuiltModulePackage installed;
    };
    for (const Case& c : {Case{"first installation", {}, first}, Case{"update", {first}, second}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(optionalRoot);
        for (const auto& earlier : c.installedBefore) {
            publish({earlier});
            ASSERT_EQ(install(manager(), vision).state, ModuleInstallationState::ready);
        }
        publish({c.installed});
        auto installer = manager();
        std::vector<FileSystemCall> calls;
        {
            FileSystemCallLog log;
            ASSERT_EQ(install(installer, vision).state, ModuleInstallationState::ready);
            calls = log.calls();
        }
        const auto root = this->root(installer, vision);
        ASSERT_TRUE(root);
        const auto moved = renameOnto(calls, *root);
        const auto receipted = renameOnto(calls, receipt(vision));
        ASSERT_TRUE(moved);
        ASSERT_TRUE(receipted);
        ASSERT_LT(*moved, *receipted);

        // Each file's contents and record, each folder's entries, and the folders that gained the
        // new version's name and the receipt's folder.
        std::vector<fs::path> promised{*root, root->parent_path(), optionalRoot};
        for (const auto& entry : fs::recursive_directory_iterator(*root)) promised.push_back(entry.path());
        std::vector<std::string> unflushed;
        for (const auto& path : promised) {
            if (!flushedBetween(calls, path, *moved + 1, *receipted)) unflushed.push_back(path.string());
        }
        EXPECT_TRUE(unflushed.empty()) << unflushed.size() << " of " << promised.size()
                                       << " were not flushed between the move and the receipt, the first "
                                       << (unflushed.empty() ? std::string() : unflushed.front());
        EXPECT_TRUE(flushedBetween(calls, receipt(vision).parent_path(), *receipted + 1, calls.size()))
            << "the receipt's folder was not flushed after its rename";
    }
}

}  // namespace
