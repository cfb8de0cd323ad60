#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The pieces of an absolute URL, as libcurl's parser reads them. `scheme` keeps the
// spelling of the text (the parser itself lower-cases it), so that callers can insist
// on an exact scheme.
struct URLParts {
    std::string text;    // the URL as given
    std::string scheme;  // as written before the first ":"
    std::string host;    // empty when there is none; IPv6 literals keep their brackets
    std::optional<std::string> user;
    std::optional<std::string> port;
    std::string path;    // "/" at least when the URL has a host

    // Nothing when the text is not an absolute URL with a scheme libcurl can read.
    static std::optional<URLParts> parse(std::string_view text);

    // `reference` (absolute or relative, as a Location header carries it) read against `base`.
    static std::optional<std::string> resolve(std::string_view base, std::string_view reference);

    // The host without IPv6 brackets, lower-cased.
    std::string bareHost() const;
    // The text with its last path component replaced by `name` (query and fragment dropped).
    std::string replacingLastPathComponent(std::string_view name) const;
    // The text with the path replaced (query and fragment dropped).
    std::string replacingPath(std::string_view newPath) const;
    // The last path component ("" when the path ends with "/").
    std::string lastPathComponent() const;
};

}  // namespace stagora
