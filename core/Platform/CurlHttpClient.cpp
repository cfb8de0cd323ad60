/*
 * Performs HTTP requests with libcurl's blocking easy interface on the blocking thread pool.
 * CurlHttpClient::send hands perform to runBlocking, which resumes the caller on its own executor
 * with the result. perform sets up one handle whose callbacks fill a Transfer record: the body is
 * capped at the request's limit, only the final response's headers are kept, and the stop flag is
 * polled through the progress callback. It then maps curl's result code to an HttpFailure kind or
 * builds the HttpResponse. makeCurlHttpClient runs curl_global_init once, before the first client
 * exists.
 */
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"

namespace stagora {

namespace {

// State shared by the three callbacks of one perform call; it lives on perform's stack, so the
// pointers given to curl are valid only during curl_easy_perform.
struct Transfer {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Counts all header blocks of the transfer, including those of redirects and 100 responses,
    // since it is not reset with `headers`.
    std::size_t headerBytes = 0;
    std::size_t limit = 0;
    bool tooLarge = false;
    const std::atomic<bool>* stop = nullptr;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    // The whole chunk is refused when it would cross the limit: with limit 1000, 900 bytes stored
    // and a 200-byte chunk, 1100 > 1000 sets tooLarge and the 900 bytes are dropped with the
    // failure.
    if (transfer->body.size() + bytes > transfer->limit) {
        transfer->tooLarge = true;
        return 0;  // aborts the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Header lines of the final answer only: a new status line (after a 100 or a redirect
// that is followed) starts the list again. An absurd amount of header text aborts.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    transfer->headerBytes += bytes;
    // Returning fewer bytes than given makes curl fail with a write error, which perform reports
    // as a transport failure, not bodyTooLarge.
    if (transfer->headerBytes > 262144) return 0;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        return bytes;
    }
    const std::size_t colon = line.find(':');
    // Skips the blank line that ends a header block, and any line without a colon.
    if (colon == std::string_view::npos) return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are kept as sent and duplicates stay in order; "Content-Type:  text/html \r\n" yields
    // ("Content-Type", "text/html").
    transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return bytes;
}

int watchForStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    // A nonzero return aborts the transfer; curl calls this only because CURLOPT_NOPROGRESS is
    // cleared below.
    return transfer->stop->load() ? 1 : 0;
}

struct CurlHeaders {
    curl_slist* list = nullptr;
    ~CurlHeaders() { curl_slist_free_all(list); }
};

struct CurlHandle {
    CURL* handle = curl_easy_init();
    ~CurlHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

HttpResult perform(const HttpRequest& request, const std::atomic<bool>& stop) {
    CurlHandle curl;
    // Failures are returned, never thrown, so runBlocking carries them back as an ordinary result.
    if (!curl.handle) return HttpFailure{HttpFailure::Kind::transport, "curl_easy_init failed"};
    Transfer transfer;
    transfer.limit = request.maximumBodyBytes;
    transfer.stop = &stop;

    CurlHeaders headers;
    for (const auto& [name, value] : request.headers) {
        headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip on uploads.
    headers.list = curl_slist_append(headers.list, "Expect:");

    CURL* h = curl.handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The same list restricts the first URL and every redirect target, so an https-only request
    // cannot be redirected to plain http.
    const char* protocols = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Keeps libcurl from using signals for its timeouts, as it requires when handles run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // One value bounds both the whole transfer and the connection phase.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Loopback hosts never go through a proxy configured in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (request.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchForStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // The cast would overflow for limits past curl_off_t's range; then only collectBody enforces
    // the limit.
    if (request.maximumBodyBytes < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
        // Refuses a declared oversized body before it is read.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumBodyBytes));
    }
    // PUT or PATCH with an empty body still sends an empty body of size 0.
    const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // curl sends POST when POSTFIELDS is set and GET otherwise; any other method is forced: DELETE
    // with no body becomes a custom "DELETE", and GET with a body becomes a custom "GET" carrying
    // it.
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != (sendsBody ? "POST" : "GET")) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    // Checked first, so a transfer aborted by watchForStop reads as cancelled whatever code curl
    // returned.
    if (stop.load()) return HttpFailure{HttpFailure::Kind::transport, "cancelled"};
    // tooLarge covers the write error from collectBody; CURLE_FILESIZE_EXCEEDED covers a declared
    // length over the limit.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return HttpFailure{HttpFailure::Kind::bodyTooLarge, "response body exceeds " + std::to_string(request.maximumBodyBytes) + " bytes"};
    }
    switch (code) {
    case CURLE_OK:
        break;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailure{HttpFailure::Kind::timedOut, curl_easy_strerror(code)};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpFailure{HttpFailure::Kind::connectionFailed, curl_easy_strerror(code)};
    default:
        return HttpFailure{HttpFailure::Kind::transport, curl_easy_strerror(code)};
    }
    HttpResponse response;
    // Status and effective URL are those of the last response, after any followed redirects.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the handle, so it is copied before the handle is cleaned up on return.
    if (effective) response.effectiveURL = effective;
    response.body = std::move(transfer.body);
    response.headers = std::move(transfer.headers);
    return response;
}

class CurlHttpClient final : public HttpClient {
public:
    // The pool is held by reference and must outlive the client.
    explicit CurlHttpClient(asio::thread_pool& pool) : pool_(pool) {}

    asio::awaitable<HttpResult> send(HttpRequest request) override {
        // Shared rather than moved into the closure: GCC 12 destroys some moved coroutine
        // arguments twice.
        auto shared = std::make_shared<const HttpRequest>(std::move(request));
        auto work = [shared](const std::atomic<bool>& stop) { return perform(*shared, stop); };
        HttpResult result = co_await runBlocking(pool_, std::move(work));
        co_return result;
    }

private:
    asio::thread_pool& pool_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // ASCII case-insensitive match; the first of several headers with one name wins, so
        // "content-type" finds "Content-Type".
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

std::shared_ptr<HttpClient> makeCurlHttpClient(asio::thread_pool& pool) {
    static std::once_flag initialised;
    // curl_global_init is not thread-safe; call_once runs it once even when clients are made from
    // several threads.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::make_shared<CurlHttpClient>(pool);
}

}  // namespace stagora
