#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace stagora {

// Hands items from one producing thread to one consuming thread while holding at most
// `capacity` units of weight (bytes, blocks), so a fast producer cannot pile its output
// up in memory. One item is always let in when the queue is empty, however heavy it is,
// so an item above the capacity cannot stall the pair.
//
// A side that has to wait sleeps until the other has done half a queue's worth of work
// (the consumer until half the capacity is held, the producer until no more than half
// is), so the threads meet a few times per queue rather than once per item.
//
// Either side may close the queue: the consumer when it fails, so that a producer
// waiting in push() gives up, and the producer when it has no more items. A closed queue
// still hands out what it holds, unless it was closed with drop = true.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; false when the queue was closed (the item is dropped).
    bool push(T item, std::size_t weight)
    {
        std::unique_lock lock(mutex_);
        if (!closed_ && !items_.empty() && held_ + weight > capacity_) {
            producerWaiting_ = true;
            // A consumer waiting for half a queue must not wait for an item that cannot come.
            if (consumerWaiting_)
                itemAdded_.notify_one();
            spaceFreed_.wait(lock, [&] {
                return closed_ || items_.empty() || (held_ + weight <= capacity_ && held_ <= capacity_ / 2);
            });
            producerWaiting_ = false;
        }
        if (closed_)
            return false;
        items_.emplace_back(std::move(item), weight);
        held_ += weight;
        if (consumerWaiting_ && held_ >= capacity_ / 2)
            itemAdded_.notify_one();
        return true;
    }

    // Waits for an item; nothing once the queue is closed and empty.
    std::optional<T> pop()
    {
        std::unique_lock lock(mutex_);
        if (items_.empty() && !closed_) {
            consumerWaiting_ = true;
            itemAdded_.wait(lock, [&] { return closed_ || (!items_.empty() && (held_ >= capacity_ / 2 || producerWaiting_)); });
            consumerWaiting_ = false;
        }
        if (items_.empty())
            return std::nullopt;
        auto [item, weight] = std::move(items_.front());
        items_.pop_front();
        held_ -= weight;
        if (producerWaiting_ && (held_ <= capacity_ / 2 || items_.empty()))
            spaceFreed_.notify_one();
        return std::move(item);
    }

    void close(bool drop = false)
    {
        std::deque<std::pair<T, std::size_t>> dropped;  // released outside the lock
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (drop) {
                dropped.swap(items_);
                held_ = 0;
            }
        }
        spaceFreed_.notify_all();
        itemAdded_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable spaceFreed_;
    std::condition_variable itemAdded_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t held_ = 0;
    bool closed_ = false;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = false;
};

}  // namespace stagora
