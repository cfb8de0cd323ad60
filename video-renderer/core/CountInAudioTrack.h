#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VideoRenderJob.h"

namespace stagora {

class BackingAudioReader;

// The whole sound of the rendered video as 48 kHz stereo float samples: the
// count-in clicks, then the backing audio file, cut or padded with silence to
// the fixed length of count-in plus song. Handed out chunk by chunk.
class CountInAudioTrack {
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int channels = 2;

    class Failure : public std::runtime_error {
    public:
        enum class Case { unreadable, conversion };
        explicit Failure(Case c);
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    struct Click {
        std::int64_t startFrame;
        std::int64_t endFrame;  // inclusive
        double offsetSeconds;
        double frequency;
        double amplitude;
    };

    // totalSeconds is the whole length: count-in plus song. Throws Failure.
    CountInAudioTrack(const VideoRenderJob::CountIn& countIn, double totalSeconds, const std::string& backingAudioPath);
    ~CountInAudioTrack();
    CountInAudioTrack(const CountInAudioTrack&) = delete;
    CountInAudioTrack& operator=(const CountInAudioTrack&) = delete;

    // The next chunk of at most maximumFrames frames, interleaved left/right, or
    // no value once the whole track has been handed out. Throws Failure(conversion);
    // a failed call hands out nothing.
    std::optional<std::vector<float>> next(std::int64_t maximumFrames);

    std::int64_t totalFrames() const { return totalFrames_; }
    std::int64_t countInFrames() const { return countInFrames_; }
    std::int64_t framesRead() const { return framesRead_; }
    const std::vector<Click>& clicks() const { return clicks_; }
    // Output frames that one conversion of the backing file may produce at most.
    std::int64_t backingChunkCapacity() const;

private:
    std::int64_t totalFrames_ = 0;
    std::int64_t countInFrames_ = 0;
    std::vector<Click> clicks_;
    std::unique_ptr<BackingAudioReader> backing_;
    std::int64_t framesRead_ = 0;
};

}  // namespace stagora
