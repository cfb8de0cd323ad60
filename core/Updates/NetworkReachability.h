#pragma once

#include <memory>
#include <mutex>
#include <thread>

namespace stagora {

// Follows the system's network monitor (GIO) on a thread and main context of its own and answers
// whether the network was reachable at its last report. Before the monitor reports anything the
// answer is true.
class NetworkReachability {
public:
    // The process-wide instance, created on first use and never released.
    static NetworkReachability& shared();

    // A monitor of its own, in the network namespace of the creating thread.
    NetworkReachability();
    ~NetworkReachability();
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    // Callable from any thread.
    bool isReachable() const;

private:
    struct Monitor;
    void update(bool available);

    mutable std::mutex lock_;
    bool satisfied_ = true;
    std::shared_ptr<Monitor> monitor_;
    std::thread thread_;
};

}  // namespace stagora
