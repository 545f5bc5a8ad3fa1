#pragma once
// The thread layer every long-lived thread of the system is started and
// stopped through: `PosixThread`, a handle around one POSIX
// thread, and the thread-creation primitive with its minimum stack size.
//
// A new thread does not run its entry until `PosixThread::Start` has stored
// the thread's identifier (in the handle and in the caller's out handle): a
// start gate (a mutex locked by the creator and opened at the end of Start)
// orders the two, so a body may compare its identity with the handle at once.
//
// Failure: every mutex failure and every thread-creation failure inside
// `PosixThread::Start` is a fatal assertion ("sync/util/posix/thrsync_posix");
// the layer has no error returns for them. Attribute failures in
// `CreatePosixThread` are non-fatal assertions and creation goes on with the
// default attributes.
//
// Threads: a `PosixThread` is owned by one object and started, joined and
// destroyed by the owning thread. `IsRunning` may be read from any thread
// (the body reads it to know when to return). `Join` must not be called from
// the thread itself.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

// Entry of a thread: one pointer argument, a pointer-sized result.
using ThreadEntry = void* (*)(void* arg);

class PosixThread {
public:
    // Called by the destructor with the handle itself when the handle is
    // destroyed while `running` is still set. Every caller in the system
    // passes null.
    using DestroyWhileRunningFn = void (*)(PosixThread* thread);

    explicit PosixThread(DestroyWhileRunningFn onDestroyWhileRunning = nullptr);
    // Does not join: owners call Stop (AlertableThread) or Join first.
    ~PosixThread();
    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;

    // Sets `running`, starts a thread running entry(arg) behind the start gate,
    // stores the thread's identifier in the handle and, when given, in
    // *outHandle before the entry runs. Returns `started` (true: a failed
    // creation stops the process instead of returning).
    bool Start(ThreadEntry entry, void* arg, pthread_t* outHandle = nullptr);

    // Invokes the join notifier when set, clears `running`, and when the
    // thread was started joins it and returns the handle to idle. A handle
    // that was never started is left alone apart from `running`.
    void Join();

    // The POSIX thread identifier; a zero value when not started.
    pthread_t GetHandle() const { return handle_; }
    bool IsStarted() const { return started_; }
    // True from a start request until Join or AlertableThread::Stop.
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    // Clears `running` with an atomic exchange; returns the previous value.
    bool ClearRunning() { return running_.exchange(false, std::memory_order_acq_rel); }

    // Invoked first by Join when set. Empty by default; no code in the system
    // sets it.
    void SetJoinNotifier(std::function<void()> notifier) { joinNotifier_ = std::move(notifier); }

private:
    bool started_ = false;
    pthread_t handle_{};
    std::atomic<bool> running_{false};
    DestroyWhileRunningFn onDestroyWhileRunning_;
    std::function<void()> joinNotifier_;
};

// Creates a thread running entry(arg) with a stack of at least
// kMinThreadStackSize (500,000) bytes: a smaller default is raised to that
// size rounded up to whole pages; a larger default is used unchanged. Stores the identifier in *out. Returns pthread_create's error
// code (0 = success). Any thread.
int CreatePosixThread(pthread_t* out, ThreadEntry entry, void* arg);

// The Windows thread-creation call's six arguments: security attributes, stack
// size and creation flags are ignored; the thread is made by CreatePosixThread
// with *threadId as its pthread_t destination. Returns all ones on success and
// 0 on failure.
uintptr_t CreateThreadCompat(void* security, size_t stackSize, ThreadEntry entry, void* arg,
                             uint32_t flags, pthread_t* threadId);

// Test seam: when set, Start calls it on the creator right after the thread is
// created and before the out handle is stored, to imitate a creator that is
// descheduled there. Null in the product.
void SetPosixThreadAfterCreateHookForTesting(void (*hook)());
