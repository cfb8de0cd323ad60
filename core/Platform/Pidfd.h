#pragma once

// pidfd calls through syscall(2): the C library's header lacks C++ linkage guards.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace stagora::pidfd {

inline int open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int sendSignal(int descriptor, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signalNumber, nullptr, 0));
}

}  // namespace stagora::pidfd
