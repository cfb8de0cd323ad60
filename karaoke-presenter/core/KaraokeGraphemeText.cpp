/*
 * Measures and cuts UTF-8 text by grapheme clusters, using ICU's character break iterator.
 * walkBoundaries reports the end of each cluster as a byte offset and lets its visitor stop early;
 * count, fits, prefix and longestPrefix are built on it.
 */
#include "KaraokeGraphemeText.h"

#include <memory>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace stagora::KaraokeGraphemeText {

namespace {

// The closers let unique_ptr release the ICU objects on every early return.
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
struct BreakCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Walks the cluster boundaries; calls `visit(boundaryIndex, byteOffset)` for each boundary after
// the start until it answers false. Returns false when the text cannot be segmented.
template <typename Visit>
bool walkBoundaries(std::string_view utf8, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return false;
    std::unique_ptr<UBreakIterator, BreakCloser> iterator(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return false;
    ubrk_setUText(iterator.get(), text.get(), &status);
    if (U_FAILURE(status)) return false;
    std::size_t index = 0;
    for (int32_t boundary = ubrk_next(iterator.get()); boundary != UBRK_DONE; boundary = ubrk_next(iterator.get())) {
        ++index;
        if (!visit(index, static_cast<std::size_t>(boundary))) break;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> count(std::string_view utf8, std::size_t stopAfter) {
    std::size_t clusters = 0;
    // Asking to stop after zero clusters returns 0 without a walk. Otherwise the walk stops once
    // stopAfter clusters are seen, so the result never exceeds stopAfter.
    if (stopAfter == 0) return clusters;
    if (!walkBoundaries(utf8, [&](std::size_t index, std::size_t) {
            clusters = index;
            return index < stopAfter;
        })) {
        return std::nullopt;
    }
    return clusters;
}

bool fits(std::string_view utf8, std::size_t limit) {
    // Every cluster takes at least one byte, so a byte length within the limit always fits.
    // Example: "ééé" with precomposed é is 6 bytes, and with limit 3 it counts 3 clusters and
    // fits.
    if (utf8.size() <= limit) return true;
    const auto clusters = count(utf8, limit + 1);
    return clusters && *clusters <= limit;
}

std::string prefix(std::string_view utf8, std::size_t limit) {
    if (utf8.size() <= limit) return std::string(utf8);
    // Stays the full length when the text has fewer than limit clusters.
    std::size_t end = utf8.size();
    if (limit == 0) return {};
    const bool segmented = walkBoundaries(utf8, [&](std::size_t index, std::size_t offset) {
        if (index == limit) {
            end = offset;
            return false;
        }
        return true;
    });
    // Text that cannot be segmented gives an empty string.
    if (!segmented) return {};
    return std::string(utf8.substr(0, end));
}

std::string longestPrefix(std::string_view utf8, const std::function<bool(std::string_view)>& accepts) {
    if (accepts(utf8)) return std::string(utf8);
    std::vector<std::size_t> ends;
    if (!walkBoundaries(utf8, [&](std::size_t, std::size_t offset) {
            ends.push_back(offset);
            return true;
        })) {
        ends.clear();
        for (std::size_t i = 1; i <= utf8.size(); ++i) {
            // The fallback ends a piece after each code point, found where the next byte is not a
            // UTF-8 continuation byte (10xxxxxx), plus the end of the text.
            if (i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ends.push_back(i);
        }
    }
    // The last boundary is the whole text, already refused: search the ones before it.
    std::size_t taken = 0;
    std::size_t low = 0;
    // Binary search over all ends but the last. It finds the longest accepted prefix only if every
    // prefix shorter than an accepted one is also accepted, and returns empty when none is.
    // Example: with ends 1, 3 and 4, it tests 3 bytes first and returns them if accepted.
    std::size_t high = ends.empty() ? 0 : ends.size() - 1;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (accepts(utf8.substr(0, ends[middle]))) {
            taken = ends[middle];
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return std::string(utf8.substr(0, taken));
}

}  // namespace stagora::KaraokeGraphemeText
