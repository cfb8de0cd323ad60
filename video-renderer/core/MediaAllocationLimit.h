#pragma once

#include <cstddef>
#include <cstdint>

namespace stagora {

// While it lives, no single allocation of the media libraries may exceed a bound set by
// the size of the file being opened. A container's size fields are believed before
// anything checks them against the file (a tag in a WAV of a hundred bytes may claim 1.6 GB, which
// the libraries zero-fill); with the bound, such a request fails at once and the file
// is refused as unreadable.
//
// The bound is process-wide, so it is set only around the opening of a file (headers,
// stream analysis, decoder set-up) at moments when no other thread of the renderer works
// with the libraries: the encoder's picture buffers of a large video must not meet it.
class MediaAllocationLimit {
public:
    explicit MediaAllocationLimit(std::int64_t fileSize);
    ~MediaAllocationLimit();
    MediaAllocationLimit(const MediaAllocationLimit&) = delete;
    MediaAllocationLimit& operator=(const MediaAllocationLimit&) = delete;

    // Twice the file (index tables of very small packets can outgrow the packets
    // themselves) plus room for decoded frames and converter buffers.
    static std::size_t forFileSize(std::int64_t fileSize);
};

}  // namespace stagora
