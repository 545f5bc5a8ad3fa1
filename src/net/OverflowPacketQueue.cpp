#include "net/OverflowPacketQueue.h"

#include <algorithm>
#include <new>
#include <utility>

using Memory::Arena;

// ---- storage

OverflowPacketQueue::Entry* OverflowPacketQueue::SlotsOf(Arena* arena) {
    return arena != nullptr ? reinterpret_cast<Entry*>(arena->data) : nullptr;
}

Arena* OverflowPacketQueue::MakeStorage(uint64_t slots, Memory::ArenaBudget* budget) {
    if (slots == 0) return nullptr;
    Arena* arena = Arena::Create("circularBuffer", budget, slots * sizeof(Entry), false);
    if (arena == nullptr) return nullptr;
    Entry* entries = SlotsOf(arena);
    for (uint64_t i = 0; i < slots; ++i) new (entries + i) Entry();
    arena->refs.store(1, std::memory_order_relaxed);
    return arena;
}

void OverflowPacketQueue::DropStorage(Arena* arena) {
    if (arena == nullptr || arena->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Entry* entries = SlotsOf(arena);
    const uint64_t slots = arena->size / sizeof(Entry);
    for (uint64_t i = 0; i < slots; ++i) entries[i].~Entry();
    Arena::Destroy(arena);
}

// ---- ring

OverflowPacketQueue::OverflowPacketQueue(uint64_t slots, uint64_t maxSlots, Memory::ArenaBudget* budget)
    : maxSlots_(std::max(slots, maxSlots)), budget_(budget) {
    arena_ = MakeStorage(slots, budget);
    if (arena_ != nullptr) {
        slots_ = slots;
        usable_ = slots - 1;
        storage_ = SlotsOf(arena_);
    }
}

OverflowPacketQueue::~OverflowPacketQueue() {
    {
        Reader reader(*this);
        Entry entry;
        while (reader.Take(entry)) entry.span.Reset();
    }
    overflow_.clear();
    DropStorage(arena_);
}

void OverflowPacketQueue::AppendOverflow(Entry* entries, size_t count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> hold(overflowLock_);
        for (size_t i = 0; i < count; ++i) overflow_.push_back(std::move(entries[i]));
    }
    overflowCount_.fetch_add(count, std::memory_order_acq_rel);
    slowCount_.fetch_add(1, std::memory_order_relaxed);
}

void OverflowPacketQueue::MoveInto(Writer& writer, OverflowPacketQueue& ring) {
    if (writer.ring_ != &ring) return;
    writer.spilling_ = false;
    if (writer.InRingStorage()) {
        if (writer.written_ == 0) return;
        writer.start_ = writer.next_;
        writer.written_ = 0;
        ring.tail_.store(writer.start_, std::memory_order_release);
        return;
    }
    // The writer grew into storage of its own: the entries the reader has
    // not taken yet move in front of the writer's, with no reader inside.
    Arena* old = ring.arena_;
    ring.gate_.ReadLock();
    {
        SpinRWLock::UpgradeGuard exclusive(&ring.gate_);
        const uint64_t head = ring.head_.load(std::memory_order_acquire);
        const uint64_t unread = ring.slots_ != 0 ? (writer.start_ + ring.slots_ - head) % ring.slots_ : 0;
        const uint64_t newHead = writer.gap_ - unread;
        for (uint64_t i = 0; i < unread; ++i) {
            Entry& from = ring.storage_[(head + i) % ring.slots_];
            Entry& to = writer.storage_[newHead + i];
            to.word = from.word;
            to.span = std::move(from.span);
        }
        // The writer's reference on the new arena becomes the ring's.
        ring.arena_ = writer.arena_;
        ring.storage_ = writer.storage_;
        ring.slots_ = writer.slots_;
        ring.usable_ = writer.usable_;
        ring.head_.store(newHead, std::memory_order_release);
        ring.seenHead_ = newHead;
        ring.tail_.store(writer.gap_ + writer.written_, std::memory_order_release);
    }
    ring.gate_.ReadUnlock();
    DropStorage(old);
    // Carry on in the ring's new storage as a freshly attached writer.
    writer.ring_ = nullptr;
    writer.arena_ = nullptr;
    writer.storage_ = nullptr;
    writer.written_ = 0;
    writer.Attach(ring);
}

// ---- writer

OverflowPacketQueue::Writer::Writer(Writer&& other) noexcept
    : ring_(std::exchange(other.ring_, nullptr)),
      start_(other.start_),
      written_(std::exchange(other.written_, 0)),
      next_(other.next_),
      gap_(other.gap_),
      slots_(other.slots_),
      usable_(other.usable_),
      storage_(std::exchange(other.storage_, nullptr)),
      arena_(std::exchange(other.arena_, nullptr)),
      spilling_(other.spilling_) {}

OverflowPacketQueue::Writer& OverflowPacketQueue::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        Reset();
        ring_ = std::exchange(other.ring_, nullptr);
        start_ = other.start_;
        written_ = std::exchange(other.written_, 0);
        next_ = other.next_;
        gap_ = other.gap_;
        slots_ = other.slots_;
        usable_ = other.usable_;
        storage_ = std::exchange(other.storage_, nullptr);
        arena_ = std::exchange(other.arena_, nullptr);
        spilling_ = other.spilling_;
    }
    return *this;
}

void OverflowPacketQueue::Writer::Attach(OverflowPacketQueue& ring) {
    if (ring_ != nullptr) Reset();
    ring_ = &ring;
    // Only writers move the tail, and they take turns.
    start_ = ring.tail_.load(std::memory_order_relaxed);
    next_ = start_;
    written_ = 0;
    gap_ = 0;
    slots_ = ring.slots_;
    usable_ = ring.usable_;
    storage_ = ring.storage_;
    // Only writers replace the ring's storage, one at a time, so a writer in
    // the ring's storage needs no reference of its own on it.
    arena_ = nullptr;
    spilling_ = false;
}

void OverflowPacketQueue::Writer::Reset() {
    if (ring_ == nullptr) return;
    MoveInto(*this, *ring_);
    Detach();
}

void OverflowPacketQueue::Writer::Detach() {
    DropStorage(arena_);
    arena_ = nullptr;
    storage_ = nullptr;
    ring_ = nullptr;
    written_ = 0;
}

bool OverflowPacketQueue::Writer::InRingStorage() const { return arena_ == nullptr; }

uint64_t OverflowPacketQueue::Writer::Needed(uint64_t more) const {
    if (slots_ == 0) return more;
    if (!InRingStorage()) return gap_ + written_ + more;
    const auto occupied = [this](uint64_t head) { return next_ >= head ? next_ - head : next_ + slots_ - head; };
    uint64_t needed = occupied(ring_->seenHead_) + more;
    if (needed > usable_) {
        ring_->seenHead_ = ring_->head_.load(std::memory_order_acquire);
        needed = occupied(ring_->seenHead_) + more;
    }
    return needed;
}

bool OverflowPacketQueue::Writer::Reserve(uint64_t count) {
    if (ring_ == nullptr) return false;
    const bool inRing = InRingStorage();
    uint64_t gap = gap_;
    if (inRing && slots_ != 0) {
        // Writers judge room by the head they last saw: it must be the one
        // this check used, or a full ring would later look empty.
        const uint64_t head = ring_->head_.load(std::memory_order_acquire);
        ring_->seenHead_ = head;
        gap = (start_ + slots_ - head) % slots_;
    }
    const uint64_t need = gap + written_ + count;
    if (slots_ != 0 && need <= usable_) return true;
    const uint64_t maxSlots = ring_->maxSlots_;
    if (slots_ == 0 || slots_ >= maxSlots) return false;
    uint64_t grown = slots_;
    while (grown - 1 < need) {
        if (grown >= maxSlots) return false;
        grown = std::min(grown * 2, maxSlots);
    }
    Arena* arena = MakeStorage(grown, ring_->budget_);
    if (arena == nullptr) return false;
    Entry* storage = SlotsOf(arena);
    for (uint64_t i = 0; i < written_; ++i) {
        Entry& from = storage_[inRing ? (start_ + i) % slots_ : gap_ + i];
        Entry& to = storage[gap + i];
        to.word = from.word;
        to.span = std::move(from.span);
    }
    DropStorage(arena_);
    arena_ = arena;
    storage_ = storage;
    slots_ = grown;
    usable_ = grown - 1;
    gap_ = gap;
    next_ = gap + written_;
    return true;
}

void OverflowPacketQueue::Writer::Spill(void* word, Memory::ArenaSpan&& span) {
    Entry entry;
    entry.word = word;
    entry.span = std::move(span);
    ring_->AppendOverflow(&entry, 1);
}

void OverflowPacketQueue::Writer::Push(void* word, Memory::ArenaSpan&& span) {
    // Entries already waiting in the overflow come out first, so new ones
    // queue behind them.
    if (spilling_ || ring_->overflowCount() != 0) {
        Spill(word, std::move(span));
        return;
    }
    if (Needed(1) > usable_ && !Reserve(1)) {
        MoveInto(*this, *ring_);
        spilling_ = true;
        Spill(word, std::move(span));
        return;
    }
    Entry& slot = storage_[next_];
    slot.word = word;
    slot.span = std::move(span);
    ++written_;
    // Storage of the writer's own never wraps: it was sized for its entries.
    if (++next_ == slots_) next_ = 0;
}

// ---- reader

OverflowPacketQueue::Reader::Reader(OverflowPacketQueue& ring) : ring_(&ring) {
    ring.gate_.ReadLock();
    overflowSeen_ = ring.overflowCount_.load(std::memory_order_acquire);
    if (overflowSeen_ != 0) {
        std::lock_guard<std::mutex> hold(ring.overflowLock_);
        position_ = ring.head_.load(std::memory_order_relaxed);
        tail_ = ring.tail_.load(std::memory_order_acquire);
    } else {
        position_ = ring.head_.load(std::memory_order_relaxed);
        tail_ = ring.tail_.load(std::memory_order_acquire);
    }
}

bool OverflowPacketQueue::Reader::Take(Entry& out) {
    if (ring_ == nullptr) return false;
    OverflowPacketQueue& ring = *ring_;
    if (position_ != tail_) {
        Entry& slot = ring.storage_[position_];
        out.word = slot.word;
        out.span = std::move(slot.span);
        if (++position_ == ring.slots_) position_ = 0;
        return true;
    }
    if (overflowTaken_ < overflowSeen_) {
        if (overflowBatch_.empty()) {
            overflowBatch_.reserve(overflowSeen_);
            std::lock_guard<std::mutex> hold(ring.overflowLock_);
            for (uint64_t i = 0; i < overflowSeen_; ++i) overflowBatch_.push_back(std::move(ring.overflow_[i]));
        }
        Entry& waiting = overflowBatch_[overflowTaken_];
        out.word = waiting.word;
        out.span = std::move(waiting.span);
        ++overflowTaken_;
        return true;
    }
    return false;
}

void OverflowPacketQueue::Reader::Close() {
    if (ring_ == nullptr) return;
    OverflowPacketQueue& ring = *ring_;
    ring.head_.store(position_, std::memory_order_release);
    if (!overflowBatch_.empty()) {
        {
            std::lock_guard<std::mutex> hold(ring.overflowLock_);
            for (uint64_t i = overflowTaken_; i < overflowSeen_; ++i) ring.overflow_[i] = std::move(overflowBatch_[i]);
            ring.overflow_.erase(ring.overflow_.begin(), ring.overflow_.begin() + static_cast<ptrdiff_t>(overflowTaken_));
        }
        ring.overflowCount_.fetch_sub(overflowTaken_, std::memory_order_acq_rel);
        overflowBatch_.clear();
    }
    ring.gate_.ReadUnlock();
    ring_ = nullptr;
}
