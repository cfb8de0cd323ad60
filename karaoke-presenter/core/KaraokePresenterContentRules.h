#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The request rule list of the presenter's web view: every request is blocked except those to
// the presenter page's own origin (its web socket twin included) and page-local data and blob
// addresses, and nothing at all may load inside a sub-frame. Navigations of the main frame are
// decided separately; this list covers images, scripts, style sheets, fetches and frames.
namespace KaraokePresenterContentRules {

// The identifier under which the compiled list is stored.
inline constexpr const char* identifier = "stagora-karaoke-presenter";

// The rule list in the web engine's JSON rule format for the given presenter URL; nothing when
// the URL has no scheme or host.
std::optional<std::string> json(std::string_view presenterURL);

// The beginning every allowed address of the origin starts with, as the web engine writes the
// address: scheme://host[:port]/ with the default port left out and IPv6 hosts in brackets.
std::optional<std::string> originPrefix(std::string_view presenterURL, std::string_view scheme);

// Escapes the characters the rule format's patterns give a meaning to.
std::string escapedPattern(std::string_view literal);

}  // namespace KaraokePresenterContentRules

}  // namespace stagora
