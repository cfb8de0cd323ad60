/*
 * Talks to a local runtime's settings API to read or change its default interface language. `make`
 * parses the runtime address with `authorityOf` and accepts only http(s) on a loopback host. It
 * then rebuilds both API addresses from the checked parts. Both public calls go through `send`,
 * which fixes the timeout, body limit and no-redirect rule and maps every transport or status
 * failure to a RuntimeInterfaceSettingsError. `defaultLanguage` then reads the body strictly.
 */
#include "Runtime/RuntimeInterfaceSettingsClient.h"

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

struct Authority {
    std::string scheme;  // lower case
    std::string host;    // percent-decoded, lower case, IPv6 without brackets
    std::optional<std::uint16_t> port;
};

// Bytes pass through unsigned char because std::tolower on a negative char is undefined.
std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Turns each %XX into one byte and copies everything else. A truncated or non-hex escape makes the
// whole text unreadable: "%6Cocalhost" gives "localhost", while "%4" or "%zz" gives nothing.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// Scheme, host and port of an absolute URL; nothing when it cannot be read or when it
// carries user information.
std::optional<Authority> authorityOf(std::string_view url) {
    std::size_t separator = url.find("://");
    // A URL starting with "://" has no scheme and is refused.
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    Authority result;
    result.scheme = lowercased(url.substr(0, separator));
    if (!std::isalpha(static_cast<unsigned char>(result.scheme[0])) ||
        !std::all_of(result.scheme.begin(), result.scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(separator + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Any '@' in the authority counts as user information and refuses the URL, even inside
    // brackets.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::string_view port;
    bool hasPort = false;
    // A bracketed IPv6 host may be followed only by ":port"; "[::1]x" is refused.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        // Without brackets, the first colon splits host from port. An unbracketed "::1" therefore
        // leaves an empty host, which is refused below.
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = authority.substr(colon + 1);
        }
    }
    auto decoded = percentDecoded(host);
    if (!decoded || decoded->empty()) return std::nullopt;
    result.host = lowercased(*decoded);
    // Percent-encoded brackets appear only after decoding: "%5B::1%5D" becomes "[::1]" and then
    // "::1".
    if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']') {
        result.host = result.host.substr(1, result.host.size() - 2);
    }
    // An empty port, as in "localhost:/", is accepted and treated as no port.
    if (hasPort && !port.empty()) {
        // The five-digit cap keeps stoi in range. "99999" passes here and is refused next, while
        // "08080" is read as 8080.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        int number = std::stoi(std::string(port));
        if (number > 65535) return std::nullopt;
        result.port = static_cast<std::uint16_t>(number);
    }
    return result;
}

// The process-wide transport, made on first use (safely under concurrent first use).
std::shared_ptr<HttpClient> sharedTransport() {
    // The pool is constructed before the client, so as a function-local static it is destroyed
    // after the client at exit.
    static asio::thread_pool pool(2);
    static std::shared_ptr<HttpClient> client = makeCurlHttpClient(pool);
    return client;
}

// Only these 3xx codes count as redirects; a 300 or 304 falls through to the rejection handling.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

RuntimeInterfaceSettingsClient::RuntimeInterfaceSettingsClient(std::string settingsURL, std::string interfaceURL,
                                                               std::shared_ptr<HttpClient> transport,
                                                               std::chrono::milliseconds requestTimeout)
    : settingsURL_(std::move(settingsURL)),
      interfaceURL_(std::move(interfaceURL)),
      transport_(std::move(transport)),
      requestTimeout_(requestTimeout) {}

std::optional<RuntimeInterfaceSettingsClient> RuntimeInterfaceSettingsClient::make(std::string_view runtimeURL) {
    return make(runtimeURL, sharedTransport());
}

std::optional<RuntimeInterfaceSettingsClient> RuntimeInterfaceSettingsClient::make(
    std::string_view runtimeURL, std::shared_ptr<HttpClient> transport, std::chrono::milliseconds requestTimeout) {
    auto authority = authorityOf(runtimeURL);
    // A null transport is refused here, so every made client has one.
    if (!authority || !transport) return std::nullopt;
    if (authority->scheme != "http" && authority->scheme != "https") return std::nullopt;
    const std::string& host = authority->host;
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
    // The API addresses are built from what was checked, so that the host connected to
    // is exactly the accepted one whatever encoding the given address used.
    std::string base = authority->scheme + "://" + (host == "::1" ? "[::1]" : host);
    // Without a port in the address, none is written and the scheme's default applies.
    if (authority->port) base += ":" + std::to_string(*authority->port);
    return RuntimeInterfaceSettingsClient(base + "/api/settings", base + "/api/settings/interface", std::move(transport),
                                          requestTimeout);
}

asio::awaitable<std::string> RuntimeInterfaceSettingsClient::send(HttpRequest request) const {
    // These settings overwrite anything the caller set on the request.
    request.timeout = requestTimeout_;
    request.maximumBodyBytes = maximumBodyBytes;
    // A redirect is never followed: the request must not leave the runtime it was meant for.
    request.followRedirects = false;
    request.headers.emplace_back("Accept", "application/json");
    // Taken before sending so the answering address can be compared with the one asked for. If the
    // request URL cannot be read, any reported effective URL is refused.
    auto requested = authorityOf(request.url);

    HttpResult result;
    try {
        result = co_await transport_->send(request);
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (...) {
        throw RuntimeInterfaceSettingsError::unreachable();
    }
    if (const HttpFailure* failure = failureOf(result)) {
        // An oversized body means the runtime did answer, so it is an invalid response. Every
        // other transport failure counts as unreachable.
        if (failure->kind == HttpFailure::Kind::bodyTooLarge) throw RuntimeInterfaceSettingsError::invalidResponse();
        throw RuntimeInterfaceSettingsError::unreachable();
    }
    const HttpResponse& response = *responseOf(result);
    if (!response.effectiveURL.empty()) {
        auto answered = authorityOf(response.effectiveURL);
        // Host and port must match those asked for; the scheme is not compared.
        if (!answered || !requested || answered->host != requested->host || answered->port != requested->port) {
            throw RuntimeInterfaceSettingsError::invalidResponse();
        }
    }
    // Checked before the 2xx range so that an unfollowed redirect reads as an invalid response,
    // not as a rejection carrying its status.
    if (isRedirect(response.status)) throw RuntimeInterfaceSettingsError::invalidResponse();
    if (response.status < 200 || response.status > 299) {
        if (response.status == 401 || response.status == 403) throw RuntimeInterfaceSettingsError::forbidden();
        throw RuntimeInterfaceSettingsError::rejected(static_cast<int>(response.status));
    }
    // Re-checks the limit in case the transport delivered more than maximumBodyBytes.
    if (response.body.size() > maximumBodyBytes) throw RuntimeInterfaceSettingsError::invalidResponse();
    co_return response.body;
}

std::optional<AppLanguage> RuntimeInterfaceSettingsClient::defaultLanguage(std::string_view settings) {
    // Unparsable or non-object JSON is invalid; only a missing "interface" member yields nothing.
    auto document = StrictJSON::tryParse(settings, maximumBodyBytes);
    if (!document || !document->is_object()) throw RuntimeInterfaceSettingsError::invalidResponse();
    const nlohmann::json* interface = StrictJSON::member(*document, "interface");
    if (!interface) return std::nullopt;
    if (!interface->is_object()) throw RuntimeInterfaceSettingsError::invalidResponse();
    const std::string* language = StrictJSON::string(*interface, "defaultLanguage");
    // The section must hold a string defaultLanguage that names a known AppLanguage; otherwise the
    // whole answer is invalid.
    if (!language) throw RuntimeInterfaceSettingsError::invalidResponse();
    auto parsed = AppLanguage::fromRawValue(*language);
    if (!parsed) throw RuntimeInterfaceSettingsError::invalidResponse();
    return parsed;
}

asio::awaitable<std::optional<AppLanguage>> RuntimeInterfaceSettingsClient::fetchDefaultLanguage() const {
    HttpRequest request;
    request.method = "GET";
    request.url = settingsURL_;
    std::string body = co_await send(std::move(request));
    co_return defaultLanguage(body);
}

asio::awaitable<AppLanguage> RuntimeInterfaceSettingsClient::updateDefaultLanguage(AppLanguage language) const {
    HttpRequest request;
    request.method = "PATCH";
    request.url = interfaceURL_;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = JSONWriter::sorted(nlohmann::json{{"defaultLanguage", std::string(language.rawValue())}});
    std::string body = co_await send(std::move(request));
    auto confirmed = defaultLanguage(body);
    // A reply without an interface section is treated as an invalid response, not as success.
    if (!confirmed) throw RuntimeInterfaceSettingsError::invalidResponse();
    co_return *confirmed;
}

}  // namespace stagora
