/*
 * Exercises AppUpdater against real loopback servers instead of stubbed environment hooks. A TLS
 * loopback server has a handler that each test swaps, a curl-backed HttpClient does the transfers,
 * and a CoreLoop runs each check or prepare coroutine to completion. The fixture builds a new
 * updater on every call, while the folder, signer and server last for the whole test. The cases
 * cover feed size and status limits, certificate trust and redirects, resuming a cut download
 * through a Range header, and refusing an archive of the wrong length. A last case has the install
 * script swap a staged bundle into place once the old process has ended.
 */
#include "Updates/AppUpdater.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Updates/AppUpdateFeedVerifier.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "LoopbackHttpsServer.h"
#include "ProcessTestSupport.h"
#include "Updates/AppUpdateInstallation.h"
#include "Platform/CoreLoop.h"
#include "Updates/UpdateFixtures.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;
using Case = AppUpdateError::Case;

namespace {

// Sleep hook that returns at once, so any wait the updater asks for costs no test time.
asio::awaitable<void> noPause(std::chrono::steady_clock::duration) { co_return; }

class AppUpdaterIntegrationTest : public ::testing::Test {
protected:
    // Points the updater at the loopback feed with current version 1.2.0, so a 1.3.0 feed counts
    // as newer. With trustServer false the server's CA file is left out, so the TLS handshake with
    // the loopback certificate cannot be verified. The five-second idle timeout bounds a stalled
    // transfer.
    std::shared_ptr<AppUpdater> updater(bool trustServer = true) {
        AppUpdater::Environment::Options options;
        if (trustServer) options.caFile = server.caFile();
        options.sleep = &noPause;
        options.download.idleTimeout = std::chrono::seconds(5);
        auto configuration = *AppUpdateConfiguration::make(server.url("/stagora/latest.json"), "stable", "test-key", signer.publicKey);
        return std::make_shared<AppUpdater>(configuration, folder / "Updates", "1.2.0", "com.stagora.app",
                                            AppUpdater::Environment::live(loop.blockingPool(), http, options));
    }

    // Runs one check and reduces it to the AppUpdateError case it threw, or nullopt if it
    // completed with or without an offer. Any other exception type propagates and fails the test.
    std::optional<Case> checkFailure(bool trustServer = true) {
        try {
            loop.runUntilComplete(updater(trustServer)->check());
        } catch (const AppUpdateError& error) {
            return error.value();
        }
        return std::nullopt;
    }

    // Members initialise in declaration order, which these need: the loop comes before http, which
    // uses its blocking pool, the folder before the signer and server, which take its path, and
    // the server before host, which reads its port.
    CoreLoop loop{3};
    TestFolder folder;
    FeedSigner signer{folder.path()};
    LoopbackHttpsServer server{folder.path()};
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());
    // HTTPS origin written into the release JSON, so archive URLs in the feed point back at this
    // same server.
    const std::string host = "https://127.0.0.1:" + std::to_string(server.port());
};

}  // namespace

TEST_F(AppUpdaterIntegrationTest, FeedFetch) {
    const std::string envelope = signer.envelope(releaseJSON("1.3.0", host).dump());
    // Pads the signed envelope with spaces to exactly maximumFeedBytes. The first check succeeding
    // shows a feed at the limit is accepted, and the oversized variant adds one more byte.
    const std::string full = envelope + std::string(AppUpdateFeedVerifier::maximumFeedBytes - envelope.size(), ' ');
    // Atomic because the test body changes these between checks while the server's handler reads
    // them.
    std::atomic<int> status{200};
    std::atomic<bool> oversized{false};
    server.setHandler([&](const HttpsRequest&) {
        return HttpsAnswer{status.load(), {{"Content-Type", "application/json"}}, oversized ? full + " " : full};
    });

    auto offer = loop.runUntilComplete(updater()->check());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.3.0");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Accept"), "application/json");

    oversized = true;
    EXPECT_EQ(checkFailure(), Case::feedUnavailable) << "one byte over the limit";
    oversized = false;
    // Every status other than 200 is refused, including 203, which is still in the success range.
    for (int answer : {304, 203, 404, 500}) {
        status = answer;
        EXPECT_EQ(checkFailure(), Case::feedUnavailable) << answer;
    }
    status = 200;
    // Without the CA file the handshake fails and is reported as feedUnavailable. The next check
    // confirms the server itself still answers correctly.
    EXPECT_EQ(checkFailure(false), Case::feedUnavailable) << "a server of an unknown authority";
    EXPECT_EQ(checkFailure(), std::nullopt);

    // A feed that moved is followed over https, never onto plain http, where anyone on the
    // path could replay an older signed feed.
    LoopbackHttpServer plain([&](const LoopbackRequest&) { return LoopbackHttpServer::answer(200, full); });
    // Two redirect targets: another path on the same HTTPS server, which must be followed, and a
    // plain HTTP server, which must be refused.
    for (const std::string& target : {server.url("/moved/latest.json"), plain.url("/stagora/latest.json")}) {
        server.setHandler([&](const HttpsRequest& request) {
            // Only the feed path redirects; the moved path and anything else get the full feed
            // directly.
            if (request.target == "/stagora/latest.json") return HttpsAnswer{302, {{"Location", target}}};
            return HttpsAnswer{200, {{"Content-Type", "application/json"}}, full};
        });
        EXPECT_EQ(checkFailure(), target.starts_with("https:") ? std::nullopt : std::optional(Case::feedUnavailable)) << target;
    }
    // The plain server got no request at all, so the refusal happens before the updater connects
    // to it.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(AppUpdaterIntegrationTest, PreparesOverHttpsResumingACutDownload) {
    // The bundle's Info.plist comes from a release built before the archive exists; the release
    // under test is then built from the finished archive bytes.
    const std::string archive = buildZip(bundleEntries(releaseInfo(releaseFor("", "1.3.0", host))));
    const AppUpdateRelease release = releaseFor(archive, "1.3.0", host);
    std::atomic<int> served{0};
    // rangeAnswer serves whatever range the request asks for. Only the first answer is cut off
    // halfway, so the download completes only if a later request resumes.
    server.setHandler([&](const HttpsRequest& request) {
        HttpsAnswer answer = LoopbackHttpsServer::rangeAnswer(archive, request);
        // The first answer breaks off halfway; the next request must ask for the rest.
        if (served++ == 0) answer.cutAfter = archive.size() / 2;
        return answer;
    });

    auto up = updater();
    const fs::path app = loop.runUntilComplete(up->prepare(release, {}));
    for (const auto& program : AppUpdater::bundlePrograms()) {
        EXPECT_EQ(TestFolder::read(app / "Contents/MacOS" / program), programBytes()) << program;
        EXPECT_EQ(TestFolder::mode(app / "Contents/MacOS" / program), 0755u) << program;
    }
    // After staging, the partial file still holds the whole archive, so partialBytes reports its
    // full size.
    EXPECT_EQ(up->partialBytes(release), static_cast<std::int64_t>(archive.size()));
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    const auto resumed = requests[1].header("Range");
    ASSERT_TRUE(resumed);
    // The second request must ask for a later offset, not restart from byte zero.
    EXPECT_NE(*resumed, "bytes=0-");
}

TEST_F(AppUpdaterIntegrationTest, ServedArchiveOfAnotherLengthIsCorrupt) {
    const std::string archive = buildZip(bundleEntries(releaseInfo(releaseFor("", "1.3.0", host))));
    AppUpdateRelease release = releaseFor(archive, "1.3.0", host);
    // The feed claims ten more bytes than the server sends, so the download ends short of the
    // declared size.
    release.archive.byteSize += 10;
    server.setHandler([&](const HttpsRequest& request) { return LoopbackHttpsServer::rangeAnswer(archive, request); });

    auto up = updater();
    try {
        loop.runUntilComplete(up->prepare(release, {}));
        ADD_FAILURE() << "a short archive was staged";
    } catch (const AppUpdateError& error) {
        EXPECT_EQ(error.value(), Case::corruptArchive);
    }
    // A length mismatch deletes the partial file instead of keeping it to resume, because resuming
    // would only reach the same wrong bytes.
    EXPECT_EQ(up->partialBytes(release), 0);
    EXPECT_FALSE(fs::exists(folder / "Updates" / (AppUpdateRelease::archiveName("1.3.0") + ".partial")));
}

TEST(AppUpdaterHandOverIntegrationTest, AStagedReleaseIsSwappedInByTheInstallScript) {
    CoreLoop loop{2};
    TestFolder folder;
    FeedSigner signer{folder.path()};
    const std::string archive = buildZip(bundleEntries(releaseInfo(releaseFor(""))));
    const AppUpdateRelease release = releaseFor(archive);
    // No HttpClient is given, because the download hook below writes the whole archive itself and
    // the free-space hook reports a terabyte.
    auto environment = AppUpdater::Environment::live(loop.blockingPool(), nullptr);
    environment.download = [archive](AppUpdateRelease, fs::path partial, AppUpdater::DownloadProgress) -> asio::awaitable<void> {
        TestFolder::write(partial, archive);
        co_return;
    };
    environment.availableBytes = [](const fs::path&) { return std::int64_t(1) << 40; };
    const fs::path updates = folder / "Updates";
    auto up = std::make_shared<AppUpdater>(signer.configuration(), updates, "1.2.0", "com.stagora.app", environment);
    const fs::path staged = loop.runUntilComplete(up->prepare(release, {}));

    const fs::path installed = folder / "opt" / "Stagora.app";
    fs::create_directories(installed / "Contents/MacOS");
    TestFolder::write(installed / "Contents/Info.plist", infoPlistText({{"CFBundleShortVersionString", "1.2.0"}}));
    // The opener stands for the new version confirming its start.
    const fs::path marker = updates / "launched-1.3.0";
    AppUpdateInstallationTiming timing;
    timing.opener = folder / "opener";
    timing.confirm = std::chrono::seconds(5);
    timing.others = std::chrono::seconds(1);
    timing.quit = std::chrono::seconds(5);
    TestFolder::write(timing.opener, "#!/bin/sh\nprintf 1.3.0 > '" + marker.string() + "'\n", 0755);
    // The forked child exits at once and is reaped, so the pid handed to the installation is of a
    // process that has already ended and the script need not wait for the old app to quit.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);

    AppUpdateInstallation::start(staged, installed, updates, "1.3.0", ended, timing);
    // The install script removes itself when it finishes; this waits up to twenty seconds for
    // that.
    ASSERT_TRUE(eventually([&] { return !fs::exists(updates / "install-update.sh"); }, std::chrono::seconds(20)));
    EXPECT_EQ(TestFolder::read(installed / "Contents/Info.plist"), infoPlistText(releaseInfo(release)));
    EXPECT_EQ(TestFolder::read(installed / "Contents/MacOS/StagoraApp"), programBytes());
    // Both the staging folder and the kept previous bundle are gone after the new version
    // confirmed its start through the opener's marker.
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    EXPECT_FALSE(fs::exists(updates / "previous.noindex"));

    // The new version's first window sweeps what the update left.
    AppUpdater next(signer.configuration(), updates, "1.3.0", "com.stagora.app", environment);
    // The new version, now running 1.3.0 with its own launch marker present, removes the partial
    // archive of its own version; the marker itself stays.
    next.removeInstalledDownloads();
    EXPECT_FALSE(fs::exists(updates / (AppUpdateRelease::archiveName("1.3.0") + ".partial")));
    EXPECT_TRUE(fs::exists(marker));
}
