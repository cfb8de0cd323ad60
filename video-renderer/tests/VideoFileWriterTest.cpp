/*
 * Tests of VideoFileWriter that drive it through construction, start, filling pixel buffers,
 * appendVideo with a repeat count, and then finish or cancel. They inspect the written file with
 * ffprobe's JSON output or its raw bytes. A fixture gives each test a fresh temporary folder, a
 * count-in audio track over a generated WAV tone, a painter for BGRA buffers and the ffprobe
 * runner. Tests that probe the file close the writer in an inner scope first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "VideoFileWriter.h"

using stagora::CountInAudioTrack;
using stagora::PixelBuffer;
using stagora::VideoFileWriter;
using stagora::test::TemporaryFolder;
using json = nlohmann::json;

namespace {

class VideoFileWriterTest : public ::testing::Test {
protected:
    std::shared_ptr<CountInAudioTrack> track(double seconds) {
        auto backing = folder / "tone.wav";
        // Writes one second of a 0.3-amplitude sine at 44.1 kHz mono, about 210 Hz since each
        // frame advances 0.03 radians, and wraps it in a count-in track of the requested length.
        // Every call rewrites the same tone.wav.
        stagora::test::writeWav(backing, 44100, 1, 44100, [](std::int64_t f, int) { return std::sin(f * 0.03) * 0.3; });
        return std::make_shared<CountInAudioTrack>(stagora::VideoRenderJob::CountIn{0.5, {0, 0.25}, 0}, seconds,
                                                   backing.string());
    }

    // Fills every pixel with blue, green, red and then an opaque alpha of 255, four bytes each,
    // row by row through row().
    static void paint(PixelBuffer& buffer, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (int y = 0; y < buffer.height; ++y) {
            auto* row = buffer.row(y);
            for (int x = 0; x < buffer.width; ++x) {
                row[4 * x] = b;
                row[4 * x + 1] = g;
                row[4 * x + 2] = r;
                row[4 * x + 3] = 255;
            }
        }
    }

    static json ffprobe(const std::filesystem::path& file, const std::vector<std::string>& extra) {
        std::vector<std::string> arguments = {"ffprobe", "-v", "error", "-of", "json"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(file.string());
        auto result = stagora::test::runProcess(arguments);
        // EXPECT is used rather than ASSERT because ASSERT cannot return from a function that
        // returns json. The output is parsed either way.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return json::parse(result.out);
    }

    TemporaryFolder folder;
};

}  // namespace

TEST_F(VideoFileWriterTest, WritesH264HighAndStereoAac) {
    auto output = folder / "out.mp4";
    {
        // 20 appends of 3 frames each make 60 frames, which is 2 seconds at 30 fps and matches the
        // 2-second track.
        VideoFileWriter writer(output.string(), 320, 180, 30, track(2.0));
        writer.start();
        for (int i = 0; i < 20; ++i) {
            auto buffer = writer.makePixelBuffer();
            paint(*buffer, static_cast<std::uint8_t>(i * 10), 40, 200);
            writer.appendVideo(*buffer, 3);
        }
        EXPECT_EQ(writer.nextVideoFrame(), 60);
        writer.finish();
        EXPECT_EQ(writer.status(), VideoFileWriter::Status::completed);
    }
    // -count_frames decodes the stream, so nb_read_frames reports the frames actually present.
    auto info = ffprobe(output, {"-count_frames", "-show_streams", "-show_format"});
    ASSERT_EQ(info["streams"].size(), 2u);
    const auto& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 180);
    EXPECT_EQ(video["nb_read_frames"], "60");
    EXPECT_EQ(video["avg_frame_rate"], "30/1");
    // The backing tone is 44.1 kHz mono, yet the file must carry 48 kHz stereo audio.
    const auto& audio = info["streams"][1];
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.05);
    // The encoder notes its settings in the stream: arithmetic coding, as the
    // profile's tools are chosen for, whichever speed preset is used.
    EXPECT_NE(stagora::test::readFile(output).find(" cabac=1 "), std::string::npos);
}

TEST_F(VideoFileWriterTest, FramesFollowEachOtherAndZeroCountAppendsNothing) {
    auto output = folder / "steps.mp4";
    {
        VideoFileWriter writer(output.string(), 64, 64, 30, track(1.0));
        writer.start();
        auto buffer = writer.makePixelBuffer();
        paint(*buffer, 0, 0, 0);
        // Appends of 3, 0 and 3 should give six frames with timestamps 0, 1/30 … 5/30 s, with
        // nothing added by the zero count.
        writer.appendVideo(*buffer, 3);
        writer.appendVideo(*buffer, 0);
        EXPECT_EQ(writer.nextVideoFrame(), 3);
        writer.appendVideo(*buffer, 3);
        writer.finish();
    }
    auto info = ffprobe(output, {"-select_streams", "v", "-show_entries", "packet=pts_time"});
    std::vector<double> times;
    for (const auto& packet : info["packets"]) times.push_back(std::stod(packet["pts_time"].get<std::string>()));
    // Packets come in decode order, which can differ from presentation order, so the times are
    // sorted before comparing.
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), 6u);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(times[k], k / 30.0, 1e-3) << k;
}

TEST_F(VideoFileWriterTest, KeyFramesAtMostTenSecondsApart) {
    auto output = folder / "slow.mp4";
    {
        // At 1 fps, 25 frames fill the 25-second track.
        VideoFileWriter writer(output.string(), 64, 64, 1, track(25.0));
        writer.start();
        auto buffer = writer.makePixelBuffer();
        paint(*buffer, 10, 10, 10);  // a still picture: the encoder would never need a new key frame
        writer.appendVideo(*buffer, 25);
        writer.finish();
    }
    auto info = ffprobe(output, {"-select_streams", "v", "-show_entries", "packet=pts_time,flags"});
    std::vector<double> keys;
    for (const auto& packet : info["packets"]) {
        if (packet["flags"].get<std::string>().find('K') != std::string::npos)
            keys.push_back(std::stod(packet["pts_time"].get<std::string>()));
    }
    std::sort(keys.begin(), keys.end());
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0.0);
    // Adding the end time checks the last gap too: key frames at 0, 10 and 20 give gaps of 10, 10
    // and 5.
    keys.push_back(25.0);
    for (std::size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 10.0) << k;
}

TEST_F(VideoFileWriterTest, ExistingOutputIsRefusedAndLeftAsItWas) {
    auto existing = folder / "taken.mp4";
    stagora::test::writeFile(existing, "precious bytes");
    auto target = folder / "target.txt";
    stagora::test::writeFile(target, "link target");
    auto link = folder / "link.mp4";
    std::filesystem::create_symlink(target, link);
    auto dangling = folder / "dangling.mp4";
    std::filesystem::create_symlink(folder / "nowhere.mp4", dangling);

    // A plain file, a link to an existing file and a dangling link must each be refused by the
    // constructor. Afterwards neither file has changed and the dangling link's target has not been
    // created.
    for (const auto& path : {existing, link, dangling}) {
        try {
            VideoFileWriter writer(path.string(), 64, 64, 30, track(1.0));
            ADD_FAILURE() << "accepted " << path;
        } catch (const VideoFileWriter::Failure& failure) {
            EXPECT_STREQ(failure.what(), "The video output file already exists.");
            EXPECT_EQ(failure.failureCase(), VideoFileWriter::Failure::Case::outputExists);
        }
    }
    EXPECT_EQ(stagora::test::readFile(existing), "precious bytes");
    EXPECT_EQ(stagora::test::readFile(target), "link target");
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere.mp4"));
}

TEST_F(VideoFileWriterTest, CancelStopsWritingAndOnlyOurFileIsRemoved) {
    auto output = folder / "cancelled.mp4";
    VideoFileWriter writer(output.string(), 64, 64, 30, track(3.0));
    writer.start();
    auto buffer = writer.makePixelBuffer();
    paint(*buffer, 1, 2, 3);
    writer.appendVideo(*buffer, 10);
    writer.cancel();
    EXPECT_EQ(writer.status(), VideoFileWriter::Status::cancelled);
    // Once the writer is cancelled, finish reports a failure rather than completing.
    EXPECT_THROW(writer.finish(), VideoFileWriter::Failure);

    // A file put in its place by someone else is not ours to remove.
    auto copy = writer.outputFile();
    // The copy taken from outputFile() must recognise that the file now at the path is not the one
    // the writer made.
    std::filesystem::remove(output);
    stagora::test::writeFile(output, "someone else's");
    EXPECT_FALSE(copy.removeIfOurs());
    EXPECT_EQ(stagora::test::readFile(output), "someone else's");
}

TEST_F(VideoFileWriterTest, FinishWithoutStartReportsTheStatus) {
    VideoFileWriter writer((folder / "idle.mp4").string(), 64, 64, 30, track(1.0));
    // The message carries the status as a number, here 0 for a writer that was never started.
    try {
        writer.finish();
        ADD_FAILURE() << "finished";
    } catch (const VideoFileWriter::Failure& failure) {
        EXPECT_STREQ(failure.what(), "The video file could not be finished: status 0");
    }
}

TEST_F(VideoFileWriterTest, AudioFailureSurfacesWhenFinishing) {
    auto damaged = stagora::test::writeDamagedAac(folder.path());
    // A 4-second count-in over a 3-second damaged AAC; 120 frames at 30 fps are exactly 4 seconds.
    auto audio = std::make_shared<CountInAudioTrack>(stagora::VideoRenderJob::CountIn{0.5, {0}, 0}, 4.0,
                                                     damaged.string());
    VideoFileWriter writer((folder / "broken.mp4").string(), 64, 64, 30, audio);
    writer.start();
    auto buffer = writer.makePixelBuffer();
    paint(*buffer, 9, 9, 9);
    writer.appendVideo(*buffer, 120);  // the video goes on to the end
    EXPECT_EQ(writer.nextVideoFrame(), 120);
    // The audio failure surfaces from finish as CountInAudioTrack's own Failure, not a
    // VideoFileWriter::Failure, and the writer never reaches completed.
    try {
        writer.finish();
        ADD_FAILURE() << "finished";
    } catch (const CountInAudioTrack::Failure& failure) {
        EXPECT_STREQ(failure.what(), "The rendered backing audio could not be converted.");
    }
    EXPECT_NE(writer.status(), VideoFileWriter::Status::completed);
}
