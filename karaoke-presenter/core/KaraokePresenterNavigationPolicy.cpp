/*
 * Decides which URLs the presenter may load. Texts with characters outside printable ASCII, or
 * with the listed punctuation, are refused first. The rest are split with GLib into a lowercase
 * scheme and host, a port, a path and a flag for user info. isPresenterURL holds the fixed checks.
 * allows adds a same-origin comparison against the URL the policy was made from, splitting that
 * stored URL again on every call. make builds a policy only from a URL that already passes the
 * fixed checks.
 */
#include "KaraokePresenterNavigationPolicy.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace stagora {

namespace {

struct URLParts {
    std::optional<std::string> scheme;
    bool hasUserInfo = false;
    std::optional<std::string> host;
    int port = -1;
    std::string path;
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Characters a URL may carry unescaped; anything else (spaces, controls, non-ASCII, quotes,
// angle brackets) makes the text no URL at all rather than something a parser guesses at.
bool hasOnlyURLCharacters(std::string_view text) {
    static const char* refused = "<>\"{}|\\^`";
    return std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only bytes from 0x21 to 0x7E pass, so a space, a tab, a control byte or any byte of a
        // multi-byte UTF-8 character refuses the URL.
        return u > 0x20 && u < 0x7F && std::strchr(refused, c) == nullptr;
    });
}

std::optional<URLParts> split(std::string_view url) {
    if (!hasOnlyURLCharacters(url)) return std::nullopt;
    const std::string text(url);
    gchar* scheme = nullptr;
    gchar* userinfo = nullptr;
    gchar* host = nullptr;
    gint port = -1;
    gchar* path = nullptr;
    GError* error = nullptr;
    // Splitting keeps the path as written apart from percent-decoding; dot segments stay, so
    // "/karaoke/../karaoke/presenter" is not the presenter path.
    if (!g_uri_split(text.c_str(), G_URI_FLAGS_NONE, &scheme, &userinfo, &host, &port, &path, nullptr, nullptr,
                     &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    URLParts parts;
    if (scheme) parts.scheme = lowered(scheme);
    parts.hasUserInfo = userinfo != nullptr;
    if (host) parts.host = lowered(host);
    parts.port = port;
    parts.path = path ? path : "";
    g_free(scheme);
    g_free(userinfo);
    g_free(host);
    g_free(path);
    return parts;
}

bool isPresenterURL(const URLParts& parts) {
    if (!parts.scheme || (*parts.scheme != "http" && *parts.scheme != "https")) return false;
    // The host is compared after lowering; the IPv6 loopback comes back from splitting without
    // brackets, so "::1" matches "[::1]" in the URL.
    if (!parts.host || (*parts.host != "127.0.0.1" && *parts.host != "::1")) return false;
    // This is an exact match, so a trailing slash or any difference in case makes the path differ.
    if (parts.path != "/karaoke/presenter") return false;
    return !parts.hasUserInfo;
}

int normalizedPort(const URLParts& parts) {
    if (parts.port >= 0) return parts.port;
    return parts.scheme && *parts.scheme == "https" ? 443 : 80;
}

}  // namespace

bool KaraokePresenterNavigationPolicy::isAllowedPresenterURL(std::string_view url) {
    const auto parts = split(url);
    return parts && isPresenterURL(*parts);
}

std::optional<KaraokePresenterNavigationPolicy> KaraokePresenterNavigationPolicy::make(std::string_view presenterURL) {
    if (!isAllowedPresenterURL(presenterURL)) return std::nullopt;
    return KaraokePresenterNavigationPolicy(std::string(presenterURL));
}

bool KaraokePresenterNavigationPolicy::allows(std::string_view url) const {
    const auto candidate = split(url);
    if (!candidate || !isPresenterURL(*candidate)) return false;
    // The stored URL passed this same split in make, so this split succeeds; a failure would still
    // refuse.
    const auto origin = split(originURL_);
    if (!origin) return false;
    return candidate->scheme == origin->scheme && candidate->host == origin->host &&
           normalizedPort(*candidate) == normalizedPort(*origin);
}

}  // namespace stagora
