#pragma once
// A consumer thread's wake-up channel: the write end of its non-blocking
// wake pipe and its wake flag. A waker sets the flag from 0 to 1 and writes
// the one byte "1" only when it won, so that any number of wakes before the
// consumer drains the pipe cost one byte. The consumer polls the pipe, drains
// it and clears the flag.
//
// Threads: Wake runs on any thread; the flag is atomic, the pipe's write end
// belongs to the consumer's owner and outlives every waker.

#include <unistd.h>

#include <atomic>
#include <cstdint>

struct WakeChannel {
    int fd = -1;
    std::atomic<uint8_t>* flag = nullptr;

    // True when this call wrote the byte.
    bool Wake() const {
        if (flag == nullptr) return false;
        uint8_t expected = 0;
        if (!flag->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
        if (fd < 0) return false;
        const char one = '1';
        // A full pipe already holds a wake-up; nothing else can go wrong that
        // a retry would mend.
        return ::write(fd, &one, 1) == 1;
    }
};
