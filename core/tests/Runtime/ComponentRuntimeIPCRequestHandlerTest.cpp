/*
 * Tests the pure request logic of the component runtime IPC handler, with no socket involved.
 * parseAuthorization turns a raw request head into the presented bearer nonce or nothing. refusal
 * then checks, in order, the parsed head, the expected nonce and whether a snapshot provider
 * exists. snapshotAnswer maps an optional snapshot body to 200 or 503, and httpData serialises any
 * answer with fixed headers.
 */
#include <gtest/gtest.h>

#include "Runtime/ComponentRuntimeIPCRequestHandler.h"

using namespace stagora;
namespace Handler = stagora::ComponentRuntimeIPCRequestHandler;

namespace {

// Its 43 characters fall inside the accepted nonce length range of 32 to 512, which the 31, 512
// and 513 cases below bound.
const std::string nonce(43, 'N');

// Each header passed in must end in CRLF; the final CRLF here is the blank line that ends the
// head, so an empty header string gives a head with no headers.
std::string request(const std::string& headers, const std::string& line = "GET /v1/components/runtime HTTP/1.1") {
    return line + "\r\n" + headers + "\r\n";
}

}  // namespace

TEST(ComponentRuntimeIPCRequestHandlerTest, AcceptsOnlyTheOneWellFormedRequest) {
    const std::string auth = "Authorization: Bearer " + nonce + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        bool accepted;
    };
    // Together the cases show the rules. The header name is case-insensitive, and ASCII or Unicode
    // spaces around name and value are trimmed. The scheme must be exactly "Bearer", and
    // Authorization must appear exactly once in any case. Content-Length may only be the literal
    // 0, and any Transfer-Encoding is refused. The request line must match exactly, with no query.
    const Case cases[] = {
        {"plain", request(auth), true},
        {"header name in capitals", request("AUTHORIZATION: Bearer " + nonce + "\r\n"), true},
        {"spaces and tabs around name and value", request(" Authorization \t:  Bearer " + nonce + " \t\r\n"), true},
        {"no-break space around value", request("Authorization:\u00A0Bearer " + nonce + "\u3000\r\n"), true},
        {"content-length 0", request(auth + "Content-Length: 0\r\n"), true},
        {"other headers", request("Host: localhost\r\n" + auth), true},
        {"lower-case scheme", request("Authorization: bearer " + nonce + "\r\n"), false},
        {"another scheme", request("Authorization: Basic " + nonce + "\r\n"), false},
        {"repeated header", request(auth + auth), false},
        {"repeated header in another case", request(auth + "authorization: Bearer " + nonce + "\r\n"), false},
        {"content-length 00", request(auth + "Content-Length: 00\r\n"), false},
        {"content-length 5", request(auth + "Content-Length: 5\r\n"), false},
        {"transfer-encoding", request(auth + "Transfer-Encoding: identity\r\n"), false},
        {"query", request(auth, "GET /v1/components/runtime?x=1 HTTP/1.1"), false},
        {"HTTP/1.0", request(auth, "GET /v1/components/runtime HTTP/1.0"), false},
        {"POST", request(auth, "POST /v1/components/runtime HTTP/1.1"), false},
        {"double space", request(auth, "GET  /v1/components/runtime HTTP/1.1"), false},
        {"no headers", request(""), false},
        {"no authorization", request("Host: x\r\n"), false},
        {"line without colon", request(auth + "Broken\r\n"), false},
        {"lone LF does not end a line", "GET /v1/components/runtime HTTP/1.1\n" + auth + "\r\n", false},
        {"nonce of 31", request("Authorization: Bearer " + std::string(31, 'n') + "\r\n"), false},
        {"nonce of 513", request("Authorization: Bearer " + std::string(513, 'n') + "\r\n"), false},
        {"invalid UTF-8", request(auth + "X: \xff\xfe\r\n"), false},
    };
    for (const auto& c : cases) {
        auto parsed = Handler::parseAuthorization(c.head);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        // The nonce is compared only for accepted cases; a head wrongly parsed for a rejected case
        // has already failed the expectation above.
        if (parsed && c.accepted) {
            EXPECT_EQ(*parsed, nonce) << c.name;
        }
    }
    // The 512-byte upper bound is inclusive. It is checked outside the table because the table's
    // accepted cases all expect the 43-character nonce.
    EXPECT_EQ(Handler::parseAuthorization(request("Authorization: Bearer " + std::string(512, 'n') + "\r\n")),
              std::string(512, 'n'));
}

TEST(ComponentRuntimeIPCRequestHandlerTest, RefusesInTheOrderHeadNonceProvider) {
    const std::string head = request("Authorization: Bearer " + nonce + "\r\n");
    // Same length as nonce but differing in its last byte, so a match needs the whole content, not
    // only the length.
    const std::string otherNonce = request("Authorization: Bearer " + std::string(42, 'N') + "M\r\n");
    struct Case {
        const char* name;
        std::optional<std::string> head;
        std::string expectedNonce;
        bool hasProvider;
        int status;          // 0: no refusal, the snapshot decides
        const char* code;
    };
    // Authentication comes before availability: a missing head or wrong nonce gives 401 even with
    // no provider, and 503 appears only once the nonce matches.
    const Case cases[] = {
        {"another nonce", otherNonce, nonce, true, 401, "unauthorized_request"},
        {"another nonce, no provider", otherNonce, nonce, false, 401, "unauthorized_request"},
        {"no head", std::nullopt, nonce, true, 401, "unauthorized_request"},
        // After a stop the server hands an empty nonce: nothing matches it.
        {"stopped", head, "", true, 401, "unauthorized_request"},
        {"no provider", head, nonce, false, 503, "components_unavailable"},
        {"authorised", head, nonce, true, 0, ""},
    };
    for (const auto& c : cases) {
        // An empty optional means no refusal, leaving the answer to the snapshot.
        auto refused = Handler::refusal(c.head, c.expectedNonce, c.hasProvider);
        if (c.status == 0) {
            EXPECT_FALSE(refused) << c.name;
            continue;
        }
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->status, c.status) << c.name;
        EXPECT_EQ(refused->reason, c.status == 401 ? "Unauthorized" : "Service Unavailable") << c.name;
        EXPECT_EQ(refused->body, std::string(R"({"ok":false,"error":{"code":")") + c.code + "\"}}") << c.name;
    }
}

TEST(ComponentRuntimeIPCRequestHandlerTest, TheSnapshotIsSentWhenItCameAndFits) {
    const std::string timeout = R"({"ok":false,"error":{"code":"components_timeout"}})";
    // 16384 bytes is the largest body sent; one byte more is treated like a snapshot that never
    // came, and both give the timeout body.
    const std::pair<std::optional<std::string>, int> bodies[] = {
        {std::string(16384, 'x'), 200}, {std::string(16385, 'x'), 503}, {std::nullopt, 503}};
    for (const auto& [body, status] : bodies) {
        auto answer = Handler::snapshotAnswer(body);
        EXPECT_EQ(answer.status, status) << (body ? body->size() : 0);
        if (status == 200) {
            EXPECT_EQ(answer.reason, "OK");
            EXPECT_EQ(answer.body, *body);
        } else {
            EXPECT_EQ(answer.reason, "Service Unavailable");
            EXPECT_EQ(answer.body, timeout);
        }
    }
}

TEST(ComponentRuntimeIPCRequestHandlerTest, HttpDataHasTheFixedHeaders) {
    ComponentRuntimeIPCResponse r{200, "OK", "{}"};
    // Content-Length is 2 because it counts the bytes of the "{}" body.
    EXPECT_EQ(r.httpData(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    // Refusing a peer of another user uses the same error body shape with its own code.
    EXPECT_EQ(Handler::unauthorizedPeer().body, R"({"ok":false,"error":{"code":"unauthorized_peer"}})");
}
