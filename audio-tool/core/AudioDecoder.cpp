#include "AudioDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BoundedQueue.h"
#include "SampleWriteThread.h"
#include "SampleWriter.h"

namespace stagora {

const char* AudioDecoder::Failure::what() const noexcept
{
    switch (case_) {
    case Case::unreadable: return "The audio file cannot be read.";
    case Case::unsupportedChannels: return "Only mono and stereo output is supported.";
    case Case::conversion: return "The audio could not be converted.";
    case Case::empty: return "The audio file contains no samples.";
    }
    return "The audio could not be converted.";
}

namespace {

using Case = AudioDecoder::Failure::Case;

[[noreturn]] void fail(Case value) { throw AudioDecoder::Failure(value); }

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// The decoding libraries print their own diagnostics; the tool reports by its texts.
void silenceLibraries()
{
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
}

// Reads the input through a descriptor that was checked to be a regular file: a FIFO or
// a device at the input path would otherwise block or never end.
struct InputFile {
    int fd = -1;
    ~InputFile()
    {
        if (fd >= 0)
            ::close(fd);
    }

    static int read(void* opaque, uint8_t* buffer, int size)
    {
        auto* file = static_cast<InputFile*>(opaque);
        for (;;) {
            const ssize_t got = ::read(file->fd, buffer, std::size_t(size));
            if (got > 0)
                return int(got);
            if (got == 0)
                return AVERROR_EOF;
            if (errno != EINTR)
                return AVERROR(errno);
        }
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* file = static_cast<InputFile*>(opaque);
        if (whence == AVSEEK_SIZE) {
            struct stat status {};
            return ::fstat(file->fd, &status) == 0 ? int64_t(status.st_size) : AVERROR(errno);
        }
        const off_t position = ::lseek(file->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return position < 0 ? AVERROR(errno) : int64_t(position);
    }
};

struct IOFreer {
    void operator()(AVIOContext* context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

// An opened audio input: the file, the container and the decoder of its best audio
// stream, released in the reverse order.
struct AudioInput {
    InputFile file;
    std::unique_ptr<AVIOContext, IOFreer> io;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> codec;
    AVStream* stream = nullptr;

    ~AudioInput()
    {
        codec.reset();
        format.reset();
        io.reset();
    }
};

// The size fields of a container are read before anything checks them against the
// file: a tag in a WAV of a hundred bytes may claim 1.6 GB, and the libraries zero-fill what they
// allocate for it. No single allocation of a sound file needs more than the file itself
// could fill (twice over, for index tables of very small packets) plus a margin for
// decoded frames and converter buffers, so a larger request fails the file as
// unreadable at once. The limit holds for every library allocation of the process,
// which works on this one file.
std::size_t allocationLimit(off_t fileSize)
{
    constexpr std::uint64_t margin = 64u << 20;
    const std::uint64_t limit = margin + 2 * std::uint64_t(std::max<off_t>(fileSize, 0));
    return std::size_t(std::min<std::uint64_t>(limit, std::numeric_limits<int>::max()));
}

void openInput(const std::filesystem::path& path, AudioInput& input)
{
    silenceLibraries();
    input.file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (input.file.fd < 0 || ::fstat(input.file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        fail(Case::unreadable);
    av_max_alloc(allocationLimit(status.st_size));
    constexpr int bufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (buffer == nullptr)
        fail(Case::unreadable);
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &input.file, &InputFile::read, nullptr, &InputFile::seek);
    if (io == nullptr) {
        av_free(buffer);
        fail(Case::unreadable);
    }
    input.io.reset(io);

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr)
        fail(Case::unreadable);
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The path still names the input so that its extension can help to recognise it.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        fail(Case::unreadable);  // a failed open has freed the context
    input.format.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        fail(Case::unreadable);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || decoder == nullptr)
        fail(Case::unreadable);
    input.stream = raw->streams[index];
    input.codec.reset(avcodec_alloc_context3(decoder));
    if (!input.codec || avcodec_parameters_to_context(input.codec.get(), input.stream->codecpar) < 0)
        fail(Case::unreadable);
    input.codec->pkt_timebase = input.stream->time_base;
    if (avcodec_open2(input.codec.get(), decoder, nullptr) < 0)
        fail(Case::unreadable);
    if (input.codec->ch_layout.nb_channels < 1 || input.codec->sample_rate < 1)
        fail(Case::unreadable);
}

// Pulls decoded frames of the input's audio stream in order. A damaged packet or a read
// error is a failure of the conversion, never a silent gap in the timeline.
class FrameSource {
public:
    explicit FrameSource(AudioInput& input) : input_(input), packet_(av_packet_alloc()), frame_(av_frame_alloc())
    {
        if (!packet_ || !frame_)
            fail(Case::conversion);
    }

    // The next frame, or nullptr at the end of the stream.
    AVFrame* next()
    {
        av_frame_unref(frame_.get());
        for (;;) {
            const int received = avcodec_receive_frame(input_.codec.get(), frame_.get());
            if (received == 0)
                return frame_.get();
            if (received == AVERROR_EOF)
                return nullptr;
            if (received != AVERROR(EAGAIN))
                fail(Case::conversion);
            if (flushed_)
                return nullptr;
            const int read = av_read_frame(input_.format.get(), packet_.get());
            if (read == AVERROR_EOF) {
                flushed_ = true;
                if (avcodec_send_packet(input_.codec.get(), nullptr) < 0)
                    fail(Case::conversion);
                continue;
            }
            if (read < 0)
                fail(Case::conversion);
            if (packet_->stream_index == input_.stream->index) {
                const int sent = avcodec_send_packet(input_.codec.get(), packet_.get());
                if (sent < 0 && sent != AVERROR(EAGAIN))
                    fail(Case::conversion);
            }
            av_packet_unref(packet_.get());
        }
    }

private:
    AudioInput& input_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    bool flushed_ = false;
};

// Decoded input on its way from the decoding thread to the resampler: the frame and how
// many of its samples lie within the frame limit.
struct DecodedBlock {
    std::unique_ptr<AVFrame, FrameFreer> frame;
    std::int64_t frames = 0;
};

// Decodes the input's audio stream on a thread of its own, up to the frame limit, into a
// queue that holds about a megabyte of samples whatever the input's length. The
// thread owns the container and the decoder until finish() or the destructor joins it.
class DecodeThread {
public:
    // A few dozen typical compressed-audio frames: enough that neither thread waits
    // for the other at every frame.
    static constexpr std::size_t queueBytes = 1 << 20;

    BoundedQueue<DecodedBlock> queue{queueBytes};

    DecodeThread(AudioInput& input, std::int64_t frameLimit) : thread_([this, &input, frameLimit] { run(input, frameLimit); }) {}

    ~DecodeThread()
    {
        // The consumer failed: the decoder stops at its next block and nothing is waited for.
        queue.close(true);
        if (thread_.joinable())
            thread_.join();
    }

    // After the queue ran dry: passes on the failure that ended decoding early, if any.
    void finish()
    {
        thread_.join();
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    void run(AudioInput& input, std::int64_t frameLimit)
    {
        try {
            const AVCodecContext& codec = *input.codec;
            FrameSource frames(input);
            std::int64_t consumed = 0;
            while (consumed < frameLimit) {
                AVFrame* frame = frames.next();
                if (frame == nullptr)
                    break;
                if (frame->format != codec.sample_fmt || frame->sample_rate != codec.sample_rate ||
                    frame->ch_layout.nb_channels != codec.ch_layout.nb_channels)
                    fail(Case::conversion);  // the stream changed shape midway
                DecodedBlock block{std::unique_ptr<AVFrame, FrameFreer>(av_frame_alloc()),
                                   std::min<std::int64_t>(frame->nb_samples, frameLimit - consumed)};
                if (!block.frame)
                    fail(Case::conversion);
                const int bytes = av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                                             AVSampleFormat(frame->format), 1);
                av_frame_move_ref(block.frame.get(), frame);
                consumed += block.frames;
                if (!queue.push(std::move(block), std::size_t(std::max(bytes, 1))))
                    return;
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        queue.close();
    }

    std::exception_ptr error_;
    std::thread thread_;  // last, so that it starts once everything it uses exists
};

AVChannelLayout layoutOf(const AVChannelLayout& layout)
{
    AVChannelLayout result{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&result, layout.nb_channels);
    else
        av_channel_layout_copy(&result, &layout);
    return result;
}

std::int64_t roundedRate(double sampleRate)
{
    // Halves away from zero; rates beyond what the converter takes are refused.
    const double rounded = std::round(sampleRate);
    if (!(rounded >= 1) || rounded > double(std::numeric_limits<int>::max()))
        fail(Case::conversion);
    return std::int64_t(rounded);
}

std::string escapedSlashes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '/')
            out += "\\/";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::int64_t AudioDecoder::convert(const std::filesystem::path& inputPath, const std::filesystem::path& output, Output format,
                                   double sampleRate, std::int64_t channels, double maximumSeconds)
{
    if (channels != 1 && channels != 2)
        fail(Case::unsupportedChannels);

    AudioInput input;
    openInput(inputPath, input);
    AVCodecContext& codec = *input.codec;
    const int inputRate = codec.sample_rate;
    const int inputChannels = codec.ch_layout.nb_channels;
    const AVSampleFormat inputFormat = codec.sample_fmt;
    const int converterChannels = std::min(inputChannels, 2);

    // The converter takes whole hertz: it works at the rate written into the header.
    const std::int64_t outputRate = roundedRate(sampleRate);
    if (format == Output::wav16 && channels * outputRate > std::numeric_limits<std::int32_t>::max())
        fail(Case::conversion);

    // One output buffer holds what one input block becomes; its size is an int frame count.
    const double capacity = std::ceil(double(outputRate) * double(inputBlockFrames) / double(inputRate)) + double(outputSlackFrames);
    if (capacity > double(std::numeric_limits<std::int32_t>::max()))
        fail(Case::conversion);
    const int capacityFrames = int(capacity);

    AVChannelLayout inLayout = layoutOf(codec.ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, converterChannels);
    SwrContext* rawResampler = nullptr;
    const int allocated = swr_alloc_set_opts2(&rawResampler, &outLayout, AV_SAMPLE_FMT_FLTP, int(outputRate), &inLayout,
                                              inputFormat, inputRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, ResamplerFreer> resampler(rawResampler);
    if (allocated < 0 || !resampler)
        fail(Case::conversion);
    // The highest-precision converter available: the samples feed timing-sensitive work.
    if (av_opt_set(resampler.get(), "resampler", "soxr", 0) < 0 || av_opt_set_int(resampler.get(), "precision", 33, 0) < 0 ||
        swr_init(resampler.get()) < 0)
        fail(Case::conversion);

    // Input frames to read at most: the product may exceed 64 bits, which means no limit.
    const double secondsLimit = std::trunc(maximumSeconds * double(inputRate));
    const std::int64_t frameLimit =
        secondsLimit >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : std::int64_t(std::max(secondsLimit, 0.0));

    SampleWriter writer(output, format, outputRate, channels);

    uint8_t** planes = nullptr;
    int lineSize = 0;
    if (av_samples_alloc_array_and_samples(&planes, &lineSize, converterChannels, capacityFrames,
                                           AV_SAMPLE_FMT_FLTP, 0) < 0)
        fail(Case::conversion);
    const std::unique_ptr<uint8_t*, void (*)(uint8_t**)> planesOwner(planes, [](uint8_t** p) {
        av_freep(&p[0]);
        av_freep(&p);
    });

    SampleWriteThread writing(writer);
    std::vector<float> interleaved;
    const auto emit = [&](int got) {
        if (got < 0)
            fail(Case::conversion);
        if (got == 0)
            return;
        const auto* left = reinterpret_cast<const float*>(planes[0]);
        const auto* right = converterChannels > 1 ? reinterpret_cast<const float*>(planes[1]) : left;
        interleaved.resize(std::size_t(got) * std::size_t(channels));
        for (int i = 0; i < got; ++i) {
            if (channels == 1) {
                interleaved[std::size_t(i)] = converterChannels == 2 ? (left[i] + right[i]) * 0.5f : left[i];
            } else {
                interleaved[2 * std::size_t(i)] = left[i];
                interleaved[2 * std::size_t(i) + 1] = right[i];
            }
        }
        if (!writing.write(interleaved.data(), got)) {
            writing.finish();  // throws the failure that stopped the writer
            fail(Case::conversion);
        }
    };

    const bool planar = av_sample_fmt_is_planar(inputFormat) != 0;
    const int bytesPerSample = av_get_bytes_per_sample(inputFormat);
    std::vector<const uint8_t*> inputPlanes(std::size_t(planar ? inputChannels : 1));

    // Three stages overlap: decoding runs ahead on its own thread, this one resamples, and
    // the write thread turns the samples into bytes and hands them to the file.
    DecodeThread decoder(input, frameLimit);
    while (auto block = decoder.queue.pop()) {
        const AVFrame& frame = *block->frame;
        for (std::int64_t offset = 0; offset < block->frames; offset += inputBlockFrames) {
            const int count = int(std::min<std::int64_t>(inputBlockFrames, block->frames - offset));
            for (std::size_t p = 0; p < inputPlanes.size(); ++p) {
                const std::int64_t step = planar ? bytesPerSample : std::int64_t(bytesPerSample) * inputChannels;
                inputPlanes[p] = frame.extended_data[p] + offset * step;
            }
            emit(swr_convert(resampler.get(), planes, capacityFrames, inputPlanes.data(), count));
        }
    }
    decoder.finish();
    for (;;) {
        const int got = swr_convert(resampler.get(), planes, capacityFrames, nullptr, 0);
        emit(got);
        if (got == 0)
            break;
    }

    writing.finish();
    if (writer.frames() < 1)
        fail(Case::empty);
    return writer.finish();
}

AudioDecoder::Probe AudioDecoder::probe(const std::filesystem::path& path)
{
    AudioInput input;
    openInput(path, input);
    const AVStream& stream = *input.stream;
    Probe result;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        result.duration = double(stream.duration) * av_q2d(stream.time_base);
    else if (input.format->duration != AV_NOPTS_VALUE && input.format->duration > 0)
        result.duration = double(input.format->duration) / AV_TIME_BASE;

    // The container's tags come first, then the stream's; the first of each kind wins.
    for (const AVDictionary* tags : {static_cast<const AVDictionary*>(input.format->metadata), static_cast<const AVDictionary*>(stream.metadata)}) {
        if (!result.title)
            if (const AVDictionaryEntry* entry = av_dict_get(tags, "title", nullptr, 0))
                result.title = entry->value;
        if (!result.artist)
            if (const AVDictionaryEntry* entry = av_dict_get(tags, "artist", nullptr, 0))
                result.artist = entry->value;
    }
    return result;
}

std::string AudioDecoder::encode(const Probe& probe)
{
    nlohmann::json object;
    object["duration"] = probe.duration;
    if (probe.title)
        object["title"] = *probe.title;
    if (probe.artist)
        object["artist"] = *probe.artist;
    // Tags in another encoding than UTF-8 are mended rather than failing the probe.
    return escapedSlashes(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace stagora
