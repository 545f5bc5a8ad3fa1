#include "fs/SyncTypes.h"

#include <sys/mman.h>

#include <functional>
#include <new>
#include <utility>

#include "fs/MappedBlockChunks.h"
#include "logging/Log.h"
#include "util/memory/Memory.h"

namespace {

constexpr const char* kSyncTypesSource = QS_ASSERT_SOURCE("core/SyncTypes");
constexpr int kLineTrimReferenced = 279;

constexpr uint64_t kHeaderSize = sizeof(AlignedBufWithStorage);
constexpr uint64_t kMaxLoanOffset = uint64_t(1) << 30;
// Tenths of the count remembered at step 0 that may stay cached, by step.
constexpr uint64_t kTrimTenths[] = {10, 10, 9, 5, 2, 0};
constexpr uint64_t kLastTrimStep = 5;
// heapBlock values.
constexpr uint8_t kMappedBlock = 0;
constexpr uint8_t kHeapBlock = 1;
constexpr uint8_t kChunkBlock = 2;

static_assert(kHeaderSize % alignof(AlignedBufWithStorage) == 0);
static_assert(kHeaderSize < AlignedBufPool::kAlignment);

struct PoolState {
    uint64_t cachedBytes = 0;
    std::mutex lock;
    AlignedBufWithStorage* cache[AlignedBufPool::kMaxCached] = {};
    std::atomic<uint64_t> count{0};
    uint64_t trimStep = 0;
    uint64_t trimBase = 0;
    std::atomic<uint64_t> liveBytes{0};
    uint64_t cacheLimit = AlignedBufPool::kDefaultCacheLimit;
};

// Lives until exit; what is cached then is left to the system.
constinit PoolState g_pool;

inline uint64_t RoundUp(uint64_t n) { return (n + AlignedBufPool::kAlignment - 1) & ~(AlignedBufPool::kAlignment - 1); }

// A chunk block starts on a page, so its header ends right where the data
// starts: the block needs no room beyond the data and one page.
inline uint64_t ChunkBytes(uint64_t blockSize) { return blockSize - kHeaderSize; }

inline uint8_t* BlockOf(AlignedBufWithStorage* buffer) {
    return reinterpret_cast<uint8_t*>(buffer) - buffer->headerOffset;
}

void Destroy(AlignedBufWithStorage* buffer) {
    while (!buffer->loans.empty()) buffer->loans.pop_back();
    const uint32_t blockSize = buffer->blockSize;
    const uint8_t kind = buffer->heapBlock;
    uint8_t* block = BlockOf(buffer);
    buffer->~AlignedBufWithStorage();
    g_pool.liveBytes.fetch_sub(blockSize, std::memory_order_relaxed);
    if (kind == kHeapBlock) {
        MemFree(block);
    } else if (kind == kChunkBlock) {
        MappedBlockChunks::Give(block, ChunkBytes(blockSize));
    } else {
        munmap(block, blockSize);
    }
}

// Takes the first cached buffer whose block is at least the wanted size and
// at most twice it.
AlignedBufWithStorage* TakeCached(uint64_t blockSize) {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    g_pool.trimStep = 0;
    const uint64_t count = g_pool.count.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < count; ++i) {
        AlignedBufWithStorage* buffer = g_pool.cache[i];
        const uint64_t b = buffer->blockSize;
        if (b / 2 <= blockSize && blockSize <= b) {
            g_pool.cachedBytes -= b;
            if (i != count - 1) g_pool.cache[i] = g_pool.cache[count - 1];
            g_pool.cache[count - 1] = nullptr;
            g_pool.count.store(count - 1, std::memory_order_relaxed);
            return buffer;
        }
    }
    return nullptr;
}

struct LoanReturnInstaller {
    LoanReturnInstaller() { Memory::SetLoanReturnHandler(&AlignedBufPool::ReturnLoan); }
};
LoanReturnInstaller g_loanReturnInstaller;

}  // namespace

Memory::Arena::Ptr AlignedBufWithStorage::AsNetworkBuffer(std::shared_ptr<PacketSentListener> listener,
                                                          uint64_t offset, uint64_t size) {
    // The tag word has 30 bits for the offset; a larger one would find the
    // wrong header on return.
    if (offset >= kMaxLoanOffset) AssertFailed(kSyncTypesSource, __LINE__, kAssertCode);
    refs.fetch_add(1, std::memory_order_relaxed);
    std::function<void()> report = [listener = std::move(listener), size] {
        if (listener != nullptr) listener->OnPacketSentNT(size);
    };
    size_t slot;
    {
        std::lock_guard<std::mutex> guard(lock);
        slot = 0;
        while (slot < loans.size() && loans[slot]) ++slot;
        if (slot == loans.size()) {
            loans.push_back(std::move(report));
        } else {
            loans[slot] = std::move(report);
        }
    }
    return Memory::Arena::Ptr::Loan(data() + offset, static_cast<uint32_t>(offset), static_cast<uint32_t>(slot));
}

AlignedBuf::AlignedBuf(AlignedBuf&& other) noexcept : buffer(other.buffer), length(other.length), offset(other.offset) {
    other.buffer = nullptr;
    other.length = 0;
    other.offset = 0;
}

AlignedBuf& AlignedBuf::operator=(AlignedBuf&& other) noexcept {
    if (this != &other) {
        Reset();
        buffer = other.buffer;
        length = other.length;
        offset = other.offset;
        other.buffer = nullptr;
        other.length = 0;
        other.offset = 0;
    }
    return *this;
}

void AlignedBuf::Reset() {
    if (buffer != nullptr) AlignedBufPool::Release(buffer);
    buffer = nullptr;
    length = 0;
    offset = 0;
}

Memory::ArenaSpan AlignedBuf::ToArenaSpan(std::shared_ptr<PacketSentListener> listener) const {
    if (buffer == nullptr) return Memory::ArenaSpan();
    const uint64_t size = length > offset ? length - offset : 0;
    Memory::Arena::Ptr loan = buffer->AsNetworkBuffer(std::move(listener), offset, size);
    return Memory::ArenaSpan(buffer->data() + offset, size, std::move(loan));
}

AlignedBufWithStorage* AlignedBufPool::Allocate(uint64_t size, bool pinned) {
    // blockSize is 32 bits wide.
    if (size > 0xFFFFFFFFull) return nullptr;
    const uint64_t rounded = RoundUp(size);
    const uint64_t blockSize = rounded + kAlignment + kHeaderSize;
    if (blockSize > 0xFFFFFFFFull) return nullptr;

    uint8_t* block = nullptr;
    uint8_t heapBlock = kHeapBlock;
    if (rounded > kLargeSize) {
        if (AlignedBufWithStorage* cached = TakeCached(blockSize)) {
            cached->pinned = pinned ? 1 : 0;
            return cached;
        }
        block = MappedBlockChunks::Take(ChunkBytes(blockSize));
        if (block != nullptr) {
            heapBlock = kChunkBlock;
        } else {
            // Every byte is written soon: mapping the pages in one call costs
            // far less than a fault per page on the thread that fills the
            // buffer.
            void* mapped =
                mmap(nullptr, blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (mapped != MAP_FAILED) {
                block = static_cast<uint8_t*>(mapped);
                heapBlock = kMappedBlock;
            }
        }
    }
    if (block == nullptr) block = static_cast<uint8_t*>(MemAlloc(blockSize));
    if (block == nullptr) return nullptr;

    auto* data = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(block) + kHeaderSize));
    auto* buffer = new (data - kHeaderSize) AlignedBufWithStorage;
    buffer->refs.store(0, std::memory_order_relaxed);
    buffer->refs.fetch_add(1, std::memory_order_relaxed);
    buffer->pinned = pinned ? 1 : 0;
    buffer->blockSize = static_cast<uint32_t>(blockSize);
    buffer->heapBlock = heapBlock;
    buffer->headerOffset = static_cast<uint16_t>(reinterpret_cast<uint8_t*>(buffer) - block);
    g_pool.liveBytes.fetch_add(blockSize, std::memory_order_relaxed);
    return buffer;
}

void AlignedBufPool::Release(AlignedBufWithStorage* buffer) {
    if (buffer == nullptr) return;
    if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (buffer->heapBlock != kHeapBlock) {
        // Every loan is back (each held a reference), so the slots are all
        // free. Their storage goes now: a cached header lies in a mapping
        // that the leak checker does not scan, and a buffer still cached at
        // exit would otherwise show its slot vector as leaked.
        std::vector<std::function<void()>>().swap(buffer->loans);
        std::lock_guard<std::mutex> guard(g_pool.lock);
        const uint64_t count = g_pool.count.load(std::memory_order_relaxed);
        if (g_pool.cachedBytes + buffer->blockSize < g_pool.cacheLimit && count < kMaxCached) {
            buffer->refs.store(1, std::memory_order_relaxed);
            g_pool.cache[count] = buffer;
            g_pool.count.store(count + 1, std::memory_order_relaxed);
            g_pool.cachedBytes += buffer->blockSize;
            return;
        }
    }
    Destroy(buffer);
}

void AlignedBufPool::Trim() {
    AlignedBufWithStorage* removed[kMaxCached];
    uint64_t removedCount = 0;
    {
        std::lock_guard<std::mutex> guard(g_pool.lock);
        const uint64_t count = g_pool.count.load(std::memory_order_relaxed);
        if (count == 0) {
            g_pool.trimStep = 0;
            return;
        }
        uint64_t keep = 0;
        if (g_pool.trimStep <= kLastTrimStep) {
            if (g_pool.trimStep == 0) g_pool.trimBase = count;
            keep = g_pool.trimBase * kTrimTenths[g_pool.trimStep] / 10;
            ++g_pool.trimStep;
        }
        if (keep < count) {
            for (uint64_t i = keep; i < count; ++i) {
                removed[removedCount++] = g_pool.cache[i];
                g_pool.cachedBytes -= g_pool.cache[i]->blockSize;
                g_pool.cache[i] = nullptr;
            }
            g_pool.count.store(keep, std::memory_order_relaxed);
        }
    }
    for (uint64_t i = 0; i < removedCount; ++i) {
        if (removed[i]->refs.load(std::memory_order_acquire) != 1) AssertFailed(kSyncTypesSource, kLineTrimReferenced, kAssertCode);
        Destroy(removed[i]);
    }
}

void AlignedBufPool::SetCacheLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    g_pool.cacheLimit = bytes;
}

uint64_t AlignedBufPool::RoundSize(const AlignedBuf& buf) { return RoundUp(buf.length); }

void AlignedBufPool::ReturnLoan(uint8_t* address, uint32_t offset, uint32_t slot) {
    auto* buffer = reinterpret_cast<AlignedBufWithStorage*>(address - offset) - 1;
    std::function<void()> report;
    {
        std::lock_guard<std::mutex> guard(buffer->lock);
        if (slot < buffer->loans.size()) report.swap(buffer->loans[slot]);
    }
    // A slot that is already free was returned before: it owns no reference
    // any more, so none is dropped.
    if (!report) throw std::bad_function_call();
    Release(buffer);
    report();
}

uint64_t AlignedBufPool::CachedCount() { return g_pool.count.load(std::memory_order_relaxed); }

uint64_t AlignedBufPool::CachedBytes() {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    return g_pool.cachedBytes;
}

uint64_t AlignedBufPool::LiveBytes() { return g_pool.liveBytes.load(std::memory_order_relaxed); }
