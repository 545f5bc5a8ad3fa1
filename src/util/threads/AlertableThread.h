#pragma once
// Base of threads whose body loops until a stop flag is set and that can be
// woken from a blocking wait: the profiler, the core message
// thread "mt" and the script bridge derive from it.
//
// Lifecycle: construct; `Start` with the owner's `PosixThread`; the body
// (`Run`) loops until `IsStopRequested`; `Stop` sets the flag, wakes the body
// and joins. `Stop` never clears the flag again: an owner that restarts the
// thread calls `ClearStop`, drains its wake-up channel and starts a fresh
// `PosixThread`.
//
// Threads: `Start` and `Stop` are called by the owning thread; `Run` runs on
// the new thread; `Wake` may be called from any thread. `stop` is an atomic
// flag the body reads without a lock. The destructor is not virtual (the
// system never deletes through this base), so it is protected.

#include <pthread.h>

#include <atomic>
#include <cstdint>

class PosixThread;

class AlertableThread {
public:
    AlertableThread(const AlertableThread&) = delete;
    AlertableThread& operator=(const AlertableThread&) = delete;

    // The thread body; returns the thread's status. The base returns 0 at once.
    // Subclasses loop until IsStopRequested(), blocking in a wait that Wake
    // interrupts.
    virtual intptr_t Run();
    // Makes a blocked Run return from its wait (typically one byte written to
    // the thread's wake-up pipe). Any thread.
    virtual void Wake() = 0;
    // Nothing when `thread` is not running; otherwise clears its running flag,
    // sets `stop`, calls Wake and joins `thread`. Owning thread only.
    virtual void Stop(PosixThread& thread);

    // Starts `thread` on Run with this object as the argument; the thread's
    // identifier is stored in this object's handle before Run begins. Returns
    // what PosixThread::Start returns.
    bool Start(PosixThread& thread);

    // The identifier of the thread started by Start; zero before.
    pthread_t GetHandle() const { return handle_; }
    // True when the calling thread is the one started by Start.
    bool IsCurrentThread() const;
    bool IsStopRequested() const { return stop_.load(std::memory_order_acquire); }
    // For an owner that restarts the thread.
    void ClearStop() { stop_.store(false, std::memory_order_release); }
    // Coarse seconds (CachedSteadyClock) of the body's last activity.
    int64_t GetLastActive() const { return lastActive_.load(std::memory_order_relaxed); }
    void SetLastActive(int64_t seconds) { lastActive_.store(seconds, std::memory_order_relaxed); }

protected:
    // handle zero, stop false, lastActive = coarse seconds now.
    AlertableThread();
    ~AlertableThread() = default;

private:
    static void* Entry(void* self);

    pthread_t handle_{};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> lastActive_;
};
