#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "AudioDecoder.h"

namespace stagora {

// The output of one conversion. Samples go into a new private file beside the output
// path; finish() completes the header and renames it into place, so the output path
// is never truncated in place (it may be the input being read) and a failed run
// leaves whatever stood there untouched. Dropped without finish(), it removes its file.
class SampleWriter {
public:
    static constexpr std::uint64_t maximumDataBytes = 4'294'967'259;  // keeps the RIFF size in 32 bits

    SampleWriter(const std::filesystem::path& url, AudioDecoder::Output format, std::int64_t sampleRate, std::int64_t channels);
    ~SampleWriter();
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;

    // Writes interleaved frames of `channels` values each.
    void write(const float* samples, std::int64_t frameCount);
    std::int64_t frames() const { return frames_; }
    std::int64_t channels() const { return channels_; }
    std::int64_t finish();

    // A float sample as a 16-bit value: clipped symmetrically, so −32768 never occurs.
    static std::int16_t pcm16(float value);
    static std::vector<std::uint8_t> wavHeader(std::int64_t sampleRate, std::int64_t channels, std::int64_t frames);

private:
    void writeAll(const std::uint8_t* bytes, std::size_t count);
    void startWriteBack();
    void discard();

    static constexpr std::int64_t writeBackBytes = 4 << 20;

    std::filesystem::path url_;
    std::filesystem::path temporary_;
    int handle_ = -1;
    AudioDecoder::Output format_;
    std::int64_t sampleRate_;
    std::int64_t channels_;
    std::int64_t frames_ = 0;
    std::int64_t written_ = 0;  // bytes, header included
    std::int64_t writeBackStart_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace stagora
