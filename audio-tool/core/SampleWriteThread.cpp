#include "SampleWriteThread.h"

#include <algorithm>

namespace stagora {

SampleWriteThread::SampleWriteThread(SampleWriter& writer, std::size_t blockValues, std::size_t queueBlocks)
    : writer_(writer),
      channels_(std::size_t(writer.channels())),
      blockValues_(std::max(blockValues, channels_)),
      queue_(queueBlocks),
      thread_([this] { run(); })
{
    pending_.reserve(blockValues_);
}

SampleWriteThread::~SampleWriteThread()
{
    queue_.close(true);
    if (thread_.joinable())
        thread_.join();
}

void SampleWriteThread::run()
{
    try {
        while (auto block = queue_.pop()) {
            writer_.write(block->data(), std::int64_t(block->size() / channels_));
            block->clear();
            std::lock_guard lock(spareMutex_);
            spare_.push_back(std::move(*block));
        }
    } catch (...) {
        error_ = std::current_exception();
        // Whatever still waits can no longer be written; the producer learns it at its next block.
        queue_.close(true);
    }
}

bool SampleWriteThread::sendPending()
{
    if (pending_.empty())
        return true;
    // Blocks go round between the threads instead of being allocated anew each time.
    std::vector<float> next;
    {
        std::lock_guard lock(spareMutex_);
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    next.reserve(blockValues_);
    next.swap(pending_);
    return queue_.push(std::move(next), 1);
}

bool SampleWriteThread::write(const float* samples, std::int64_t frameCount)
{
    std::size_t values = std::size_t(frameCount) * channels_;
    while (values > 0) {
        // Blocks hold whole frames, so that the writer's frame count is right after each one.
        const std::size_t room = (blockValues_ - pending_.size()) / channels_ * channels_;
        const std::size_t take = std::min(values, room);
        pending_.insert(pending_.end(), samples, samples + take);
        samples += take;
        values -= take;
        if (pending_.size() + channels_ > blockValues_ && !sendPending())
            return false;
    }
    return true;
}

void SampleWriteThread::finish()
{
    sendPending();  // refused only when the writer has failed, which is thrown below
    queue_.close();
    thread_.join();
    if (error_)
        std::rethrow_exception(error_);
}

}  // namespace stagora
