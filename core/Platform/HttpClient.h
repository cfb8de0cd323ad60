#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace stagora {

// One HTTP exchange. Redirects are not followed unless the caller asks; a body larger than
// `maximumBodyBytes` is refused rather than cut.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when not empty, or always for POST, PUT and PATCH
    std::chrono::milliseconds timeout{1000};  // whole exchange, connection included
    std::size_t maximumBodyBytes = 16384;
    bool followRedirects = false;
    // Only https, for the request and for every redirect it follows: a plain leg would let
    // anyone on the path answer in the server's name.
    bool httpsOnly = false;
    // The certificate authorities an https peer must chain to; the system's store when
    // unset. Peer verification is never switched off.
    std::optional<std::string> caFile;
};

// An HTTP answer, whatever its status.
struct HttpResponse {
    long status = 0;
    std::string body;
    // Where the answer came from after any redirects that were followed.
    std::string effectiveURL;
    // The final answer's header lines, names as sent, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Why no usable answer arrived.
struct HttpFailure {
    enum class Kind {
        timedOut,          // no complete answer within the time-out
        connectionFailed,  // nobody listens (refused) or the host cannot be reached
        bodyTooLarge,      // the answer's body exceeds the request's limit
        transport,         // any other failure of the exchange
    };
    Kind kind = Kind::transport;
    std::string detail;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

inline const HttpResponse* responseOf(const HttpResult& result) { return std::get_if<HttpResponse>(&result); }
inline const HttpFailure* failureOf(const HttpResult& result) { return std::get_if<HttpFailure>(&result); }

// Sends HTTP requests off the caller's thread. Transfers run on a thread pool; the awaiting
// coroutine resumes on its own executor. Cancelling the awaiting coroutine aborts the transfer
// and throws CancellationError. Loopback addresses never go through a proxy.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual asio::awaitable<HttpResult> send(HttpRequest request) = 0;
};

// The libcurl client, running its transfers on `pool` (which must outlive it).
std::shared_ptr<HttpClient> makeCurlHttpClient(asio::thread_pool& pool);

}  // namespace stagora
