#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "CountInAudioTrack.h"
#include "OutputFile.h"
#include "PixelBuffer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct AVAudioFifo;
struct SwsContext;

namespace stagora {

// Writes the MP4: one H.264 track fed with BGRA frames on the calling thread (one
// thread at a time, not necessarily the one that made the writer) and
// one AAC stereo track that a pump thread of its own pulls from the audio track.
class VideoFileWriter {
public:
    static constexpr std::int64_t videoBitRate = 8000000;
    static constexpr std::int64_t audioBitRate = 192000;

    class Failure : public std::runtime_error {
    public:
        enum class Case { cannotStart, append, finish, outputExists, pixelBuffer };
        Failure(Case c, const std::string& reason = {});
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    enum class Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

    // Creates the output file exclusively; an existing file or link at the path is
    // refused with outputExists and left untouched. Throws Failure.
    VideoFileWriter(const std::string& outputPath, std::int64_t width, std::int64_t height, std::int64_t outputFps,
                    std::shared_ptr<CountInAudioTrack> audio);
    ~VideoFileWriter();
    VideoFileWriter(const VideoFileWriter&) = delete;
    VideoFileWriter& operator=(const VideoFileWriter&) = delete;

    void start();
    std::shared_ptr<PixelBuffer> makePixelBuffer();
    // Appends the frame as count consecutive output frames.
    void appendVideo(const PixelBuffer& buffer, std::int64_t count);
    // The same for pixels laid out as in a PixelBuffer of the writer's size, held
    // elsewhere (a captured image of the output's size needs no copy).
    void appendVideo(const std::uint8_t* bytes, int bytesPerRow, int width, int height, std::int64_t count);
    // Ends the video, waits for the audio pump and completes the file.
    void finish();
    // Stops writing after a failure; the caller removes the file.
    void cancel();

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::int64_t nextVideoFrame() const { return nextVideoFrame_; }
    Status status() const { return status_; }
    const OutputFile& outputFile() const { return output_; }

private:
    struct FileIO;
    void pumpAudio();
    void encodeAudio(AVFrame* frame);
    void drainVideo();
    void writePacket(AVPacket* packet, AVStream* stream, AVCodecContext* codec);
    void finishAudio(std::exception_ptr error);
    void stopPump();
    void releaseAll();

    std::int64_t width_;
    std::int64_t height_;
    std::int32_t outputFps_;
    std::shared_ptr<CountInAudioTrack> audio_;
    OutputFile output_;
    int fd_ = -1;

    AVFormatContext* format_ = nullptr;
    AVCodecContext* videoCodec_ = nullptr;
    AVCodecContext* audioCodec_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVPacket* videoPacket_ = nullptr;
    AVPacket* audioPacket_ = nullptr;
    // The converted picture, reused from frame to frame.
    AVFrame* videoFrame_ = nullptr;
    AVAudioFifo* audioFifo_ = nullptr;
    std::int64_t audioSamplesSent_ = 0;

    Status status_ = Status::unknown;
    std::int64_t nextVideoFrame_ = 0;

    // The muxer is shared by the video side and the audio pump.
    std::mutex muxMutex_;
    // Keeps the audio pump from running far ahead of the video, so the muxer
    // never has to hold much of either track to interleave them.
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    double videoSeconds_ = 0;
    bool videoEnded_ = false;
    bool pumpStop_ = false;
    bool audioDone_ = false;
    std::exception_ptr audioError_;
    std::thread pump_;
};

}  // namespace stagora
