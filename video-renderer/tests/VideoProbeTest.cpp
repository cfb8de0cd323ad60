/*
 * Checks VideoProbe against files written by the ffmpeg command-line tool: codec tag naming,
 * stream and duration details, JSON round trips, rejection of missing, truncated or non-media
 * files, and memory use when a size field claims more data than the file holds. Each file-based
 * test makes its inputs in a TemporaryFolder, probes them, and compares the result field by field.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "VideoProbe.h"

using stagora::VideoProbe;
using stagora::test::TemporaryFolder;

namespace {

// Packs four characters into one tag with the first character in the top byte, so "avc1" keeps its
// reading order.
std::uint32_t code(const char (&text)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Prefixes every call with options that keep only error output and overwrite an existing output
// file; on failure the tool's stderr is shown.
void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"ffmpeg", "-v", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto result = stagora::test::runProcess(all);
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace

TEST(VideoProbeTest, CodecNames) {
    // Only some tags are renamed ("hvc1" becomes "hevc" while "hev1" stays), and surrounding
    // spaces or tabs are trimmed. In the last two cases, the 0xff top byte becomes a three-byte
    // sequence before "abc", and the middle bytes 0xc3 0xa9 come back unchanged.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {code("aac "), "aac"},   {code("avc1"), "h264"}, {code("hvc1"), "hevc"}, {code("hev1"), "hev1"},
        {code("mp4a"), "mp4a"},  {code("lpcm"), "lpcm"}, {code("ab  "), "ab"},   {code(" \tx "), "x"},
        {0xff616263u, "\xEF\xBF\xBD" "abc"},            {0x61c3a962u, "a\xC3\xA9" "b"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(VideoProbe::codecName(value), expected) << value;
}

TEST(VideoProbeTest, DescribesFilesMadeByAnotherEncoder) {
    TemporaryFolder folder;
    auto both = folder / "both.mp4";
    // The video rate is 24000/1001, about 23.97602; the exact comparison with 23.976 below means
    // the probe reports a rounded rate. "-ac 1" makes the audio mono.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24000/1001:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-c:a", "aac", "-ac", "1",
            "-shortest", both.string()});
    auto probe = VideoProbe::probe(both.string());
    ASSERT_TRUE(probe.video);
    EXPECT_EQ(probe.video->codec, "h264");
    EXPECT_EQ(probe.video->width, 320);
    EXPECT_EQ(probe.video->height, 240);
    EXPECT_EQ(probe.video->frameRate, 23.976);
    ASSERT_TRUE(probe.audio);
    EXPECT_EQ(probe.audio->codec, "aac");
    EXPECT_EQ(probe.audio->channels, 1);
    EXPECT_EQ(probe.audio->sampleRate, 44100);
    EXPECT_NEAR(probe.durationSeconds, 2.0, 0.1);
    // Converting to JSON and back must give an equal probe.
    EXPECT_EQ(VideoProbe::fromJSON(probe.toJSON()), probe);

    auto audioOnly = folder / "audio.mp4";
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audioOnly.string()});
    auto audio = VideoProbe::probe(audioOnly.string());
    EXPECT_FALSE(audio.video);
    ASSERT_TRUE(audio.audio);
    // A missing stream is left out of the JSON entirely rather than written as null.
    EXPECT_FALSE(audio.toJSON().contains("video"));

    auto videoOnly = folder / "video.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1", "-c:v", "libx264", videoOnly.string()});
    auto video = VideoProbe::probe(videoOnly.string());
    EXPECT_FALSE(video.audio);
    ASSERT_TRUE(video.video);
    EXPECT_EQ(video.video->frameRate, 30);
    EXPECT_FALSE(video.toJSON().contains("audio"));
}

TEST(VideoProbeTest, MissingCutAndForeignFilesFail) {
    TemporaryFolder folder;
    auto good = folder / "good.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1", "-c:v", "libx264", good.string()});
    auto bytes = stagora::test::readFile(good);
    auto cut = folder / "cut.mp4";
    // Keeps only the first third of a valid file.
    stagora::test::writeFile(cut, bytes.substr(0, bytes.size() / 3));
    auto text = folder / "text.mp4";
    stagora::test::writeFile(text, "not a video at all");
    for (const auto& path : {folder / "missing.mp4", cut, text}) {
        EXPECT_THROW(VideoProbe::probe(path.string()), VideoProbe::Failure) << path;
    }
}

TEST(VideoProbeTest, SizeFieldsBeyondTheFileCostLittleMemory) {
    TemporaryFolder folder;
    // Believing the tag would zero-fill 1.6 GB; a probe needs a few megabytes.
    constexpr std::int64_t boundKiB = 200 * 1024;
    auto tagFirst = folder / "tag-first.wav";
    stagora::test::writeFile(tagFirst, stagora::test::waveWithOversizedTag(true));
    // With the tag first, probing must still fail with Failure, and the growth is measured around
    // that failing call.
    auto growth = stagora::test::residentGrowthKiB(
        [&] { EXPECT_THROW(VideoProbe::probe(tagFirst.string()), VideoProbe::Failure); });
    EXPECT_LT(growth, boundKiB);

    auto tagLast = folder / "tag-last.wav";
    stagora::test::writeFile(tagLast, stagora::test::waveWithOversizedTag(false));
    VideoProbe probe;
    // With the tag last, the probe succeeds and still reports the 8000 Hz lpcm audio lasting one
    // second.
    growth = stagora::test::residentGrowthKiB([&] { probe = VideoProbe::probe(tagLast.string()); });
    EXPECT_LT(growth, boundKiB);
    ASSERT_TRUE(probe.audio);
    EXPECT_EQ(probe.audio->codec, "lpcm");
    EXPECT_EQ(probe.audio->sampleRate, 8000);
    EXPECT_NEAR(probe.durationSeconds, 1.0, 1e-6);
}
