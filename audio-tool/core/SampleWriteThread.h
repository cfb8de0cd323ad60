#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "BoundedQueue.h"
#include "SampleWriter.h"

namespace stagora {

// Feeds a SampleWriter from a thread of its own, so that turning samples into bytes and
// the file system's work overlap with the resampling. Samples are gathered into blocks
// of `blockValues` and at most `queueBlocks` of them wait at a time, so memory stays the
// same whatever the input's length.
//
// The writer's first failure ends the thread: later calls to write() answer false and
// finish() throws that failure. Dropped without finish(), it stops the thread and leaves
// the writer unfinished (its file is then discarded with it).
class SampleWriteThread {
public:
    static constexpr std::size_t defaultBlockValues = 1 << 15;
    static constexpr std::size_t defaultQueueBlocks = 4;

    explicit SampleWriteThread(SampleWriter& writer, std::size_t blockValues = defaultBlockValues,
                               std::size_t queueBlocks = defaultQueueBlocks);
    ~SampleWriteThread();
    SampleWriteThread(const SampleWriteThread&) = delete;
    SampleWriteThread& operator=(const SampleWriteThread&) = delete;

    // Takes interleaved frames of the writer's channel count. False once the writer has
    // failed; finish() then tells why.
    bool write(const float* samples, std::int64_t frameCount);

    // Writes what is gathered, waits for the thread, and passes on the writer's failure.
    void finish();

private:
    void run();
    bool sendPending();

    SampleWriter& writer_;
    const std::size_t channels_;
    const std::size_t blockValues_;
    BoundedQueue<std::vector<float>> queue_;
    std::vector<float> pending_;
    std::mutex spareMutex_;
    std::vector<std::vector<float>> spare_;
    std::exception_ptr error_;
    std::thread thread_;  // last, so that it starts once everything it uses exists
};

}  // namespace stagora
