/*
 * Tests AppUpdater with every outside effect replaced through its Environment. The feed comes from
 * the fixture's optional string, downloads write the fixture's archive (or `served` when set) into
 * the partial file, free space is the `available` field, and the system version is fixed. Each
 * test drives prepare, check, discardDownloads or removeInstalledDownloads and then inspects the
 * updates folder to pin which files each outcome keeps or deletes. prepare results are folded into
 * an Outcome variant, so rows of cases compare with a single EXPECT_EQ. Busy state and
 * cancellation are tested with timers and promises that hold a preparation at a chosen step.
 */
#include "SignedFeeds/AppUpdateError.h"
#include "Updates/AppUpdater.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "Modules/OptionalModuleError.h"
#include "Platform/CoreLoop.h"
#include "Support/UUID.h"
#include "Updates/AppUpdateFeedVerifier.h"
#include "Updates/UpdateFixtures.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;
using Case = AppUpdateError::Case;

namespace {

// Empty marker for a cancelled preparation; the defaulted equality lets Outcome values compare
// directly.
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
using Outcome = std::variant<fs::path, Case, Cancelled>;

// Renders an Outcome for failure messages; errors show their reason code, not the enum value.
std::string describe(const Outcome& outcome) {
    if (auto* path = std::get_if<fs::path>(&outcome)) return "staged " + path->string();
    if (auto* error = std::get_if<Case>(&outcome)) return "error " + AppUpdateError(*error).reasonCode();
    return "cancelled";
}

// File names built with this match the archive names the updater uses on this machine; names with
// another architecture stand for foreign downloads.
const std::string arch(OptionalModuleCatalog::buildArchitecture());

class AppUpdaterTest : public ::testing::Test {
protected:
    AppUpdaterTest() {
        // The archive must exist before the release, because releaseFor takes its bytes; the
        // release used for the Info.plist is built with an empty archive.
        archive = buildZip(bundleEntries(releaseInfo(releaseFor(""))));
        release = releaseFor(archive);
        environment = AppUpdater::Environment::live(loop.blockingPool(), nullptr);
        environment.fetchFeed = [this](std::string) -> asio::awaitable<std::string> {
            // An unset feed throws a plain runtime_error, which check reports as feedUnavailable.
            if (!feed) throw std::runtime_error("offline");
            co_return *feed;
        };
        // Serves `archive`, continuing what the partial file already holds.
        environment.download = [this](AppUpdateRelease, fs::path partial, AppUpdater::DownloadProgress progress)
            -> asio::awaitable<void> {
            // Counts calls, so tests can prove the updater refused before downloading at all.
            // resumedFrom records how many bytes the partial already held, which shows where a
            // real transfer would resume.
            downloads++;
            const std::string held = fs::exists(partial) ? TestFolder::read(partial) : std::string();
            resumedFrom = static_cast<std::int64_t>(held.size());
            TestFolder::write(partial, served ? *served : archive);
            // Reports the finished file size once, so a full download produces exactly one
            // Downloading report at the total.
            progress(static_cast<std::int64_t>(fs::file_size(partial)));
            co_return;
        };
        // Captures this, so `available` is read at each call and tests can change it between
        // preparations.
        environment.availableBytes = [this](const fs::path&) { return available; };
        environment.systemVersion = {2, 36, 0};
    }

    // Builds the updater with whatever hooks `environment` holds at the time of the call, so tests
    // set hooks first and then call this.
    std::shared_ptr<AppUpdater> updater(std::string currentVersion = "1.2.0") {
        return std::make_shared<AppUpdater>(signer.configuration(), root, std::move(currentVersion), "com.stagora.app",
                                            environment);
    }

    // The CoreLoop runs two threads, so progress reports are appended under the mutex.
    // Cancellation becomes Cancelled and update errors become their case; any other exception
    // escapes and fails the test.
    Outcome prepare(const std::shared_ptr<AppUpdater>& up, const AppUpdateRelease& which) {
        try {
            auto progress = [this](const AppUpdateProgress& report) {
                std::lock_guard lock(mutex);
                reports.push_back(report);
            };
            return loop.runUntilComplete(up->prepare(which, progress));
        } catch (const AppUpdateError& error) {
            return error.value();
        } catch (const CancellationError&) {
            return Cancelled{};
        }
    }
    Outcome prepare() { return prepare(updater(), release); }

    fs::path partial() const { return root / (AppUpdateRelease::archiveName(release.version) + ".partial"); }
    // Lists only names starting with "staged-" (rfind at position 0 is a prefix test) and returns
    // empty when the updates folder does not exist yet.
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> found;
        if (!fs::exists(root)) return found;
        for (const auto& name : TestFolder::names(root)) {
            if (name.rfind("staged-", 0) == 0) found.push_back(name);
        }
        return found;
    }
    void touch(const std::string& name) {
        fs::create_directories(root);
        TestFolder::write(root / name, "x");
    }

    CoreLoop loop{2};
    TestFolder folder;
    fs::path root = folder / "Updates";
    FeedSigner signer{folder.path()};
    std::string archive;
    std::optional<std::string> served;
    AppUpdateRelease release;
    AppUpdater::Environment environment;
    std::optional<std::string> feed;
    // Defaults to a terabyte, so the free-space rule never blocks unless a test lowers it.
    std::int64_t available = std::int64_t(1) << 40;
    int downloads = 0;
    // -1 until the download hook runs, so a refused preparation leaves it there.
    std::int64_t resumedFrom = -1;
    std::mutex mutex;
    std::vector<AppUpdateProgress> reports;
};

}  // namespace

TEST_F(AppUpdaterTest, StagesAVerifiedBundle) {
    LanguageScope english(AppLanguage::en);
    // Seeds another version's partial, an old staging folder and a log, to see which of them a
    // successful preparation clears.
    touch("Stagora-1.1.0-" + arch + ".zip.partial");
    fs::create_directories(root / "staged-OLD.noindex/Stagora.app");
    touch("install-update.log");

    const Outcome outcome = prepare();
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << describe(outcome);
    const fs::path app = std::get<fs::path>(outcome);
    EXPECT_EQ(app.filename(), "Stagora.app");
    const std::string staging = app.parent_path().filename().string();
    EXPECT_EQ(app.parent_path().parent_path(), root);
    // Exactly one staging folder remains: the old one was removed and only the new one was made.
    ASSERT_EQ(stagingFolders(), std::vector<std::string>{staging});
    // The name is "staged-", a 36-character UUID, then ".noindex"; the next checks require the
    // UUID in the same form uuidString prints.
    EXPECT_EQ(staging.size(), std::string("staged-").size() + 36 + std::string(".noindex").size());
    EXPECT_TRUE(UUID::parse(staging.substr(7, 36)));
    EXPECT_EQ(staging.substr(7, 36), UUID::parse(staging.substr(7, 36))->uuidString());
    EXPECT_EQ(TestFolder::mode(app.parent_path()), 0700u);
    EXPECT_EQ(TestFolder::mode(root), 0700u);
    for (const auto& program : AppUpdater::bundlePrograms()) {
        EXPECT_EQ(TestFolder::mode(app / "Contents/MacOS" / program), 0755u) << program;
    }
    // A resource whose name holds a space and parentheses must come through extraction unchanged.
    EXPECT_EQ(TestFolder::read(app / "Contents/Resources/catalog (1).json"), "{}");
    // Other versions' partial archives go; this one stays for a later clean-up.
    EXPECT_FALSE(fs::exists(root / ("Stagora-1.1.0-" + arch + ".zip.partial")));
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_TRUE(fs::exists(root / "install-update.log"));

    const std::int64_t total = release.archive.byteSize;
    // With English forced by the scope, the updater reports one Downloading and one Verifying
    // step, both at the full archive size.
    const std::vector<AppUpdateProgress> expected{{total, total, "Downloading"}, {total, total, "Verifying"}};
    EXPECT_EQ(reports, expected);
    EXPECT_FALSE(updater()->busy());
}

TEST_F(AppUpdaterTest, SystemVersionDecides) {
    struct Row {
        std::string minimum;
        AppUpdater::SystemVersion running;
        bool supported;
    };
    // Missing parts of the minimum count as zero: "2.36" needs 2.36.0 and "2" needs 2.0.0.
    // Comparison runs part by part, so 2.36.9 is below "2.37" and 2.99.99 is below "3".
    const std::vector<Row> rows{{"2.36", {2, 36, 0}, true},     {"2.37", {2, 36, 9}, false}, {"2.36.1", {2, 36, 1}, true},
                                {"2.36.1", {2, 36, 0}, false},  {"3", {2, 99, 99}, false},   {"2", {2, 0, 0}, true},
                                {"1.99.99", {2, 0, 0}, true}};
    for (const auto& row : rows) {
        environment.systemVersion = row.running;
        fs::remove_all(root);
        AppUpdateRelease wanted = release;
        wanted.minimumSystemVersion = row.minimum;
        const Outcome outcome = prepare(updater(), wanted);
        if (row.supported) {
            EXPECT_TRUE(std::holds_alternative<fs::path>(outcome)) << row.minimum << " " << describe(outcome);
        } else {
            EXPECT_EQ(outcome, Outcome(Case::unsupportedSystem)) << row.minimum;
            // An unsupported system is refused before the updates folder is even created.
            EXPECT_FALSE(fs::exists(root)) << "a refused release touched the updates folder";
        }
    }
    // Parsing skips pieces that are not numbers and empty pieces, then keeps the first three
    // numbers: "2.x.36" gives 2.36.0 and "2..3.4.5" gives 2.3.4.
    EXPECT_EQ(AppUpdater::systemVersion("2.x.36"), (AppUpdater::SystemVersion{2, 36, 0}));
    EXPECT_EQ(AppUpdater::systemVersion("2..3.4.5"), (AppUpdater::SystemVersion{2, 3, 4}));
}

TEST_F(AppUpdaterTest, FreeSpaceRule) {
    const std::int64_t total = release.archive.byteSize;
    // Same value that PinsTheDefaults checks for AppUpdater::spaceReserveBytes.
    const std::int64_t reserve = 268'435'456;
    for (const std::int64_t held : {std::int64_t(0), total / 2, total}) {
        // Room for the rest of the download, four more archive sizes and the reserve. For held =
        // total/2 that is total/2 + 4·total + reserve, and one byte less must be refused.
        const std::int64_t required = (total - held) + 4 * total + reserve;
        for (const std::int64_t offered : {required - 1, required}) {
            fs::remove_all(root);
            fs::create_directories(root / "staged-A.noindex");
            touch("Stagora-0.9.0-" + arch + ".zip.partial");
            // The partial already holds `held` bytes, so the space still to download shrinks as it
            // grows.
            TestFolder::write(partial(), archive.substr(0, static_cast<std::size_t>(held)));
            available = offered;
            downloads = 0;
            const Outcome outcome = prepare();
            if (offered < required) {
                EXPECT_EQ(outcome, Outcome(Case::insufficientSpace)) << held;
                EXPECT_EQ(downloads, 0);
                // On refusal the download never ran and the partial keeps its size, yet the old
                // staging folder and the other version's partial were removed, so cleanup happens
                // before the space check.
                EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial())), held);
                EXPECT_TRUE(stagingFolders().empty());
                EXPECT_FALSE(fs::exists(root / ("Stagora-0.9.0-" + arch + ".zip.partial")));
            } else {
                EXPECT_TRUE(std::holds_alternative<fs::path>(outcome)) << held << " " << describe(outcome);
                // On success the download started from what the partial already held.
                EXPECT_EQ(resumedFrom, held);
            }
        }
    }
}

TEST_F(AppUpdaterTest, DownloadFailuresMap) {
    struct Row {
        std::string name;
        std::function<void()> fail;
        Outcome expected;
    };
    // Download errors map to cases: a corrupt package becomes corruptArchive, cancellation stays
    // cancellation, and every other listed error becomes downloadFailed.
    const std::vector<Row> rows{
        {"corrupt package", [] { throw OptionalModuleError::corruptPackage(); }, Case::corruptArchive},
        {"retries used up", [] { throw OptionalModuleError::downloadFailed(); }, Case::downloadFailed},
        {"unsafe partial", [] { throw OptionalModuleError::unsafePath(); }, Case::downloadFailed},
        {"file error",
         [] { throw fs::filesystem_error("disk", std::make_error_code(std::errc::io_error)); },
         Case::downloadFailed},
        {"cancelled", [] { throw CancellationError(); }, Cancelled{}},
    };
    for (const auto& row : rows) {
        fs::remove_all(root);
        environment.download = [&row](AppUpdateRelease, fs::path partial, AppUpdater::DownloadProgress) -> asio::awaitable<void> {
            TestFolder::write(partial, "half");
            row.fail();
            co_return;
        };
        EXPECT_EQ(prepare(), row.expected) << row.name;
        // The updater never deletes what a failed download leaves: the next try resumes from it.
        EXPECT_EQ(TestFolder::read(partial()), "half") << row.name;
        EXPECT_TRUE(stagingFolders().empty());
    }
}

TEST_F(AppUpdaterTest, ArchiveIntegrity) {
    struct Row {
        std::string name;
        std::string served;
    };
    std::string flipped = archive;
    // Flips the lowest bit of the middle byte, so the length stays correct and only the content
    // check can catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    const std::vector<Row> rows{{"short", archive.substr(0, archive.size() - 1)},
                                {"long", archive + "x"},
                                {"other bytes", flipped}};
    for (const auto& row : rows) {
        fs::remove_all(root);
        served = row.served;
        EXPECT_EQ(prepare(), Outcome(Case::corruptArchive)) << row.name;
        // A mismatched archive is deleted, so the next try starts a fresh download instead of
        // resuming bad bytes.
        EXPECT_FALSE(fs::exists(partial())) << row.name;
        EXPECT_TRUE(stagingFolders().empty()) << row.name;
    }
}

TEST_F(AppUpdaterTest, ListingRule) {
    struct Row {
        std::string name;
        std::vector<std::string> entries;
        bool accepted;
    };
    // Exactly 200,000 entries: the bundle folder first, then 199,999 files; the next list has one
    // more to cross the limit.
    std::vector<std::string> most(200'000, "Stagora.app/");
    for (std::size_t i = 1; i < most.size(); ++i) most[i] = "Stagora.app/f" + std::to_string(i);
    std::vector<std::string> tooMany = most;
    tooMany.push_back("Stagora.app/last");
    // Every entry must lie under the bundle folder written with a trailing slash, hold no ".."
    // path piece and no NUL. Dots inside a name and a doubled slash are allowed, and an empty
    // listing is refused.
    const std::vector<Row> rows{
        {"empty", {}, false},
        {"200,000 entries", most, true},
        {"200,001 entries", tooMany, false},
        {"only the bundle folder", {"Stagora.app/"}, true},
        {"parent piece below the bundle", {"Stagora.app/", "Stagora.app/Contents/../../x"}, false},
        {"parent piece at the end", {"Stagora.app/Contents/.."}, false},
        {"another top folder", {"Stagora.app/", "Other.app/x"}, false},
        {"a longer top name", {"Stagora.appx/x"}, false},
        {"bare top name", {"Stagora.app"}, false},
        {"a NUL", {"Stagora.app/a" + std::string(1, '\0') + "b"}, false},
        {"dots inside a name", {"Stagora.app/a..b", "Stagora.app//x"}, true},
    };
    // Extraction and bundle checks are stubbed out, so the archive listing alone decides each row.
    environment.extract = [](fs::path, fs::path) -> asio::awaitable<void> { co_return; };
    environment.verifyBundle = [](const fs::path&, const AppUpdateRelease&, const std::string&) {};
    for (const auto& row : rows) {
        fs::remove_all(root);
        environment.listArchive = [&row](fs::path) -> asio::awaitable<std::vector<std::string>> { co_return row.entries; };
        const Outcome outcome = prepare();
        if (row.accepted) {
            EXPECT_TRUE(std::holds_alternative<fs::path>(outcome)) << row.name << " " << describe(outcome);
            EXPECT_TRUE(fs::exists(partial())) << row.name;
        } else {
            EXPECT_EQ(outcome, Outcome(Case::corruptArchive)) << row.name;
            // A refused listing deletes the partial and leaves no staging folder, just like a
            // content mismatch.
            EXPECT_FALSE(fs::exists(partial())) << row.name;
            EXPECT_TRUE(stagingFolders().empty()) << row.name;
        }
    }
}

TEST_F(AppUpdaterTest, HostileArchivesAreCorrupt) {
    auto withLink = bundleEntries(releaseInfo(release));
    ZipEntry link = zipEntry("Stagora.app/Contents/Resources/escape", "/etc");
    // The Unix mode marks this entry as a symbolic link pointing outside the bundle.
    link.unixMode = 0120777;
    withLink.push_back(link);
    auto repeated = bundleEntries(releaseInfo(release));
    // Duplicates the last entry, so the same path appears twice in the archive.
    repeated.push_back(repeated.back());
    auto unsafe = bundleEntries(releaseInfo(release));
    unsafe.push_back(zipEntry("Stagora.app/Contents/Resources/../../outside", "x"));
    for (const auto& entries : {withLink, repeated, unsafe}) {
        fs::remove_all(root);
        served = buildZip(entries);
        const AppUpdateRelease hostile = releaseFor(*served);
        EXPECT_EQ(prepare(updater(), hostile), Outcome(Case::corruptArchive));
        EXPECT_FALSE(fs::exists(root / (AppUpdateRelease::archiveName(hostile.version) + ".partial")));
        EXPECT_TRUE(stagingFolders().empty());
    }
    // The traversal entry never landed outside the updates folder, so it was refused before
    // anything was written.
    EXPECT_FALSE(fs::exists(folder / "outside"));
}

TEST_F(AppUpdaterTest, ExtractionFailures) {
    struct Row {
        std::string name;
        std::function<void()> fail;
        Case expected;
        bool partialKept;
    };
    // Extraction errors pass through by case: corruptArchive deletes the partial, any other update
    // error keeps it, and a file error becomes invalidBundle while keeping the partial.
    const std::vector<Row> rows{
        {"broken archive", [] { throw AppUpdateError(Case::corruptArchive); }, Case::corruptArchive, false},
        {"other update error", [] { throw AppUpdateError(Case::insufficientSpace); }, Case::insufficientSpace, true},
        {"file error", [] { throw fs::filesystem_error("disk", std::make_error_code(std::errc::no_space_on_device)); },
         Case::invalidBundle, true},
    };
    for (const auto& row : rows) {
        fs::remove_all(root);
        environment.extract = [&row](fs::path, fs::path destination) -> asio::awaitable<void> {
            TestFolder::write(destination / "half", "x");
            row.fail();
            co_return;
        };
        EXPECT_EQ(prepare(), Outcome(row.expected)) << row.name;
        EXPECT_EQ(fs::exists(partial()), row.partialKept) << row.name;
        // The staging folder goes in every row, even though extraction had already written a file
        // into it.
        EXPECT_TRUE(stagingFolders().empty()) << row.name;
    }
}

TEST_F(AppUpdaterTest, StagedBundleFaultsRemoveTheStagingOnly) {
    struct Row {
        std::string name;
        std::map<std::string, std::string> info;
        std::map<std::string, std::string> programs;
    };
    // Returns the release's plist values with one key replaced, or removed when the value is
    // nullopt.
    auto info = [this](std::string key, std::optional<std::string> value) {
        auto values = releaseInfo(release);
        if (value) {
            values[key] = *value;
        } else {
            values.erase(key);
        }
        return values;
    };
    const std::vector<Row> rows{
        {"development flavour", info("StagoraBuildFlavor", "development"), {}},
        {"flavour missing", info("StagoraBuildFlavor", std::nullopt), {}},
        {"another release date", info("StagoraReleasedAt", "2026-11-02T09:30:01Z"), {}},
        {"another version", info("CFBundleShortVersionString", "1.3.1"), {}},
        {"another identifier", info("CFBundleIdentifier", "com.stagora.beta"), {}},
        {"a script for a program", releaseInfo(release), {{"StagoraApp", "#!/bin/sh\nexit 0\n"}}},
        {"a program of another machine", releaseInfo(release), {{"StagoraAudioTool", foreignProgramBytes()}}},
    };
    for (const auto& row : rows) {
        fs::remove_all(root);
        served = buildZip(bundleEntries(row.info, row.programs));
        const AppUpdateRelease faulty = releaseFor(*served);
        EXPECT_EQ(prepare(updater(), faulty), Outcome(Case::invalidBundle)) << row.name;
        EXPECT_TRUE(stagingFolders().empty()) << row.name;
        // A bad bundle removes only the staging folder; the partial stays, since its bytes matched
        // the feed.
        EXPECT_TRUE(fs::exists(root / (AppUpdateRelease::archiveName(faulty.version) + ".partial"))) << row.name;
    }
}

TEST_F(AppUpdaterTest, VerifyBundleChecksEveryProgram) {
    const fs::path app = folder / "Stagora.app";
    fs::create_directories(app / "Contents/MacOS");
    TestFolder::write(app / "Contents/Info.plist", infoPlistText(releaseInfo(release)));
    for (const auto& program : AppUpdater::bundlePrograms()) TestFolder::write(app / "Contents/MacOS" / program, programBytes(), 0755);
    EXPECT_NO_THROW(AppUpdater::verifyBundle(app, release, "com.stagora.app"));

    struct Row {
        std::string name;
        std::function<void(const fs::path&)> spoil;
    };
    // One program is spoiled per row and restored before the next, so each row tests exactly one
    // fault.
    const fs::path fontExtractor = app / "Contents/MacOS/StagoraFontExtractor";
    // Each program must be a regular executable file, not a link or folder, complete and built for
    // this machine.
    const std::vector<Row> rows{
        {"missing", [](const fs::path& file) { fs::remove(file); }},
        {"not executable", [](const fs::path& file) { ::chmod(file.c_str(), 0644); }},
        {"a link to a program", [](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink("/usr/bin/true", file);
         }},
        {"a folder", [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"cut short", [](const fs::path& file) { TestFolder::write(file, programBytes().substr(0, 20), 0755); }},
        {"another machine", [](const fs::path& file) { TestFolder::write(file, foreignProgramBytes(), 0755); }},
    };
    for (const auto& row : rows) {
        // remove_all is needed because the folder row leaves a directory at this path.
        fs::remove_all(fontExtractor);
        TestFolder::write(fontExtractor, programBytes(), 0755);
        row.spoil(fontExtractor);
        try {
            AppUpdater::verifyBundle(app, release, "com.stagora.app");
            ADD_FAILURE() << row.name << " passed";
        } catch (const AppUpdateError& error) {
            EXPECT_EQ(error.value(), Case::invalidBundle) << row.name;
        }
    }
    fs::remove_all(fontExtractor);
    TestFolder::write(fontExtractor, programBytes(), 0755);
    fs::remove(app / "Contents/Info.plist");
    // Without the Info.plist the bundle is refused too.
    EXPECT_THROW(AppUpdater::verifyBundle(app, release, "com.stagora.app"), AppUpdateError);
}

TEST_F(AppUpdaterTest, BusyWhilePreparing) {
    // Expires at the end of time, so the waiting download resumes only when the timer is
    // cancelled.
    auto gate = std::make_shared<asio::steady_timer>(loop.executor(), asio::steady_timer::time_point::max());
    auto opened = std::make_shared<bool>(false);
    environment.download = [this, gate, opened](AppUpdateRelease, fs::path partial, AppUpdater::DownloadProgress)
        -> asio::awaitable<void> {
        TestFolder::write(partial, archive.substr(0, 10));
        std::tuple<asio::error_code> waited = co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)waited;
        // Cancelling the gate wakes the waiter in both cases; `opened` tells the intended go-ahead
        // apart from a cancellation.
        if (!*opened) throw CancellationError();
        TestFolder::write(partial, archive);
    };
    auto up = updater();
    auto scenario = [](std::shared_ptr<AppUpdater> up, AppUpdateRelease release, fs::path root,
                       std::shared_ptr<asio::steady_timer> gate, std::shared_ptr<bool> opened) -> asio::awaitable<void> {
        Executor executor = co_await asio::this_coro::executor;
        Task<fs::path> first = spawnTask(executor, up->prepare(release, {}));
        // The spawned preparation has already marked the updater busy, so a second one fails with
        // busy and does not queue.
        EXPECT_TRUE(up->busy());
        try {
            fs::path second = co_await up->prepare(release, {});
            ADD_FAILURE() << "a second preparation ran: " << second;
        } catch (const AppUpdateError& error) {
            EXPECT_EQ(error.value(), Case::busy);
        }
        EXPECT_TRUE(up->busy());
        TestFolder::write(root / "Stagora-1.0.0-x.zip.partial", "x");
        fs::create_directories(root / "staged-LATE.noindex");
        try {
            // Discarding during a preparation throws busy.
            up->discardDownloads();
            ADD_FAILURE() << "discarding ran during a preparation";
        } catch (const AppUpdateError& error) {
            EXPECT_EQ(error.value(), Case::busy);
        }
        // removeInstalledDownloads is allowed while busy but neither throws nor removes the
        // staging folder and partial created during the preparation.
        up->removeInstalledDownloads();
        EXPECT_TRUE(fs::exists(root / "staged-LATE.noindex"));
        EXPECT_TRUE(fs::exists(root / "Stagora-1.0.0-x.zip.partial"));
        *opened = true;
        gate->cancel();
        fs::path staged = co_await first.join();
        EXPECT_TRUE(fs::exists(staged / "Contents/Info.plist"));
        EXPECT_FALSE(up->busy());
    };
    loop.runUntilComplete(scenario(up, release, root, gate, opened));
    up->removeInstalledDownloads();
    // Once no longer busy, a sweep by the 1.2.0 updater removes every staging folder, including
    // the one just staged.
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(AppUpdaterTest, CancelledPreparationKeepsThePartialArchive) {
    auto gate = std::make_shared<asio::steady_timer>(loop.executor(), asio::steady_timer::time_point::max());
    environment.download = [this, gate](AppUpdateRelease, fs::path partial, AppUpdater::DownloadProgress)
        -> asio::awaitable<void> {
        TestFolder::write(partial, archive.substr(0, 10));
        std::tuple<asio::error_code> waited = co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled wait reports an error code, which becomes CancellationError inside the
        // download.
        if (std::get<0>(waited)) throw CancellationError();
    };
    auto up = updater();
    auto scenario = [](std::shared_ptr<AppUpdater> up, AppUpdateRelease release) -> asio::awaitable<bool> {
        Executor executor = co_await asio::this_coro::executor;
        Task<fs::path> running = spawnTask(executor, up->prepare(release, {}));
        // Cancels straight away, while the download hook is parked on the gate.
        running.cancel();
        try {
            fs::path staged = co_await running.join();
            (void)staged;
        } catch (const CancellationError&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(loop.runUntilComplete(scenario(up, release)));
    EXPECT_FALSE(up->busy());
    // The ten bytes written before cancellation stay for a later resume, and no staging folder is
    // left.
    EXPECT_EQ(TestFolder::read(partial()), archive.substr(0, 10));
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(AppUpdaterTest, ChecksRunToTheirEndOnceBegun) {
    // A pause pressed while the staged bundle is being checked is noticed by nobody: the checks
    // finish and their result stands.
    auto started = std::make_shared<std::promise<void>>();
    auto release_ = std::make_shared<std::promise<void>>();
    auto proceed = release_->get_future().share();
    // Signals that checks began, then blocks until the scenario allows them to go on, and runs the
    // real verification after that.
    environment.verifyBundle = [started, proceed](const fs::path& app, const AppUpdateRelease& which, const std::string& id) {
        started->set_value();
        proceed.wait();
        AppUpdater::verifyBundle(app, which, id);
    };
    auto startedFuture = std::make_shared<std::future<void>>(started->get_future());
    auto up = updater();
    auto scenario = [](std::shared_ptr<AppUpdater> up, AppUpdateRelease release, std::shared_ptr<std::future<void>> started,
                       std::shared_ptr<std::promise<void>> proceed) -> asio::awaitable<fs::path> {
        Executor executor = co_await asio::this_coro::executor;
        Task<fs::path> running = spawnTask(executor, up->prepare(release, {}));
        while (started->wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await sleepFor(std::chrono::milliseconds(1));
        // The cancel comes after the checks started; join must still return the staged path, not
        // throw.
        running.cancel();
        proceed->set_value();
        fs::path staged = co_await running.join();
        co_return staged;
    };
    const fs::path app = loop.runUntilComplete(scenario(up, release, startedFuture, release_));
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/StagoraApp"));
    EXPECT_FALSE(up->busy());
}

TEST_F(AppUpdaterTest, DiscardDownloads) {
    // Seeds partials of this and another architecture plus a log, a launch marker and a resume
    // file.
    for (const auto& name : {"Stagora-1.3.0-" + arch + ".zip.partial", std::string("Stagora-9.0.0-arm64.zip.partial"),
                             std::string("install-update.log"), std::string("launched-1.2.0"), std::string("resume-runtime")}) {
        touch(name);
    }
    fs::create_directories(root / "staged-A.noindex/Stagora.app/Contents");
    fs::create_directories(root / "previous.noindex/Contents");
    updater()->discardDownloads();
    auto names = TestFolder::names(root);
    std::sort(names.begin(), names.end());
    // Every partial and staging folder goes, whatever its version or architecture; the log,
    // markers, previous bundle and resume file stay.
    EXPECT_EQ(names, (std::vector<std::string>{"install-update.log", "launched-1.2.0", "previous.noindex", "resume-runtime"}));

    fs::remove_all(root);
    // A missing updates folder is not an error.
    EXPECT_NO_THROW(updater()->discardDownloads());
}

TEST_F(AppUpdaterTest, RemoveInstalledDownloads) {
    struct Row {
        std::string name;
        bool removedWithMarker;
        bool removedWithoutMarker;
    };
    // Each row has its outcome with and without the launch marker of the running 1.2.0. Staging
    // folders, older and unreadable markers and partials of this architecture at or below 1.2.0
    // always go, newer ones and other architectures stay. The previous bundle goes only once the
    // marker proves the running version started.
    const std::vector<Row> rows{
        {"staged-X.noindex", true, true},
        {"previous.noindex", true, false},
        {"previous", true, false},
        {"launched-1.1.0", true, true},
        {"launched-1.3.0", false, false},
        {"launched-junk", true, true},
        {"Stagora-1.1.0-" + arch + ".zip.partial", true, true},
        {"Stagora-1.2.0-" + arch + ".zip.partial", true, true},
        {"Stagora-1.3.0-" + arch + ".zip.partial", false, false},
        {"Stagora-junk-" + arch + ".zip.partial", true, true},
        {"Stagora-1.0.0-arm64.zip.partial", false, false},
        {"install-update.log", false, false},
        {"resume-runtime", false, false},
    };
    for (const bool marker : {true, false}) {
        fs::remove_all(root);
        for (const auto& row : rows) {
            if (row.name.rfind("staged-", 0) == 0 || row.name.rfind("previous", 0) == 0) {
                fs::create_directories(root / row.name / "Contents");
            } else {
                touch(row.name);
            }
        }
        if (marker) touch("launched-1.2.0");
        updater("1.2.0")->removeInstalledDownloads();
        for (const auto& row : rows) {
            const bool removed = marker ? row.removedWithMarker : row.removedWithoutMarker;
            EXPECT_EQ(!fs::exists(root / row.name), removed) << row.name << (marker ? " with" : " without") << " the marker";
        }
        // The running version's own marker is kept.
        EXPECT_EQ(fs::exists(root / "launched-1.2.0"), marker);
    }

    // A running version that does not read leaves markers and partial archives alone.
    fs::remove_all(root);
    // Everything is created as a plain file here, so staging and previous names are removed even
    // when they are files.
    for (const auto& row : rows) touch(row.name);
    touch("launched-dev");
    updater("dev")->removeInstalledDownloads();
    for (const auto& row : rows) {
        // Under the unreadable version "dev" only staging and previous names go.
        const bool removed = row.name.rfind("staged-", 0) == 0 || row.name.rfind("previous", 0) == 0;
        EXPECT_EQ(!fs::exists(root / row.name), removed) << row.name << " under an unreadable version";
    }
}

TEST_F(AppUpdaterTest, CheckOffersOnlyNewerReleases) {
    struct Row {
        std::string current;
        std::string offered;
        bool offeredBack;
    };
    // Only a strictly newer version is offered: a prerelease ranks below its release, so
    // 1.3.0-beta.2 is offered 1.3.0 but 1.3.0 is not offered 1.3.0-rc.1. A current version that
    // cannot be read is never offered anything.
    const std::vector<Row> rows{{"1.2.0", "1.3.0", true},          {"1.2.0", "1.2.0", false}, {"1.2.0", "1.1.9", false},
                                {"1.3.0-beta.2", "1.3.0", true},   {"1.3.0", "1.3.0-rc.1", false},
                                {"dev", "1.3.0", false}};
    for (const auto& row : rows) {
        feed = signer.envelope(releaseJSON(row.offered).dump());
        auto offer = loop.runUntilComplete(updater(row.current)->check());
        EXPECT_EQ(offer.has_value(), row.offeredBack) << row.current << " -> " << row.offered;
        if (offer) {
            EXPECT_EQ(offer->version, row.offered);
        }
    }

    auto failure = [this]() -> std::optional<Case> {
        try {
            loop.runUntilComplete(updater()->check());
        } catch (const AppUpdateError& error) {
            return error.value();
        }
        return std::nullopt;
    };
    feed.reset();
    // No feed means unavailable, a signed but empty object is an invalid feed, and a feed signed
    // with another key fails on its signature.
    EXPECT_EQ(failure(), Case::feedUnavailable);
    feed = signer.envelope("{}");
    EXPECT_EQ(failure(), Case::invalidFeed);
    FeedSigner stranger(folder.path());
    feed = stranger.envelope(releaseJSON().dump());
    EXPECT_EQ(failure(), Case::invalidSignature);
}

TEST_F(AppUpdaterTest, PartialBytes) {
    auto up = updater();
    EXPECT_EQ(up->partialBytes(release), 0);
    fs::create_directories(root);
    TestFolder::write(partial(), "12345");
    EXPECT_EQ(up->partialBytes(release), 5);
    fs::remove(partial());
    fs::create_directory(partial());
    // A directory at the partial path counts as nothing held.
    EXPECT_EQ(up->partialBytes(release), 0);
}

TEST(AppUpdaterDefaultsTest, PinsTheDefaults) {
    using std::chrono::seconds;
    const std::vector<std::chrono::steady_clock::duration> delays{seconds(1), seconds(2), seconds(5), seconds(10), seconds(20)};
    EXPECT_EQ(AppUpdater::Environment::defaultRetryDelays(), delays);
    EXPECT_EQ(AppUpdater::Environment::Options{}.retryDelays, delays);
    EXPECT_EQ(AppUpdater::spaceReserveBytes, 268'435'456);
    EXPECT_EQ(AppUpdateFeedVerifier::maximumFeedBytes, 262'144u);
    EXPECT_EQ(AppUpdateRelease::archiveName("2.0.0"), "Stagora-2.0.0-" + arch + ".zip");
    EXPECT_EQ(AppUpdater::bundlePrograms(), (std::vector<std::string>{"StagoraApp", "StagoraKaraokePresenter", "StagoraVideoRenderer",
                                                                      "StagoraFontExtractor", "StagoraAudioTool"}));
}
