/*
 * Wraps libcurl's URL API. Each operation makes a fresh CURLU handle, owned by URLHandle so it is
 * released on every return. Parts are read through `part`, which copies libcurl's string and frees
 * it. parse fills URLParts from one URL; resolve and the replacing methods re-parse text and let
 * libcurl write the changed URL back out.
 */
#include "Platform/URLParts.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace stagora {

namespace {

struct URLHandle {
    CURLU* handle = curl_url();
    ~URLHandle() {
        if (handle) curl_url_cleanup(handle);
    }
};

// A part libcurl lacks, or any error, gives nothing; this is how `user` and `port` end up absent
// rather than empty.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    // A NUL would cut the text short when passed as a C string, so such text is refused. The
    // scheme must have at least one character before the first ":".
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    URLHandle url;
    if (!url.handle) return std::nullopt;
    const std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl itself cannot fetch still be parsed.
    if (curl_url_set(url.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    URLParts parts;
    parts.text = owned;
    parts.scheme = std::string(text.substr(0, colon));
    parts.host = part(url.handle, CURLUPART_HOST).value_or("");
    // libcurl reads "https:///name" as a host "name"; it names no host at all.
    if (text.substr(colon + 1).starts_with("///")) parts.host.clear();
    parts.user = part(url.handle, CURLUPART_USER);
    parts.port = part(url.handle, CURLUPART_PORT);
    parts.path = part(url.handle, CURLUPART_PATH).value_or("");
    return parts;
}

std::optional<std::string> URLParts::resolve(std::string_view base, std::string_view reference) {
    URLHandle url;
    const std::string baseText(base), referenceText(reference);
    if (!url.handle || referenceText.find('\0') != std::string::npos ||
        curl_url_set(url.handle, CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.handle, CURLUPART_URL, referenceText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(url.handle, CURLUPART_URL);
}

std::string URLParts::bareHost() const {
    std::string bare = host;
    // "[::1]" becomes "::1", and "Example.COM" becomes "example.com".
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    std::transform(bare.begin(), bare.end(), bare.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return bare;
}

std::string URLParts::lastPathComponent() const {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string URLParts::replacingPath(std::string_view newPath) const {
    URLHandle url;
    // Text that libcurl cannot re-read gives an empty string, and so does a failure to write the
    // URL back out.
    if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    const std::string owned(newPath);
    curl_url_set(url.handle, CURLUPART_PATH, owned.c_str(), 0);
    curl_url_set(url.handle, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    return part(url.handle, CURLUPART_URL).value_or("");
}

std::string URLParts::replacingLastPathComponent(std::string_view name) const {
    const std::size_t slash = path.rfind('/');
    // The folder keeps its trailing "/": path "/a/b.txt" with name "c" gives "/a/c", and a path
    // with no "/" becomes "/c".
    const std::string folder = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
    return replacingPath(folder + std::string(name));
}

}  // namespace stagora
