#pragma once

#include <optional>
#include <string>

namespace stagora {

// A URL split into its components, enough for the renderer's address checks.
// Relative references parse too (they simply have no scheme or host), so that
// the render-address rule, not the parser, is what rejects them.
struct ParsedURL {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;   // without IPv6 brackets
    std::optional<int> port;
    std::string path;                  // percent-decoded
    std::string rawPath;               // as written
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool hostIsBracketed = false;

    // Returns no value for text that is not a URL: characters outside the URL
    // character set, a malformed scheme, port or percent escape.
    static std::optional<ParsedURL> parse(const std::string& text);

    // scheme://host[:port] with the scheme in lower case and the host as written,
    // or the empty text when there is no scheme or host.
    std::string origin() const;
    // The same with the host in lower case and the scheme's default port left out:
    // two addresses that reach the same server compare equal.
    std::string canonicalOrigin() const;
};

std::string asciiLower(std::string text);

}  // namespace stagora
