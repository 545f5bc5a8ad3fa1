#include "core/base/CoreLock.h"

#include <pthread.h>

namespace {

// Statically initialised, so it works before main and is never destroyed:
// threads still running at exit may take it.
pthread_mutex_t g_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<uint64_t> g_owner{0};
std::atomic<int64_t> g_depth{0};

}  // namespace

uint64_t CoreLock::CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

void CoreLock::Acquire() {
    pthread_mutex_lock(&g_mutex);
    g_owner.store(CurrentThreadId(), std::memory_order_relaxed);
    // Release order: a reader that sees this depth also sees the new owner.
    g_depth.fetch_add(1, std::memory_order_release);
}

void CoreLock::Release() {
    g_depth.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&g_mutex);
}

bool CoreLock::IsHeldByCurrentThread() {
    if (g_depth.load(std::memory_order_acquire) == 0) return false;
    return g_owner.load(std::memory_order_relaxed) == CurrentThreadId();
}

uint64_t CoreLock::GetOwner() { return g_owner.load(std::memory_order_relaxed); }

int64_t CoreLock::GetDepth() { return g_depth.load(std::memory_order_acquire); }
