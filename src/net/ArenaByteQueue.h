#pragma once
// An outgoing byte queue in arena blocks: writers reserve room and copy in,
// the reader takes the bytes oldest first as entries that each keep their
// block alive. Committed entries sit in a fixed ring; when it is full they go
// to an overflow deque (and keep going there until it drains, so the order
// holds).
//
// Threads: one thread (the owner pipe's network thread) writes and reads.
// The overflow counters are atomics because other threads read them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "util/memory/MemArena.h"

class ArenaByteQueue {
public:
    static constexpr size_t kRingEntries = 330;
    static constexpr uint64_t kBlockSize = 1048576;

    struct Entry {
        uint8_t* data = nullptr;
        uint64_t length = 0;
        Memory::Arena::Ptr block;
    };

    // name: the arena list's name, a static text.
    explicit ArenaByteQueue(const char* name);
    ~ArenaByteQueue();
    ArenaByteQueue(const ArenaByteQueue&) = delete;
    ArenaByteQueue& operator=(const ArenaByteQueue&) = delete;

    // Room for n bytes, or null when no block can be had.
    uint8_t* Reserve(uint64_t n);
    // The oldest entry; the filled part of the current block becomes one
    // when nothing older is left. Null when the queue is empty. The reader
    // may consume part of it (advance data, lower length).
    Entry* Front();
    // Consumes the oldest entry and releases its block reference.
    void PopFront();
    // Entries, overflow entries or uncommitted bytes remain.
    bool HasData() const { return ringCount_ != 0 || !overflow_.empty() || write_ != uncommitted_; }

    size_t overflowCount() const { return overflowCount_.load(std::memory_order_relaxed); }
    uint64_t overflowTotal() const { return overflowTotal_.load(std::memory_order_relaxed); }

private:
    void Append(Entry&& entry);
    void CommitCurrent();

    // Declared first: it must outlive every reference below.
    MemArenaList blocks_;
    std::array<Entry, kRingEntries> ring_;
    size_t head_ = 0;
    size_t ringCount_ = 0;
    uint8_t* write_ = nullptr;
    uint64_t free_ = 0;
    uint8_t* uncommitted_ = nullptr;
    Memory::Arena::Ptr current_;
    std::deque<Entry> overflow_;
    std::atomic<size_t> overflowCount_{0};
    std::atomic<uint64_t> overflowTotal_{0};
};
