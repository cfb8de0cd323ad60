/*
 * Runs one worker thread that takes queued captures in order and calls the encode callback outside
 * the lock, while push blocks the capturing thread whenever capacity frames are waiting. One mutex
 * and one condition variable guard the queue, spare images, busy flag, count and first failure.
 */
#include "FrameQueue.h"

namespace stagora {

// A capacity of zero becomes one. The thread starts last, after encode_ already holds the
// callback.
FrameQueue::FrameQueue(std::size_t capacity, Encode encode)
    : capacity_(capacity > 0 ? capacity : 1), encode_(std::move(encode)) {
    worker_ = std::thread([this] { run(); });
}

FrameQueue::~FrameQueue() { stop(); }

void FrameQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void FrameQueue::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            // After a failure the worker takes no more frames and only waits for stop.
            changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !failure_); });
            if (stopping_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // busy_ lets drain tell that a popped frame is still being encoded.
            busy_ = true;
        }
        // A capture waiting for room may go on now.
        changed_.notify_all();
        std::exception_ptr failure;
        try {
            encode_(item.image, item.copies);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (failure) {
                failure_ = failure;
                // Dropping the queued frames lets push and drain stop waiting and rethrow.
                queue_.clear();
            } else {
                ++encoded_;
            }
            // The memory returns for recycled() even when encoding failed.
            spare_.push_back(std::move(item.image));
        }
        changed_.notify_all();
    }
}

void FrameQueue::rethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

CapturedImage FrameQueue::recycled() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    CapturedImage image = std::move(spare_.back());
    spare_.pop_back();
    return image;
}

void FrameQueue::push(CapturedImage image, std::int64_t copies) {
    std::unique_lock lock(mutex_);
    // Waits for room or a failure; once a failure is recorded, the frame is never queued.
    changed_.wait(lock, [&] { return failure_ || queue_.size() < capacity_; });
    rethrowFailure();
    queue_.push_back(Item{std::move(image), copies});
    lock.unlock();
    changed_.notify_all();
}

void FrameQueue::drain() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || (queue_.empty() && !busy_); });
        rethrowFailure();
    }
    stop();
    std::lock_guard lock(mutex_);
    rethrowFailure();
}

std::int64_t FrameQueue::encoded() const {
    std::lock_guard lock(mutex_);
    return encoded_;
}

}  // namespace stagora
