/*
 * Runs the built tool as a separate process on audio made at test time, either by ffmpeg or
 * assembled byte by byte. It checks the exit status, the exact standard output and error text, the
 * output file's contents, and the peak memory. Conversion results are read back with readWav or
 * readRawFloats to check header fields, sample counts and pitch, and probe results are compared as
 * printed JSON. A table drives the usage and failure cases and checks that none of them leaves an
 * output file. RIFF files with size fields that overstate their contents, and an output size limit
 * set in the child, check that bad input and a full disk fail quickly and leave nothing behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AudioDecoder.h"
#include "AudioFixtures.h"

namespace fs = std::filesystem;

namespace {

// The path of the program under test, taken from a preprocessor definition.
const std::string tool = STAGORA_AUDIO_TOOL;
// Every case expected to end with status 2 must print exactly this text on standard error.
const std::string usageText =
    "usage: StagoraAudioTool wav|raw <input> <output> --sample-rate N --channels 1|2 --max-seconds N\n"
    "       StagoraAudioTool probe <input>\n";

// A 440 Hz tone, 44.1 kHz stereo, made by ffmpeg; extra arguments go before the output.
void makeTone(const fs::path& path, double seconds, const std::vector<std::string>& extra = {})
{
    // The lavfi sine source makes the tone, and ffmpeg picks the container and codec from the
    // output file's extension.
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                          "-ac", "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The output path goes last so the extra options apply to it.
    arguments.push_back(path.string());
    fixtures::ffmpeg(arguments);
}

// Counts neighbouring pairs whose signs differ, with zero counted as non-negative: {1, -1, 0, 2}
// gives 2.
std::size_t signChanges(const std::vector<std::int16_t>& samples)
{
    std::size_t changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++changes;
    return changes;
}

}  // namespace

TEST(AudioToolIntegrationTest, FlacBecomesSixteenKilohertzMonoWav)
{
    fixtures::TemporaryFolder folder;
    // The 40-second tone is converted with a 30-second cap, so the cut at --max-seconds is what
    // gets measured.
    makeTone(folder / "song.flac", 40);
    const auto run = fixtures::runProgram({tool, "wav", (folder / "song.flac").string(), (folder / "song.wav").string(),
                                           "--sample-rate", "16000", "--channels", "1", "--max-seconds", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "");

    const auto wav = fixtures::readWav(folder / "song.wav");
    EXPECT_EQ(wav.audioFormat, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleRate, 16000u);
    EXPECT_EQ(wav.byteRate, 32000u);
    EXPECT_EQ(wav.blockAlign, 2);
    EXPECT_EQ(wav.bitsPerSample, 16);
    // 30 s × 16000 Hz mono = 480,000 samples, or 960,000 data bytes.
    EXPECT_EQ(wav.samples.size(), 30u * 16000u);
    EXPECT_EQ(wav.dataSize, 30u * 16000u * 2u);
    EXPECT_EQ(wav.riffSize, wav.dataSize + 36);
    // A file size of exactly 44 plus the data size shows that nothing follows the samples.
    EXPECT_EQ(fs::file_size(folder / "song.wav"), 44u + wav.dataSize);
    // The tone keeps its pitch: two sign changes per period, 440 periods a second.
    EXPECT_NEAR(double(signChanges(wav.samples)), 2.0 * 440 * 30, 4.0);
}

TEST(AudioToolIntegrationTest, RawOutputHoldsFourBytesPerSample)
{
    fixtures::TemporaryFolder folder;
    // A 2-second source capped at 1 second, so each output holds exactly one second.
    makeTone(folder / "tone.mp3", 2);
    fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=1", "-ac", "1", (folder / "mono.ogg").string()});

    for (const char* channels : {"1", "2"}) {
        const auto out = folder / (std::string("tone-") + channels + ".raw");
        const auto run = fixtures::runProgram({tool, "raw", (folder / "tone.mp3").string(), out.string(), "--channels", channels,
                                               "--max-seconds", "1", "--sample-rate", "8000"});
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        // One second at 8000 Hz × channels × 4 bytes: 32,000 bytes for mono and 64,000 for stereo.
        EXPECT_EQ(fs::file_size(out), 4u * std::stoul(channels) * 8000u) << channels;
    }

    const auto out = folder / "mono-as-stereo.raw";
    // The channel count is written in exponent form, so it is parsed as a number and not matched
    // as a word.
    const auto run = fixtures::runProgram({tool, "raw", (folder / "mono.ogg").string(), out.string(), "--sample-rate", "44100",
                                           "--max-seconds", "5", "--channels", "1.9e0"});
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const auto values = fixtures::readRawFloats(out);
    // The source lasts 1 second, well under the 5-second cap, so about 44,100 mono values are
    // expected, within two either way.
    EXPECT_NEAR(double(values.size()), 44100.0, 2.0);  // 1.9 channels is mono

    const auto stereo = folder / "mono-stereo.raw";
    ASSERT_EQ(fixtures::runProgram({tool, "raw", (folder / "mono.ogg").string(), stereo.string(), "--sample-rate", "44100",
                                    "--max-seconds", "5", "--channels", "2"})
                  .exitCode,
              0);
    const auto pairs = fixtures::readRawFloats(stereo);
    ASSERT_EQ(pairs.size() % 2, 0u);
    // Mono turned into stereo must carry identical left and right values, so each interleaved pair
    // is compared exactly.
    for (std::size_t i = 0; i < pairs.size(); i += 2)
        ASSERT_EQ(pairs[i], pairs[i + 1]) << i;
}

TEST(AudioToolIntegrationTest, ProbePrintsSortedJson)
{
    fixtures::TemporaryFolder folder;
    // The title contains a slash, which the expected output escapes as \/, and the keys are
    // expected in sorted order: artist, duration, title.
    makeTone(folder / "tagged.flac", 2.5, {"-metadata", "title=Night/Day", "-metadata", "artist=The Stand-ins"});
    makeTone(folder / "tagged.mp3", 1, {"-metadata", "title=Second", "-metadata", "artist=Band"});
    makeTone(folder / "plain.wav", 1.25);

    auto run = fixtures::runProgram({tool, "probe", (folder / "tagged.flac").string()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "{\"artist\":\"The Stand-ins\",\"duration\":2.5,\"title\":\"Night\\/Day\"}\n");

    run = fixtures::runProgram({tool, "probe", (folder / "plain.wav").string()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // A file without tags prints only its duration.
    EXPECT_EQ(run.standardOutput, "{\"duration\":1.25}\n");

    run = fixtures::runProgram({tool, "probe", (folder / "tagged.mp3").string()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // The MP3 result is parsed as JSON and its duration compared within 0.1, not as exact text.
    const auto probe = nlohmann::json::parse(run.standardOutput);
    EXPECT_EQ(probe.at("title"), "Second");
    EXPECT_EQ(probe.at("artist"), "Band");
    EXPECT_NEAR(probe.at("duration").get<double>(), 1.0, 0.1);
}

TEST(AudioToolIntegrationTest, EveryUsageAndFailureHasItsStatusAndText)
{
    fixtures::TemporaryFolder folder;
    makeTone(folder / "in.flac", 1);
    // 10,000 identical bytes stand for a file that is not audio, next to a file of zero length.
    fixtures::writeFile(folder / "noise.bin", fixtures::Bytes(10000, 0xA5));
    fixtures::writeFile(folder / "empty.wav", {});
    // A FLAC cut off in the middle of its audio.
    makeTone(folder / "long.flac", 5);
    auto whole = fixtures::readFile(folder / "long.flac");
    // Keeping only the first half of the bytes cuts the stream partway through its audio.
    whole.resize(whole.size() / 2);
    fixtures::writeFile(folder / "cut.flac", whole);

    const std::string in = (folder / "in.flac").string();
    const std::string out = (folder / "out.wav").string();
    // Builds a full command line for word and input, with the three option values, always writing
    // to out.
    const auto convert = [&](const std::string& word, const std::string& input, const std::string& rate, const std::string& channels,
                             const std::string& seconds) {
        return std::vector<std::string>{word, input, out, "--sample-rate", rate, "--channels", channels, "--max-seconds", seconds};
    };
    // In the table, usage errors end with status 2 and the usage text, --version prints 1 and
    // ignores whatever follows, and the other failures end with status 1 and a single line of
    // text. A channel count of 0 counts as a usage error, but 0.5, 3 or 1e300 reach the
    // mono-and-stereo message.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string standardError;
        std::string standardOutput;
    } cases[] = {
        {{}, 2, usageText, ""},
        {{"--version"}, 0, "", "1\n"},
        {{"--version", "probe", "extra"}, 0, "", "1\n"},
        {{"probe"}, 2, usageText, ""},
        {{"probe", in, in}, 2, usageText, ""},
        {{"Probe", in}, 2, usageText, ""},
        {{"mp3", in, out, "--sample-rate", "16000", "--channels", "1", "--max-seconds", "1"}, 2, usageText, ""},
        {{"wav", in, out, "--sample-rate", "16000", "--channels", "1"}, 2, usageText, ""},
        {{"wav", in, out, "--sample-rate", "16000", "--channels", "1", "--max-seconds", "1", "x"}, 2, usageText, ""},
        {{"wav", in, out, "--sample-rate", "16000", "--channels", "1", "--max-secs", "1"}, 2, usageText, ""},
        {{"wav", in, out, "--sample-rate", "16000", "--channels", "1", "1", "--max-seconds"}, 2, usageText, ""},
        {convert("wav", in, "0", "1", "1"), 2, usageText, ""},
        {convert("wav", in, "-16000", "1", "1"), 2, usageText, ""},
        {convert("wav", in, "16k", "1", "1"), 2, usageText, ""},
        {convert("wav", in, " 16000", "1", "1"), 2, usageText, ""},
        {convert("wav", in, "16000", "0", "1"), 2, usageText, ""},
        {convert("wav", in, "16000", "1", "nan"), 2, usageText, ""},
        {convert("wav", in, "16000", "1", "inf"), 2, usageText, ""},
        {convert("wav", in, "16000", "1", "-5"), 2, usageText, ""},
        {convert("wav", in, "16000", "0.5", "1"), 1, "Only mono and stereo output is supported.\n", ""},
        {convert("wav", in, "16000", "3", "1"), 1, "Only mono and stereo output is supported.\n", ""},
        {convert("wav", in, "16000", "1e300", "1"), 1, "Only mono and stereo output is supported.\n", ""},
        {convert("raw", (folder / "missing.flac").string(), "16000", "1", "1"), 1, "The audio file cannot be read.\n", ""},
        {convert("raw", (folder / "noise.bin").string(), "16000", "1", "1"), 1, "The audio file cannot be read.\n", ""},
        {convert("raw", (folder / "empty.wav").string(), "16000", "1", "1"), 1, "The audio file cannot be read.\n", ""},
        {convert("wav", (folder / "cut.flac").string(), "16000", "1", "60"), 1, "The audio could not be converted.\n", ""},
        {convert("wav", in, "3e9", "2", "1"), 1, "The audio could not be converted.\n", ""},
        {convert("wav", in, "1e300", "2", "1"), 1, "The audio could not be converted.\n", ""},
        {convert("wav", in, "16000", "1", "0.00001"), 1, "The audio file contains no samples.\n", ""},
        {{"probe", (folder / "missing.flac").string()}, 1, "The audio file cannot be read.\n", ""},
        {{"probe", (folder / "noise.bin").string()}, 1, "The audio file cannot be read.\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = {tool};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const auto run = fixtures::runProgram(command);
        std::string label;
        for (const auto& a : c.arguments)
            label += a + " ";
        // The label joins the case's arguments so a failing expectation names its case.
        EXPECT_EQ(run.exitCode, c.status) << label;
        EXPECT_EQ(run.standardError, c.standardError) << label;
        EXPECT_EQ(run.standardOutput, c.standardOutput) << label;
        // No case in the table succeeds, so each one must leave no output file, partial or empty.
        EXPECT_FALSE(fs::exists(out)) << label;
    }

    // An output path that is a folder fails with the system's reason and keeps the folder.
    fs::create_directory(folder / "taken.wav");
    // The file inside shows whether the tool removed or replaced the folder.
    fixtures::writeFile(folder / "taken.wav" / "inside", {1});
    const auto onFolder = fixtures::runProgram({tool, "wav", in, (folder / "taken.wav").string(), "--sample-rate", "8000",
                                                "--channels", "1", "--max-seconds", "1"});
    EXPECT_EQ(onFolder.exitCode, 1);
    // The message is the path, a colon and the system's error text.
    EXPECT_EQ(onFolder.standardError, (folder / "taken.wav").string() + ": Is a directory\n");
    EXPECT_TRUE(fs::exists(folder / "taken.wav" / "inside"));

    // The options may stand in any order after the two paths.
    const auto run = fixtures::runProgram({tool, "wav", in, out, "--max-seconds", "0.5", "--channels", "2", "--sample-rate", "8000"});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // 0.5 s at 8000 Hz is 4000 frames, and two channels give 8000 samples.
    EXPECT_EQ(fixtures::readWav(out).samples.size(), 2u * 4000u);
}

namespace {

fixtures::Bytes littleEndian32(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

// One RIFF chunk whose size field says what the caller wants, whatever the body holds.
fixtures::Bytes chunk(const std::string& id, std::uint32_t declaredSize, const fixtures::Bytes& body)
{
    // The chunk is the id, the size and the body, with no padding byte added, so an odd-sized body
    // stays odd.
    fixtures::Bytes out(id.begin(), id.end());
    const auto size = littleEndian32(declaredSize);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

fixtures::Bytes waveFile(const std::vector<fixtures::Bytes>& chunks)
{
    fixtures::Bytes body = {'W', 'A', 'V', 'E'};
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    // The RIFF size is computed from the real body, so only the inner chunks misstate their sizes.
    return chunk("RIFF", std::uint32_t(body.size()), body);
}

}  // namespace

TEST(AudioToolIntegrationTest, SizeFieldsBeyondTheFileFailAtOnceWithLittleMemory)
{
    fixtures::TemporaryFolder folder;
    // 8 kHz mono 16-bit: one second is 16,000 bytes.
    const auto format = chunk("fmt ", 16, {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0});
    const auto second = chunk("data", 16000, fixtures::Bytes(16000, 0x01));
    // A tag list that claims nearly 4 GB, holding a title whose size field reads "data":
    // 1,635,017,060 bytes that the file does not have.
    fixtures::Bytes hugeTag = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 'd', 'a', 't', 'a'};
    // The body is 12 + 13 = 25 bytes, against a declared size of 0xFFFFFFF0.
    hugeTag.resize(hugeTag.size() + 13, 'x');
    const auto lyingList = chunk("LIST", 0xFFFFFFF0u, hugeTag);
    // 18 = 4 for INFO, 8 for the INAM header, 5 for "Song" with its terminating zero, and 1 to pad
    // to an even length.
    const auto honestList = chunk("LIST", 18, {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 5, 0, 0, 0, 'S', 'o', 'n', 'g', 0, 0});

    const struct {
        const char* name;
        fixtures::Bytes bytes;
        int status;
        std::string probeOutput;
    } cases[] = {
        // The tag stands where the samples were expected: nothing is left to read.
        {"tag-first.wav", waveFile({format, lyingList, chunk("data", 8, fixtures::Bytes(8, 0))}), 1, ""},
        // Behind the samples the tag is lost, the sound is not.
        {"tag-last.wav", waveFile({format, second, lyingList}), 0, "{\"duration\":1.0}\n"},
        {"honest-tag.wav", waveFile({format, honestList, second}), 0, "{\"duration\":1.0,\"title\":\"Song\"}\n"},
    };
    // The tool itself needs a few dozen megabytes; believing the tag would take 1.6 GB.
    constexpr long peakBoundKiB = 200 * 1024;
    for (const auto& c : cases) {
        const auto input = folder / c.name;
        fixtures::writeFile(input, c.bytes);
        // Each file is both probed and converted, and the status and memory bound are checked for
        // both.
        const auto probe = fixtures::runProgram({tool, "probe", input.string()});
        EXPECT_EQ(probe.exitCode, c.status) << c.name << ": " << probe.standardError;
        EXPECT_EQ(probe.standardOutput, c.probeOutput) << c.name;
        EXPECT_EQ(probe.standardError, c.status == 0 ? "" : "The audio file cannot be read.\n") << c.name;
        EXPECT_LT(probe.peakResidentKiB, peakBoundKiB) << c.name;

        const auto output = folder / "out.wav";
        const auto convert = fixtures::runProgram({tool, "wav", input.string(), output.string(), "--sample-rate", "16000",
                                                   "--channels", "1", "--max-seconds", "10"});
        EXPECT_EQ(convert.exitCode, c.status) << c.name << ": " << convert.standardError;
        EXPECT_LT(convert.peakResidentKiB, peakBoundKiB) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(fixtures::readWav(output).samples.size(), 16000u) << c.name;
        }
        // The output is removed so the next case starts without a leftover file.
        std::filesystem::remove(output);
    }
}

TEST(AudioToolIntegrationTest, OutputThatCannotGrowFailsWithItsReasonAndLeavesNothing)
{
    fixtures::TemporaryFolder folder;
    // Long enough that decoding is far ahead, waiting on a full queue, when the write fails.
    makeTone(folder / "song.flac", 120);
    const auto output = folder / "song.wav";
    const auto run = fixtures::runProgram({tool, "wav", (folder / "song.flac").string(), output.string(), "--sample-rate",
                                           "44100", "--channels", "2", "--max-seconds", "200"},
                                          120, {.fileSizeBytes = 1 << 20});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, output.string() + ": File too large\n");
    EXPECT_EQ(run.standardOutput, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    // Only the input may remain: the partial song.wav and any other file the tool created must be
    // gone.
    EXPECT_EQ(left, std::vector<std::string>{"song.flac"});
}
