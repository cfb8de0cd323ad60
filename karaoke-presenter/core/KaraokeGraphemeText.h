#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// Lengths of texts the page or the platform hand us, counted as a reader sees them: in extended
// grapheme clusters (a flag, an emoji sequence or a letter with its accents is one), not in bytes
// or code points.
namespace KaraokeGraphemeText {

// The number of clusters in the UTF-8 text, counting no further than `stopAfter`; nothing when
// the text cannot be segmented.
std::optional<std::size_t> count(std::string_view utf8, std::size_t stopAfter);

// Whether the text holds at most `limit` clusters.
bool fits(std::string_view utf8, std::size_t limit);

// The first `limit` clusters of the text (the whole text when it is shorter).
std::string prefix(std::string_view utf8, std::size_t limit);

// The longest run of whole clusters from the start of the text that `accepts` takes: the whole
// text when it is taken, nothing when not even the first cluster is. `accepts` must take every
// shorter start of a text it takes (a byte budget does). Text that cannot be segmented is cut
// between code points instead.
std::string longestPrefix(std::string_view utf8, const std::function<bool(std::string_view)>& accepts);

}  // namespace KaraokeGraphemeText

}  // namespace stagora
