/*
 * Integration tests run ResumableModuleDownload against a loopback HTTPS server to check resuming
 * a partial file with Range requests, reading the server's range answers, replacing links, retry
 * pauses, failed tries, corruption, cancellation, link-safe file creation and write errors. The
 * fixture's download() fixes a 5000-byte total and a partial path. Its link factory numbers every
 * link it issues, and its sleep hook records each pause and returns at once, so retry timing is
 * checked without waiting. script() answers requests from a list in order and then serves proper
 * ranges of the same content. Progress values are collected under a mutex because the download may
 * report from other threads. A separate test checks Content-Range parsing and the defaults.
 */
#include "Modules/OptionalModuleError.h"
#include "Modules/ResumableModuleDownload.h"
#include "Platform/CoreLoop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "LoopbackHttpsServer.h"
#include "Modules/ModuleFixtures.h"
#include "ProcessTestSupport.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::HttpsAnswer;
using stagora::testing::HttpsRequest;
using stagora::testing::LoopbackHttpsServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each byte is 'a' + (i*7 + i/13) % 26. For example i=0 gives 'a', i=1 gives 'h' and i=13 gives
// (91+1)%26 = 14, which is 'o'. Bytes therefore vary by position, so data written at the wrong
// offset fails the content comparison.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return bytes;
}

// Shared between the fixture and the link closure. calls counts issued links and lifetime sets
// each new link's expiry.
struct LinkState {
    std::string base;
    std::chrono::system_clock::duration lifetime = std::chrono::hours(1);
    std::mutex mutex;
    int calls = 0;
};

// The counter is bumped under the mutex, and its new value is placed in the query string. Each
// request's target then shows which link it used: link=1, link=2 and so on.
asio::awaitable<ModuleDownloadLink> makeLink(std::shared_ptr<LinkState> state) {
    int n;
    {
        std::lock_guard lock(state->mutex);
        n = ++state->calls;
    }
    co_return ModuleDownloadLink{state->base + "?link=" + std::to_string(n),
                                 std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() + state->lifetime),
                                 5000};
}

// Records the requested pause and returns at once, so retry delays cost no real time.
asio::awaitable<void> record(std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> pauses,
                             std::chrono::steady_clock::duration delay) {
    pauses->push_back(delay);
    co_return;
}

// Truncates to whole seconds so recorded pauses can be compared with the 1s/2s/… lists.
std::vector<std::chrono::seconds> seconds(const std::vector<std::chrono::steady_clock::duration>& pauses) {
    std::vector<std::chrono::seconds> out;
    for (auto pause : pauses) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause));
    return out;
}

class ResumableModuleDownloadIntegrationTest : public ::testing::Test {
protected:
    TestFolder folder;
    LoopbackHttpsServer server{folder.path()};
    CoreLoop loop{3};
    const std::string body = content(5000);
    const fs::path partial = folder / "downloads" / "pkg.part";
    std::shared_ptr<LinkState> links = std::make_shared<LinkState>();
    std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> pauses =
        std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
    // Filled from the progress callback and read while a run is in flight, so every access takes
    // reportsMutex.
    std::vector<std::int64_t> reports;
    std::mutex reportsMutex;

    void SetUp() override {
        fs::create_directories(partial.parent_path());
        links->base = server.url("/pkg");
    }

    // Each call returns a new ResumableModuleDownload sharing the fixture's link state and pause
    // list. Tests may then override its timeouts, delays or sleep hook.
    ResumableModuleDownload download() {
        ResumableModuleDownload d;
        d.totalBytes = 5000;
        d.partial = partial;
        auto state = links;
        d.link = [state] { return makeLink(state); };
        d.pool = &loop.blockingPool();
        d.configuration.caFile = server.caFile();
        auto recorded = pauses;
        d.sleep = [recorded](std::chrono::steady_clock::duration delay) { return record(recorded, delay); };
        return d;
    }
    RangeTransfer::Progress progress() {
        return [this](std::int64_t bytes) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(bytes);
        };
    }
    void run(const ResumableModuleDownload& d) { loop.runUntilComplete(d.run(progress())); }
    // Only OptionalModuleError is turned into its case. Any other exception, such as a
    // filesystem_error, passes through to the test.
    std::optional<OptionalModuleError::Case> failure(const ResumableModuleDownload& d) {
        try {
            run(d);
            return std::nullopt;
        } catch (const OptionalModuleError& error) {
            return error.value();
        }
    }
    // Answers from a script, one per request; past its end the server serves ranges properly.
    void script(std::vector<std::function<HttpsAnswer(const HttpsRequest&)>> steps) {
        // The steps and the index live in shared pointers so every copy of the handler shares one
        // position. fetch_add gives concurrent requests distinct steps.
        auto shared = std::make_shared<std::vector<std::function<HttpsAnswer(const HttpsRequest&)>>>(std::move(steps));
        auto index = std::make_shared<std::atomic<std::size_t>>(0);
        std::string whole = body;
        server.setHandler([shared, index, whole](const HttpsRequest& request) {
            const std::size_t n = index->fetch_add(1);
            if (n < shared->size()) return (*shared)[n](request);
            return LoopbackHttpsServer::rangeAnswer(whole, request);
        });
    }
    static std::function<HttpsAnswer(const HttpsRequest&)> status(int code) {
        return [code](const HttpsRequest&) { return HttpsAnswer{code, {}, "no"}; };
    }
    // One entry per recorded request. nullopt means that request carried no Range header and so
    // started from byte 0.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& request : server.requests()) out.push_back(request.header("Range"));
        return out;
    }
};

}  // namespace

// The result is {first, end} with an exclusive end. "bytes 100-199/200" gives {100, 200}. A range
// that stops short of the total, such as 100-149/200, is refused. So are an unknown length, an
// inverted range, another unit, numbers that overflow, trailing text and an empty header.
TEST(RangeTransferTest, ContentRangeAndDefaults) {
    using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* header;
        Range range;
    } cases[] = {
        {"bytes 100-199/200", Range({100, 200})},
        {"bytes 0-4999/5000", Range({0, 5000})},
        {"bytes 100-149/200", std::nullopt},
        {"bytes */5000", std::nullopt},
        {"bytes 200-199/200", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes 0-99999999999999999999/100000000000000000000", std::nullopt},
        {"bytes 0-1/2 extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RangeTransfer::contentRange(c.header), c.range) << c.header;

    // A default-constructed download shows the retry schedule, the link renewal margin and the
    // transfer timeouts, with no CA file set.
    const ResumableModuleDownload defaults;
    EXPECT_EQ(seconds(defaults.retryDelays), (std::vector<std::chrono::seconds>{1s, 2s, 5s, 10s, 20s}));
    EXPECT_EQ(ResumableModuleDownload::linkRenewalMargin, 60s);
    EXPECT_EQ(defaults.configuration.idleTimeout, 60s);
    EXPECT_EQ(defaults.configuration.resourceTimeout, 6h);
    EXPECT_EQ(defaults.configuration.progressInterval, 50ms);
    EXPECT_FALSE(defaults.configuration.caFile);
}

// A partial already 5000 bytes long finishes without any link or request.
TEST_F(ResumableModuleDownloadIntegrationTest, CompletePartialNeedsNoRequestAndOversizedOneStartsOver) {
    TestFolder::write(partial, body);
    run(download());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(links->calls, 0);

    // A 5005-byte partial is too long. It is rewritten by one request without a Range header and
    // ends exactly equal to the body, at mode 0600.
    TestFolder::write(partial, body + "extra");
    script({});
    run(download());
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(TestFolder::read(partial), body);
    EXPECT_EQ(TestFolder::mode(partial), 0600u);
}

// With 1000 bytes on disk the single request asks for bytes=1000-. Reports count bytes on disk, so
// the first exceeds 1000, the last is 5000, and none goes down.
TEST_F(ResumableModuleDownloadIntegrationTest, ResumesAndReportsBytesOnDisk) {
    TestFolder::write(partial, body.substr(0, 1000));
    script({});
    run(download());
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
    EXPECT_EQ(TestFolder::read(partial), body);
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.front(), 1000);
    EXPECT_EQ(reports.back(), 5000);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_TRUE(pauses->empty());
}

// Any 206 that does not continue exactly from byte 1000 to the end is discarded. One pause
// follows, then a request with no Range restarts from 0, even when the refused range held the
// whole content. A 200 answer is written from 0 within the same request, with no pause.
TEST_F(ResumableModuleDownloadIntegrationTest, ServerAnswersToARange) {
    const std::string whole = body;
    struct Case {
        const char* name;
        std::function<HttpsAnswer(const HttpsRequest&)> first;
        std::vector<std::optional<std::string>> ranges;
        std::size_t pauses;
    } cases[] = {
        {"full range restarts",
         [whole](const HttpsRequest&) { return HttpsAnswer{206, {{"Content-Range", "bytes 0-4999/5000"}}, whole}; },
         {"bytes=1000-", std::nullopt}, 1},
        {"partial range restarts",
         [whole](const HttpsRequest&) { return HttpsAnswer{206, {{"Content-Range", "bytes 1000-1049/5000"}}, whole.substr(1000, 50)}; },
         {"bytes=1000-", std::nullopt}, 1},
        {"unknown length restarts",
         [whole](const HttpsRequest&) { return HttpsAnswer{206, {{"Content-Range", "bytes */5000"}}, ""}; },
         {"bytes=1000-", std::nullopt}, 1},
        {"206 without Content-Range restarts",
         [whole](const HttpsRequest&) { return HttpsAnswer{206, {}, whole.substr(1000)}; },
         {"bytes=1000-", std::nullopt}, 1},
        {"416 restarts", status(416), {"bytes=1000-", std::nullopt}, 1},
        {"200 rewrites from 0", [whole](const HttpsRequest&) { return HttpsAnswer{200, {}, whole}; }, {"bytes=1000-"}, 0},
        {"chunked 200 rewrites from 0", [whole](const HttpsRequest&) { return HttpsAnswer{200, {}, whole, true}; },
         {"bytes=1000-"}, 0},
    };
    for (const auto& c : cases) {
        // A partial whose bytes differ from the content shows whether it was rewritten.
        TestFolder::write(partial, std::string(1000, '#'));
        server.clearRequests();
        pauses->clear();
        script({c.first});
        run(download());
        EXPECT_EQ(ranges(), c.ranges) << c.name;
        EXPECT_EQ(TestFolder::read(partial), body) << c.name;
        EXPECT_EQ(pauses->size(), c.pauses) << c.name;
    }
}

TEST_F(ResumableModuleDownloadIntegrationTest, RejectedOrExpiringLinksAreReplaced) {
    // For each of these statuses, the second request already uses link=2: the rejected link is
    // replaced before the retry.
    for (int code : {401, 403, 410}) {
        fs::remove(partial);
        server.clearRequests();
        links->calls = 0;
        script({status(code)});
        run(download());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << code;
        EXPECT_EQ(requests[0].target, "/pkg?link=1");
        EXPECT_EQ(requests[1].target, "/pkg?link=2");
        EXPECT_EQ(TestFolder::read(partial), body);
    }

    // A link with 30 s left is used once; after a failed try it is replaced.
    fs::remove(partial);
    server.clearRequests();
    links->calls = 0;
    // 30 s is under the 60 s renewal margin checked earlier. Every new link gets the same
    // lifetime, so two 500s lead to three requests, each on a new link.
    links->lifetime = 30s;
    script({status(500), status(500)});
    run(download());
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/pkg?link=1", "/pkg?link=2", "/pkg?link=3"}));
}

TEST_F(ResumableModuleDownloadIntegrationTest, RetryPauses) {
    // Five failed tries, 404 among them, take the five pauses 1, 2, 5, 10 and 20 s in order. The
    // sixth request is served normally.
    script({status(500), status(503), status(502), status(404), status(500)});
    run(download());
    EXPECT_EQ(seconds(*pauses), (std::vector<std::chrono::seconds>{1s, 2s, 5s, 10s, 20s}));
    EXPECT_EQ(TestFolder::read(partial), body);

    // Six failures: downloadFailed, the partial kept as it was.
    fs::remove(partial);
    TestFolder::write(partial, body.substr(0, 700));
    pauses->clear();
    server.setHandler([](const HttpsRequest&) { return HttpsAnswer{500, {}, ""}; });
    // Six tries and five pauses exhaust the schedule. The request count is 6 + 6 because
    // server.requests() still holds the first run's six.
    EXPECT_EQ(failure(download()), OptionalModuleError::Case::downloadFailed);
    EXPECT_EQ(server.requests().size(), 6u + 6u);  // six more than the first run's
    EXPECT_EQ(TestFolder::read(partial), body.substr(0, 700));

    // A try that adds bytes brings the pause back to 1 s.
    fs::remove(partial);
    pauses->clear();
    const std::string whole = body;
    // Trace: 500 then pause 1 s; 500 then pause 2 s; a 200 cut after 2000 bytes adds data, so the
    // next pause drops back to 1 s; 500 then pause 2 s; the fifth request serves the remaining
    // range.
    script({status(500), status(500),
            [whole](const HttpsRequest&) {
                HttpsAnswer cut{200, {}, whole};
                cut.cutAfter = 2000;
                return cut;
            },
            status(500)});
    run(download());
    EXPECT_EQ(seconds(*pauses), (std::vector<std::chrono::seconds>{1s, 2s, 1s, 2s}));
    EXPECT_EQ(TestFolder::read(partial), body);
}

// A redirect to the same HTTPS host is followed inside one try: two targets and no pause.
TEST_F(ResumableModuleDownloadIntegrationTest, RedirectsStallsAndGarbageAreFailedTries) {
    const std::string same = server.url("/moved");
    // Same port but plain http, so the redirect changes only the scheme.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/moved";
    const std::string otherHost = server.localhostURL("/moved");
    auto redirect = [](std::string to) {
        return [to](const HttpsRequest&) { return HttpsAnswer{302, {{"Location", to}}, ""}; };
    };
    script({redirect(same)});
    run(download());
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/pkg?link=1", "/moved"}));
    EXPECT_TRUE(pauses->empty());

    struct Case {
        const char* name;
        std::function<HttpsAnswer(const HttpsRequest&)> answer;
    } cases[] = {
        {"redirect to http", redirect(plain)},
        {"redirect to another host", redirect(otherHost)},
        {"redirect loop", redirect(server.url("/pkg"))},
        {"endless header", [](const HttpsRequest&) {
             HttpsAnswer answer;
             // A header line of 400000 'x' bytes with nothing after the head.
             answer.rawHead = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(400000, 'x') + "\r\n\r\n";
             return answer;
         }},
        {"connection cut", [this](const HttpsRequest&) {
             HttpsAnswer cut{200, {}, body};
             cut.cutAfter = 0;
             return cut;
         }},
        {"stall past the idle limit", [this](const HttpsRequest&) {
             HttpsAnswer stalled{200, {}, body};
             stalled.stallAfter = 100;
             stalled.stallFor = 4s;
             return stalled;
         }},
    };
    // Each case fails both tries it is given (one pause between them) and keeps nothing.
    for (const auto& c : cases) {
        fs::remove(partial);
        pauses->clear();
        auto d = download();
        // An idle limit of 1 s and a single delay allow exactly two tries with one pause between
        // them.
        d.configuration.idleTimeout = 1s;
        d.retryDelays = {1s};
        server.setHandler(c.answer);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(d), OptionalModuleError::Case::downloadFailed) << c.name;
        EXPECT_EQ(seconds(*pauses), (std::vector<std::chrono::seconds>{1s})) << c.name;
        // A stall ends a try after the idle limit, long before the server would go on.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << c.name;
    }
}

// Each answer carries one byte past the 5000 total. The run fails with corruptPackage and the
// 1000-byte partial is deleted. symlink_status makes even a leftover link count as existing.
TEST_F(ResumableModuleDownloadIntegrationTest, CorruptAnswersDeleteThePartial) {
    const std::string whole = body;
    struct Case {
        const char* name;
        HttpsAnswer answer;
    } cases[] = {
        {"200 announcing another length", HttpsAnswer{200, {}, whole + "x"}},
        {"chunks past the total", HttpsAnswer{200, {}, whole + "x", false, true}},
        {"chunked past the total", HttpsAnswer{200, {}, whole + "x", true}},
        {"206 longer than its range", HttpsAnswer{206, {{"Content-Range", "bytes 1000-4999/5000"}}, whole.substr(1000) + "x"}},
    };
    for (const auto& c : cases) {
        TestFolder::write(partial, body.substr(0, 1000));
        auto answer = c.answer;
        server.setHandler([answer](const HttpsRequest&) { return answer; });
        EXPECT_EQ(failure(download()), OptionalModuleError::Case::corruptPackage) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.name;
    }
}

TEST_F(ResumableModuleDownloadIntegrationTest, CancellingKeepsTheBytes) {
    // Mid-body: the server pauses after 1500 bytes; the run is cancelled meanwhile.
    const std::string whole = body;
    server.setHandler([whole](const HttpsRequest&) {
        HttpsAnswer stalled{200, {}, whole};
        stalled.stallAfter = 1500;
        stalled.stallFor = 30s;
        return stalled;
    });
    auto d = download();
    auto task = std::make_shared<Task<void>>();
    auto progressCallback = progress();
    // The run is spawned from inside the loop. d and progressCallback are captured by reference
    // and must outlive the task, which they do within this test.
    asio::post(loop.context(), [&, task] { *task = spawnTask(loop.executor(), d.run(progressCallback)); });
    ASSERT_TRUE(stagora::testing::eventually([&] {
        std::lock_guard lock(reportsMutex);
        return !reports.empty() && reports.back() == 1500;
    }));
    const auto started = std::chrono::steady_clock::now();
    asio::post(loop.context(), [task] { task->cancel(); });
    auto joined = [](std::shared_ptr<Task<void>> t) -> asio::awaitable<void> { co_await t->join(); };
    EXPECT_THROW(loop.runUntilComplete(joined(task)), CancellationError);
    // Cancellation must end the join within 3 s, far short of the 30 s stall. The 1500 bytes
    // already written stay on disk.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(TestFolder::read(partial), body.substr(0, 1500));

    // Mid-pause: a real 10 s pause ends at once.
    server.setHandler([](const HttpsRequest&) { return HttpsAnswer{500, {}, ""}; });
    auto paused = download();
    // With no sleep hook the 10 s pause is real. Requests are not cleared, so reaching two means
    // the new run's first 500 has been answered and it is now pausing.
    paused.sleep = nullptr;
    paused.retryDelays = {10s};
    auto second = std::make_shared<Task<void>>();
    asio::post(loop.context(), [&, second] { *second = spawnTask(loop.executor(), paused.run(progressCallback)); });
    ASSERT_TRUE(stagora::testing::eventually([&] { return server.requests().size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    const auto cancelled = std::chrono::steady_clock::now();
    asio::post(loop.context(), [second] { second->cancel(); });
    EXPECT_THROW(loop.runUntilComplete(joined(second)), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    EXPECT_EQ(TestFolder::read(partial), body.substr(0, 1500));
}

// A dangling link at the partial path fails with unsafePath before any request, and the link's
// target is not created.
TEST_F(ResumableModuleDownloadIntegrationTest, PartialFileIsNeverMadeThroughALink) {
    const fs::path target = folder / "elsewhere" / "created-by-link";
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, partial);  // dangling
    script({});
    EXPECT_EQ(failure(download()), OptionalModuleError::Case::unsafePath);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(server.requests().empty());

    fs::remove(partial);
    // A directory in the partial's place is also refused as unsafePath.
    fs::create_directory(partial);
    EXPECT_EQ(failure(download()), OptionalModuleError::Case::unsafePath);
}

TEST_F(ResumableModuleDownloadIntegrationTest, AWriteErrorEndsTheRunAndKeepsWhatWasWritten) {
    // A file size limit makes the write fail with EFBIG (the signal it would raise is ignored).
    struct LimitScope {
        rlimit saved{};
        void (*savedHandler)(int) = nullptr;
        // Lowers only the soft file-size limit and ignores SIGXFSZ, so a write past the limit
        // fails with EFBIG instead of ending the process. The destructor restores both.
        explicit LimitScope(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            savedHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited{bytes, saved.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~LimitScope() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, savedHandler);
        }
    };
    script({});
    auto d = download();
    bool failed = false;
    {
        LimitScope limit(2048);
        try {
            run(d);
        } catch (const fs::filesystem_error& error) {
            // The write error escapes as a filesystem_error rather than an OptionalModuleError.
            // The exactly 2048 bytes written before it stay, and no retry request follows.
            failed = error.code() == std::errc::file_too_large;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(TestFolder::read(partial), body.substr(0, 2048));
    EXPECT_EQ(server.requests().size(), 1u);
}
