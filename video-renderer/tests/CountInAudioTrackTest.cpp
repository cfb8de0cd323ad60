#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <sys/stat.h>

#include "CountInAudioTrack.h"
#include "TestSupport.h"

using stagora::CountInAudioTrack;
using stagora::VideoRenderJob;
using stagora::test::TemporaryFolder;

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

VideoRenderJob::CountIn countIn(double duration, std::vector<double> offsets, std::int64_t accent = 0) {
    return VideoRenderJob::CountIn{duration, std::move(offsets), accent};
}

// Every frame of the track, interleaved, with the chunk sizes it was handed out in.
struct Drained {
    std::vector<float> samples;
    std::vector<std::int64_t> chunkFrames;
    float left(std::int64_t frame) const { return samples[static_cast<std::size_t>(2 * frame)]; }
    float right(std::int64_t frame) const { return samples[static_cast<std::size_t>(2 * frame + 1)]; }
};

Drained drain(CountInAudioTrack& track, std::int64_t maximumFrames = 8192) {
    Drained result;
    while (auto chunk = track.next(maximumFrames)) {
        result.chunkFrames.push_back(static_cast<std::int64_t>(chunk->size() / 2));
        result.samples.insert(result.samples.end(), chunk->begin(), chunk->end());
    }
    return result;
}

class CountInAudioTrackTest : public ::testing::Test {
protected:
    // One second of silence at 48 kHz, stereo: tracks that only test the count-in.
    std::string silentBacking() {
        auto path = folder / "silence.wav";
        stagora::test::writeWav(path, 48000, 2, 48000, [](std::int64_t, int) { return 0.0; });
        return path.string();
    }
    TemporaryFolder folder;
};

}  // namespace

TEST_F(CountInAudioTrackTest, ClickFramesFrequenciesAndAccent) {
    CountInAudioTrack track(countIn(2, {0, 0.5, 0.3333, 1.5}, 0), 3, silentBacking());
    ASSERT_EQ(track.clicks().size(), 4u);
    const auto& clicks = track.clicks();
    EXPECT_EQ(clicks[0].startFrame, 0);
    EXPECT_EQ(clicks[0].endFrame, 2160);
    EXPECT_EQ(clicks[1].startFrame, 24000);
    EXPECT_EQ(clicks[1].endFrame, 26160);
    EXPECT_EQ(clicks[2].startFrame, 15999);
    EXPECT_EQ(clicks[0].frequency, 1200);
    EXPECT_EQ(clicks[0].amplitude, 0.7);
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(clicks[k].frequency, 800);
        EXPECT_EQ(clicks[k].amplitude, 0.45);
    }
    for (std::int64_t accent : {std::int64_t{-1}, std::int64_t{4}, std::int64_t{99}}) {
        CountInAudioTrack unaccented(countIn(2, {0, 0.5, 1, 1.5}, accent), 3, silentBacking());
        for (const auto& click : unaccented.clicks()) EXPECT_EQ(click.frequency, 800) << accent;
    }
}

TEST_F(CountInAudioTrackTest, ClickSamplesStartAtPhaseZeroAndStopAfter45ms) {
    CountInAudioTrack track(countIn(1, {0, 0.3333}, 0), 1, silentBacking());
    auto all = drain(track);
    ASSERT_EQ(all.samples.size(), 2u * 48000);
    EXPECT_EQ(all.left(0), 0.0f);
    EXPECT_FLOAT_EQ(all.left(10), static_cast<float>(0.7 * std::sin(10.0 / 48000 * 1200 * kTwoPi)));
    EXPECT_EQ(all.left(10), all.right(10));
    EXPECT_NE(all.left(2160), 0.0f);
    EXPECT_EQ(all.left(2161), 0.0f);
    // An offset between two frames starts at the next frame, already past phase 0.
    EXPECT_EQ(all.left(15998), 0.0f);
    EXPECT_FLOAT_EQ(all.left(15999), static_cast<float>(0.45 * std::sin(0.6 / 48000 * 800 * kTwoPi)));
}

TEST_F(CountInAudioTrackTest, OverlappingClicksAddUp) {
    CountInAudioTrack track(countIn(1, {0.1, 0.11}, 0), 1, silentBacking());
    auto all = drain(track);
    std::int64_t f = 5400;  // 0.1125 s, inside both bursts
    double expected = 0.7 * std::sin((f / 48000.0 - 0.1) * 1200 * kTwoPi) +
                      0.45 * std::sin((f / 48000.0 - 0.11) * 800 * kTwoPi);
    EXPECT_FLOAT_EQ(all.left(f), static_cast<float>(expected));
}

TEST_F(CountInAudioTrackTest, ClicksAreCutAtTheEndOfTheCountIn) {
    // The backing file is a constant level, easy to tell from a click.
    auto backing = folder / "level.wav";
    stagora::test::writeWav(backing, 48000, 2, 48000, [](std::int64_t, int) { return 0.25; });
    CountInAudioTrack track(countIn(1, {0.98, 0.99999}, 5), 2, backing.string());
    EXPECT_GE(track.clicks()[1].startFrame, track.countInFrames());
    auto all = drain(track);
    float level = static_cast<float>(std::lround(0.25 * 32767.0) / 32768.0);
    EXPECT_NE(all.left(47999), 0.0f);
    EXPECT_NE(all.left(47999), level);
    for (std::int64_t f = 48000; f < 48000 + 3000; ++f) {
        ASSERT_EQ(all.left(f), level) << f;
        ASSERT_EQ(all.right(f), level) << f;
    }
}

TEST_F(CountInAudioTrackTest, ChunkSizesAndEnd) {
    CountInAudioTrack track(countIn(0.5, {0}), 2.5, silentBacking());
    EXPECT_EQ(track.totalFrames(), 120000);
    auto all = drain(track);
    std::vector<std::int64_t> expected(14, 8192);
    expected.push_back(5312);
    EXPECT_EQ(all.chunkFrames, expected);
    EXPECT_FALSE(track.next(8192).has_value());
    EXPECT_EQ(track.framesRead(), 120000);
}

TEST_F(CountInAudioTrackTest, BackingStartsExactlyAtTheCountInEndAcrossAChunk) {
    // Frame f of the backing file holds f / 100000, so its placement is visible exactly.
    auto backing = folder / "ramp.wav";
    stagora::test::writeWav(backing, 48000, 2, 24000, [](std::int64_t f, int c) { return (c ? -1.0 : 1.0) * f / 100000.0; });
    CountInAudioTrack track(countIn(0.1, {0.05}), 1.0, backing.string());
    EXPECT_EQ(track.countInFrames(), 4800);
    auto all = drain(track, 5000);  // the first chunk straddles frame 4800
    auto value = [](std::int64_t f) { return static_cast<float>(std::lround(f / 100000.0 * 32767.0) / 32768.0); };
    EXPECT_NE(all.left(4500), 0.0f);  // the click at 0.05 s still sounds
    EXPECT_EQ(all.left(4799), 0.0f);
    for (std::int64_t f : {0, 1, 100, 199, 200, 7000, 23999}) {
        EXPECT_EQ(all.left(4800 + f), value(f)) << f;
        EXPECT_EQ(all.right(4800 + f), -value(f)) << f;
    }
    // The file is shorter than the song: silence follows to the end.
    for (std::int64_t f = 4800 + 24000; f < 48000; ++f) ASSERT_EQ(all.left(f), 0.0f) << f;
}

TEST_F(CountInAudioTrackTest, MonoPlaysOnBothChannelsAndLongerFilesAreCut) {
    // At the track's own rate, and at 44.1 kHz where the file is resampled as well.
    for (int rate : {48000, 44100}) {
        auto backing = folder / ("mono-" + std::to_string(rate) + ".wav");
        stagora::test::writeWav(backing, rate, 1, 2 * rate, [](std::int64_t f, int) { return std::sin(f * 0.01) * 0.5; });
        CountInAudioTrack track(countIn(0.5, {0}), 1.0, backing.string());
        auto all = drain(track);
        EXPECT_EQ(all.samples.size(), 2u * 48000) << rate;
        double energy = 0;
        for (std::int64_t f = 24000; f < 48000; ++f) {
            ASSERT_EQ(all.left(f), all.right(f)) << rate << " " << f;
            energy += all.left(f) * all.left(f);
        }
        EXPECT_GT(energy, 1000.0) << rate;
    }
}

TEST_F(CountInAudioTrackTest, SixChannelsAreDownmixed) {
    // Signal only in the centre channel: a real downmix puts it on both sides;
    // taking the first two channels would give silence.
    auto backing = folder / "surround.wav";
    stagora::test::writeWav(backing, 48000, 6, 48000, [](std::int64_t f, int c) { return c == 2 ? std::sin(f * 0.05) * 0.5 : 0.0; });
    CountInAudioTrack track(countIn(0.1, {0}), 1.0, backing.string());
    auto all = drain(track);
    double energy = 0;
    for (std::int64_t f = 4800; f < 48000; ++f) {
        ASSERT_NEAR(all.left(f), all.right(f), 1e-6) << f;
        energy += all.left(f) * all.left(f);
    }
    EXPECT_GT(energy, 100.0);
}

TEST_F(CountInAudioTrackTest, ResamplesA44kFile) {
    auto backing = folder / "cd.wav";
    stagora::test::writeWav(backing, 44100, 2, 44100, [](std::int64_t f, int) { return std::sin(f * 0.02) * 0.5; });
    CountInAudioTrack track(countIn(0.2, {0}), 2.2, backing.string());
    EXPECT_EQ(track.backingChunkCapacity(), 18856);
    auto all = drain(track);
    // One second of file becomes about 48000 frames after the count-in, then silence.
    auto lastSound = static_cast<std::int64_t>(0);
    for (std::int64_t f = 9600; f < track.totalFrames(); ++f) {
        if (std::fabs(all.left(f)) > 1e-3) lastSound = f;
    }
    EXPECT_NEAR(static_cast<double>(lastSound - 9600), 48000.0, 50.0);
}

TEST_F(CountInAudioTrackTest, UnreadableBackingAudio) {
    auto noise = folder / "noise.wav";
    std::string bytes;
    std::uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 24));
    }
    stagora::test::writeFile(noise, bytes);
    auto text = folder / "notes.txt";
    stagora::test::writeFile(text, "just some words, not sound\n");
    auto fifo = folder / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes to it
    for (const auto& path : {noise, text, folder / "missing.wav", folder.path(), fifo}) {
        try {
            CountInAudioTrack track(countIn(1, {0}), 2, path.string());
            ADD_FAILURE() << "opened " << path;
        } catch (const CountInAudioTrack::Failure& failure) {
            EXPECT_STREQ(failure.what(), "The rendered backing audio cannot be read.") << path;
        }
    }
}

TEST_F(CountInAudioTrackTest, DamageHalfwayFailsTheChunkThatReachesIt) {
    auto damaged = stagora::test::writeDamagedAac(folder.path());
    CountInAudioTrack track(countIn(0.5, {0}), 4.0, damaged.string());
    std::int64_t handedOut = 0;
    try {
        while (auto chunk = track.next(8192)) handedOut += static_cast<std::int64_t>(chunk->size() / 2);
        ADD_FAILURE() << "the damage went unnoticed";
    } catch (const CountInAudioTrack::Failure& failure) {
        EXPECT_STREQ(failure.what(), "The rendered backing audio could not be converted.");
    }
    // The sound before the damage came through, and the failed call handed out nothing.
    EXPECT_GT(handedOut, 24000 + 48000);
    EXPECT_EQ(track.framesRead(), handedOut);
}

TEST_F(CountInAudioTrackTest, ResamplesAsTheAudioToolDoes) {
    // Two tones, one near the top of the band, where resampling filters differ most.
    auto backing = folder / "tones.wav";
    stagora::test::writeWav(backing, 44100, 2, 44100, [](std::int64_t f, int channel) {
        double t = static_cast<double>(f) / 44100.0;
        return 0.4 * std::sin(kTwoPi * 440.0 * t) + 0.4 * std::sin(kTwoPi * (channel ? 19000.0 : 20500.0) * t);
    });
    // The converter the audio tool uses, as the media tools' own resampler applies it.
    auto reference = stagora::test::runProcess({"ffmpeg", "-v", "error", "-i", backing.string(), "-af",
                                                "aresample=48000:resampler=soxr:precision=33", "-f", "f32le",
                                                "-c:a", "pcm_f32le", "-"});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    std::vector<float> expected(reference.out.size() / sizeof(float));
    std::memcpy(expected.data(), reference.out.data(), expected.size() * sizeof(float));

    CountInAudioTrack track(countIn(0.2, {}), 1.2, backing.string());
    auto all = drain(track);
    const std::int64_t start = 9600;  // the backing begins after the 0.2 s count-in
    double largest = 0;
    for (std::int64_t f = 0; f < 47000; ++f) {
        for (int c = 0; c < 2; ++c) {
            double ours = c ? all.right(start + f) : all.left(start + f);
            largest = std::max(largest, std::fabs(ours - expected[static_cast<std::size_t>(2 * f + c)]));
        }
    }
    EXPECT_LT(largest, 1e-4);
}

TEST_F(CountInAudioTrackTest, SizeFieldsBeyondTheFileCostLittleMemory) {
    // Believing the tag would zero-fill 1.6 GB; the reader needs a few megabytes.
    constexpr std::int64_t boundKiB = 200 * 1024;
    auto tagFirst = folder / "tag-first.wav";
    stagora::test::writeFile(tagFirst, stagora::test::waveWithOversizedTag(true));
    auto growth = stagora::test::residentGrowthKiB([&] {
        try {
            CountInAudioTrack track(countIn(0, {}), 1, tagFirst.string());
            ADD_FAILURE() << "opened a file whose samples are missing";
        } catch (const CountInAudioTrack::Failure& failure) {
            EXPECT_STREQ(failure.what(), "The rendered backing audio cannot be read.");
        }
    });
    EXPECT_LT(growth, boundKiB);

    // Behind the samples, the broken tag is dropped and the sound plays.
    auto tagLast = folder / "tag-last.wav";
    stagora::test::writeFile(tagLast, stagora::test::waveWithOversizedTag(false));
    Drained played;
    growth = stagora::test::residentGrowthKiB([&] {
        CountInAudioTrack track(countIn(0, {}), 1, tagLast.string());
        played = drain(track);
    });
    EXPECT_LT(growth, boundKiB);
    ASSERT_EQ(played.samples.size(), 2u * 48000u);
    EXPECT_NEAR(played.left(24000), 257.0 / 32768.0, 1e-4);  // every sample is 0x0101
}
