/*
 * Talks to a JSON service over the shared HttpClient. The constructor admits only an https base
 * with a host, or plain http on a loopback name. post sends a JSON body to a path beneath that
 * base and unwraps the service's success envelope, and moduleLink uses post to obtain a download
 * link. The stored base is parsed again on each call, so nothing carries over between requests.
 */
#include "Modules/URLSessionCommercialAPIClient.h"

#include "Modules/CommercialAPIError.h"
#include "Platform/URLParts.h"
#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

URLSessionCommercialAPIClient::URLSessionCommercialAPIClient(std::string baseURL, std::shared_ptr<HttpClient> session,
                                                             std::optional<std::filesystem::path> caFile)
    : session_(std::move(session)), caFile_(std::move(caFile)) {
    auto parts = URLParts::parse(baseURL);
    if (!parts) throw CommercialAPIError(CommercialAPIError::Case::insecureBaseURL);
    const std::string host = parts->bareHost();
    // https counts only with a non-empty host; a loopback name makes plain http acceptable.
    const bool secure = parts->scheme == "https" && !host.empty();
    const bool loopback = parts->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
    if (!secure && !loopback) throw CommercialAPIError(CommercialAPIError::Case::insecureBaseURL);
    baseURL_ = std::move(baseURL);
}

asio::awaitable<nlohmann::json> URLSessionCommercialAPIClient::post(std::string path, nlohmann::ordered_json body) const {
    // The constructor stores only addresses that parsed, so the result is used without a check.
    auto parts = URLParts::parse(baseURL_);
    HttpRequest request;
    request.method = "POST";
    // Trailing slashes are trimmed, so a base path "/api/" and path "v1/modules/link" give
    // "/api/v1/modules/link" without a doubled slash.
    std::string prefix = parts->path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // The base's own path stays in front.
    request.url = parts->replacingPath(prefix + "/" + path);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = JSONWriter::ordered(body);
    request.timeout = requestTimeout;
    request.maximumBodyBytes = maximumResponseBytes;
    if (caFile_) request.caFile = caFile_->string();
    // The local copy of the shared pointer keeps the session alive across the suspension.
    auto session = session_;
    HttpResult result = co_await session->send(std::move(request));
    if (const HttpFailure* failure = failureOf(result)) {
        if (failure->kind == HttpFailure::Kind::bodyTooLarge) throw CommercialAPIError(CommercialAPIError::Case::responseTooLarge);
        throw CommercialAPIError(CommercialAPIError::Case::network);
    }
    const HttpResponse& response = *responseOf(result);
    // The size is checked again here, independently of the limit handed to the session.
    if (response.body.size() > maximumResponseBytes) throw CommercialAPIError(CommercialAPIError::Case::responseTooLarge);
    auto document = StrictJSON::tryParse(response.body, maximumResponseBytes);
    // A non-2xx answer becomes a structured server error only when the body parses and holds a
    // boolean success member, string error.code and error.message, and a requestId that is absent,
    // null or a string. Any other answer becomes the bare HTTP status.
    if (response.status < 200 || response.status > 299) {
        if (document) {
            const nlohmann::json* error = StrictJSON::member(*document, "error");
            const std::string* code = error ? StrictJSON::string(*error, "code") : nullptr;
            const std::string* message = error ? StrictJSON::string(*error, "message") : nullptr;
            const nlohmann::json* requestID = StrictJSON::member(*document, "requestId");
            const bool requestIDReadable = !requestID || requestID->is_null() || requestID->is_string();
            if (StrictJSON::boolean(*document, "success") && code && message && requestIDReadable) {
                std::optional<std::string> id;
                if (requestID && requestID->is_string()) id = requestID->get<std::string>();
                throw CommercialAPIError::server(*code, *message, id);
            }
        }
        throw CommercialAPIError::httpStatus(static_cast<int>(response.status));
    }
    if (!document) throw CommercialAPIError(CommercialAPIError::Case::invalidResponse);
    auto success = StrictJSON::boolean(*document, "success");
    const nlohmann::json* data = StrictJSON::member(*document, "data");
    // A 2xx answer must carry success set to true and a data member; anything else is an invalid
    // response.
    if (!success || !data || !*success) throw CommercialAPIError(CommercialAPIError::Case::invalidResponse);
    co_return *data;
}

asio::awaitable<ModuleDownloadLink> URLSessionCommercialAPIClient::moduleLink(std::string moduleID, std::string sha256) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["moduleId"] = moduleID;
    body["sha256"] = sha256;
    // ordered_json keeps moduleId ahead of sha256 in the body that is sent.
    nlohmann::json data = co_await post("v1/modules/link", std::move(body));
    auto link = ModuleDownloadLink::fromJSON(data);
    // A data member that ModuleDownloadLink::fromJSON rejects counts as an invalid response.
    if (!link) throw CommercialAPIError(CommercialAPIError::Case::invalidResponse);
    co_return *link;
}

}  // namespace stagora
