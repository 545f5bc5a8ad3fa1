#pragma once
// A queue of (word, packet buffer) entries between two threads: a ring of
// slots in a "circularBuffer" arena, written and read without a lock in the
// common case, and an overflow deque under a mutex that takes what the ring
// cannot hold. Entries come out in the order they were written: while
// overflow entries wait, every new write goes to the overflow too.
//
// Not the generic ArenaCircularBuffer (util/SwitchingBuffers): its entries
// own their buffers and move rather than copy, several writers take turns,
// and what the ring cannot hold waits in the deque instead of being refused.
//
// Threads: one writer and one reader at a time. Several producers must take
// a lock of their own around their writers; the reader is one consumer
// thread. Head and tail are atomics (the reader publishes the head, the
// writer the tail); the overflow deque is guarded by the overflow mutex, its
// count is atomic so that writers can test it without the mutex. Growing the
// ring swaps its storage under the gate: readers hold it shared for a whole
// session, the committing writer upgrades it. A thread must not grow a ring
// while it holds a reader session on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "util/memory/MemArena.h"
#include "util/threads/SpinRWLock.h"

class OverflowPacketQueue {
public:
    // The entry owns its buffer: moving it moves the span, overwriting it
    // releases the span it held.
    struct Entry {
        void* word = nullptr;
        Memory::ArenaSpan span;
    };

    // The pool's outgoing write queue and a packet reader's receive queue;
    // neither grows.
    static constexpr uint64_t kPoolWriteSlots = 4097;
    static constexpr uint64_t kPacketReaderSlots = 257;

    // slots - 1 entries fit; the ring may grow up to maxSlots. Its arenas are
    // charged to budget (null: no budget).
    OverflowPacketQueue(uint64_t slots, uint64_t maxSlots, Memory::ArenaBudget* budget = nullptr);
    // Releases every entry still queued. No writer or reader may be attached.
    ~OverflowPacketQueue();
    OverflowPacketQueue(const OverflowPacketQueue&) = delete;
    OverflowPacketQueue& operator=(const OverflowPacketQueue&) = delete;

    class Writer;
    class Reader;

    // Publishes what the writer wrote since its last commit.
    static void MoveInto(Writer& writer, OverflowPacketQueue& ring);

    // Appends entries to the overflow deque (moving their spans) and counts
    // one slow write.
    void AppendOverflow(Entry* entries, size_t count);

    uint64_t slotCount() const { return slots_; }
    uint64_t usable() const { return usable_; }
    uint64_t overflowCount() const { return overflowCount_.load(std::memory_order_acquire); }
    // Writes that had to go to the overflow since the last TakeSlowCount.
    uint64_t slowCount() const { return slowCount_.load(std::memory_order_relaxed); }
    uint64_t TakeSlowCount() { return slowCount_.exchange(0, std::memory_order_relaxed); }

    // A writer session. Entries become visible to readers when committed
    // (MoveInto, Reset, destruction or move-assignment).
    class Writer {
    public:
        Writer() = default;
        explicit Writer(OverflowPacketQueue& ring) { Attach(ring); }
        ~Writer() { Reset(); }
        Writer(Writer&& other) noexcept;
        // Commits and detaches this writer, then takes over the other's session.
        Writer& operator=(Writer&& other) noexcept;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        void Attach(OverflowPacketQueue& ring);
        // Room for count more entries in the writer's storage, growing it when
        // needed; false when the ring is at its maximum or no arena can be had.
        bool Reserve(uint64_t count);
        // Queues one entry: in the ring when there is room, else in the overflow.
        void Push(void* word, Memory::ArenaSpan&& span);
        // Commits and detaches.
        void Reset();

        bool attached() const { return ring_ != nullptr; }

    private:
        friend class OverflowPacketQueue;

        void Detach();
        void Spill(void* word, Memory::ArenaSpan&& span);
        bool InRingStorage() const;
        // Entries the writer's storage holds or must make room for, this one included.
        uint64_t Needed(uint64_t more) const;

        OverflowPacketQueue* ring_ = nullptr;
        // Where the writer's first uncommitted entry sits, and how many follow.
        uint64_t start_ = 0;
        uint64_t written_ = 0;
        // The slot the next entry goes to.
        uint64_t next_ = 0;
        // Unread ring entries in front of start_ when the writer moved to
        // storage of its own (they are copied in at the commit).
        uint64_t gap_ = 0;
        uint64_t slots_ = 0;
        uint64_t usable_ = 0;
        Entry* storage_ = nullptr;
        // The storage the writer grew into, with its reference; null while it
        // writes into the ring's own storage.
        Memory::Arena* arena_ = nullptr;
        // Once set, every further entry of this session goes to the overflow.
        bool spilling_ = false;
    };

    // A reader session: the entries written before it opened, ring entries
    // first, then overflow entries. Closing publishes what was taken.
    class Reader {
    public:
        explicit Reader(OverflowPacketQueue& ring);
        ~Reader() { Close(); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Moves the next entry into out; false when the session has no more.
        bool Take(Entry& out);
        void Close();

    private:
        OverflowPacketQueue* ring_;
        uint64_t position_ = 0;
        uint64_t tail_ = 0;
        uint64_t overflowSeen_ = 0;
        uint64_t overflowTaken_ = 0;
        // The overflow entries of this session, moved out under one lock;
        // those not taken go back at the close.
        std::vector<Entry> overflowBatch_;
    };

private:
    static Entry* SlotsOf(Memory::Arena* arena);
    static Memory::Arena* MakeStorage(uint64_t slots, Memory::ArenaBudget* budget);
    // Drops one reference; the last one destroys the slots and the arena.
    static void DropStorage(Memory::Arena* arena);

    // The reader's and the writer's words sit on cache lines of their own, so
    // that each side's stores do not evict what the other side reads.
    static constexpr size_t kCacheLine = 64;

    // Reader side.
    alignas(kCacheLine) std::atomic<uint64_t> head_{0};
    SpinRWLock gate_;
    // Writer side: the tail, and the head as writers last saw it (they read
    // the real one only when the ring looks full).
    alignas(kCacheLine) std::atomic<uint64_t> tail_{0};
    uint64_t seenHead_ = 0;
    // Changed only by a growing writer, under the gate.
    alignas(kCacheLine) uint64_t slots_ = 0;
    uint64_t maxSlots_ = 0;
    uint64_t usable_ = 0;
    Entry* storage_ = nullptr;
    Memory::Arena* arena_ = nullptr;
    Memory::ArenaBudget* budget_ = nullptr;
    std::atomic<uint64_t> overflowCount_{0};
    alignas(kCacheLine) std::mutex overflowLock_;
    std::deque<Entry> overflow_;
    std::atomic<uint64_t> slowCount_{0};
};
