/*
 * Shows that an update of a module arrives through a signed feed. A PublishedModuleCatalogStore
 * fetches the feed from the harness's HTTPS server and keeps a copy under the app's paths. The
 * manager asks it for a refresh and then offers the newer version next to the one installed. A
 * download whose bytes do not verify leaves the status, the root and the version folders as they
 * were. The good archive then replaces the old version and removes its folder. A manager made
 * later takes the same status from the store's kept copy.
 */
#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "Modules/ModuleFixtures.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/ModuleTestSupport.h"
#include "Modules/PublishedModuleCatalogStore.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

constexpr auto vision = OptionalModuleID::vision;

class OptionalModuleManagerUpdateIntegrationTest : public ::testing::Test, public ModuleManagerHarness {
protected:
    // Held for the whole test, so that text such as the "Verifying" progress phase is produced in
    // English.
    LanguageScope english{AppLanguage(AppLanguage::en)};
    // The signer keeps its keys in the test folder, and the store below is configured to verify
    // with them.
    FeedSigner signer{folder.path()};

    std::shared_ptr<PublishedModuleCatalogStore> store() {
        // The settings give the feed and latest URLs on the test server, the bundle identifier,
        // the app version, the copies folder, a live fetch trusting the server's CA, and the
        // harness's blocking pool.
        PublishedModuleCatalogStore::Settings settings{server.url("/feed/modules.json"),
                                                       signer.configuration(server.url("/feed/latest.json")),
                                                       "com.stagora.app",
                                                       "1.5.0",
                                                       PublishedModuleCatalogStore::directory(paths),
                                                       PublishedModuleCatalogStore::liveFetch(http, server.caFile()),
                                                       {},
                                                       &loop.blockingPool()};
        return std::make_shared<PublishedModuleCatalogStore>(std::move(settings));
    }
    std::string feed(const BuiltModulePackage& built) {
        const auto entry = FeedSigner::entry(nlohmann::json::parse(built.package.toJSON().dump()));
        // Wraps the package's own JSON as the only entry of a signed catalog payload whose first
        // argument is 1.
        return signer.envelope(FeedSigner::catalogPayload(1, nlohmann::json::array({entry})));
    }
};

TEST_F(OptionalModuleManagerUpdateIntegrationTest, ANewerSignedPackageIsOfferedAndReplacesTheOldVersion) {
    const auto first = visionPackage("1.0.0");
    const auto second = visionPackage("2.0.0", "newer weights");
    publish({first});
    // Set on the harness before the managers below are made.
    published = store();
    auto manager = this->manager();
    install(manager, vision);
    const auto oldRoot = *root(manager, vision);
    // Only the installed version is known at this point, so there is no update to offer.
    EXPECT_FALSE(status(manager, vision).update);

    serveFeed(feed(second));
    // Returns true because the store brought a catalog that lists 2.0.0.
    EXPECT_TRUE(loop.runUntilComplete(manager->refreshPublishedCatalog()));
    const auto offered = inspect(manager)[static_cast<std::size_t>(vision)];
    EXPECT_EQ(offered.state, ModuleInstallationState::ready);
    EXPECT_EQ(offered.version, "1.0.0");
    ASSERT_TRUE(offered.update);
    // The offer carries the newer version and both byte sizes taken from the 2.0.0 package.
    EXPECT_EQ(*offered.update, (ModuleUpdateOffer{"2.0.0", second.package.downloadBytes, second.package.installedBytes}));

    // A broken download of the update leaves the version in use as it was.
    std::string broken = second.archive;
    // XOR with 0x11 flips two bits of the byte a third of the way in, so the archive no longer
    // matches its sha256.
    broken[broken.size() / 3] ^= 0x11;
    serve(second.package.sha256, broken);
    ProgressLog progress;
    // outcomeOf runs the install and reduces the error it ends with to its name.
    EXPECT_EQ(outcomeOf([&] { install(manager, vision, progress.callback()); }), "corruptPackage");
    EXPECT_EQ(status(manager, vision), offered);
    EXPECT_EQ(root(manager, vision), oldRoot);
    // Only the old version's folder is left, so nothing of the failed download was kept as a
    // version.
    EXPECT_EQ(TestFolder::names(optionalRoot / "vision"), std::vector<std::string>{oldRoot.filename().string()});
    // The last phase reported is Verifying, because the damage is found after the download, while
    // it is checked.
    EXPECT_EQ(progress.snapshot().back().phase, "Verifying");

    serve(second.package.sha256, second.archive);
    const auto updated = install(manager, vision);
    EXPECT_EQ(updated.state, ModuleInstallationState::ready);
    EXPECT_EQ(updated.version, "2.0.0");
    EXPECT_FALSE(updated.update);
    const auto newRoot = *root(manager, vision);
    EXPECT_NE(newRoot, oldRoot);
    // The superseded folder is removed once the update is ready, which leaves the new root alone.
    EXPECT_EQ(TestFolder::names(optionalRoot / "vision"), std::vector<std::string>{newRoot.filename().string()});

    // A later manager knows the published catalog from the store's kept copy.
    auto later = this->manager();
    // The later manager reports an identical status, update field included, from the kept catalog
    // copy alone.
    EXPECT_EQ(inspect(later)[static_cast<std::size_t>(vision)], updated);
}

}  // namespace
