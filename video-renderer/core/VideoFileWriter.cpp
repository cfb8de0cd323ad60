/*
 * Writes an MP4 with H.264 video and AAC audio into a file it creates itself and reaches only
 * through that descriptor. The constructor creates the file and sets up encoders, the streams and
 * the colour converter. start() writes the header and launches a pump thread that pulls audio from
 * the CountInAudioTrack, staying at most kAudioLead seconds ahead of the appended video.
 * appendVideo converts each BGRA picture and encodes it once per requested copy, and finish()
 * flushes the video, lets the pump end the audio, then writes the trailer and syncs the file.
 * muxMutex_ serializes muxer writes from both threads.
 */
#include "VideoFileWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace stagora {

namespace {

// 8192 frames at 48 kHz is about 0.17 s of sound per pull.
constexpr std::int64_t kAudioChunkFrames = 8192;
// How far, in seconds, the audio pump may run ahead of the appended video.
constexpr double kAudioLead = 1.0;

// Turns a library error code into its message.
std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Every Case maps to its own message; reason is used only by cannotStart, append and finish.
std::string failureText(VideoFileWriter::Failure::Case c, const std::string& reason) {
    using Case = VideoFileWriter::Failure::Case;
    switch (c) {
    case Case::cannotStart: return "The video writer could not start: " + reason;
    case Case::append: return "A video sample could not be written: " + reason;
    case Case::finish: return "The video file could not be finished: " + reason;
    case Case::outputExists: return "The video output file already exists.";
    case Case::pixelBuffer: return "A video frame buffer could not be allocated.";
    }
    return reason;
}

}  // namespace

VideoFileWriter::Failure::Failure(Case c, const std::string& reason)
    : std::runtime_error(failureText(c, reason)), case_(c) {}

// I/O on the output file's descriptor with a position of its own, so that the
// muxer can re-read the file it is writing (moving the index to the front)
// without ever opening the path again.
struct VideoFileWriter::FileIO {
    // Borrowed from the writer: close() never closes it, releaseAll() does.
    int fd;
    std::int64_t position = 0;

    // pread at this context's own position leaves other contexts on the same descriptor
    // undisturbed; zero bytes means end of file.
    static int read(void* opaque, uint8_t* buffer, int size) {
        auto* io = static_cast<FileIO*>(opaque);
        ssize_t got = pread(io->fd, buffer, static_cast<size_t>(size), io->position);
        if (got < 0) return AVERROR(errno);
        if (got == 0) return AVERROR_EOF;
        io->position += got;
        return static_cast<int>(got);
    }

    // Loops until all bytes are written, retrying on EINTR, with partial writes advancing the
    // position.
    static int write(void* opaque, uint8_t* buffer, int size) {
        auto* io = static_cast<FileIO*>(opaque);
        int written = 0;
        while (written < size) {
            ssize_t put = pwrite(io->fd, buffer + written, static_cast<size_t>(size - written), io->position);
            if (put < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            io->position += put;
            written += static_cast<int>(put);
        }
        return written;
    }

    // The AVSEEK_FORCE bit is masked off; AVSEEK_SIZE reports the file size from fstat without
    // moving the position.
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* io = static_cast<FileIO*>(opaque);
        struct stat info {};
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            if (fstat(io->fd, &info) != 0) return AVERROR(errno);
            return info.st_size;
        case SEEK_SET: io->position = offset; break;
        case SEEK_CUR: io->position += offset; break;
        case SEEK_END:
            if (fstat(io->fd, &info) != 0) return AVERROR(errno);
            io->position = info.st_size + offset;
            break;
        default: return AVERROR(EINVAL);
        }
        return io->position;
    }

    // On success the context owns the 64 KiB buffer and the FileIO; on failure both are freed and
    // null is returned.
    static AVIOContext* open(int fd, bool writable) {
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
        if (!buffer) return nullptr;
        auto* io = new FileIO{fd};
        AVIOContext* context = avio_alloc_context(buffer, bufferSize, writable ? 1 : 0, io, &FileIO::read,
                                                  writable ? &FileIO::write : nullptr, &FileIO::seek);
        if (!context) {
            av_free(buffer);
            delete io;
        }
        return context;
    }

    // The flush goes through the FileIO, so it must come before the FileIO is deleted. The buffer
    // is freed through the context, which holds the one currently in use.
    static void close(AVIOContext* context) {
        if (!context) return;
        avio_flush(context);
        delete static_cast<FileIO*>(context->opaque);
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

VideoFileWriter::VideoFileWriter(const std::string& outputPath, std::int64_t width, std::int64_t height,
                                 std::int64_t outputFps, std::shared_ptr<CountInAudioTrack> audio)
    : width_(width), height_(height), outputFps_(static_cast<std::int32_t>(outputFps)), audio_(std::move(audio)) {
    using Case = Failure::Case;
    struct stat existing {};
    // lstat sees a link itself, so even a dangling link at the path counts as existing.
    if (lstat(outputPath.c_str(), &existing) == 0) throw Failure(Case::outputExists);

    // Exclusive creation: whatever appears at the path after the check above is
    // refused too, and a link there is never followed.
    fd_ = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // EEXIST here means something appeared at the path after the lstat check.
        if (errno == EEXIST) throw Failure(Case::outputExists);
        throw Failure(Case::cannotStart, std::strerror(errno));
    }
    struct stat created {};
    fstat(fd_, &created);
    // Device and inode let removeIfOurs remove exactly this file later.
    output_ = OutputFile{outputPath, created.st_dev, created.st_ino, true};

    try {
        if (avformat_alloc_output_context2(&format_, nullptr, "mp4", outputPath.c_str()) < 0 || !format_)
            throw Failure(Case::cannotStart, "unsupported output settings");
        // Lets the io_open callback below reach this writer.
        format_->opaque = this;
        format_->pb = FileIO::open(fd_, true);
        if (!format_->pb) throw Failure(Case::cannotStart, "out of memory");
        // The muxer may open the output again, for example to move the index to the front. Only
        // the output path is allowed, opened on the same descriptor with a position of its own;
        // any other address is refused with EPERM.
        format_->io_open = [](AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                              AVDictionary**) -> int {
            auto* self = static_cast<VideoFileWriter*>(s->opaque);
            if (!url || self->output_.path != url) return AVERROR(EPERM);
            *pb = FileIO::open(self->fd_, (flags & AVIO_FLAG_WRITE) != 0);
            return *pb ? 0 : AVERROR(ENOMEM);
        };
        // Frees only the context and its FileIO, so the descriptor stays open.
        format_->io_close2 = [](AVFormatContext*, AVIOContext* pb) -> int {
            FileIO::close(pb);
            return 0;
        };

        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!h264 || !aac) throw Failure(Case::cannotStart, "unsupported output settings");

        videoCodec_ = avcodec_alloc_context3(h264);
        videoCodec_->width = static_cast<int>(width_);
        videoCodec_->height = static_cast<int>(height_);
        videoCodec_->time_base = AVRational{1, outputFps_};
        videoCodec_->framerate = AVRational{outputFps_, 1};
        videoCodec_->pix_fmt = AV_PIX_FMT_YUV420P;
        videoCodec_->bit_rate = videoBitRate;
        videoCodec_->gop_size = outputFps_ * 10;  // at most 10 s and outputFps × 10 frames apart
        videoCodec_->color_primaries = AVCOL_PRI_BT709;
        videoCodec_->color_trc = AVCOL_TRC_BT709;
        videoCodec_->colorspace = AVCOL_SPC_BT709;
        videoCodec_->color_range = AVCOL_RANGE_MPEG;
        // MP4 keeps the codec headers in the container, not in the stream.
        videoCodec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* videoOptions = nullptr;
        av_dict_set(&videoOptions, "profile", "high", 0);
        // Speed over the last bit of compression, which the fixed 8 Mb/s rate does not
        // need: the analysis slower presets add (trellis, deeper motion search) made
        // the encoder the largest share of a render's time. This preset keeps the High
        // profile's tools and arithmetic coding; its pictures of a rendered page differ
        // from a slower preset's by well under one level on average.
        av_dict_set(&videoOptions, "preset", "superfast", 0);
        av_dict_set(&videoOptions, "coder", "cabac", 0);
        int opened = avcodec_open2(videoCodec_, h264, &videoOptions);
        av_dict_free(&videoOptions);
        if (opened < 0) throw Failure(Case::cannotStart, "unsupported output settings");

        audioCodec_ = avcodec_alloc_context3(aac);
        audioCodec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // Taken from the track, so the encoder consumes its samples without resampling.
        audioCodec_->sample_rate = static_cast<int>(CountInAudioTrack::sampleRate);
        av_channel_layout_default(&audioCodec_->ch_layout, CountInAudioTrack::channels);
        audioCodec_->bit_rate = audioBitRate;
        // With a 1/48000 time base, audio pts count samples.
        audioCodec_->time_base = AVRational{1, audioCodec_->sample_rate};
        audioCodec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(audioCodec_, aac, nullptr) < 0) throw Failure(Case::cannotStart, "unsupported output settings");

        videoStream_ = avformat_new_stream(format_, nullptr);
        audioStream_ = avformat_new_stream(format_, nullptr);
        if (!videoStream_ || !audioStream_ ||
            avcodec_parameters_from_context(videoStream_->codecpar, videoCodec_) < 0 ||
            avcodec_parameters_from_context(audioStream_->codecpar, audioCodec_) < 0)
            throw Failure(Case::cannotStart, "unsupported output settings");
        // writePacket rescales every packet from the codec's time base to its stream's, so the two
        // may differ once the header is written.
        videoStream_->time_base = videoCodec_->time_base;
        videoStream_->avg_frame_rate = videoCodec_->framerate;
        audioStream_->time_base = audioCodec_->time_base;

        // Same size on both sides: only the pixel format changes, from BGRA to YUV420P.
        scaler_ = sws_getContext(static_cast<int>(width_), static_cast<int>(height_), AV_PIX_FMT_BGRA,
                                 static_cast<int>(width_), static_cast<int>(height_), AV_PIX_FMT_YUV420P,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        if (!scaler_) throw Failure(Case::cannotStart, "unsupported output settings");
        // BT.709 coefficients on both sides, full-range input (1) to limited-range output (0);
        // brightness 0, contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler_, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                                 0, 0, 1 << 16, 1 << 16);
        videoPacket_ = av_packet_alloc();
        audioPacket_ = av_packet_alloc();
        // Starts with room for four AAC frames; writes grow it as needed.
        audioFifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, CountInAudioTrack::channels, audioCodec_->frame_size * 4);
        if (!videoPacket_ || !audioPacket_ || !audioFifo_) throw Failure(Case::cannotStart, "out of memory");
    } catch (...) {
        // Any failure frees what was made and removes the file just created before the exception
        // leaves.
        releaseAll();
        output_.removeIfOurs();
        throw;
    }
}

// The pump uses the encoders and the FIFO, so it is joined before releaseAll frees them.
VideoFileWriter::~VideoFileWriter() {
    cancel();
    stopPump();
    releaseAll();
}

// Every pointer and the descriptor are reset after freeing, so a repeated call frees nothing
// twice. The custom I/O context is closed before the format context is freed.
void VideoFileWriter::releaseAll() {
    if (format_) {
        FileIO::close(format_->pb);
        format_->pb = nullptr;
        avformat_free_context(format_);
        format_ = nullptr;
    }
    avcodec_free_context(&videoCodec_);
    avcodec_free_context(&audioCodec_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_packet_free(&videoPacket_);
    av_packet_free(&audioPacket_);
    av_frame_free(&videoFrame_);
    if (audioFifo_) av_audio_fifo_free(audioFifo_);
    audioFifo_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void VideoFileWriter::start() {
    // Only a fresh writer may start; a second call throws.
    if (status_ != Status::unknown) throw Failure(Failure::Case::cannotStart, "unknown error");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    int written = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (written < 0) {
        status_ = Status::failed;
        throw Failure(Failure::Case::cannotStart, errorText(written));
    }
    // The pump starts only after the header has been written successfully.
    status_ = Status::writing;
    pump_ = std::thread([this] { pumpAudio(); });
}

std::shared_ptr<PixelBuffer> VideoFileWriter::makePixelBuffer() {
    try {
        return std::make_shared<PixelBuffer>(static_cast<int>(width_), static_cast<int>(height_));
    } catch (const std::bad_alloc&) {
        throw Failure(Failure::Case::pixelBuffer);
    }
}

void VideoFileWriter::writePacket(AVPacket* packet, AVStream* stream, AVCodecContext* codec) {
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    int result;
    {
        // Both the appending thread and the pump write packets, so the muxer is entered by one at
        // a time.
        std::lock_guard lock(muxMutex_);
        result = av_interleaved_write_frame(format_, packet);
    }
    if (result < 0) throw Failure(Failure::Case::append, errorText(result));
}

void VideoFileWriter::drainVideo() {
    for (;;) {
        int received = avcodec_receive_packet(videoCodec_, videoPacket_);
        // EAGAIN means the encoder wants more input; EOF comes after the flush.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received < 0) throw Failure(Failure::Case::append, errorText(received));
        writePacket(videoPacket_, videoStream_, videoCodec_);
    }
}

void VideoFileWriter::appendVideo(const PixelBuffer& buffer, std::int64_t count) {
    appendVideo(buffer.bytes.data(), buffer.bytesPerRow, buffer.width, buffer.height, count);
}

void VideoFileWriter::appendVideo(const std::uint8_t* bytes, int bytesPerRow, int width, int height,
                                  std::int64_t count) {
    // A count of zero or less writes nothing.
    if (count <= 0) return;
    if (status_ != Status::writing) throw Failure(Failure::Case::append, "writer failed");
    if (width != width_ || height != height_) throw Failure(Failure::Case::append, "video input rejected a frame");

    // The YUV frame is made on the first append and reused afterwards.
    if (!videoFrame_) {
        videoFrame_ = av_frame_alloc();
        if (!videoFrame_) throw Failure(Failure::Case::pixelBuffer);
        videoFrame_->format = AV_PIX_FMT_YUV420P;
        videoFrame_->width = static_cast<int>(width_);
        videoFrame_->height = static_cast<int>(height_);
        videoFrame_->color_primaries = AVCOL_PRI_BT709;
        videoFrame_->color_trc = AVCOL_TRC_BT709;
        videoFrame_->colorspace = AVCOL_SPC_BT709;
        videoFrame_->color_range = AVCOL_RANGE_MPEG;
        if (av_frame_get_buffer(videoFrame_, 0) < 0) throw Failure(Failure::Case::pixelBuffer);
    }
    // The encoder may still hold the last picture; then it gets a buffer of its own.
    if (av_frame_make_writable(videoFrame_) < 0) throw Failure(Failure::Case::pixelBuffer);
    AVFrame* frame = videoFrame_;
    const uint8_t* source[1] = {bytes};
    const int sourceStride[1] = {bytesPerRow};
    // Converted once, then sent count times with consecutive pts, so repeated frames cost no
    // further conversion.
    sws_scale(scaler_, source, sourceStride, 0, height, frame->data, frame->linesize);

    try {
        for (std::int64_t k = 0; k < count; ++k) {
            frame->pts = nextVideoFrame_;
            int sent = avcodec_send_frame(videoCodec_, frame);
            if (sent < 0) throw Failure(Failure::Case::append, errorText(sent));
            drainVideo();
            ++nextVideoFrame_;
            {
                std::lock_guard lock(pumpMutex_);
                // After 90 frames at 30 fps this is 3.0 s, which lets the pump fill audio up to
                // 4.0 s.
                videoSeconds_ = static_cast<double>(nextVideoFrame_) / outputFps_;
            }
            pumpWake_.notify_all();
        }
    } catch (...) {
        // Once marked failed, later appends and finish() refuse to run.
        status_ = Status::failed;
        throw;
    }
}

// A null frame flushes the encoder.
void VideoFileWriter::encodeAudio(AVFrame* frame) {
    int sent = avcodec_send_frame(audioCodec_, frame);
    if (sent < 0) throw Failure(Failure::Case::append, errorText(sent));
    for (;;) {
        int received = avcodec_receive_packet(audioCodec_, audioPacket_);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received < 0) throw Failure(Failure::Case::append, errorText(received));
        writePacket(audioPacket_, audioStream_, audioCodec_);
    }
}

void VideoFileWriter::pumpAudio() {
    // Falls back to 1024 samples when the encoder reports no fixed frame size.
    const int frameSize = audioCodec_->frame_size > 0 ? audioCodec_->frame_size : 1024;
    AVFrame* frame = av_frame_alloc();
    std::vector<float> left, right;
    // Without flush, only full frames leave the FIFO; with flush, the rest follows as one short
    // last frame. With 3000 samples and a frame size of 1024, two frames go out and 952 remain
    // until the flush.
    auto sendFrames = [&](bool flush) {
        while (av_audio_fifo_size(audioFifo_) >= frameSize || (flush && av_audio_fifo_size(audioFifo_) > 0)) {
            int n = std::min(frameSize, av_audio_fifo_size(audioFifo_));
            av_frame_unref(frame);
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = audioCodec_->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &audioCodec_->ch_layout);
            if (av_frame_get_buffer(frame, 0) < 0) throw Failure(Failure::Case::append, "audio block");
            if (av_audio_fifo_read(audioFifo_, reinterpret_cast<void**>(frame->data), n) != n)
                throw Failure(Failure::Case::append, "audio block");
            frame->pts = audioSamplesSent_;
            audioSamplesSent_ += n;
            encodeAudio(frame);
        }
    };
    try {
        for (;;) {
            {
                std::unique_lock lock(pumpMutex_);
                pumpWake_.wait(lock, [&] {
                    double audioSeconds = static_cast<double>(audio_->framesRead()) / CountInAudioTrack::sampleRate;
                    // The pump sleeps while the audio read so far is at least kAudioLead seconds
                    // ahead of the video; videoEnded_ lifts that limit so the rest of the track is
                    // encoded.
                    return pumpStop_ || videoEnded_ || audioSeconds < videoSeconds_ + kAudioLead;
                });
                // A stop ends the pump without flushing and without calling finishAudio.
                if (pumpStop_) break;
            }
            // Read outside the lock, so appendVideo never waits on the audio file.
            auto chunk = audio_->next(kAudioChunkFrames);
            // The track is used up: the FIFO is emptied, the encoder flushed, and success
            // recorded.
            if (!chunk) {
                sendFrames(true);
                encodeAudio(nullptr);
                finishAudio(nullptr);
                break;
            }
            // The interleaved L, R pairs are split into the two planes the FIFO expects.
            std::size_t frames = chunk->size() / 2;
            left.resize(frames);
            right.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                left[i] = (*chunk)[2 * i];
                right[i] = (*chunk)[2 * i + 1];
            }
            void* planes[2] = {left.data(), right.data()};
            if (av_audio_fifo_write(audioFifo_, planes, static_cast<int>(frames)) != static_cast<int>(frames))
                throw Failure(Failure::Case::append, "audio block");
            sendFrames(false);
        }
    } catch (...) {
        // The error is kept for finish() to rethrow.
        finishAudio(std::current_exception());
    }
    av_frame_free(&frame);
}

// Only the first outcome is kept.
void VideoFileWriter::finishAudio(std::exception_ptr error) {
    std::lock_guard lock(pumpMutex_);
    if (audioDone_) return;
    audioDone_ = true;
    audioError_ = error;
}

void VideoFileWriter::stopPump() {
    {
        std::lock_guard lock(pumpMutex_);
        pumpStop_ = true;
    }
    pumpWake_.notify_all();
    // After the join, joinable() is false, so a repeated call only sets the flag.
    if (pump_.joinable()) pump_.join();
}

void VideoFileWriter::finish() {
    if (status_ != Status::writing) {
        throw Failure(Failure::Case::finish, "status " + std::to_string(static_cast<int>(status_)));
    }
    try {
        // The video encoder is flushed before the pump may end the audio, and the trailer is
        // written only after both.
        int sent = avcodec_send_frame(videoCodec_, nullptr);
        if (sent < 0) throw Failure(Failure::Case::finish, errorText(sent));
        drainVideo();
    } catch (...) {
        status_ = Status::failed;
        // Stops the pump before the failure leaves, so the thread never outlives this call.
        stopPump();
        throw;
    }
    {
        std::lock_guard lock(pumpMutex_);
        videoEnded_ = true;
    }
    pumpWake_.notify_all();
    if (pump_.joinable()) pump_.join();
    // Read without the lock: the join above has already ordered the pump's write before this read.
    if (audioError_) {
        status_ = Status::failed;
        std::rethrow_exception(audioError_);
    }
    int result;
    {
        std::lock_guard lock(muxMutex_);
        result = av_write_trailer(format_);
        if (result >= 0) {
            avio_flush(format_->pb);
            // avio_flush returns nothing, so a write error shows only in pb->error.
            if (format_->pb->error < 0) result = format_->pb->error;
        }
    }
    if (result < 0) {
        status_ = Status::failed;
        throw Failure(Failure::Case::finish, errorText(result));
    }
    // The file counts as completed only once its data has reached the disk.
    if (fsync(fd_) != 0) {
        status_ = Status::failed;
        throw Failure(Failure::Case::finish, std::strerror(errno));
    }
    status_ = Status::completed;
}

void VideoFileWriter::cancel() {
    // Only a writing writer becomes cancelled, but the pump is stopped in every state.
    if (status_ == Status::writing) status_ = Status::cancelled;
    stopPump();
}

}  // namespace stagora
