/*
 * Runs a virtual body on a caller-supplied PosixThread and ends it by flag, wake-up and join.
 */
#include "util/threads/AlertableThread.h"

#include "util/time/CachedClock.h"
#include "util/threads/PosixThread.h"

AlertableThread::AlertableThread() : lastActive_(CachedSteadyClock.load(std::memory_order_relaxed)) {}

intptr_t AlertableThread::Run() { return 0; }

void AlertableThread::Stop(PosixThread& thread) {
    if (!thread.IsRunning()) return;
    thread.ClearRunning();
    // The flag must be set before Wake: a body woken earlier could read false, block again and
    // leave Join waiting forever.
    stop_.exchange(true, std::memory_order_acq_rel);
    Wake();
    thread.Join();
}

bool AlertableThread::Start(PosixThread& thread) { return thread.Start(&AlertableThread::Entry, this, &handle_); }

bool AlertableThread::IsCurrentThread() const { return pthread_equal(handle_, pthread_self()) != 0; }

void* AlertableThread::Entry(void* self) {
    return reinterpret_cast<void*>(static_cast<AlertableThread*>(self)->Run());
}
