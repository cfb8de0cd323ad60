/*
 * Integration tests that drive the optional-module manager through whole installs against a
 * loopback package server and a scratch folder, using the ModuleManagerHarness helpers: publish,
 * manager, install, start and finish, inspect and outcomeOf. Each test publishes packages and
 * builds a manager, sometimes swapping one OptionalModuleInstallerIO operation (download,
 * preflight or availableBytes) for a test coroutine before the manager exists. It then checks the
 * reported status, the progress events, the files and modes on disk, the receipts and how many
 * package requests were made. The three free coroutines below are those swapped-in operations, and
 * the last test pins the constants the live operations rely on.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/ModuleTestSupport.h"
#include "LanguageScope.h"
#include "ProcessTestSupport.h"
#include "Support/StrictJSON.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixture that joins gtest with the harness, so every test reaches the harness's folders, server,
// loop and helper calls through `this`.
class OptionalModuleManagerInstallIntegrationTest : public ::testing::Test, public ModuleManagerHarness {
protected:
    // Keeps the app language English while a test runs, since phase names such as "Downloading"
    // and error messages are compared as English text.
    LanguageScope english{AppLanguage(AppLanguage::en)};
};

// The archive's bytes written straight to the destination, `cut` bytes short.
asio::awaitable<void> writeArchive(std::string archive, std::size_t cut, fs::path destination,
                                   OptionalModuleInstallerIO::Progress progress) {
    // Writes only the first size minus `cut` bytes, so `cut` must not exceed the archive size; a
    // 1000-byte archive with a cut of 1 leaves 999 bytes at the destination.
    TestFolder::write(destination, std::string_view(archive).substr(0, archive.size() - cut));
    // Progress is reported once, with the shortened count, so the manager sees a download that
    // claims to be complete at the wrong size.
    if (progress) progress(static_cast<std::int64_t>(archive.size() - cut));
    co_return;
}

// Holds the download until `release` is set; a cancellation ends the wait.
asio::awaitable<void> heldDownload(std::shared_ptr<std::atomic<bool>> entered, std::shared_ptr<std::atomic<bool>> release,
                                   std::string archive, fs::path destination) {
    // Lets the test wait until the install is really inside its download before it probes the busy
    // manager.
    entered->store(true);
    while (!release->load()) co_await sleepFor(2ms);
    // The full archive is written only after release, so the held install can then go on to verify
    // and finish normally.
    TestFolder::write(destination, archive);
}

// The live check, then what the stand-in interpreter wrote to its home folder in staging.
asio::awaitable<void> recordedPreflight(decltype(OptionalModuleInstallerIO::preflight) live,
                                        std::shared_ptr<std::vector<std::string>> records, OptionalModulePackage package,
                                        fs::path root, OptionalModuleInstallerIO::InstalledRoots installed) {
    // The real check runs first; if it throws, nothing is pushed, so `records` holds one entry per
    // preflight that passed.
    co_await live(package, root, installed);
    // The record sits beside the staging root, in its preflight-home folder, and is read here
    // while staging still exists.
    const fs::path record = root.parent_path() / "preflight-home" / "offline-check.record";
    // An empty string stands for a check that wrote no record, which keeps the indices of later
    // records aligned.
    records->push_back(fs::exists(record) ? TestFolder::read(record) : std::string());
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, InstallingReportsProgressActivatesAFreshFolderAndWritesThePrivateReceipt) {
    const auto vision = visionPackage();
    publish({vision});
    auto manager = this->manager();
    ProgressLog progress;
    const auto status = install(manager, OptionalModuleID::vision, progress.callback());

    EXPECT_EQ(status.state, ModuleInstallationState::ready);
    EXPECT_EQ(status.version, "1.0.0");
    const auto values = progress.snapshot();
    ASSERT_GE(values.size(), 2u);
    // Every event but the last must be a download event carrying the package's full size as its
    // total, with received bytes never going backwards.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        EXPECT_EQ(values[i].phase, "Downloading");
        EXPECT_EQ(values[i].totalBytes, vision.package.downloadBytes);
        if (i > 0) {
            EXPECT_GE(values[i].receivedBytes, values[i - 1].receivedBytes);
        }
    }
    // The final event switches to verifying, with both counts at the full download size.
    EXPECT_EQ(values.back(), (ModuleDownloadProgress{OptionalModuleID::vision, vision.package.downloadBytes,
                                                     vision.package.downloadBytes, "Verifying"}));

    const auto root = this->root(manager, OptionalModuleID::vision);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->parent_path(), optionalRoot / "vision");
    const std::string name = root->filename().string();
    // The folder name is the package sha256 joined to a lowercase version-4 UUID, the 4 leading
    // the third group, so each install gets a fresh folder.
    EXPECT_TRUE(std::regex_match(name, std::regex(vision.package.sha256 + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << name;
    EXPECT_EQ(TestFolder::read(*root / "model/labels.txt"), "person\nface\n");
    // Unpacking keeps the executable mode of the packaged binary.
    EXPECT_EQ(TestFolder::mode(*root / "bin/run"), 0755u);

    // The receipt is readable and writable only by its owner.
    EXPECT_EQ(TestFolder::mode(receipt(OptionalModuleID::vision)), 0600u);
    // The receipt is compact JSON with keys in exactly this order; directoryName ties it to the
    // folder found above.
    EXPECT_EQ(TestFolder::read(receipt(OptionalModuleID::vision)),
              R"({"schemaVersion":1,"id":"vision","sha256":")" + vision.package.sha256 + R"(","version":"1.0.0","directoryName":")" +
                  name + R"("})");
    EXPECT_TRUE(stagingLeftovers().empty());
    // A finished install removes its partial download file.
    EXPECT_FALSE(fs::exists(optionalRoot / ".downloads" / (vision.package.sha256 + ".part")));

    // Installed and current: answered at once, without a request and without progress.
    const std::size_t requests = packageRequests();
    ProgressLog again;
    EXPECT_EQ(install(manager, OptionalModuleID::vision, again.callback()), status);
    EXPECT_EQ(packageRequests(), requests);
    EXPECT_TRUE(again.snapshot().empty());

    // A fresh manager finds the same installation on disk.
    auto fresh = this->manager();
    // A new manager rebuilds its state from the receipt and folder on disk alone.
    const auto found = inspect(fresh);
    EXPECT_EQ(found[static_cast<std::size_t>(OptionalModuleID::vision)].state, ModuleInstallationState::ready);
    EXPECT_EQ(this->root(fresh, OptionalModuleID::vision), root);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, TheLyricsCorePassesItsChecksAndALanguageNeedsIt) {
    const auto core = lyricsSyncPackage();
    const auto russian = lyricsLanguagePackage(OptionalModuleID::lyricsSyncRu);
    publish({core, russian});
    // The live checks, with a look at what the stand-in interpreter recorded before staging goes.
    auto records = std::make_shared<std::vector<std::string>>();
    // The callback edits the IO before the manager is built, wrapping the live preflight so each
    // check also reports its record.
    auto manager = this->manager([records](OptionalModuleInstallerIO& io) {
        auto live = io.preflight;
        // `live` is captured by value, so the wrapper keeps calling the original check rather than
        // itself.
        io.preflight = [live, records](OptionalModulePackage package, fs::path root, OptionalModuleInstallerIO::InstalledRoots installed) {
            return recordedPreflight(live, records, std::move(package), std::move(root), std::move(installed));
        };
    });

    // The language package needs the core; installing it first fails with dependencyMissing.
    EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::lyricsSyncRu); }), "dependencyMissing");
    // The same install again, caught to read which module the error names as missing.
    try {
        install(manager, OptionalModuleID::lyricsSyncRu);
    } catch (const OptionalModuleError& error) {
        EXPECT_EQ(error.dependency(), OptionalModuleID::lyricsSync);
    }
    // The dependency check runs before anything is created on disk or requested from the server.
    EXPECT_FALSE(fs::exists(optionalRoot));
    EXPECT_EQ(packageRequests(), 0u);

    EXPECT_EQ(install(manager, OptionalModuleID::lyricsSync).state, ModuleInstallationState::ready);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_NE(records->at(0).find("argv\t-m\nargv\tlyrics_worker.offline_preflight"), std::string::npos) << records->at(0);

    EXPECT_EQ(install(manager, OptionalModuleID::lyricsSyncRu).state, ModuleInstallationState::ready);
    ASSERT_EQ(records->size(), 2u);
    const auto coreRoot = this->root(manager, OptionalModuleID::lyricsSync);
    ASSERT_TRUE(coreRoot);
    // The language model is checked by the installed core's interpreter.
    EXPECT_NE(records->at(1).find("argv\t" + (*coreRoot / "python/bin/python3").string()), std::string::npos) << records->at(1);
    EXPECT_NE(records->at(1).find("--language"), std::string::npos);
    // Neither check left anything in an installed tree: both still verify.
    auto fresh = this->manager();
    const auto found = inspect(fresh);
    EXPECT_EQ(found[static_cast<std::size_t>(OptionalModuleID::lyricsSync)].state, ModuleInstallationState::ready);
    EXPECT_EQ(found[static_cast<std::size_t>(OptionalModuleID::lyricsSyncRu)].state, ModuleInstallationState::ready);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, AFailedPreflightLeavesTheFirstInstallationFailedAndNothingOnDisk) {
    publish({lyricsSyncPackage("1.0.0", "exit 3")});
    auto manager = this->manager();
    EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::lyricsSync); }), "failedPreflight");
    const auto status = this->status(manager, OptionalModuleID::lyricsSync);
    EXPECT_EQ(status.state, ModuleInstallationState::failed);
    // The stored status carries the same message the thrown error gives.
    EXPECT_EQ(status.message, OptionalModuleError::failedPreflight().message());
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_FALSE(fs::exists(optionalRoot / "lyrics-sync"));
    EXPECT_FALSE(fs::exists(receipt(OptionalModuleID::lyricsSync)));
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, BadArchivesFailAFirstInstallationWithoutLeavingStaging) {
    const auto first = visionPackage("1.0.0");
    publish({first});
    struct Case {
        const char* name;
        std::size_t cut;        // bytes left off the written archive
        bool otherBytes;        // same size, other content
    };
    // Two corruptions: the archive one byte short, and the same length with its middle byte
    // flipped by XOR with 0x5a.
    for (const Case& c : {Case{"one byte short", 1, false}, Case{"other bytes", 0, true}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty optional-modules root, so the install is always a first
        // one.
        fs::remove_all(optionalRoot);
        std::string served = first.archive;
        // For a 1000-byte archive this alters byte 500 only, so size checks pass and only the
        // content check can reject it.
        if (c.otherBytes) served[served.size() / 2] ^= 0x5a;
        auto manager = this->manager([served, cut = c.cut](OptionalModuleInstallerIO& io) {
            io.download = [served, cut](OptionalModulePackage, fs::path destination, OptionalModuleInstallerIO::Progress progress) {
                return writeArchive(served, cut, std::move(destination), std::move(progress));
            };
        });
        EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), "corruptPackage");
        const auto status = this->status(manager, OptionalModuleID::vision);
        EXPECT_EQ(status.state, ModuleInstallationState::failed);
        EXPECT_EQ(status.message, OptionalModuleError::corruptPackage().message());
        // A failed first install still reports the published version.
        EXPECT_EQ(status.version, "1.0.0");
        EXPECT_TRUE(stagingLeftovers().empty());
        EXPECT_FALSE(fs::exists(optionalRoot / "vision"));
    }

}

TEST_F(OptionalModuleManagerInstallIntegrationTest, FreeSpaceMustCoverDownloadInstallAndReserve) {
    const auto vision = visionPackage();
    publish({vision});
    // Room needed is the download plus the unpacked size plus a 134,217,728-byte reserve (128
    // MiB), the same value as spaceReserveBytes.
    const std::int64_t needed = vision.package.downloadBytes + vision.package.installedBytes + 134'217'728;
    // One byte below the need must fail and exactly the need must pass, so the refusal is
    // available < needed.
    for (std::int64_t available : {needed - 1, needed}) {
        SCOPED_TRACE(available);
        fs::remove_all(optionalRoot);
        auto asked = std::make_shared<std::vector<fs::path>>();
        auto manager = this->manager([available, asked](OptionalModuleInstallerIO& io) {
            io.availableBytes = [available, asked](const fs::path& folder) {
                asked->push_back(folder);
                return available;
            };
        });
        EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), available < needed ? "insufficientSpace" : "ok");
        // Free space is asked exactly once, and only for the optional-modules root.
        EXPECT_EQ(*asked, std::vector<fs::path>{optionalRoot});
        EXPECT_TRUE(stagingLeftovers().empty());
    }
    // A volume that tells nothing about its room is not trusted with a package.
    auto live = OptionalModuleInstallerIO::live(loop.blockingPool(), folder / "Worker", folder / "partials", links());
    // An unknown amount of room is reported as an insufficientSpace error.
    EXPECT_EQ(outcomeOf([&] { live.availableBytes(folder / "missing" / "folder"); }), "insufficientSpace");
    EXPECT_GT(live.availableBytes(folder.path()), 0);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, CancelledDownloadKeepsThePartialAndTheNextInstallResumesIt) {
    const auto vision = ModulePackageBuilder(OptionalModuleID::vision, "1.0.0")
                            .file("model/weights.bin", [] {
                                std::string bytes(400'000, '\0');
                                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
                                return bytes;
                            }())
                            .build();
    publish({vision});
    const std::size_t half = vision.archive.size() / 2;
    // A request without Range stalls for 30 seconds after half the archive; a resumed request with
    // Range is served in full.
    server.setHandler([&](const HttpsRequest& request) {
        HttpsAnswer answer = LoopbackHttpsServer::rangeAnswer(vision.archive, request);
        if (!request.header("Range")) {
            answer.stallAfter = half;
            answer.stallFor = 30s;
        }
        return answer;
    });
    auto manager = this->manager();
    const auto before = status(manager, OptionalModuleID::vision);
    ProgressLog progress;
    auto task = start(manager, OptionalModuleID::vision, progress.callback());
    const fs::path partial = optionalRoot / ".downloads" / (vision.package.sha256 + ".part");
    // Waits until progress shows at least half received, so the cancel lands during the stall.
    ASSERT_TRUE(eventually([&] {
        auto values = progress.snapshot();
        return !values.empty() && values.back().receivedBytes >= static_cast<std::int64_t>(half);
    }));
    EXPECT_EQ(status(manager, OptionalModuleID::vision).state, ModuleInstallationState::downloading);
    task.cancel();
    EXPECT_EQ(outcomeOf([&] { finish(task); }), "cancelled");
    // Cancelling a download restores the exact status seen before the install began.
    EXPECT_EQ(status(manager, OptionalModuleID::vision), before);
    // The partial file is kept at exactly the bytes received, and partialBytes reports that same
    // count.
    EXPECT_EQ(fs::file_size(partial), half);
    EXPECT_EQ(onLoop([&] { return manager->partialBytes(OptionalModuleID::vision); }), static_cast<std::int64_t>(half));
    EXPECT_TRUE(stagingLeftovers().empty());

    server.clearRequests();
    EXPECT_EQ(install(manager, OptionalModuleID::vision).state, ModuleInstallationState::ready);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The resume asks for the rest from the kept length onward; with half at 1234 the header is
    // "bytes=1234-".
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(half) + "-");
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, CancelAfterVerifyingBeganLeavesNothingBehind) {
    // A check that sleeps for 30 seconds keeps verification running long enough to cancel it.
    publish({lyricsSyncPackage("1.0.0", "sleep 30")});
    auto manager = this->manager();
    ProgressLog progress;
    auto task = start(manager, OptionalModuleID::lyricsSync, progress.callback());
    // The offline check is running once the stand-in has written its record.
    ASSERT_TRUE(eventually([&] {
        // The offline check counts as running once its record appears in any staging folder.
        for (const auto& name : stagingLeftovers()) {
            if (fs::exists(optionalRoot / name / "preflight-home" / "offline-check.record")) return true;
        }
        return false;
    }));
    EXPECT_EQ(status(manager, OptionalModuleID::lyricsSync).state, ModuleInstallationState::verifying);
    EXPECT_EQ(progress.snapshot().back().phase, "Verifying");
    task.cancel();
    EXPECT_EQ(outcomeOf([&] { finish(task); }), "cancelled");
    // A cancel during verification puts the module back to available, not failed.
    EXPECT_EQ(status(manager, OptionalModuleID::lyricsSync).state, ModuleInstallationState::available);
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_FALSE(fs::exists(optionalRoot / "lyrics-sync"));
    EXPECT_FALSE(fs::exists(receipt(OptionalModuleID::lyricsSync)));
    // Here the download had completed, so the partials folder is emptied as well.
    EXPECT_TRUE(TestFolder::names(optionalRoot / ".downloads").empty());
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, WhileAnInstallRunsTheManagerIsBusyAndInspectionReadsNoReceipt) {
    const auto vision = visionPackage();
    const auto cues = ModulePackageBuilder(OptionalModuleID::cuesVst3, "1.0.0").file("a.txt", "a").build();
    publish({vision, cues});
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The download is held open, keeping the vision install in progress while other calls are
    // tried.
    auto manager = this->manager([&](OptionalModuleInstallerIO& io) {
        io.download = [entered, release, archive = vision.archive](OptionalModulePackage, fs::path destination,
                                                                   OptionalModuleInstallerIO::Progress) {
            return heldDownload(entered, release, archive, std::move(destination));
        };
    });
    auto task = start(manager, OptionalModuleID::vision);
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    // A receipt that an inspection would find unreadable.
    fs::create_directories(optionalRoot / "Receipts");
    // A one-character receipt is malformed JSON.
    TestFolder::write(receipt(OptionalModuleID::cuesVst3), "{", 0600);

    // While one install runs, every change is refused as busy, whichever module it names.
    EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::cuesVst3); }), "busy");
    EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), "busy");
    EXPECT_EQ(outcomeOf([&] { uninstall(manager, OptionalModuleID::cuesVst3); }), "busy");
    EXPECT_EQ(outcomeOf([&] { discardPartial(manager, OptionalModuleID::vision); }), "busy");
    // Inspection during the install does not read receipts, so the bad receipt leaves cues at
    // available.
    const auto during = inspect(manager);
    EXPECT_EQ(during[static_cast<std::size_t>(OptionalModuleID::cuesVst3)].state, ModuleInstallationState::available);
    EXPECT_EQ(during[static_cast<std::size_t>(OptionalModuleID::vision)].state, ModuleInstallationState::downloading);

    release->store(true);
    EXPECT_EQ(finish(task).state, ModuleInstallationState::ready);
    const auto after = inspect(manager);
    // Once the install ends, inspection reads the malformed receipt and reports cues as failed.
    EXPECT_EQ(after[static_cast<std::size_t>(OptionalModuleID::cuesVst3)].state, ModuleInstallationState::failed);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, LeftoversOfAnInterruptedRunAreSweptByTheNextInstall) {
    const auto vision = visionPackage();
    publish({vision});
    // An installation-shaped folder with no receipt behind it.
    const std::string orphan = vision.package.sha256 + "-0a1b2c3d-0000-4000-8000-000000000000";
    // A staging folder with uppercase hex in its name.
    fs::create_directories(optionalRoot / ".install-0A1B2C3D-0000-4000-8000-000000000000" / "content");
    fs::create_directories(optionalRoot / "vision" / orphan);
    auto manager = this->manager();
    install(manager, OptionalModuleID::vision);
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_FALSE(fs::exists(optionalRoot / "vision" / orphan));
    // Only the new installation's folder remains under the module folder.
    EXPECT_EQ(TestFolder::names(optionalRoot / "vision").size(), 1u);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, CatalogProblemsStopTheInstallBeforeAnyRequest) {
    auto manager = this->manager();
    // With no catalog published, the module is unavailable, yet the catalog is not flagged
    // invalid.
    EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), "unavailable");
    EXPECT_FALSE(onLoop([&] { return manager->catalogInvalid(); }));

    fs::create_directories(bundleRoot / "Contents/Resources/OptionalModules");
    // A truncated catalog marks the whole catalog invalid and blocks installs.
    TestFolder::write(bundleRoot / "Contents/Resources/OptionalModules/catalog.json", "{\"schemaVersion\":2,\"modules\":[");
    auto damaged = this->manager();
    EXPECT_TRUE(onLoop([&] { return damaged->catalogInvalid(); }));
    EXPECT_EQ(outcomeOf([&] { install(damaged, OptionalModuleID::vision); }), "invalidCatalog");

    // A package whose minimum system version is far above the running one is refused as
    // incompatible.
    auto foreign = ModulePackageBuilder(OptionalModuleID::vision, "1.0.0").file("a", "a").minimumSystem("99.0").build();
    publish({foreign});
    auto tooNew = this->manager();
    EXPECT_EQ(outcomeOf([&] { install(tooNew, OptionalModuleID::vision); }), "incompatible");
    // None of these refusals made a package request.
    EXPECT_EQ(packageRequests(), 0u);
}

TEST_F(OptionalModuleManagerInstallIntegrationTest, LinkedFoldersOnTheWayAreRefusedAndNothingIsWrittenThroughThem) {
    const auto vision = visionPackage();
    publish({vision});
    struct Case {
        const char* name;
        fs::path linked;
    };
    // Each case turns one folder or file on the install's path into a symlink.
    for (const Case& c : {Case{"optional-modules root", optionalRoot}, Case{"partial downloads", optionalRoot / ".downloads"},
                          Case{"module folder", optionalRoot / "vision"}, Case{"receipts", optionalRoot / "Receipts"},
                          Case{"the receipt", optionalRoot / "Receipts" / "vision.json"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(optionalRoot);
        const fs::path elsewhere = folder / "elsewhere";
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(c.linked.parent_path());
        // A link to nothing yet: whatever followed it would create the target.
        fs::create_symlink(elsewhere / "inside", c.linked);
        auto manager = this->manager();
        EXPECT_EQ(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), "unsafePath");
        // The link itself is left in place and never followed.
        EXPECT_TRUE(fs::is_symlink(c.linked));
        // Nothing appears at the link's target.
        EXPECT_TRUE(TestFolder::names(elsewhere).empty());
        EXPECT_FALSE(root(manager, OptionalModuleID::vision));
        EXPECT_EQ(status(manager, OptionalModuleID::vision).state, ModuleInstallationState::failed);
        if (c.linked != optionalRoot) {
            EXPECT_TRUE(stagingLeftovers().empty());
        }
    }

    // A module folder that is a file: the install fails and the file stays.
    fs::remove_all(optionalRoot);
    fs::create_directories(optionalRoot);
    // The module's folder path is taken by an ordinary file.
    TestFolder::write(optionalRoot / "vision", "mine");
    auto manager = this->manager();
    // Any failure outcome is accepted, as long as the file's content survives.
    EXPECT_NE(outcomeOf([&] { install(manager, OptionalModuleID::vision); }), "ok");
    EXPECT_EQ(TestFolder::read(optionalRoot / "vision"), "mine");
    EXPECT_TRUE(stagingLeftovers().empty());
}

TEST(OptionalModuleInstallerDefaultsTest, DefaultsOfTheLiveOperations) {
    using std::chrono::seconds;
    // Download retries wait 1, 2, 5, 10 and 20 seconds, five retries in all.
    EXPECT_EQ(OptionalModuleInstallerIO::defaultDownloadRetryDelays(),
              (std::vector<std::chrono::steady_clock::duration>{seconds(1), seconds(2), seconds(5), seconds(10), seconds(20)}));
    EXPECT_EQ(OptionalModuleManager::spaceReserveBytes, 134'217'728);
    // A receipt larger than 16,384 bytes is beyond this limit.
    EXPECT_EQ(OptionalModuleManager::maximumReceiptBytes, 16'384);
}

}  // namespace
