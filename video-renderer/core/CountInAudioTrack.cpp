/*
 * Produces a stereo interleaved float track that plays synthesized count-in clicks and then the
 * decoded backing audio, handed out in chunks by next until totalFrames_ frames have been given.
 * BackingAudioReader opens the file with libavformat, decodes its best audio stream and resamples
 * it to the track's rate with at most two channels. Each convertChunk call refills its public
 * pending buffer, and next consumes it through pendingOffset. Backing audio begins at output frame
 * countInFrames_, and any frames left after it runs out stay silent.
 */
#include "CountInAudioTrack.h"

#include "MediaAllocationLimit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace stagora {

namespace {

// One piece is at least this many decoded source frames; capacity derives its estimate from it.
constexpr std::int64_t kSourceFramesPerPiece = 16384;
constexpr double kClickSeconds = 0.045;

// std::llround rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
std::int64_t roundHalfAway(double value) {
    return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

// The message follows the case, and case_ keeps the case so callers can tell an unreadable file
// from a failed conversion.
CountInAudioTrack::Failure::Failure(Case c)
    : std::runtime_error(c == Case::unreadable ? "The rendered backing audio cannot be read."
                                               : "The rendered backing audio could not be converted."),
      case_(c) {}

// Decodes the backing audio file piece by piece and converts it to float
// samples at the track's rate, one or two channels, interleaved into pending.
class BackingAudioReader {
public:
    // The double rate is truncated to an int for the resampler.
    BackingAudioReader(const std::string& path, double sampleRate) : outputRate_(static_cast<int>(sampleRate)) {
        using Case = CountInAudioTrack::Failure::Case;
        // Only a regular file: a pipe or a device could keep the reader waiting for ever.
        struct stat info {};
        // A missing file or a non-regular path is reported as unreadable, and so is any failure to
        // open, probe or find an audio stream. Later failures are reported as conversion failures.
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw CountInAudioTrack::Failure(Case::unreadable);
        // Opening reads the headers and sets the decoder up; nothing else decodes or
        // encodes yet, so the bound on the libraries' allocations meets only this file.
        MediaAllocationLimit limit(info.st_size);
        if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) {
            throw CountInAudioTrack::Failure(Case::unreadable);
        }
        if (avformat_find_stream_info(format_, nullptr) < 0) throw CountInAudioTrack::Failure(Case::unreadable);
        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex_ < 0) throw CountInAudioTrack::Failure(Case::unreadable);
        // A stream was found but no decoder exists for it.
        if (!codec) throw CountInAudioTrack::Failure(Case::conversion);

        AVStream* stream = format_->streams[streamIndex_];
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_ || avcodec_parameters_to_context(decoder_, stream->codecpar) < 0 ||
            avcodec_open2(decoder_, codec, nullptr) < 0) {
            throw CountInAudioTrack::Failure(Case::conversion);
        }
        int sourceChannels = decoder_->ch_layout.nb_channels;
        // The channel count and rate are checked here because sourceRate_ later divides in
        // capacity.
        if (sourceChannels <= 0 || decoder_->sample_rate <= 0) throw CountInAudioTrack::Failure(Case::conversion);
        sourceRate_ = decoder_->sample_rate;
        // More than two source channels are folded down to stereo. Mono stays mono here and is
        // copied to both sides when pending is built.
        outputChannels_ = std::min(sourceChannels, 2);

        AVChannelLayout inLayout{};
        // When the channel order is unspecified, the default layout for that channel count is used
        // so the resampler knows where each channel sits.
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&inLayout, sourceChannels);
        } else if (av_channel_layout_copy(&inLayout, &decoder_->ch_layout) < 0) {
            throw CountInAudioTrack::Failure(Case::conversion);
        }
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, outputChannels_);
        // Planar float output means convert gets one output buffer per channel.
        int ok = swr_alloc_set_opts2(&resampler_, &outLayout, AV_SAMPLE_FMT_FLTP, outputRate_, &inLayout,
                                     decoder_->sample_fmt, sourceRate_, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (ok < 0 || !resampler_) throw CountInAudioTrack::Failure(Case::conversion);
        // The same high-precision converter as the audio tool, so both programs
        // resample alike; the default downmix matrix folds surround channels into stereo.
        if (av_opt_set(resampler_, "resampler", "soxr", 0) < 0 || av_opt_set_int(resampler_, "precision", 33, 0) < 0 ||
            swr_init(resampler_) < 0)
            throw CountInAudioTrack::Failure(Case::conversion);

        // The same packet and frame are reused by every convertChunk call.
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) throw CountInAudioTrack::Failure(Case::conversion);
    }

    ~BackingAudioReader() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        swr_free(&resampler_);
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
    }

    // Estimates the output frames from one piece and adds 1024 frames of slack. For example, a
    // 44100 source at 48000 gives 786432000 / 44100 ≈ 17832, so the result is 18856.
    std::int64_t capacity() const {
        return static_cast<std::int64_t>(static_cast<double>(outputRate_) * kSourceFramesPerPiece / sourceRate_) + 1024;
    }

    // Converts up to one piece of the file (about 16384 source frames) into pending.
    void convertChunk() {
        using Case = CountInAudioTrack::Failure::Case;
        // Only this call's output accumulates in planes_.
        planes_[0].clear();
        planes_[1].clear();
        std::int64_t sourceFrames = 0;
        // The loop receives first and feeds one packet only on EAGAIN. It stops once the piece
        // holds at least kSourceFramesPerPiece frames, so a piece can overrun by part of one
        // decoded frame.
        while (sourceFrames < kSourceFramesPerPiece && !decoderDrained_) {
            int received = avcodec_receive_frame(decoder_, frame_);
            if (received == 0) {
                sourceFrames += frame_->nb_samples;
                convert(const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
                av_frame_unref(frame_);
                continue;
            }
            // The decoder reports EOF only after the null packet sent at the end of input has
            // drained it.
            if (received == AVERROR_EOF) {
                decoderDrained_ = true;
                break;
            }
            if (received != AVERROR(EAGAIN)) throw CountInAudioTrack::Failure(Case::conversion);
            if (demuxerEnded_) {
                // The decoder said it needs input after it was told the input ended.
                throw CountInAudioTrack::Failure(Case::conversion);
            }
            int read = av_read_frame(format_, packet_);
            if (read == AVERROR_EOF) {
                demuxerEnded_ = true;
                // A null packet puts the decoder into drain mode, so its buffered frames come out
                // before EOF.
                if (avcodec_send_packet(decoder_, nullptr) < 0) throw CountInAudioTrack::Failure(Case::conversion);
                continue;
            }
            if (read < 0) throw CountInAudioTrack::Failure(Case::conversion);
            // Packets from other streams are skipped but still unreferenced below.
            if (packet_->stream_index == streamIndex_) {
                int sent = avcodec_send_packet(decoder_, packet_);
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(packet_);
                    throw CountInAudioTrack::Failure(Case::conversion);
                }
            }
            av_packet_unref(packet_);
        }
        // The flush with no input pulls out samples still held in the resampler. It runs once, and
        // reachedEnd is set only then, so reachedEnd means pending holds the last samples.
        if (decoderDrained_ && !resamplerFlushed_) {
            convert(nullptr, 0);
            resamplerFlushed_ = true;
            reachedEnd = true;
        }

        // pending is always two interleaved channels and may end up empty. In that case next
        // simply calls convertChunk again.
        std::size_t frames = planes_[0].size();
        pending.resize(frames * 2);
        const auto& right = outputChannels_ == 2 ? planes_[1] : planes_[0];
        for (std::size_t i = 0; i < frames; ++i) {
            pending[2 * i] = planes_[0][i];
            pending[2 * i + 1] = right[i];
        }
        pendingOffset = 0;
    }

    // next reads pending directly and advances pendingOffset, which counts floats, not frames.
    std::vector<float> pending;
    std::int64_t pendingOffset = 0;
    bool reachedEnd = false;

private:
    void convert(const uint8_t** input, int inputFrames) {
        // Asks for the output size this input can produce and adds 64 frames of margin, then trims
        // to the real count at the end.
        int room = swr_get_out_samples(resampler_, inputFrames);
        if (room < 0) throw CountInAudioTrack::Failure(CountInAudioTrack::Failure::Case::conversion);
        room += 64;
        std::size_t start = planes_[0].size();
        // For mono only planes_[0] grows, and the second output pointer is null.
        for (int c = 0; c < outputChannels_; ++c) planes_[c].resize(start + static_cast<std::size_t>(room));
        uint8_t* out[2] = {reinterpret_cast<uint8_t*>(planes_[0].data() + start),
                           outputChannels_ == 2 ? reinterpret_cast<uint8_t*>(planes_[1].data() + start) : nullptr};
        int produced = swr_convert(resampler_, out, room, input, inputFrames);
        if (produced < 0) throw CountInAudioTrack::Failure(CountInAudioTrack::Failure::Case::conversion);
        for (int c = 0; c < outputChannels_; ++c) planes_[c].resize(start + static_cast<std::size_t>(produced));
    }

    int outputRate_;
    int sourceRate_ = 0;
    int outputChannels_ = 0;
    int streamIndex_ = -1;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool demuxerEnded_ = false;
    bool decoderDrained_ = false;
    bool resamplerFlushed_ = false;
    // Per-channel planar output, appended across convert calls within one piece.
    std::vector<float> planes_[2];
};

CountInAudioTrack::CountInAudioTrack(const VideoRenderJob::CountIn& countIn, double totalSeconds,
                                     const std::string& backingAudioPath) {
    framesRead_ = 0;
    totalFrames_ = roundHalfAway(totalSeconds * sampleRate);
    countInFrames_ = roundHalfAway(countIn.durationSeconds * sampleRate);
    for (std::size_t k = 0; k < countIn.clickOffsetsSeconds.size(); ++k) {
        double offset = countIn.clickOffsetsSeconds[k];
        // Only the click whose index equals accentIndex is accented; it gets a higher pitch and
        // amplitude than the others.
        bool accent = static_cast<std::int64_t>(k) == countIn.accentIndex;
        // Rounding the start up and the end down keeps the inclusive frame range inside the 45 ms
        // window. At 48000 Hz, a click at 0.5 s spans frames 24000 to about 26160.
        clicks_.push_back(Click{
            static_cast<std::int64_t>(std::ceil(offset * sampleRate)),
            static_cast<std::int64_t>(std::floor((offset + kClickSeconds) * sampleRate)),
            offset,
            accent ? 1200.0 : 800.0,
            accent ? 0.7 : 0.45,
        });
    }
    // The reader is built last, and its Failure propagates out of this constructor.
    backing_ = std::make_unique<BackingAudioReader>(backingAudioPath, sampleRate);
}

CountInAudioTrack::~CountInAudioTrack() = default;

std::int64_t CountInAudioTrack::backingChunkCapacity() const {
    return backing_->capacity();
}

// Returns nullopt once totalFrames_ is reached or when maximumFrames is not positive. The chunk
// starts zeroed, so any frame not filled is silence.
std::optional<std::vector<float>> CountInAudioTrack::next(std::int64_t maximumFrames) {
    std::int64_t count = std::min(totalFrames_ - framesRead_, maximumFrames);
    if (count <= 0) return std::nullopt;
    std::vector<float> chunk(static_cast<std::size_t>(2 * count), 0.0f);

    // This counts the chunk's frames that are still inside the count-in. For example, with
    // countInFrames_ 96000, framesRead_ 90000 and count 10000, it gives 6000 click frames and 4000
    // backing frames.
    std::int64_t clickFrames = std::max<std::int64_t>(0, std::min(countInFrames_ - framesRead_, count));
    for (std::int64_t j = 0; j < clickFrames; ++j) {
        std::int64_t f = framesRead_ + j;
        double value = 0;
        for (const auto& click : clicks_) {
            // Overlapping clicks add together unclamped. Phase is measured from the click's exact
            // offset, not from its rounded start frame.
            if (click.startFrame <= f && f <= click.endFrame) {
                value += click.amplitude *
                         std::sin((static_cast<double>(f) / sampleRate - click.offsetSeconds) * click.frequency * 2 *
                                  std::numbers::pi);
            }
        }
        chunk[2 * j] = chunk[2 * j + 1] = static_cast<float>(value);
    }

    // Backing audio is needed only when the chunk reaches past the count-in.
    if (countInFrames_ - framesRead_ < count) {
        std::int64_t needed = count - clickFrames;
        std::int64_t done = 0;
        auto& reader = *backing_;
        while (done < needed) {
            auto available = static_cast<std::int64_t>(reader.pending.size()) - reader.pendingOffset;
            if (available > 0) {
                // available is in floats, so half of it is whole frames.
                std::int64_t n = std::min(needed - done, available / 2);
                std::copy_n(reader.pending.begin() + reader.pendingOffset, 2 * n,
                            chunk.begin() + 2 * (clickFrames + done));
                reader.pendingOffset += 2 * n;
                done += n;
            } else if (reader.reachedEnd) {
                break;
            } else {
                reader.convertChunk();
            }
        }
    }

    // framesRead_ advances by the full count even when the backing audio supplied fewer frames.
    framesRead_ += count;
    return chunk;
}

}  // namespace stagora
