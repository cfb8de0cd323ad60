/*
 * Checks AudioDecoder and SampleWriter end to end on small WAV files written into temporary
 * folders: sample scaling, header bytes, channel mixing and downmixing, the length limit, rate
 * rounding, every failure case, and what each run leaves on disk. Helpers build ramps that tell
 * frames and channels apart, turn an expected failure into its case, and list a folder's names so
 * tests can compare it before and after a run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "SampleWriter.h"

using stagora::AudioDecoder;
using stagora::SampleWriter;
using Case = AudioDecoder::Failure::Case;
using Output = AudioDecoder::Output;
namespace fs = std::filesystem;

namespace {

// A ramp that differs on every frame and channel, so that any mix-up shows.
std::vector<std::int16_t> ramp(int frames, int channels)
{
    std::vector<std::int16_t> samples;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(std::int16_t((i * 37 + c * 9001) % 60000 - 30000));
    return samples;
}

Case failureOf(const fs::path& input, const fs::path& output, Output format, double rate, std::int64_t channels, double seconds)
{
    // Only Failure is caught; any other exception escapes and fails the test.
    try {
        AudioDecoder::convert(input, output, format, rate, channels, seconds);
    } catch (const AudioDecoder::Failure& failure) {
        return failure.value();
    }
    ADD_FAILURE() << "the conversion succeeded";
    // Returns unreadable only so that every path returns a case; the test has already been marked
    // failed.
    return Case::unreadable;
}

// Nothing but what the test put there: no output, no leftover partial file.
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted because directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(AudioDecoderTest, SamplesBecomeSymmetricSixteenBitValues)
{
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},   {1.5f, 32767},   {std::numeric_limits<float>::infinity(), 32767},
        {std::nanf(""), 32767},           {-1.0f, -32767}, {-2.0f, -32767},
        {-std::numeric_limits<float>::infinity(), -32767}, {0.5f, 16384},   {-0.5f, -16384},
        {0.0f, 0},       {0.25f, 8192},   {1.0f / 32767.0f, 1},             {-0.4f / 32767.0f, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SampleWriter::pcm16(c.in), c.out) << c.in;
}

TEST(AudioDecoderTest, WavHeaderDescribesItsData)
{
    const auto header = SampleWriter::wavHeader(44100, 2, 1000);
    const fixtures::Bytes expected = {'R', 'I', 'F', 'F', 0xC4, 0x0F, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,
                                      4, 0, 16, 0, 'd', 'a', 't', 'a', 0xA0, 0x0F, 0, 0};
    EXPECT_EQ(header, expected);  // RIFF size 4036, byte rate 176400, block align 4, data 4000
}

TEST(AudioDecoderTest, SameRateKeepsEverySampleAndMixesChannels)
{
    fixtures::TemporaryFolder folder;
    const int frames = 1000;
    const auto stereo = ramp(frames, 2);
    const auto mono = ramp(frames, 1);
    fixtures::writeWav(folder / "stereo.wav", 44100, 2, stereo);
    fixtures::writeWav(folder / "mono.wav", 44100, 1, mono);

    EXPECT_EQ(AudioDecoder::convert(folder / "stereo.wav", folder / "s2.raw", Output::rawFloat32, 44100, 2, 60), frames);
    const auto s2 = fixtures::readRawFloats(folder / "s2.raw");
    ASSERT_EQ(s2.size(), std::size_t(frames * 2));
    for (std::size_t i = 0; i < s2.size(); ++i)
        ASSERT_EQ(s2[i], float(stereo[i]) / 32768.0f) << i;

    EXPECT_EQ(AudioDecoder::convert(folder / "stereo.wav", folder / "s1.raw", Output::rawFloat32, 44100, 1, 60), frames);
    const auto s1 = fixtures::readRawFloats(folder / "s1.raw");
    ASSERT_EQ(s1.size(), std::size_t(frames));
    for (int i = 0; i < frames; ++i)
        ASSERT_FLOAT_EQ(s1[std::size_t(i)], (float(stereo[2 * i]) + float(stereo[2 * i + 1])) / 65536.0f) << i;

    EXPECT_EQ(AudioDecoder::convert(folder / "mono.wav", folder / "m2.raw", Output::rawFloat32, 44100, 2, 60), frames);
    const auto m2 = fixtures::readRawFloats(folder / "m2.raw");
    ASSERT_EQ(m2.size(), std::size_t(frames * 2));
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(m2[2 * std::size_t(i)], float(mono[std::size_t(i)]) / 32768.0f) << i;
        // Mono to stereo repeats each sample on both channels.
        ASSERT_EQ(m2[2 * std::size_t(i) + 1], m2[2 * std::size_t(i)]) << i;
    }

    EXPECT_EQ(AudioDecoder::convert(folder / "mono.wav", folder / "m2.wav", Output::wav16, 44100, 2, 60), frames);
    const auto wav = fixtures::readWav(folder / "m2.wav");
    EXPECT_EQ(wav.dataSize, std::uint32_t(frames * 4));
    ASSERT_EQ(wav.samples.size(), std::size_t(frames * 2));
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(wav.samples[2 * std::size_t(i)], SampleWriter::pcm16(float(mono[std::size_t(i)]) / 32768.0f)) << i;
        EXPECT_EQ(wav.samples[2 * std::size_t(i) + 1], wav.samples[2 * std::size_t(i)]) << i;
    }
    // The 0600 mode given by mkostemp stays with the file through the rename.
    EXPECT_EQ(fs::status(folder / "m2.wav").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AudioDecoderTest, SurroundInputIsDownmixedThenAveraged)
{
    fixtures::TemporaryFolder folder;
    // Sound only on the front left of a 5.1 file.
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 4800; ++i)
        for (int c = 0; c < 6; ++c)
            samples.push_back(c == 0 ? std::int16_t(i % 2 == 0 ? 12000 : -12000) : 0);
    fixtures::writeWav(folder / "surround.wav", 48000, 6, samples);

    // Front-left sound must reach only the left output; the peak check keeps a silent left channel
    // from passing, since the input is ±12000, about 0.37.
    ASSERT_EQ(AudioDecoder::convert(folder / "surround.wav", folder / "stereo.raw", Output::rawFloat32, 48000, 2, 60), 4800);
    ASSERT_EQ(AudioDecoder::convert(folder / "surround.wav", folder / "mono.raw", Output::rawFloat32, 48000, 1, 60), 4800);
    const auto stereo = fixtures::readRawFloats(folder / "stereo.raw");
    const auto mono = fixtures::readRawFloats(folder / "mono.raw");
    float leftPeak = 0;
    for (std::size_t i = 0; i < 4800; ++i) {
        leftPeak = std::max(leftPeak, std::fabs(stereo[2 * i]));
        ASSERT_EQ(stereo[2 * i + 1], 0.0f) << i;
        // Mono is the average of the downmixed pair, hence half of the left.
        ASSERT_FLOAT_EQ(mono[i], stereo[2 * i] * 0.5f) << i;
    }
    EXPECT_GT(leftPeak, 0.1f);
}

TEST(AudioDecoderTest, MaximumSecondsCountsInputFrames)
{
    fixtures::TemporaryFolder folder;
    fixtures::writeWav(folder / "three-seconds.wav", 48000, 1, ramp(3 * 48000, 1));
    const struct {
        double rate;
        double seconds;
        std::int64_t frames;
    } cases[] = {
        {48000, 1, 48000}, {16000, 1, 16000}, {48000, 0.5, 24000}, {48000, 100, 3 * 48000}, {48000, 0.99999, 47999},
    };
    for (const auto& c : cases) {
        const auto out = folder / "cut.raw";
        EXPECT_EQ(AudioDecoder::convert(folder / "three-seconds.wav", out, Output::rawFloat32, c.rate, 1, c.seconds), c.frames)
            << c.rate << " Hz, " << c.seconds << " s";
        // Raw output has no header, so its size is frames × 4 bytes for mono floats.
        EXPECT_EQ(fs::file_size(out), std::uintmax_t(c.frames * 4));
    }
}

TEST(AudioDecoderTest, HeaderRateIsRoundedHalfAwayFromZero)
{
    fixtures::TemporaryFolder folder;
    fixtures::writeWav(folder / "in.wav", 44100, 2, ramp(4410, 2));
    const struct {
        double requested;
        std::uint32_t written;
    } cases[] = {{22050.4, 22050}, {22050.5, 22051}, {8000, 8000}};
    for (const auto& c : cases) {
        const auto frames = AudioDecoder::convert(folder / "in.wav", folder / "out.wav", Output::wav16, c.requested, 2, 60);
        const auto wav = fixtures::readWav(folder / "out.wav");
        EXPECT_EQ(wav.sampleRate, c.written);
        EXPECT_EQ(wav.byteRate, c.written * 4);
        EXPECT_EQ(wav.dataSize, std::uint32_t(frames * 4));
        // The frame count follows the rounded rate: 4410 frames at 44100 Hz are 0.1 s, about 2205
        // frames at 22050 Hz.
        EXPECT_NEAR(double(frames), 4410.0 * c.written / 44100.0, 1.0) << c.requested;
    }
}

TEST(AudioDecoderTest, FailuresLeaveNoOutputBehind)
{
    fixtures::TemporaryFolder folder;
    fixtures::writeWav(folder / "in.wav", 48000, 1, ramp(4800, 1));
    fixtures::writeWav(folder / "silent-length.wav", 48000, 1, {});
    fixtures::writeFile(folder / "garbage.mp3", fixtures::Bytes(4096, 0x5A));
    // Nothing ever writes into this pipe: opening it for reading must not wait.
    ASSERT_EQ(mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.wav");
    const auto in = folder / "in.wav";
    const auto out = folder / "out.wav";
    const struct {
        const char* label;
        fs::path input;
        double rate;
        std::int64_t channels;
        double seconds;
        Case expected;
    } cases[] = {
        {"no channels, missing input", folder / "missing.wav", 16000, 0, 1, Case::unsupportedChannels},
        {"three channels, missing input", folder / "missing.wav", 16000, 3, 1, Case::unsupportedChannels},
        {"missing input", folder / "missing.wav", 16000, 1, 1, Case::unreadable},
        {"not audio", folder / "garbage.mp3", 16000, 1, 1, Case::unreadable},
        {"a pipe", folder / "pipe.wav", 16000, 1, 1, Case::unreadable},
        {"a folder", folder / "folder.wav", 16000, 1, 1, Case::unreadable},
        {"less than one input frame", in, 16000, 1, 0.00001, Case::empty},
        {"input without samples", folder / "silent-length.wav", 16000, 1, 1, Case::empty},
        {"rate rounds to zero", in, 0.4, 1, 1, Case::conversion},
        {"rate beyond the converter", in, 1e12, 1, 1, Case::conversion},
        {"buffer beyond 32 bits", in, 2e9, 1, 1, Case::conversion},
        {"byte rate beyond 32 bits", in, 1.5e9, 2, 1, Case::conversion},
    };
    const auto before = entries(folder.path());
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.input, out, Output::wav16, c.rate, c.channels, c.seconds), c.expected) << c.label;
        EXPECT_EQ(entries(folder.path()), before) << c.label;
    }
}

TEST(AudioDecoderTest, ExistingOutputIsReplacedOnlyBySuccess)
{
    fixtures::TemporaryFolder folder;
    fixtures::writeWav(folder / "in.wav", 48000, 1, ramp(4800, 1));
    const fixtures::Bytes earlier = {'k', 'e', 'e', 'p'};
    fixtures::writeFile(folder / "out.wav", earlier);

    // 0.00001 s × 48000 is 0.48 frames, so nothing is written and the older file keeps its bytes.
    EXPECT_EQ(failureOf(folder / "in.wav", folder / "out.wav", Output::wav16, 16000, 1, 0.00001), Case::empty);
    EXPECT_EQ(fixtures::readFile(folder / "out.wav"), earlier);
    EXPECT_EQ(failureOf(folder / "missing.wav", folder / "out.wav", Output::wav16, 16000, 1, 1), Case::unreadable);
    EXPECT_EQ(fixtures::readFile(folder / "out.wav"), earlier);

    EXPECT_EQ(AudioDecoder::convert(folder / "in.wav", folder / "out.wav", Output::wav16, 48000, 1, 60), 4800);
    EXPECT_EQ(fixtures::readWav(folder / "out.wav").samples.size(), 4800u);
    // Only the two names remain: none of the runs left a temporary file behind.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
}

TEST(AudioDecoderTest, OutputOverTheInputReadsTheWholeInputFirst)
{
    fixtures::TemporaryFolder folder;
    const auto samples = ramp(48000, 1);
    fixtures::writeWav(folder / "song.wav", 48000, 1, samples);
    // This works because samples go to a separate temporary file, and the input is only replaced
    // by the rename after every frame was read.
    EXPECT_EQ(AudioDecoder::convert(folder / "song.wav", folder / "song.wav", Output::wav16, 48000, 1, 60), 48000);
    const auto wav = fixtures::readWav(folder / "song.wav");
    ASSERT_EQ(wav.samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(wav.samples[i], SampleWriter::pcm16(float(samples[i]) / 32768.0f)) << i;
}

TEST(AudioDecoderTest, UnwritableOutputsFailWithTheirReason)
{
    fixtures::TemporaryFolder folder;
    fixtures::writeWav(folder / "in.wav", 48000, 1, ramp(480, 1));
    fs::create_directory(folder / "taken");
    fixtures::writeFile(folder / "taken" / "inside", {1});

    // The temporary file cannot be created in a folder that does not exist, which is reported as a
    // conversion failure.
    EXPECT_EQ(failureOf(folder / "in.wav", folder / "no-folder" / "out.wav", Output::wav16, 16000, 1, 1), Case::conversion);
    try {
        // The conversion itself succeeds in the folder; only the final rename onto the non-empty
        // directory fails, with the path and the system's reason.
        AudioDecoder::convert(folder / "in.wav", folder / "taken", Output::rawFloat32, 16000, 1, 1);
        ADD_FAILURE() << "wrote over a folder";
    } catch (const stagora::AudioFileError& error) {
        EXPECT_EQ(std::string(error.what()), (folder / "taken").string() + ": Is a directory");
    }
    // The directory and its contents survive, and the temporary file is gone.
    EXPECT_TRUE(fs::exists(folder / "taken" / "inside"));
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"in.wav", "taken"}));
}

TEST(AudioDecoderTest, ProbeEncodingSortsKeysAndLeavesOutAbsentTags)
{
    // Whole numbers keep ".0" (3 becomes 3.0), and both "/" and quotes are escaped inside strings.
    EXPECT_EQ(AudioDecoder::encode({12.5, std::nullopt, std::nullopt}), R"({"duration":12.5})");
    EXPECT_EQ(AudioDecoder::encode({3, "AC/DC \"Live\"", "Zed"}), R"({"artist":"Zed","duration":3.0,"title":"AC\/DC \"Live\""})");
    // The lone byte 0xE9 is not valid UTF-8, so it comes out as the replacement character U+FFFD
    // (EF BF BD).
    EXPECT_EQ(AudioDecoder::encode({1, "Caf\xE9", std::nullopt}), "{\"duration\":1.0,\"title\":\"Caf\xEF\xBF\xBD\"}");
}
