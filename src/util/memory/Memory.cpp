/*
 * Wraps malloc and free and lets a thread claim a block pool. AcquireWorkerPool marks a free pool
 * busy and stores its index in t_poolIndex, which MemFree reads on the same thread to tell pool
 * blocks from heap blocks. ReleaseWorkerPool drains the pool, then clears the index and the busy
 * flag, so it must run on the thread that made the claim.
 */
#include "util/memory/Memory.h"

#include <cstdlib>

#include "util/print/LogPrint.h"

namespace {

// The pool table stays empty in this system; the hooks are kept so that a
// thread that owns a pool never frees its blocks one by one.
std::vector<LargeBlockAlloc::Pool*>& PoolTable() {
    static std::vector<LargeBlockAlloc::Pool*> table;
    return table;
}

thread_local int64_t t_poolIndex = -1;

}  // namespace

void* MemAlloc(size_t size) { return std::malloc(size); }

void MemFree(void* p) {
    if (!p) return;
    if (t_poolIndex != -1) {
        const LargeBlockAlloc::Pool* pool = PoolTable()[static_cast<size_t>(t_poolIndex)];
        const auto* b = static_cast<const uint8_t*>(p);
        if (b >= pool->base && b < pool->base + pool->size) return;
    }
    std::free(p);
}

namespace LargeBlockAlloc {

Pool& DefaultPool() {
    static Pool pool;
    return pool;
}

void Init(uint64_t, uint32_t, uint32_t, uint32_t) {
    if (!PoolTable().empty()) AssertFailed(QS_ASSERT_SOURCE("util/LargeBlockAlloc"), 79, kAssertCode);
}

Pool& AcquireWorkerPool(bool wantPool) {
    if (!wantPool) return DefaultPool();
    auto& table = PoolTable();
    for (;;) {
        size_t i = 0;
        for (; i < table.size(); ++i)
            if (table[i]->busy.load(std::memory_order_acquire) == 0) break;
        if (i == table.size()) {
            LogPrintMasked(0x40008000, "LBA: No pool available for worker");
            return DefaultPool();
        }
        uint8_t expected = 0;
        // Another thread may take the pool between the scan and this exchange; the loser scans the
        // table again from the start.
        if (table[i]->busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            t_poolIndex = static_cast<int64_t>(i);
            return *table[i];
        }
    }
}

void DrainDeferred(Pool& pool) {
    while (!pool.listEmpty) {
        std::lock_guard<std::mutex> lock(pool.lock);
        const size_t n = pool.deferred.size() < 32 ? pool.deferred.size() : 32;
        // Pointers are dropped from the back and not freed. With 70 entries the passes take 32, 32
        // and 6, and the lock is released between them.
        pool.deferred.resize(pool.deferred.size() - n);
        if (pool.deferred.empty()) pool.listEmpty = true;
    }
}

uint8_t ReleaseWorkerPool(Pool& pool) {
    DrainDeferred(pool);
    if (&pool != &DefaultPool()) t_poolIndex = -1;
    return pool.busy.exchange(0, std::memory_order_acq_rel);
}

}  // namespace LargeBlockAlloc
