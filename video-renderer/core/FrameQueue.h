#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "CapturedImage.h"

namespace stagora {

// Hands captured frames from the capturing thread to an encoding thread of its
// own, so that the page draws the next frame while the last one is encoded. The
// queue holds at most `capacity` frames: a capture waits while it is full, so the
// two sides never drift apart by more than that. Image memory goes back and forth
// instead of being allocated for every frame.
class FrameQueue {
public:
    // Called on the encoding thread, in order, once per pushed frame; a throw ends
    // the encoding and is rethrown to the capturing side by the next call.
    using Encode = std::function<void(CapturedImage& image, std::int64_t copies)>;

    FrameQueue(std::size_t capacity, Encode encode);
    // Stops the encoding thread; frames still queued are dropped.
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // An image whose memory an earlier frame used (or an empty one), to capture into.
    CapturedImage recycled();
    // Queues the image, waiting while the queue is full. Rethrows an encoding failure.
    void push(CapturedImage image, std::int64_t copies);
    // Waits until every pushed frame is encoded and ends the encoding thread. Rethrows an encoding failure.
    void drain();
    // Frames encoded so far.
    std::int64_t encoded() const;

private:
    struct Item {
        CapturedImage image;
        std::int64_t copies;
    };
    void run();
    void stop();
    void rethrowFailure();

    const std::size_t capacity_;
    Encode encode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::vector<CapturedImage> spare_;
    std::int64_t encoded_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace stagora
