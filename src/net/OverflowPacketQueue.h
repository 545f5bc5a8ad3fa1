#pragma once
// A queue of (word, packet buffer) entries between two threads: the generic
// arena ring (util/SwitchingBuffers/ArenaCircularBuffer.h) for the common
// case, written and read without a lock, and an overflow deque under a mutex
// that takes what the ring cannot hold. Entries come out in the order they
// were written: while overflow entries wait, every new write goes to the
// overflow too.
//
// The ring's items are plain records, so an entry's buffer owner travels in
// a slot as its two words and is taken back whole by the reader; a slot the
// reader emptied is marked so, and the ring's release gives back only what a
// slot still owns.
//
// Threads: one writer and one reader at a time. Several producers must take
// a lock of their own around their writers; the reader is one consumer
// thread. The ring publishes its tail and head as the generic ring does; the
// overflow deque is guarded by the overflow mutex, its count is atomic so
// that writers can test it without the mutex. A reader session holds the
// ring's lock shared, and a writer that grew the ring upgrades it at its
// commit: a thread must not grow a ring while it holds a reader session on
// it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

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

    // Slots of the ring's storage, 0 when it has none.
    uint64_t slotCount() const { return ring_.capacity() == 0 ? 0 : ring_.slotCount(); }
    uint64_t usable() const { return ring_.capacity(); }
    uint64_t overflowCount() const { return overflowCount_.load(std::memory_order_acquire); }
    // Writes that had to go to the overflow since the last TakeSlowCount.
    uint64_t slowCount() const { return slowCount_.load(std::memory_order_relaxed); }
    uint64_t TakeSlowCount() { return slowCount_.exchange(0, std::memory_order_relaxed); }

    // A ring slot: the entry with its buffer owner as two plain words.
    struct Slot {
        void* word;
        uint8_t* data;
        uint64_t length;
        uint8_t* owner;
        uint64_t ownerTag;
    };
    // Gives back the buffer a slot still owns.
    struct ReleaseSlot {
        void operator()(Slot& slot) const noexcept;
    };
    using Ring = ArenaCircularBuffer<Slot, ReleaseSlot>;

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

        bool attached() const { return queue_ != nullptr; }

    private:
        friend class OverflowPacketQueue;

        void Spill(void* word, Memory::ArenaSpan&& span);

        OverflowPacketQueue* queue_ = nullptr;
        Ring::WriteView view_;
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
        OverflowPacketQueue* queue_;
        std::optional<Ring::ReadView> view_;
        uint64_t taken_ = 0;
        uint64_t available_ = 0;
        uint64_t overflowSeen_ = 0;
        uint64_t overflowTaken_ = 0;
        // The overflow entries of this session, moved out under one lock;
        // those not taken go back at the close.
        std::vector<Entry> overflowBatch_;
    };

private:
    Ring ring_;
    // Writers' side, on a cache line of its own.
    alignas(64) std::atomic<uint64_t> overflowCount_{0};
    std::atomic<uint64_t> slowCount_{0};
    std::mutex overflowLock_;
    std::deque<Entry> overflow_;
};
