/*
 * Integration tests of the curl-backed HttpClient against LoopbackHttpServer instances on the
 * local machine. Fixture owns a CoreLoop and a client built on that loop's blocking pool, and send
 * runs one request on the loop until it completes, with a 10-second outer bound. The tests check
 * the request and response round trip, the failure kinds timedOut, connectionFailed, transport and
 * bodyTooLarge, redirects followed only when asked, and cancellation of an awaiting task.
 */
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Declared before client because the client's initializer uses the loop's blocking pool, and
// members are built in declaration order.
struct Fixture {
    CoreLoop loop;
    std::shared_ptr<HttpClient> client = makeCurlHttpClient(loop.blockingPool());

    // The 10-second bound guards the test as a whole; each request also carries its own timeout.
    HttpResult send(HttpRequest request) { return loop.runUntilComplete(client->send(std::move(request)), 10s); }
};

// Defaults to a 1-second timeout and a 16384-byte body limit; the method stays at HttpRequest's
// default, which the tests expect to be GET.
HttpRequest get(std::string url, std::chrono::milliseconds timeout = 1000ms, std::size_t limit = 16384) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.maximumBodyBytes = limit;
    return request;
}

}  // namespace

TEST(CurlHttpClientIntegrationTest, SendsMethodHeadersAndBodyAndReturnsStatusBodyAndURL) {
    Fixture f;
    LoopbackHttpServer server([](const LoopbackRequest& request) -> std::optional<std::string> {
        if (request.target == "/missing") return LoopbackHttpServer::answer(404, "nope");
        // Echoing the method and body lets the test see that both arrived.
        return LoopbackHttpServer::answer(200, request.method + ":" + request.body);
    });
    HttpRequest patch = get(server.url("/api/settings/interface"));
    patch.method = "PATCH";
    patch.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer abc"}};
    patch.body = R"({"defaultLanguage":"en"})";
    auto result = f.send(patch);
    // If the result is a failure, its detail is printed with the failed assertion.
    ASSERT_TRUE(responseOf(result)) << failureOf(result)->detail;
    EXPECT_EQ(responseOf(result)->status, 200);
    EXPECT_EQ(responseOf(result)->body, R"(PATCH:{"defaultLanguage":"en"})");
    EXPECT_EQ(responseOf(result)->effectiveURL, server.url("/api/settings/interface"));
    auto seen = server.requests().back();
    // Searching from a CRLF means each match starts at a header line.
    EXPECT_NE(seen.head.find("\r\nAccept: application/json"), std::string::npos);
    EXPECT_NE(seen.head.find("\r\nAuthorization: Bearer abc"), std::string::npos);

    HttpRequest post = get(server.url("/x"));
    post.method = "POST";
    // A POST without a body sends an empty one.
    EXPECT_EQ(responseOf(f.send(post))->body, "POST:");
    EXPECT_EQ(responseOf(f.send(get(server.url("/x"))))->body, "GET:");
    auto missing = f.send(get(server.url("/missing")));
    ASSERT_TRUE(responseOf(missing));
    // A 404 reply is a response with that status, not a failure.
    EXPECT_EQ(responseOf(missing)->status, 404);
}

TEST(CurlHttpClientIntegrationTest, TellsAHangingServerFromARefusedPort) {
    Fixture f;
    // The handler returns an empty optional, which these tests use for a server that never
    // answers.
    LoopbackHttpServer hanging([](const LoopbackRequest&) { return std::optional<std::string>{}; });
    auto started = std::chrono::steady_clock::now();
    auto hung = f.send(get(hanging.url("/health/ready"), 300ms));
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failureOf(hung));
    EXPECT_EQ(failureOf(hung)->kind, HttpFailure::Kind::timedOut);
    // The 300 ms timeout must have been waited out: at least 250 ms allows for clock slack, and
    // under 3 s shows it did not run to the outer bound.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);

    // A port with no listener must give connectionFailed, not timedOut.
    auto refused = f.send(get("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::refusedPort()) + "/health/ready"));
    ASSERT_TRUE(failureOf(refused));
    EXPECT_EQ(failureOf(refused)->kind, HttpFailure::Kind::connectionFailed);

    // A scheme the client does not handle gives the transport kind.
    auto bogus = f.send(get("ftp://127.0.0.1/file"));
    ASSERT_TRUE(failureOf(bogus));
    EXPECT_EQ(failureOf(bogus)->kind, HttpFailure::Kind::transport);
}

// A body of exactly the limit, 65536 bytes, fits; one byte more fails both when Content-Length
// announces it and when the size is found only while reading.
TEST(CurlHttpClientIntegrationTest, BodiesAboveTheLimitAreRefusedWithOrWithoutALength) {
    Fixture f;
    const std::string exact(65536, 'a');
    LoopbackHttpServer server([&](const LoopbackRequest& request) -> std::optional<std::string> {
        std::string body = request.target == "/exact" ? exact : exact + "b";
        if (request.target == "/unsized") {
            // No Content-Length: the size is only known while reading.
            return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        }
        return LoopbackHttpServer::answer(200, body);
    });
    auto fits = f.send(get(server.url("/exact"), 2000ms, 65536));
    ASSERT_TRUE(responseOf(fits));
    EXPECT_EQ(responseOf(fits)->body.size(), 65536u);
    for (const char* path : {"/over", "/unsized"}) {
        auto over = f.send(get(server.url(path), 2000ms, 65536));
        ASSERT_TRUE(failureOf(over)) << path;
        EXPECT_EQ(failureOf(over)->kind, HttpFailure::Kind::bodyTooLarge) << path;
    }
}

TEST(CurlHttpClientIntegrationTest, RedirectsAreFollowedOnlyWhenAsked) {
    Fixture f;
    LoopbackHttpServer target([](const LoopbackRequest&) { return std::optional(LoopbackHttpServer::answer(200, "moved here")); });
    LoopbackHttpServer origin([&](const LoopbackRequest&) {
        return std::optional(LoopbackHttpServer::answer(302, "", "Location: " + target.url("/api/settings") + "\r\n"));
    });
    auto plain = f.send(get(origin.url("/api/settings")));
    ASSERT_TRUE(responseOf(plain));
    EXPECT_EQ(responseOf(plain)->status, 302);
    // By default a 302 is returned as the response, the effective URL stays the origin's, and the
    // target is never asked.
    EXPECT_EQ(responseOf(plain)->effectiveURL, origin.url("/api/settings"));
    EXPECT_TRUE(target.requests().empty());

    auto request = get(origin.url("/api/settings"));
    request.followRedirects = true;
    auto followed = f.send(request);
    ASSERT_TRUE(responseOf(followed));
    EXPECT_EQ(responseOf(followed)->status, 200);
    EXPECT_EQ(responseOf(followed)->body, "moved here");
    EXPECT_EQ(responseOf(followed)->effectiveURL, target.url("/api/settings"));
}

// The request would wait 10 s, but it is cancelled after 100 ms; joining the task rethrows
// CancellationError, and finishing within 5 s shows the transfer was aborted rather than left to
// time out.
TEST(CurlHttpClientIntegrationTest, CancellingTheAwaitingTaskAbortsTheTransfer) {
    Fixture f;
    LoopbackHttpServer hanging([](const LoopbackRequest&) { return std::optional<std::string>{}; });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(f.loop.runUntilComplete([](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<void> {
                     auto executor = co_await asio::this_coro::executor;
                     auto task = spawnTask(executor, client->send(get(url, 10000ms)));
                     co_await sleepFor(100ms);
                     task.cancel();
                     co_await task.join();
                 }(f.client, hanging.url("/slow")), 8s),
                 CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
