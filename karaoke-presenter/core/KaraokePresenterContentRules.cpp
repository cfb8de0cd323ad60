/*
 * Builds the presenter web view's JSON request rule list from the presenter URL. json splits the
 * scheme off by hand and accepts only http and https. It then asks originPrefix twice: once for
 * the page scheme and once for its web socket twin, where https pairs with wss and http with ws.
 * Each prefix becomes an anchored, escaped url-filter. The first rule blocks everything and the
 * later ignore-previous-rules entries reopen the allowed addresses, so the order of the pushes
 * matters. The final rule blocks every child-frame load, even after those exceptions.
 */
#include "KaraokePresenterContentRules.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace stagora::KaraokePresenterContentRules {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Secure schemes default to 443 and all others to 80, so a URL that names its default port gets
// the same prefix as one that leaves the port out.
int defaultPort(const std::string& scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

nlohmann::ordered_json rule(const std::string& pattern, const char* action) {
    return {{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", action}}}};
}

}  // namespace

std::string escapedPattern(std::string_view literal) {
    static const char* special = "\\.*+?()[]{}|^$";
    std::string out;
    for (const char c : literal) {
        if (std::strchr(special, c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> originPrefix(std::string_view presenterURL, std::string_view scheme) {
    const std::string text(presenterURL);
    gchar* host = nullptr;
    gint port = -1;
    GError* error = nullptr;
    if (!g_uri_split(text.c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, &host, &port, nullptr, nullptr, nullptr,
                     &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string hostText = host ? lowered(host) : "";
    g_free(host);
    if (hostText.empty() || scheme.empty()) return std::nullopt;
    const std::string lowerScheme = lowered(std::string(scheme));
    // A host containing a colon is an IPv6 literal, which splitting returns without brackets, so
    // the brackets are put back to match how the address is written.
    if (hostText.find(':') != std::string::npos) hostText = "[" + hostText + "]";
    std::string prefix = lowerScheme + "://" + hostText;
    if (port > 0 && port != defaultPort(lowerScheme)) prefix += ":" + std::to_string(port);
    return prefix + "/";
}

std::optional<std::string> json(std::string_view presenterURL) {
    const std::string text(presenterURL);
    const char* schemeEnd = std::strstr(text.c_str(), "://");
    if (!schemeEnd) return std::nullopt;
    const std::string scheme = lowered(text.substr(0, static_cast<std::size_t>(schemeEnd - text.c_str())));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string socketScheme = scheme == "https" ? "wss" : "ws";
    const auto page = originPrefix(presenterURL, scheme);
    const auto socket = originPrefix(presenterURL, socketScheme);
    if (!page || !socket) return std::nullopt;

    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    rules.push_back(rule(".*", "block"));
    rules.push_back(rule("^" + escapedPattern(*page), "ignore-previous-rules"));
    rules.push_back(rule("^" + escapedPattern(*socket), "ignore-previous-rules"));
    rules.push_back(rule("^blob:" + escapedPattern(*page), "ignore-previous-rules"));
    // data: addresses are reopened for any content, with no origin in the pattern.
    rules.push_back(rule("^data:", "ignore-previous-rules"));
    // A sub-frame may load nothing, not even the presenter's own origin.
    nlohmann::ordered_json frames = rule(".*", "block");
    frames["trigger"]["load-context"] = nlohmann::ordered_json::array({"child-frame"});
    rules.push_back(frames);
    return rules.dump();
}

}  // namespace stagora::KaraokePresenterContentRules
