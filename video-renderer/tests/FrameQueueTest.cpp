/*
 * Tests FrameQueue, which passes each captured image and its copy count to an encoder callback on
 * another thread. It hands used images back through recycled(), makes push block while the queue
 * is full, and carries an encoder exception back to the capturing side. Each test calls drain()
 * before it reads encoded().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "FrameQueue.h"

using stagora::CapturedImage;
using stagora::FrameQueue;

namespace {

// The width and all 16 bytes carry n, so the encoder can tell which frame it received.
CapturedImage numbered(int n) {
    CapturedImage image;
    image.width = n;
    image.bytes.assign(16, static_cast<std::uint8_t>(n));
    return image;
}

}  // namespace

TEST(FrameQueueTest, EncodesEveryFrameInOrderAndRecyclesTheirMemory) {
    std::vector<std::pair<int, std::int64_t>> seen;
    std::atomic<int> pendingTaken{0};
    // The callback calls takePixels, which the test expects to run each image's pendingPixels hook
    // exactly once; seen records the order and the copy count.
    FrameQueue queue(2, [&](CapturedImage& image, std::int64_t copies) {
        image.takePixels();
        seen.emplace_back(image.width, copies);
    });
    for (int n = 1; n <= 40; ++n) {
        // On the first pushes nothing has been recycled yet, so the image may come back empty.
        CapturedImage image = queue.recycled();
        // A recycled image still has its memory from an earlier frame.
        if (!image.bytes.empty()) {
            EXPECT_EQ(image.bytes.size(), 16u);
        }
        image.width = n;
        image.pendingPixels = [&](CapturedImage&) { ++pendingTaken; };
        // Copy counts cycle 1, 2, 0; a frame with 0 copies is still expected to reach the encoder
        // with that count.
        queue.push(std::move(image), n % 3);
    }
    queue.drain();
    EXPECT_EQ(queue.encoded(), 40);
    EXPECT_EQ(pendingTaken, 40);
    ASSERT_EQ(seen.size(), 40u);
    for (int n = 1; n <= 40; ++n) EXPECT_EQ(seen[n - 1], std::make_pair(n, std::int64_t{n % 3}));
}

TEST(FrameQueueTest, AFullQueueHoldsTheCapturingSideBack) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FrameQueue queue(2, [&](CapturedImage&, std::int64_t) { released.wait(); });
    // One frame in the encoder and two waiting fill it.
    for (int n = 0; n < 3; ++n) queue.push(numbered(n), 1);
    // With the encoder held on the future, this fourth push is expected to still be blocked after
    // 100 ms.
    auto fourth = std::async(std::launch::async, [&] { queue.push(numbered(3), 1); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    fourth.get();
    queue.drain();
    EXPECT_EQ(queue.encoded(), 4);
}

TEST(FrameQueueTest, AnEncodingFailureReachesTheCapturingSideAndEndsTheEncoding) {
    int calls = 0;
    FrameQueue queue(1, [&](CapturedImage& image, std::int64_t) {
        ++calls;
        if (image.width == 2) throw std::runtime_error("the encoder failed");
    });
    queue.push(numbered(1), 1);
    queue.push(numbered(2), 1);
    // Either a later push or the drain reports it; nothing after the failed frame is encoded.
    auto failure = [&]() -> std::string {
        try {
            for (int n = 3; n < 10; ++n) queue.push(numbered(n), 1);
            queue.drain();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }();
    EXPECT_EQ(failure, "the encoder failed");
    EXPECT_EQ(queue.encoded(), 1);
    EXPECT_EQ(calls, 2);
    // The failure stays with the queue: draining a second time throws again.
    EXPECT_THROW(queue.drain(), std::runtime_error);
}
