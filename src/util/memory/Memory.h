#pragma once
// Allocation wrappers behind every buffer the system hands around, and the
// per-thread large-block pool hooks that MemFree consults.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Exactly malloc(size): callers check for null themselves.
void* MemAlloc(size_t size);
// Releases MemAlloc (or any malloc) memory; null is ignored. Blocks inside the
// calling thread's own large-block pool are left to the pool.
void MemFree(void* p);

namespace LargeBlockAlloc {

struct Pool {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    std::mutex lock;
    std::vector<void*> deferred;
    bool listEmpty = true;
    std::atomic<uint8_t> busy{0};
};

// Called once before worker threads run; a populated pool table is fatal.
void Init(uint64_t bytesPerWorker, uint32_t maxPools, uint32_t minBlock, uint32_t maxBlock);
// Claims a free pool for the calling thread, or returns the shared default pool.
Pool& AcquireWorkerPool(bool wantPool);
// Drops deferred blocks in batches of 32 so the lock is held only briefly.
void DrainDeferred(Pool& pool);
// Drains the pool and gives up the thread's claim; returns the previous busy value.
uint8_t ReleaseWorkerPool(Pool& pool);
// The pool every thread gets when it owns none; covers no memory.
Pool& DefaultPool();

}  // namespace LargeBlockAlloc
