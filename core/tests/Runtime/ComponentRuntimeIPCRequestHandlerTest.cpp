#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Runtime/ComponentRuntimeIPCRequestHandler.h"

using namespace stagora;
namespace Handler = stagora::ComponentRuntimeIPCRequestHandler;

namespace {

const std::string nonce(43, 'N');

std::string request(const std::string& headers, const std::string& line = "GET /v1/components/runtime HTTP/1.1") {
    return line + "\r\n" + headers + "\r\n";
}

ComponentSnapshotProvider providerAfter(std::chrono::milliseconds delay, ComponentRuntimeSnapshot snapshot = {}) {
    return [delay, snapshot](std::stop_token, std::function<void(ComponentRuntimeSnapshot)> done) {
        std::this_thread::sleep_for(delay);
        done(snapshot);
    };
}

ComponentResponseEncoder plainEncoder() {
    return [](const ComponentRuntimeSnapshot& s) -> std::optional<std::string> { return s.encoded(); };
}

}  // namespace

TEST(ComponentRuntimeIPCRequestHandlerTest, AcceptsOnlyTheOneWellFormedRequest) {
    const std::string auth = "Authorization: Bearer " + nonce + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        bool accepted;
    };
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
        if (parsed && c.accepted) {
            EXPECT_EQ(*parsed, nonce) << c.name;
        }
    }
    EXPECT_EQ(Handler::parseAuthorization(request("Authorization: Bearer " + std::string(512, 'n') + "\r\n")),
              std::string(512, 'n'));
}

TEST(ComponentRuntimeIPCRequestHandlerTest, AnswersInTheOrderNonceProviderDeadlineSize) {
    const std::string head = request("Authorization: Bearer " + nonce + "\r\n");
    auto code = [](const ComponentRuntimeIPCResponse& r) {
        auto json = nlohmann::json::parse(r.body);
        EXPECT_EQ(json["ok"], false);
        return json["error"]["code"].get<std::string>();
    };
    auto wrong = Handler::response(request("Authorization: Bearer " + std::string(42, 'N') + "M\r\n"), nonce,
                                   providerAfter(std::chrono::milliseconds(0)), plainEncoder());
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(code(wrong), "unauthorized_request");

    auto noHead = Handler::response(std::nullopt, nonce, providerAfter(std::chrono::milliseconds(0)), plainEncoder());
    EXPECT_EQ(code(noHead), "unauthorized_request");

    // After a stop the server hands an empty nonce: nothing matches it.
    auto stopped = Handler::response(head, "", providerAfter(std::chrono::milliseconds(0)), plainEncoder());
    EXPECT_EQ(code(stopped), "unauthorized_request");

    auto unavailable = Handler::response(head, nonce, nullptr, plainEncoder());
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(unavailable.reason, "Service Unavailable");
    EXPECT_EQ(code(unavailable), "components_unavailable");

    auto slow = Handler::response(head, nonce, providerAfter(std::chrono::milliseconds(150)), plainEncoder());
    EXPECT_EQ(slow.status, 503);
    EXPECT_EQ(code(slow), "components_timeout");

    ComponentRuntimeSnapshot snapshot;
    snapshot.runtimeSessionId = "abc";
    auto ok = Handler::response(head, nonce, providerAfter(std::chrono::milliseconds(5), snapshot), plainEncoder());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.reason, "OK");
    EXPECT_EQ(ok.body, snapshot.encoded());

    auto nothing = Handler::response(head, nonce, providerAfter(std::chrono::milliseconds(0)),
                                     [](const ComponentRuntimeSnapshot&) { return std::optional<std::string>(); });
    EXPECT_EQ(code(nothing), "components_timeout");
}

TEST(ComponentRuntimeIPCRequestHandlerTest, BodyLimitIsInclusive) {
    const std::string head = request("Authorization: Bearer " + nonce + "\r\n");
    for (auto [size, status] : {std::pair{std::size_t{16384}, 200}, std::pair{std::size_t{16385}, 503}}) {
        auto encoder = [size](const ComponentRuntimeSnapshot&) -> std::optional<std::string> {
            return std::string(size, 'x');
        };
        auto r = Handler::response(head, nonce, providerAfter(std::chrono::milliseconds(0)), encoder);
        EXPECT_EQ(r.status, status) << size;
    }
}

TEST(ComponentRuntimeIPCRequestHandlerTest, HttpDataHasTheFixedHeaders) {
    ComponentRuntimeIPCResponse r{200, "OK", "{}"};
    EXPECT_EQ(r.httpData(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(Handler::unauthorizedPeer().body, R"({"ok":false,"error":{"code":"unauthorized_peer"}})");
}
