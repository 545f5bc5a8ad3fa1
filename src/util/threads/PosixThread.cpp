#include "util/threads/PosixThread.h"

#include <unistd.h>

#include <cstdlib>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

// Assertion sources and lines of this layer, as the rest of the system knows
// them.
constexpr const char* kThrSyncSource = QS_ASSERT_SOURCE("util/posix/thrsync_posix");
constexpr int kLineGateInit = 34;
constexpr int kLineGateLock = 45;
constexpr int kLineGateWaitLock = 60;
constexpr int kLineGateWaitUnlock = 70;
constexpr int kLineGateOpen = 85;
constexpr int kLineGateDestroy = 98;
constexpr int kLineCreateFailed = 144;

constexpr const char* kUtilPosixSource = QS_ASSERT_SOURCE("util/posix/util_posix");
constexpr int kLineAttrInit = 482;
constexpr int kLineAttrStack = 498;

constexpr uintptr_t kCompatSuccess = ~static_cast<uintptr_t>(0);

std::atomic<void (*)()> g_afterCreateHook{nullptr};

// kMinThreadStackSize rounded up to whole pages. The C library aligns a
// requested size down (to the static TLS alignment) before mapping it, so
// asking for exactly 500,000 bytes would give a stack slightly smaller than
// the minimum the formatter's scratch areas are sized against.
size_t MinimumStackRequest() {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return (kMinThreadStackSize + p - 1) / p * p;
}

// One per start: makes the new thread wait until its creator has stored the
// thread's identifier. Owned by the creator until the thread is created and
// by the new thread afterwards.
class ThreadStartGate {
public:
    ThreadStartGate(ThreadEntry entry, void* arg) : entry_(entry), arg_(arg) {
        if (pthread_mutex_init(&mutex_, nullptr) != 0) AssertFailed(kThrSyncSource, kLineGateInit, kAssertCode);
        if (pthread_mutex_lock(&mutex_) != 0) AssertFailed(kThrSyncSource, kLineGateLock, kAssertCode);
    }
    ~ThreadStartGate() {
        if (pthread_mutex_destroy(&mutex_) != 0) AssertFailed(kThrSyncSource, kLineGateDestroy, kAssertCode);
    }
    ThreadStartGate(const ThreadStartGate&) = delete;
    ThreadStartGate& operator=(const ThreadStartGate&) = delete;

    // On the creator, which locked the gate in the constructor.
    void Open() {
        if (pthread_mutex_unlock(&mutex_) != 0) AssertFailed(kThrSyncSource, kLineGateOpen, kAssertCode);
    }

    // On the new thread: blocks until Open has run.
    void Wait() {
        if (pthread_mutex_lock(&mutex_) != 0) AssertFailed(kThrSyncSource, kLineGateWaitLock, kAssertCode);
        if (pthread_mutex_unlock(&mutex_) != 0) AssertFailed(kThrSyncSource, kLineGateWaitUnlock, kAssertCode);
    }

    static void* Trampoline(void* p) {
        auto* gate = static_cast<ThreadStartGate*>(p);
        gate->Wait();
        void* result = gate->entry_(gate->arg_);
        delete gate;
        return result;
    }

private:
    ThreadEntry entry_;
    void* arg_;
    pthread_mutex_t mutex_;
};

}  // namespace

PosixThread::PosixThread(DestroyWhileRunningFn onDestroyWhileRunning)
    : onDestroyWhileRunning_(onDestroyWhileRunning) {}

PosixThread::~PosixThread() {
    if (running_.load(std::memory_order_acquire) && onDestroyWhileRunning_) onDestroyWhileRunning_(this);
}

bool PosixThread::Start(ThreadEntry entry, void* arg, pthread_t* outHandle) {
    running_.exchange(true, std::memory_order_acq_rel);
    auto* gate = new ThreadStartGate(entry, arg);
    if (CreatePosixThread(&handle_, &ThreadStartGate::Trampoline, gate) != 0) {
        AssertFailed(kThrSyncSource, kLineCreateFailed, kAssertCode);
    }
    if (auto hook = g_afterCreateHook.load(std::memory_order_acquire)) hook();
    started_ = true;
    if (outHandle) *outHandle = handle_;
    gate->Open();
    return started_;
}

void PosixThread::Join() {
    if (joinNotifier_) joinNotifier_();
    running_.exchange(false, std::memory_order_acq_rel);
    if (!started_) return;
    // The only failure is a misuse (joining oneself or a detached thread); the
    // handle goes back to idle either way so that it can be started again.
    pthread_join(handle_, nullptr);
    handle_ = pthread_t{};
    started_ = false;
}

int CreatePosixThread(pthread_t* out, ThreadEntry entry, void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        ReportAssertFailure(kUtilPosixSource, kLineAttrInit, kAssertCode);
        return pthread_create(out, nullptr, entry, arg);
    }
    pthread_attr_t* use = &attr;
    size_t stackSize = 0;
    if (pthread_attr_getstacksize(&attr, &stackSize) != 0) {
        ReportAssertFailure(kUtilPosixSource, kLineAttrStack, kAssertCode);
    } else if (stackSize < kMinThreadStackSize) {
        if (pthread_attr_setstacksize(&attr, MinimumStackRequest()) != 0) {
            ReportAssertFailure(kUtilPosixSource, kLineAttrStack, kAssertCode);
            use = nullptr;
        }
    }
    const int rc = pthread_create(out, use, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

uintptr_t CreateThreadCompat(void* /*security*/, size_t /*stackSize*/, ThreadEntry entry, void* arg,
                             uint32_t /*flags*/, pthread_t* threadId) {
    // Like the Windows call, a null identifier destination is allowed.
    pthread_t unused{};
    return CreatePosixThread(threadId ? threadId : &unused, entry, arg) == 0 ? kCompatSuccess : 0;
}

void SetPosixThreadAfterCreateHookForTesting(void (*hook)()) {
    g_afterCreateHook.store(hook, std::memory_order_release);
}
