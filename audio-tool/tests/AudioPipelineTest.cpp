#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <string>
#include <thread>

#include "AudioFixtures.h"
#include "BoundedQueue.h"
#include "SampleWriteThread.h"
#include "SampleWriter.h"

using stagora::AudioDecoder;
using stagora::BoundedQueue;
using stagora::SampleWriter;
using stagora::SampleWriteThread;

TEST(BoundedQueueTest, WaitsForRoomButAlwaysTakesOneItem)
{
    BoundedQueue<std::string> queue(10);
    // Heavier than the whole capacity: an empty queue still lets it in.
    ASSERT_TRUE(queue.push("heavy", 100));
    // The next one waits until the heavy item is gone, then fits.
    auto producer = std::async(std::launch::async, [&] { return queue.push("light", 6); });
    EXPECT_EQ(queue.pop(), "heavy");
    EXPECT_TRUE(producer.get());
    // 6 + 4 fills the capacity exactly.
    ASSERT_TRUE(queue.push("fits", 4));
    auto blocked = std::async(std::launch::async, [&] { return queue.push("over", 1); });
    EXPECT_EQ(queue.pop(), "light");
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(queue.pop(), "fits");
    EXPECT_EQ(queue.pop(), "over");
}

TEST(BoundedQueueTest, ClosingEndsEachSide)
{
    // The producer's close: what was queued is still handed out, then nothing.
    BoundedQueue<int> finished(10);
    ASSERT_TRUE(finished.push(1, 5));
    ASSERT_TRUE(finished.push(2, 5));
    finished.close();
    EXPECT_FALSE(finished.push(3, 1));
    EXPECT_EQ(finished.pop(), 1);
    EXPECT_EQ(finished.pop(), 2);
    EXPECT_EQ(finished.pop(), std::nullopt);

    // The consumer's close: a producer waiting for room gives up and the rest is dropped.
    BoundedQueue<int> abandoned(10);
    ASSERT_TRUE(abandoned.push(1, 10));
    auto waiting = std::async(std::launch::async, [&] { return abandoned.push(2, 10); });
    abandoned.close(true);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(abandoned.pop(), std::nullopt);

    // A consumer waiting on an empty queue wakes when the producer closes it.
    BoundedQueue<int> empty(10);
    auto consumer = std::async(std::launch::async, [&] { return empty.pop(); });
    empty.close();
    EXPECT_EQ(consumer.get(), std::nullopt);
}

TEST(SampleWriteThreadTest, WritesTheSameFileAsTheWriterAlone)
{
    fixtures::TemporaryFolder folder;
    const struct {
        AudioDecoder::Output format;
        std::int64_t channels;
        std::size_t blockValues;
        std::vector<std::int64_t> pieces;  // frames handed over per call
    } cases[] = {
        {AudioDecoder::Output::wav16, 2, 5, {1, 2, 3, 7, 1}},  // blocks of two frames, never a half one
        {AudioDecoder::Output::wav16, 1, 7, {7, 14, 1, 6, 0, 9}},
        {AudioDecoder::Output::rawFloat32, 2, 4096, {1000, 5000, 3}},
        {AudioDecoder::Output::rawFloat32, 1, SampleWriteThread::defaultBlockValues, {40000, 1, 70000}},
    };
    for (const auto& c : cases) {
        const std::int64_t frames = std::accumulate(c.pieces.begin(), c.pieces.end(), std::int64_t(0));
        std::vector<float> samples(std::size_t(frames * c.channels));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(int(i % 2001) - 1000) / 1000.0f;

        SampleWriter direct(folder / "direct", c.format, 16000, c.channels);
        direct.write(samples.data(), frames);
        EXPECT_EQ(direct.finish(), frames);

        SampleWriter threaded(folder / "threaded", c.format, 16000, c.channels);
        {
            SampleWriteThread writing(threaded, c.blockValues, 2);
            std::int64_t offset = 0;
            for (const auto piece : c.pieces) {
                ASSERT_TRUE(writing.write(samples.data() + offset * c.channels, piece));
                offset += piece;
            }
            writing.finish();
        }
        EXPECT_EQ(threaded.frames(), frames);
        EXPECT_EQ(threaded.finish(), frames);
        EXPECT_EQ(fixtures::readFile(folder / "threaded"), fixtures::readFile(folder / "direct"))
            << c.channels << " channels, blocks of " << c.blockValues;
    }
}

TEST(BoundedQueueTest, ItemsOfEveryWeightArriveInOrder)
{
    // Light items, items of half the capacity and items above it, in a mix that makes
    // both sides wait in every way; a lost wake-up would hang here.
    BoundedQueue<int> queue(64);
    constexpr int count = 20000;
    const auto weightOf = [](int i) { return std::size_t(i % 7 == 0 ? 100 : i % 5 == 0 ? 32 : 1 + i % 3); };
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < count; ++i)
            if (!queue.push(i, weightOf(i)))
                return false;
        queue.close();
        return true;
    });
    int expected = 0;
    while (auto item = queue.pop()) {
        ASSERT_EQ(*item, expected);
        ++expected;
    }
    EXPECT_EQ(expected, count);
    EXPECT_TRUE(producer.get());
}
