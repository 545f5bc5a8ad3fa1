#pragma once
// The process-wide pool of aligned I/O buffers: data areas start on a
// 4096-byte boundary so that they can be read and written unbuffered and
// handed to sockets without copying. A buffer is reference-counted; large
// buffers are slots of shared mappings (MappedBlockChunks; mapped on their
// own when above its limit) and kept in a small cache when released,
// trimmed gradually once a second. A buffer can be lent to the
// network layer as a tag-1 Memory::Arena::Ptr whose release tells the
// sender's listener how many bytes left the socket.
//
// Threads: any thread allocates, releases, lends and returns loans. The
// cache and its trim state sit behind the pool lock, loan slots behind the
// buffer's own lock; reference counts, the cached count and the live bytes
// are atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/memory/MemArena.h"

// What a network buffer loan tells once the network has let go of it. The
// report comes on whatever thread releases the loan, so implementations only
// touch atomics there. Every loan reports its size when released, whether
// the bytes were written or dropped by a closing pipe: a listener that paces
// by these reports must never wait for bytes that will not come.
class PacketSentListener {
public:
    virtual void OnPacketSentNT(uint64_t bytes) = 0;

protected:
    ~PacketSentListener() = default;
};

// The pooled object: this header sits directly before the 4096-aligned data
// area inside one block.
struct AlignedBufWithStorage {
    std::atomic<int64_t> refs;
    uint32_t blockSize;      // the whole block
    uint16_t headerOffset;   // from the block's start to this header
    uint8_t pinned;          // the disk cache never evicts a pinned buffer
    uint8_t heapBlock;       // 1: MemAlloc block; 0: anonymous mapping; 2: chunk slot
    std::mutex lock;         // guards loans
    std::vector<std::function<void()>> loans;  // an empty function is a free slot

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

    // Lends size bytes starting offset bytes into the data area; the loan
    // holds a buffer reference and reports size to the listener when released.
    // The offset must be below 2^30.
    Memory::Arena::Ptr AsNetworkBuffer(std::shared_ptr<PacketSentListener> listener, uint64_t offset, uint64_t size);
};

// The handle users pass around (moved, not copied); owns one reference.
struct AlignedBuf {
    AlignedBufWithStorage* buffer = nullptr;
    uint64_t length = 0;  // end of the valid bytes, from the data start
    uint64_t offset = 0;  // bytes already consumed from the front

    AlignedBuf() = default;
    // Takes over the caller's reference.
    AlignedBuf(AlignedBufWithStorage* buf, uint64_t len, uint64_t off = 0) : buffer(buf), length(len), offset(off) {}
    AlignedBuf(AlignedBuf&& other) noexcept;
    AlignedBuf& operator=(AlignedBuf&& other) noexcept;
    AlignedBuf(const AlignedBuf&) = delete;
    AlignedBuf& operator=(const AlignedBuf&) = delete;
    ~AlignedBuf() { Reset(); }

    // Drops the reference.
    void Reset();
    uint8_t* data() const { return buffer != nullptr ? buffer->data() : nullptr; }

    // A span over [data + offset, data + length) owned by a loan; empty
    // without a buffer.
    Memory::ArenaSpan ToArenaSpan(std::shared_ptr<PacketSentListener> listener) const;
};

class AlignedBufPool {
public:
    AlignedBufPool() = delete;

    static constexpr uint64_t kAlignment = 4096;
    // Above this rounded size buffers are mapped and cached.
    static constexpr uint64_t kLargeSize = 131072;
    static constexpr uint64_t kMaxCached = 256;
    static constexpr uint64_t kDefaultCacheLimit = 104857600;

    // A buffer of at least size bytes with refs 1, or null when no memory
    // can be had (or the block would reach 4 GiB).
    static AlignedBufWithStorage* Allocate(uint64_t size, bool pinned);
    // Drops one reference; the last caches or frees the buffer.
    static void Release(AlignedBufWithStorage* buffer);
    // Once a second: shrinks an idle cache step by step.
    static void Trim();
    static void SetCacheLimit(uint64_t bytes);
    // The handle's length rounded up to a multiple of 4096.
    static uint64_t RoundSize(const AlignedBuf& buf);
    // The tag-1 release: (lent address, offset from the data start, slot).
    static void ReturnLoan(uint8_t* address, uint32_t offset, uint32_t slot);

    static uint64_t CachedCount();
    static uint64_t CachedBytes();
    // blockSize summed over every buffer that exists, cached or not.
    static uint64_t LiveBytes();
};
