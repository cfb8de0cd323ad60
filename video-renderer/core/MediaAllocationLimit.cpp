#include "MediaAllocationLimit.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/mem.h>
}

namespace stagora {

namespace {
// The libraries' own limit, which holds again once the file is open.
constexpr std::size_t kLibraryDefault = std::numeric_limits<int>::max();
}  // namespace

std::size_t MediaAllocationLimit::forFileSize(std::int64_t fileSize) {
    constexpr std::uint64_t margin = 64u << 20;
    const std::uint64_t limit = margin + 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0));
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kLibraryDefault));
}

MediaAllocationLimit::MediaAllocationLimit(std::int64_t fileSize) { av_max_alloc(forFileSize(fileSize)); }

MediaAllocationLimit::~MediaAllocationLimit() { av_max_alloc(kLibraryDefault); }

}  // namespace stagora
