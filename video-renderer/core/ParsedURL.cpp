#include "ParsedURL.h"

#include <cctype>

namespace stagora {

// Only A–Z change, so bytes of 0x80 and above pass through untouched whatever the locale.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

namespace {

// Rejects control bytes, space, DEL, every non-ASCII byte and the listed punctuation; '%', '#',
// '?', '/', '@' and ':' pass.
bool isUrlCharacter(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
    default:
        return true;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each escape needs two hex digits: "%41" becomes 'A' (4 × 16 + 1 = 65), while "%4" at the end or
// "%G1" yields no value. Decoded bytes can be anything, including '/'.
std::optional<std::string> percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // True when fewer than two characters follow the '%'.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<ParsedURL> ParsedURL::parse(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text) {
        if (!isUrlCharacter(c) && c != '#') return std::nullopt;
    }
    ParsedURL url;
    std::string rest = text;

    // Fragment and query first: they end everything else.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = rest.substr(hash + 1);
        // A second '#' rejects the whole text.
        if (url.fragment->find('#') != std::string::npos) return std::nullopt;
        rest.resize(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        url.query = rest.substr(question + 1);
        rest.resize(question);
    }

    // Scheme: letters, digits, "+", "-", "." before the first ":" that comes before any "/".
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        std::string scheme = rest.substr(0, colon);
        if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                return std::nullopt;
        }
        url.scheme = scheme;
        rest = rest.substr(colon + 1);
    }

    // Without "//" there is no authority, and the host stays unset.
    if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
        auto end = rest.find('/');
        std::string authority = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        // The last '@' ends the user info, which its first ':' splits into user and password.
        if (auto at = authority.rfind('@'); at != std::string::npos) {
            std::string userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (auto sep = userInfo.find(':'); sep != std::string::npos) {
                url.user = userInfo.substr(0, sep);
                url.password = userInfo.substr(sep + 1);
            } else {
                url.user = userInfo;
            }
        }
        std::string hostPart = authority;
        std::string portPart;
        bool hasPort = false;
        // "[::1]:8080" gives host "::1" and port 8080; anything after ']' other than ':' rejects
        // the text.
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            url.hostIsBracketed = true;
            std::string after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                portPart = after.substr(1);
                hasPort = true;
            }
        } else if (auto sep = authority.rfind(':'); sep != std::string::npos) {
            hostPart = authority.substr(0, sep);
            portPart = authority.substr(sep + 1);
            hasPort = true;
        }
        // Brackets are allowed only around the whole host.
        if (hostPart.find('[') != std::string::npos || hostPart.find(']') != std::string::npos)
            return std::nullopt;
        // "host:" with nothing after the colon leaves the port unset and is accepted.
        if (hasPort && !portPart.empty()) {
            // At most five digits, so the int cannot overflow before the 65535 check; "99999" is
            // rejected.
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
        auto decodedHost = percentDecode(hostPart);
        if (!decodedHost) return std::nullopt;
        if (!decodedHost->empty()) url.host = *decodedHost;
    }

    // Kept as written, before decoding changes it.
    url.rawPath = rest;
    auto decodedPath = percentDecode(rest);
    if (!decodedPath) return std::nullopt;
    url.path = *decodedPath;
    return url;
}

std::string ParsedURL::origin() const {
    if (!scheme || !host) return {};
    std::string text = asciiLower(*scheme) + "://";
    text += hostIsBracketed ? "[" + *host + "]" : *host;
    // The port is printed only when the text gave one.
    if (port) text += ":" + std::to_string(*port);
    return text;
}

std::string ParsedURL::canonicalOrigin() const {
    if (!scheme || !host) return {};
    std::string lowerScheme = asciiLower(*scheme);
    std::string text = lowerScheme + "://";
    std::string lowerHost = asciiLower(*host);
    text += hostIsBracketed ? "[" + lowerHost + "]" : lowerHost;
    bool defaultPort = port && ((lowerScheme == "http" && *port == 80) || (lowerScheme == "https" && *port == 443));
    if (port && !defaultPort) text += ":" + std::to_string(*port);
    return text;
}

}  // namespace stagora
