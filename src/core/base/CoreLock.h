#pragma once
// The core lock: one process-wide recursive lock that every thread takes
// before it touches core objects, and the core clock the message thread
// advances once per second. Kept tiny: nearly every core file includes it.

#include <atomic>
#include <cstdint>

#include "util/time/CoreClock.h"

class CoreLock {
public:
    // Locks, records the caller as owner, counts one more acquisition.
    static void Acquire();
    // Counts one acquisition less, unlocks.
    static void Release();
    // Depth is not 0 and the caller is the owner.
    static bool IsHeldByCurrentThread();

    // The thread that acquired last (never cleared on release); 0 before any.
    static uint64_t GetOwner();
    // Acquisitions not yet released.
    static int64_t GetDepth();
    // The value GetOwner records for the calling thread.
    static uint64_t CurrentThreadId();
};

// Holds the core lock for the scope.
class CoreLockGuard {
public:
    CoreLockGuard() { CoreLock::Acquire(); }
    ~CoreLockGuard() { CoreLock::Release(); }
    CoreLockGuard(const CoreLockGuard&) = delete;
    CoreLockGuard& operator=(const CoreLockGuard&) = delete;
};

