/*
 * Integration tests drive a PublishedModuleCatalogStore against a loopback HTTPS server whose
 * handler each test replaces, with a FeedSigner producing signed catalog envelopes. Each call to
 * store() builds a new store over the same directory, so a second store behaves like the next
 * launch and sees what the first one saved. Refreshes run to completion on a CoreLoop, and every
 * event a store reports is appended to one shared list that tests compare against. The tests cover
 * the saved copy and tag files with their modes, conditional requests, redirects, how each answer
 * is classified, tag-file handling, merging of overlapping refreshes, and building a store from a
 * bundle's Info.plist.
 */
#include "Modules/OptionalModuleFiles.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Platform/CoreLoop.h"

#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "LoopbackHttpsServer.h"
#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::FeedSigner;
using stagora::testing::HttpsAnswer;
using stagora::testing::HttpsRequest;
using stagora::testing::LoopbackHttpsServer;
using stagora::testing::packageJSON;
namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

// Members are constructed in declaration order. The server, signer and paths all take the folder,
// so the folder must stay first. Moving it down would hand them a path from an unbuilt object.
class PublishedModuleCatalogStoreIntegrationTest : public ::testing::Test {
protected:
    TestFolder folder;
    LoopbackHttpsServer server{folder.path()};
    CoreLoop loop{2};
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());
    FeedSigner signer{folder.path()};
    // All four roots sit inside the test folder. The store's own static helper computes directory
    // from them, so tests read and seed exactly the files the store uses.
    ApplicationPaths paths{folder / "support", folder / "caches", folder / "reaper", folder / "home"};
    fs::path directory = PublishedModuleCatalogStore::directory(paths);
    // Each store's event callback captures its own copy of this pointer. The vector therefore
    // stays reachable from every store built, while tests clear and inspect the same list.
    std::shared_ptr<Events> events = std::make_shared<Events>();

    // Settings are positional: the catalog URL, a signer configuration built on a second URL, an
    // identifier, a version string, the directory, a fetch bound to the client and the server's CA
    // file, and the event sink.
    std::shared_ptr<PublishedModuleCatalogStore> store() {
        auto recorded = events;
        PublishedModuleCatalogStore::Settings settings{
            server.url("/feed/modules.json"),
            signer.configuration(server.url("/feed/latest.json")),
            "com.stagora.app",
            "1.5.0",
            directory,
            PublishedModuleCatalogStore::liveFetch(http, server.caFile()),
            [recorded](const std::string& event, const std::map<std::string, std::string>& fields) {
                recorded->emplace_back(event, fields);
            }};
        return std::make_shared<PublishedModuleCatalogStore>(std::move(settings));
    }
    // Builds a signed envelope around a catalog payload holding one "vision" package entry. Tests
    // vary the sequence to trigger rollback checks, and vary the version to get different content
    // under an equal sequence.
    std::string feed(std::int64_t sequence, const char* version = "1.2.0") {
        return signer.envelope(FeedSigner::catalogPayload(
            sequence, nlohmann::json::array({FeedSigner::entry(packageJSON("vision", version))})));
    }
    // The handler ignores the request and gives the same reply to every target, including any
    // redirected one.
    void answer(HttpsAnswer reply) {
        server.setHandler([reply](const HttpsRequest&) { return reply; });
    }
    // Returns nothing when a refresh yields no new catalog. The cases below show this happening
    // for a 304, a refused answer, and an answer equal to the held copy.
    std::optional<PublishedModuleCatalog> refresh(const std::shared_ptr<PublishedModuleCatalogStore>& s) {
        return loop.runUntilComplete(s->refresh());
    }
};

}  // namespace

// The first refresh has no stored tag, so no If-None-Match is sent. The body is saved byte for
// byte and the ETag beside it, with files at 0600 inside a 0700 directory.
TEST_F(PublishedModuleCatalogStoreIntegrationTest, FirstRefreshKeepsTheCopyAndTheTagIsSentNextTime) {
    auto s = store();
    const std::string body = feed(5);
    answer(HttpsAnswer{200, {{"ETag", "\"v5\""}}, body});
    auto fresh = refresh(s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->sequence, 5);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/feed/modules.json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_EQ(TestFolder::read(directory / "stable.json"), body);
    EXPECT_EQ(TestFolder::read(directory / "stable.etag"), "\"v5\"");
    EXPECT_EQ(TestFolder::mode(directory / "stable.json"), 0600u);
    EXPECT_EQ(TestFolder::mode(directory / "stable.etag"), 0600u);
    EXPECT_EQ(TestFolder::mode(directory), 0700u);

    // A new store (the next launch) loads the copy and sends its tag; 304 changes nothing.
    auto next = store();
    answer(HttpsAnswer{304});
    // stored() reads the saved copy before any request is made, so the sequence is already 5.
    EXPECT_EQ(loop.runUntilComplete(next->stored())->sequence, 5);
    // A 304 returns nothing and records no event, and the copy from disk is still served
    // afterwards.
    EXPECT_FALSE(refresh(next));
    EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"v5\"");
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(loop.runUntilComplete(next->stored())->sequence, 5);

    // A feed that moved is followed to its new place.
    const std::string moved = feed(6);
    // Only the original target is redirected. The redirect stays on the same HTTPS server, and the
    // moved target receives the sequence-6 feed.
    server.setHandler([moved, this](const HttpsRequest& request) {
        if (request.target == "/feed/modules.json") return HttpsAnswer{302, {{"Location", server.url("/moved/modules.json")}}};
        return HttpsAnswer{200, {}, moved};
    });
    EXPECT_EQ(refresh(next)->sequence, 6);
}

// Each case starts from an empty directory and an empty event list. It may seed a verified
// sequence-5 copy with no tag file, then runs one refresh with a new store.
TEST_F(PublishedModuleCatalogStoreIntegrationTest, AnswersAndTheirEvents) {
    using Fields = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        bool held;  // a verified copy of sequence 5 is on disk before the refresh
        std::function<HttpsAnswer()> reply;
        std::optional<std::int64_t> returned;
        std::optional<std::pair<std::string, Fields>> event;
        bool copyReplaced;  // the answer was saved
    };
    // Sequence 5 with module version 1.3.0: the sequence equals the held copy's but the content
    // differs. This case expects the catalog to be returned and saved.
    const std::string other = feed(5, "1.3.0");
    // A newer catalog served over plain http, where a redirect may try to lead.
    const std::string newer = feed(6);
    // This plain-HTTP server is a redirect destination only. The final check requires that it
    // received no request.
    stagora::testing::LoopbackHttpServer plain(
        [newer](const stagora::testing::LoopbackRequest&) { return stagora::testing::LoopbackHttpServer::answer(200, newer); });
    // 67108865 is 64 × 1024 × 1024 + 1, one byte past the 64 MiB in the case name. Note that an
    // oversized body is reported as unavailable with reason invalid_feed, not as rejected. Every
    // saving case carries ETag "b", so whether a tag file exists tells whether the answer was
    // saved.
    const Case cases[] = {
        {"redirect to plain http", true, [&] { return HttpsAnswer{302, {{"Location", plain.url("/feed/modules.json")}}}; },
         std::nullopt, std::pair{std::string("module_catalog_unavailable"), Fields{{"reason", "feed_unavailable"}}}, false},
        {"500", true, [] { return HttpsAnswer{500}; }, std::nullopt, std::pair{std::string("module_catalog_unavailable"), Fields{{"status", "500"}}}, false},
        {"304 with nothing held", false, [] { return HttpsAnswer{304}; }, std::nullopt,
         std::pair{std::string("module_catalog_unavailable"), Fields{{"status", "304"}}}, false},
        {"bad signature", true, [&] { return HttpsAnswer{200, {}, FeedSigner(folder.path()).envelope("{}")}; }, std::nullopt,
         std::pair{std::string("module_catalog_rejected"), Fields{{"reason", "invalid_signature"}}}, false},
        {"garbage", true, [] { return HttpsAnswer{200, {}, "<html>"}; }, std::nullopt,
         std::pair{std::string("module_catalog_rejected"), Fields{{"reason", "invalid_feed"}}}, false},
        {"lower sequence", true, [&] { return HttpsAnswer{200, {}, feed(4)}; }, std::nullopt,
         std::pair{std::string("module_catalog_rollback_rejected"), Fields{{"sequence", "4"}, {"stored", "5"}}}, false},
        {"equal sequence, other modules", true, [&] { return HttpsAnswer{200, {{"ETag", "b"}}, other}; }, 5, std::nullopt, true},
        {"equal catalog", true, [&] { return HttpsAnswer{200, {{"ETag", "b"}}, feed(5)}; }, std::nullopt, std::nullopt, true},
        {"higher sequence", true, [&] { return HttpsAnswer{200, {{"ETag", "b"}}, feed(6)}; }, 6, std::nullopt, true},
        {"over 64 MiB", true, [] { return HttpsAnswer{200, {}, std::string(67108865, ' ')}; }, std::nullopt,
         std::pair{std::string("module_catalog_unavailable"), Fields{{"reason", "invalid_feed"}}}, false},
        {"connection cut", true, [&] { return HttpsAnswer{200, {}, feed(6), false, false, 100}; }, std::nullopt,
         std::pair{std::string("module_catalog_unavailable"), Fields{{"reason", "feed_unavailable"}}}, false},
    };
    const std::string held = feed(5);
    for (const auto& c : cases) {
        // Wiping the directory also removes the previous case's tag file. Because the seeded copy
        // never has a tag, a tag file after the refresh can only come from this case's answer.
        fs::remove_all(directory);
        events->clear();
        if (c.held) {
            OptionalModuleFiles::prepareDirectory(directory);
            OptionalModuleFiles::writePrivate(held, directory / "stable.json");
        }
        // reply() is called here so lambdas that refer to plain or folder build their answer for
        // this case.
        answer(c.reply());
        auto s = store();
        auto result = refresh(s);
        // Only the sequence is compared. A missing result must match an expected nullopt.
        EXPECT_EQ(result ? std::optional(result->sequence) : std::nullopt, c.returned) << c.name;
        if (c.event) {
            EXPECT_EQ(*events, (Events{*c.event})) << c.name;
        } else {
            EXPECT_TRUE(events->empty()) << c.name;
        }
        // A saved answer leaves its tag beside the copy; a refused one leaves the held copy alone.
        EXPECT_EQ(fs::exists(directory / "stable.etag"), c.copyReplaced) << c.name;
        if (c.held && !c.copyReplaced) {
            EXPECT_EQ(TestFolder::read(directory / "stable.json"), held) << c.name;
        }
    }
    EXPECT_TRUE(plain.requests().empty()) << "a plain-http leg was followed";
}

// The three parts share one directory, and each starts from the state the previous part left.
TEST_F(PublishedModuleCatalogStoreIntegrationTest, TagFileRules) {
    // No ETag in the answer removes the old tag.
    OptionalModuleFiles::prepareDirectory(directory);
    OptionalModuleFiles::writePrivate(feed(5), directory / "stable.json");
    OptionalModuleFiles::writePrivate("old", directory / "stable.etag");
    answer(HttpsAnswer{200, {}, feed(6)});
    EXPECT_EQ(refresh(store())->sequence, 6);
    // The answer had no ETag, so the stale "old" tag is deleted rather than kept beside the new
    // copy.
    EXPECT_FALSE(fs::exists(directory / "stable.etag"));

    // A tag file that is a link is neither written through nor removed; the catalog is used.
    const fs::path target = folder / "elsewhere";
    TestFolder::write(target, "untouched");
    // The tag path is a symlink pointing outside the directory. The refresh still returns sequence
    // 7, but it reports module_catalog_not_saved once and leaves the link's target unchanged.
    fs::create_symlink(target, directory / "stable.etag");
    events->clear();
    answer(HttpsAnswer{200, {{"ETag", "new"}}, feed(7)});
    EXPECT_EQ(refresh(store())->sequence, 7);
    EXPECT_EQ(TestFolder::read(target), "untouched");
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().first, "module_catalog_not_saved");
    // Removing the link lets the loop below write ordinary tag files.
    fs::remove(directory / "stable.etag");

    // A stored tag holding a line break or NUL is never sent.
    for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        OptionalModuleFiles::writePrivate(bad, directory / "stable.etag");
        // Cleared so index 0 is this iteration's request alone.
        server.clearRequests();
        answer(HttpsAnswer{304});
        EXPECT_FALSE(refresh(store()));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(server.requests()[0].header("If-None-Match"));
        EXPECT_FALSE(server.requests()[0].header("X-Injected"));
    }
}

TEST_F(PublishedModuleCatalogStoreIntegrationTest, OverlappingRefreshesMakeOneRequest) {
    const std::string body = feed(3);
    // The reply stalls 300 ms after 10 bytes, which keeps the first request open while the second
    // refresh starts.
    server.setHandler([body](const HttpsRequest&) {
        HttpsAnswer slow{200, {}, body};
        slow.stallAfter = 10;
        slow.stallFor = std::chrono::milliseconds(300);
        return slow;
    });
    auto s = store();
    // Both refreshes are spawned on the same executor before either is awaited, so they overlap. A
    // missing result is mapped to 0.
    auto both = [](std::shared_ptr<PublishedModuleCatalogStore> st) -> asio::awaitable<std::pair<std::int64_t, std::int64_t>> {
        auto executor = co_await asio::this_coro::executor;
        auto first = spawnTask(executor, st->refresh());
        auto second = spawnTask(executor, st->refresh());
        std::optional<PublishedModuleCatalog> a = co_await first.join();
        std::optional<PublishedModuleCatalog> b = co_await second.join();
        co_return std::pair<std::int64_t, std::int64_t>{a ? a->sequence : 0, b ? b->sequence : 0};
    };
    auto results = loop.runUntilComplete(both(s));
    EXPECT_EQ(results, (std::pair<std::int64_t, std::int64_t>{3, 3}));
    // Both callers got sequence 3 from a single request, so the second refresh joined the one
    // already in flight.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PublishedModuleCatalogStoreIntegrationTest, LiveStoreFromTheBundle) {
    const fs::path app = folder / "Stagora.app";
    fs::create_directories(app / "Contents");
    // Writes an Info.plist with the feed URL, channel, key id, base64 public key and, optionally,
    // a bundle version, all inside one dict.
    auto plist = [&](const std::string& feedURL, bool withVersion) {
        std::string entries = "<key>StagoraUpdateFeedURL</key><string>" + feedURL +
                              "</string><key>StagoraUpdateChannel</key><string>stable</string>"
                              "<key>StagoraUpdateKeyID</key><string>test-key</string>"
                              "<key>StagoraUpdatePublicKey</key><string>" +
                              FeedSigner::base64(std::string(signer.publicKey.begin(), signer.publicKey.end())) + "</string>";
        if (withVersion) entries += "<key>CFBundleShortVersionString</key><string>0.0.9</string>";
        TestFolder::write(app / "Contents/Info.plist", "<plist><dict>" + entries + "</dict></plist>", 0644);
    };
    plist(server.url("/feed/feed.json"), false);
    // A feed URL ending in /feed/feed.json yields no store.
    EXPECT_FALSE(PublishedModuleCatalogStore::live(ApplicationBundle(app), paths, http, server.caFile()));

    // Without a version the store verifies as 0.1.0: an entry for 0.2.0 is skipped, one for 0.1.0 kept.
    plist(server.url("/feed/latest.json"), false);
    auto live = PublishedModuleCatalogStore::live(ApplicationBundle(app), paths, http, server.caFile());
    ASSERT_TRUE(live);
    // From the /feed/latest.json feed URL, the store's catalog URL comes out as /feed/modules.json
    // on the same server.
    EXPECT_EQ(live->url(), server.url("/feed/modules.json"));
    // The second argument of each entry is the version the entry is checked against. "vision"
    // names 0.2.0 and "cues-vst3" names 0.1.0, so only cues-vst3 survives.
    answer(HttpsAnswer{200, {}, signer.envelope(FeedSigner::catalogPayload(
                                    2, nlohmann::json::array({FeedSigner::entry(packageJSON("vision", "1.0.0"), "0.2.0"),
                                                              FeedSigner::entry(packageJSON("cues-vst3", "1.0.0"), "0.1.0")})))});
    auto fresh = refresh(live);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->modules.size(), 1u);
    EXPECT_EQ(fresh->modules[0].package.id, OptionalModuleID::cuesVst3);

    // A refused kept copy is logged in the supervisor log and leaves no catalog.
    TestFolder::write(directory / "stable.json", "{}", 0644);
    auto again = PublishedModuleCatalogStore::live(ApplicationBundle(app), paths, http, server.caFile());
    EXPECT_FALSE(loop.runUntilComplete(again->stored()));
    // The live store reports to supervisor.log under the paths' log directory, not to the
    // fixture's events list.
    const std::string log = TestFolder::read(paths.logs() / "supervisor.log");
    EXPECT_NE(log.find("\"event\":\"module_catalog_stored_rejected\""), std::string::npos) << log;
}
