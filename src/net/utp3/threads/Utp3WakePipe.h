#pragma once
// A wake-up channel of the uTP3 worker threads: a non-blocking pipe and a
// flag that keeps at most one wake-up byte pending.
//
// Threads: Wake may be called from any thread; Wait and Drain belong to
// the one waiting thread. The flag is atomic; the descriptors are fixed from
// construction to destruction.

#include <atomic>
#include <cstdint>

#include "util/SwitchingBuffers/WakeChannel.h"

namespace Utp3 {

class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Sets the flag from 0 to 1 and, only when this call won, writes the byte
    // "1". Answers whether it wrote. A failed write only delays the waiter
    // until its next timeout.
    bool Wake() { return Handle().Wake(); }
    // The wakers' handle on this pipe; valid while the pipe lives.
    WakeChannel Handle() { return WakeChannel{writeFd_, &flag_}; }

    // Polls the read end for up to timeoutMs (negative: no timeout), drains
    // what is there and clears the flag. Answers whether it was readable.
    bool Wait(int timeoutMs);

    // Reads until the pipe is empty, then clears the flag.
    void Drain();

    int readFd() const { return readFd_; }
    bool pending() const { return flag_.load(std::memory_order_acquire) != 0; }
    // Bytes in the pipe now (tests and diagnostics).
    int BytesPending() const;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::atomic<uint8_t> flag_{0};
};

}  // namespace Utp3
