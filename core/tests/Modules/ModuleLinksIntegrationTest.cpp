/*
 * Drives ModuleLinks::live against a loopback HTTPS server to check the link request it sends,
 * which base addresses the commercial API client accepts, and how service answers become errors.
 * The fixture builds the server with its own certificate authority, a curl-based HTTP client on
 * the loop's blocking pool and a vision package; client() points a URLSessionCommercialAPIClient
 * at that server and trusts only its authority. The client itself raises CommercialAPIError, while
 * the provider turns those errors and unusable links into OptionalModuleError cases such as
 * unavailable, downloadsUnavailable, downloadFailed and corruptPackage.
 */
#include "Modules/CommercialAPIError.h"
#include "Modules/ModuleLinks.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/URLSessionCommercialAPIClient.h"
#include "Platform/CoreLoop.h"

#include <gtest/gtest.h>

#include "LoopbackHttpsServer.h"
#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::HttpsAnswer;
using stagora::testing::HttpsRequest;
using stagora::testing::LoopbackHttpsServer;

namespace {

// Builds a successful link envelope. The expiry is spliced in raw, so callers pass a quoted string
// for a time or a bare number to test a non-string expiry; the unknown "extra" key shows extra
// fields are tolerated. The default size of 100 is the one the provider accepts for this package,
// as the one-over and one-under cases show.
std::string linkJSON(const std::string& url = "https://cdn.example.com/pkg.zip?token=secret",
                     const std::string& expires = R"("2030-01-02T10:00:00.5Z")", std::int64_t size = 100) {
    return R"({"success":true,"data":{"url":")" + url + R"(","expiresAt":)" + expires +
           R"(,"byteSize":)" + std::to_string(size) + R"(,"extra":1},"meta":{}})";
}

// A JSON answer with the given status, the shape the client expects for both links and error
// envelopes.
HttpsAnswer json(int status, std::string body) {
    return HttpsAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class ModuleLinksIntegrationTest : public ::testing::Test {
protected:
    TestFolder folder;
    LoopbackHttpsServer server{folder.path()};
    CoreLoop loop{2};
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());
    OptionalModulePackage package = stagora::testing::package(OptionalModuleID::vision, "1.0.0");

    // The base path is joined to the server's address, and the client trusts only the loopback
    // server's certificate authority.
    std::shared_ptr<URLSessionCommercialAPIClient> client(const std::string& base = "/api") {
        return std::make_shared<URLSessionCommercialAPIClient>(server.url(base), http, server.caFile());
    }
    // The provider's error case for one scripted answer, or nothing when a link came back.
    std::optional<OptionalModuleError::Case> providerFailure(HttpsAnswer answer) {
        // Capturing the answer by value keeps it alive inside the handler after this call returns.
        server.setHandler([answer](const HttpsRequest&) { return answer; });
        auto provider = ModuleLinks::live(client());
        try {
            // A returned link counts as success; only OptionalModuleError is caught, so any other
            // exception fails the test.
            loop.runUntilComplete(provider(package));
            return std::nullopt;
        } catch (const OptionalModuleError& error) {
            return error.value();
        }
    }
};

}  // namespace

TEST(URLSessionCommercialAPIClientTest, BaseAddressRule) {
    CoreLoop loop(1);
    auto http = makeCurlHttpClient(loop.blockingPool());
    struct Case {
        const char* base;
        bool allowed;
    } cases[] = {
        {"https://api.example.com", true},
        {"https://api.example.com/prefix/", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:9000/api", true},
        {"http://[::1]:9000", true},
        {"http://192.168.1.10:8080", false},
        {"http://api.example.com", false},
        {"HTTPS://api.example.com", false},
        {"ftp://api.example.com", false},
        {"https://", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        bool allowed = true;
        try {
            // No CA file is given here, because only whether construction throws matters.
            URLSessionCommercialAPIClient client(c.base, http);
        } catch (const CommercialAPIError& error) {
            EXPECT_EQ(error.value(), CommercialAPIError::Case::insecureBaseURL);
            allowed = false;
        }
        EXPECT_EQ(allowed, c.allowed) << c.base;
    }
}

TEST_F(ModuleLinksIntegrationTest, RequestShapeAndAcceptedLink) {
    server.setHandler([](const HttpsRequest&) { return json(200, linkJSON()); });
    // The trailing slash in the base does not double up in the request path, as the target check
    // below shows.
    auto link = loop.runUntilComplete(ModuleLinks::live(client("/api/"))(package));
    EXPECT_EQ(link.url, "https://cdn.example.com/pkg.zip?token=secret");
    EXPECT_EQ(link.byteSize, 100);
    // Fractional seconds in the expiry survive parsing, so .5 and .500 give the same time.
    EXPECT_EQ(link.expiresAt, *ISO8601::parseInternetDateTime("2030-01-02T10:00:00.500Z"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/modules/link");
    // The body is exactly the module id and the package's sha256.
    EXPECT_EQ(requests[0].body, R"({"moduleId":"vision","sha256":")" + package.sha256 + R"("})");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    // Sorting the header names makes the check independent of order and proves that only these
    // four headers are sent.
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

// Error codes map exactly and case-sensitively: NOT_FOUND becomes unavailable and
// DOWNLOADS_UNAVAILABLE becomes downloadsUnavailable. A lowercase code, a non-JSON body, a false
// success flag, missing data, a numeric or date-only expiry, a gzip-encoded body, or any body over
// 1 MiB (1048576 bytes) all become downloadFailed, while a body padded to exactly 1 MiB still
// yields a link. A link that is not https, carries user info, or whose byte size is off by one
// either way becomes corruptPackage.
TEST_F(ModuleLinksIntegrationTest, AnswersMapToModuleErrors) {
    using C = OptionalModuleError::Case;
    const std::string notFound = R"({"success":false,"error":{"code":"NOT_FOUND","message":"no"},"requestId":"r1"})";
    struct Case {
        const char* name;
        HttpsAnswer answer;
        std::optional<C> failure;
    } cases[] = {
        {"not found", json(404, notFound), C::unavailable},
        {"downloads off", json(503, R"({"success":false,"error":{"code":"DOWNLOADS_UNAVAILABLE","message":"later"}})"),
         C::downloadsUnavailable},
        {"other case", json(503, R"({"success":false,"error":{"code":"downloads_unavailable","message":"later"}})"),
         C::downloadFailed},
        {"html 404", HttpsAnswer{404, {{"Content-Type", "text/html"}}, "<html>nope</html>"}, C::downloadFailed},
        {"success false", json(200, R"({"success":false,"data":{}})"), C::downloadFailed},
        {"no data", json(200, R"({"success":true})"), C::downloadFailed},
        {"expiry a number", json(200, linkJSON("https://cdn.example.com/p", "1893456000")), C::downloadFailed},
        {"expiry without time", json(200, linkJSON("https://cdn.example.com/p", R"("2030-01-02")")), C::downloadFailed},
        {"body past 1 MiB", json(200, linkJSON() + std::string(1048577 - linkJSON().size(), ' ')), C::downloadFailed},
        {"chunked body past 1 MiB",
         HttpsAnswer{200, {}, linkJSON() + std::string(1048577 - linkJSON().size(), ' '), true}, C::downloadFailed},
        {"body of exactly 1 MiB", json(200, linkJSON() + std::string(1048576 - linkJSON().size(), ' ')), std::nullopt},
        {"http link", json(200, linkJSON("http://cdn.example.com/p")), C::corruptPackage},
        {"user in link", json(200, linkJSON("https://me@cdn.example.com/p")), C::corruptPackage},
        {"size one over", json(200, linkJSON("https://cdn.example.com/p", R"("2030-01-02T10:00:00Z")", 101)),
         C::corruptPackage},
        {"size one under", json(200, linkJSON("https://cdn.example.com/p", R"("2030-01-02T10:00:00Z")", 99)),
         C::corruptPackage},
        {"gzip body", HttpsAnswer{200, {{"Content-Encoding", "gzip"}}, std::string("\x1f\x8b\x08\x00", 4)}, C::downloadFailed},
    };
    // std::nullopt in the failure column means the provider returned a link.
    for (const auto& c : cases) EXPECT_EQ(providerFailure(c.answer), c.failure) << c.name;
}

TEST_F(ModuleLinksIntegrationTest, ClientErrorsCarryWhatTheServiceSaid) {
    // Catches the client's own CommercialAPIError directly, without the provider's mapping to
    // module errors.
    auto errorFor = [&](HttpsAnswer answer) -> CommercialAPIError {
        server.setHandler([answer](const HttpsRequest&) { return answer; });
        try {
            loop.runUntilComplete(client()->moduleLink("vision", "x"));
        } catch (const CommercialAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return CommercialAPIError(CommercialAPIError::Case::network);
    };
    // A JSON error envelope keeps the service's code, message and request id.
    EXPECT_EQ(errorFor(json(404, R"({"success":false,"error":{"code":"NOT_FOUND","message":"no"},"requestId":"r1"})")),
              CommercialAPIError::server("NOT_FOUND", "no", "r1"));
    // A body that is not an envelope falls back to the bare HTTP status.
    EXPECT_EQ(errorFor(HttpsAnswer{404, {}, "<html/>"}), CommercialAPIError::httpStatus(404));
    // The 1 MiB limit applies to error answers as well.
    EXPECT_EQ(errorFor(json(500, std::string(1048577, ' '))).value(), CommercialAPIError::Case::responseTooLarge);
    // With the answer's trailing fields set this way, even a valid link body ends as a network
    // error.
    EXPECT_EQ(errorFor(HttpsAnswer{200, {}, linkJSON(), false, false, 10}).value(), CommercialAPIError::Case::network);
}

TEST_F(ModuleLinksIntegrationTest, UnknownAuthorityAndMissingClientFailWithoutALink) {
    server.setHandler([](const HttpsRequest&) { return json(200, linkJSON()); });
    TestFolder other;
    LoopbackHttpsServer stranger(other.path());  // its CA did not sign our server's certificate
    // This client trusts only the stranger's authority, so the TLS handshake with our server fails
    // before any request reaches its handler.
    auto untrusting = std::make_shared<URLSessionCommercialAPIClient>(server.url("/"), http, stranger.caFile());
    try {
        loop.runUntilComplete(ModuleLinks::live(untrusting)(package));
        FAIL() << "an unknown authority was trusted";
    } catch (const OptionalModuleError& error) {
        EXPECT_EQ(error.value(), OptionalModuleError::Case::downloadFailed);
    }
    // The empty request log shows the failure came before any request was delivered.
    EXPECT_TRUE(server.requests().empty());

    try {
        // A null client gives the unavailable case.
        loop.runUntilComplete(ModuleLinks::live(nullptr)(package));
        FAIL() << "a missing client produced a link";
    } catch (const OptionalModuleError& error) {
        EXPECT_EQ(error.value(), OptionalModuleError::Case::unavailable);
    }
}
