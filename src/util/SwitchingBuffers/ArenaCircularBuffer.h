#pragma once
// A growable ring of fixed-size items between one producer and one consumer
// thread, its storage in a "circularBuffer" arena charged to the owner's
// budget. Appends, commits and takes take no lock; only the commit that
// replaces the storage (after the producer's view grew) upgrades the ring's
// spin lock, so that no reader is inside the old storage when it goes.
//
// Threads:
// - Producer: writes items at positions from the tail on through one
//   WriteView and publishes them with a release store of the tail (Commit).
//   Only the producer replaces the storage, so it reads slots_ and items_
//   without the lock.
// - Consumer: reads up to the tail it loaded (acquire) and writes only the
//   head. A consumer on another thread than the producer reads items through
//   a ReadView, which holds the lock in read mode; a consumer on the
//   producer's own thread may read without it (ReadView with lock = false).
// - Status lines read the indices under a read hold (Size).
// A thread must not commit a grown view while it holds a locked ReadView of
// the same ring: the commit waits for every other read hold to go.
// A view made without the lock (the producer is the only reader of items)
// publishes new storage without locking and skips the re-copy of what a
// consumer changed in place.
//
// Items are copied bytewise when the storage grows, so T must be trivially
// copyable; Release (a callable on T&) gives back what an item holds when it
// is consumed or cleared, never when old storage is dropped after growth.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/memory/MemArena.h"
#include "util/threads/SpinRWLock.h"

template <class T>
struct ArenaRingKeep {
    void operator()(T&) const noexcept {}
};

template <class T, class Release = ArenaRingKeep<T>>
class ArenaCircularBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring items are copied bytewise when the ring grows");

public:
    // Room for `capacity` items (capacity + 1 slots); grows by doubling up to
    // `largestSlots` slots. Without storage the ring has capacity 0.
    ArenaCircularBuffer(uint64_t capacity, uint64_t largestSlots, Memory::ArenaBudget* owner)
        : largest_(std::max(largestSlots, capacity + 1)), owner_(owner) {
        storage_ = MakeStorage(capacity + 1, owner);
        if (storage_ != nullptr) {
            slots_ = capacity + 1;
            capacity_ = capacity;
            items_ = ItemsOf(storage_);
        } else {
            slots_ = 1;
            capacity_ = 0;
        }
    }
    ~ArenaCircularBuffer() {
        {
            SpinRWLock::ReadHold hold(lock_);
            ClearHeld();
        }
        DropStorage(storage_);
    }
    ArenaCircularBuffer(const ArenaCircularBuffer&) = delete;
    ArenaCircularBuffer& operator=(const ArenaCircularBuffer&) = delete;

    // Items between two slot indices of a ring of `slots` slots.
    static uint64_t CountBetween(uint64_t head, uint64_t tail, uint64_t slots) {
        return tail >= head ? tail - head : tail + slots - head;
    }

    // Any thread: the number of items, read under a read hold.
    uint64_t Size() {
        SpinRWLock::ReadHold hold(lock_);
        return CountBetween(head_.load(std::memory_order_acquire), tail_.load(std::memory_order_acquire), slots_);
    }
    // Producer thread (or under a read hold): the storage geometry.
    uint64_t slotCount() const { return slots_; }
    uint64_t largestSlotCount() const { return largest_; }
    uint64_t capacity() const { return capacity_; }
    SpinRWLock& lock() { return lock_; }

    // Producer or consumer, no other thread active: releases every item and
    // empties the ring.
    void Clear() {
        SpinRWLock::ReadHold hold(lock_);
        ClearHeld();
    }

    // Owner thread, no view open: releases what is left and puts the ring in
    // new storage with room for `capacity` items (0 when it cannot be made),
    // head and tail at slot 0. The old storage goes first, so that a budget
    // near its limit can hold the new one.
    void ReplaceStorage(uint64_t capacity) {
        lock_.ReadLock();
        {
            SpinRWLock::UpgradeGuard exclusive(&lock_);
            ClearHeld();
            DropStorage(storage_);
            storage_ = MakeStorage(capacity + 1, owner_);
            items_ = storage_ != nullptr ? ItemsOf(storage_) : nullptr;
            slots_ = storage_ != nullptr ? capacity + 1 : 1;
            capacity_ = storage_ != nullptr ? capacity : 0;
            head_.store(0, std::memory_order_release);
            tail_.store(0, std::memory_order_release);
        }
        lock_.ReadUnlock();
    }

    // Test and owner access to the raw indices (slot numbers).
    uint64_t headSlot() const { return head_.load(std::memory_order_acquire); }
    uint64_t tailSlot() const { return tail_.load(std::memory_order_acquire); }
    // Owner set-up only (no view open, no consumer running): places the
    // empty ring's indices, as a ring that has been used would have them.
    void PlaceEmptyAt(uint64_t slot) {
        head_.store(slot % slots_, std::memory_order_relaxed);
        tail_.store(slot % slots_, std::memory_order_release);
    }

    // The consumer's session: the items published when it opened, and the
    // consumption of the first ones.
    class ReadView {
    public:
        explicit ReadView(ArenaCircularBuffer& ring, bool lock = true) : ring_(&ring), locked_(lock) {
            if (locked_) ring.lock_.ReadLock();
            head_ = ring.head_.load(std::memory_order_relaxed);
            tail_ = ring.tail_.load(std::memory_order_acquire);
        }
        ~ReadView() {
            if (locked_) ring_->lock_.ReadUnlock();
        }
        ReadView(const ReadView&) = delete;
        ReadView& operator=(const ReadView&) = delete;

        uint64_t size() const { return CountBetween(head_, tail_, ring_->slots_); }
        bool empty() const { return head_ == tail_; }
        // The i-th unconsumed item; the consumer may change it in place.
        T& operator[](uint64_t i) {
            // head_ and i are below the slot count: one subtraction wraps.
            uint64_t slot = head_ + i;
            if (slot >= ring_->slots_) slot -= ring_->slots_;
            return ring_->items_[slot];
        }

        // Releases the first n items (at most size()) and moves the head past
        // them.
        void Consume(uint64_t n) {
            n = std::min(n, size());
            if (n == 0) return;
            Release release;
            for (uint64_t i = 0; i < n; ++i) release((*this)[i]);
            head_ = (head_ + n) % ring_->slots_;
            ring_->head_.store(head_, std::memory_order_release);
        }

    private:
        ArenaCircularBuffer* ring_;
        bool locked_;
        uint64_t head_ = 0;
        uint64_t tail_ = 0;
    };

    // The producer's session. Positions are logical: the view's head is the
    // ring's head slot when opened, its tail is unwrapped (at least the
    // head), and position p lives in slot p mod the view's slot count.
    // Once a view with the lock has grown, its storage holds only the items
    // it has not published yet until the commit brings the others over: the
    // producer reads published items through a ReadView, not through At.
    class WriteView {
    public:
        static constexpr uint64_t kNoLimit = ~uint64_t(0);

        WriteView() = default;
        // lock = false: the ring's consumer never reads items on another
        // thread, so new storage is published without locking.
        explicit WriteView(ArenaCircularBuffer& ring, bool lock = true) { Open(ring, lock); }
        ~WriteView() { Close(); }
        WriteView(WriteView&& other) noexcept { TakeOver(other); }
        // Commits what this view held, then takes over the other's session.
        WriteView& operator=(WriteView&& other) noexcept {
            if (this != &other) {
                Commit();
                Close();
                TakeOver(other);
            }
            return *this;
        }
        WriteView(const WriteView&) = delete;
        WriteView& operator=(const WriteView&) = delete;

        void Open(ArenaCircularBuffer& ring, bool lock = true) {
            Close();
            ring_ = &ring;
            lock_ = lock ? &ring.lock_ : nullptr;
            Resync();
        }
        // Drops the storage reference; what was not committed stays
        // unpublished.
        void Close() {
            if (ring_ == nullptr) return;
            DropOwnStorage();
            storage_ = nullptr;
            items_ = nullptr;
            ring_ = nullptr;
        }
        bool attached() const { return ring_ != nullptr; }

        uint64_t head() const { return head_; }
        uint64_t tail() const { return tail_; }
        uint64_t slotCount() const { return slots_; }
        uint64_t capacity() const { return capacity_; }
        uint64_t count() const { return tail_ - head_; }

        // Makes room for the item at logical position `position`, growing the
        // view's storage; false when the ring cannot hold it.
        bool Reserve(uint64_t position) {
            if (ring_ == nullptr || position < head_) return false;
            if (capacity_ >= position - head_ + 1) return true;
            // The consumer may have made room since the view last looked.
            if (storage_ == ring_->storage_ && Rebase() && position < head_) return false;
            const uint64_t needed = position - head_ + 1;
            if (capacity_ >= needed) return true;
            if (slots_ == 0 || slots_ >= largest_ || storage_ == nullptr) return false;
            uint64_t grown = std::min(largest_, 2 * slots_);
            while (grown - 1 < needed) {
                if (grown >= largest_) return false;
                grown = std::min(largest_, 2 * grown);
            }
            Memory::Arena* arena = MakeStorage(grown, ring_->owner_);
            if (arena == nullptr) return false;
            T* fresh = ItemsOf(arena);
            // With a consumer on another thread, the published items may be
            // changed in place while this copy runs: they are copied only at
            // the commit, under the writer flag. Copying them here too would
            // read what the consumer writes.
            const uint64_t from = lock_ != nullptr ? std::max(head_, openedTail_) : head_;
            CopyRange(items_, slots_, fresh, grown, from, tail_);
            DropOwnStorage();
            storage_ = arena;
            items_ = fresh;
            slots_ = grown;
            capacity_ = grown - 1;
            return true;
        }
        // The item at a logical position already reserved.
        T& At(uint64_t position) { return items_[position % slots_]; }
        // Moves the tail to `position` (at most head + capacity), so that the
        // items before it are published at the next commit.
        void SetTail(uint64_t position) { tail_ = std::max(tail_, position); }

        // An append is refused once more than `limit` items would be queued,
        // counted against the head as the ring has it now.
        void SetLimit(uint64_t limit) {
            limit_ = limit;
            limitHead_ = CurrentHead();
        }
        // Appends one item at the tail; false when it is refused (limit, or
        // no room and no growth).
        bool Append(const T& item) {
            if (limit_ != kNoLimit && tail_ - limitHead_ >= limit_) {
                limitHead_ = CurrentHead();
                if (tail_ - limitHead_ >= limit_) return false;
            }
            if (!Reserve(tail_)) return false;
            At(tail_) = item;
            ++tail_;
            return true;
        }

        // Publishes the items written since the last commit and, when the
        // view grew, its storage.
        void Commit() {
            if (ring_ == nullptr) return;
            ArenaCircularBuffer& ring = *ring_;
            if (storage_ == ring.storage_) {
                ring.tail_.store(tail_ % slots_, std::memory_order_release);
                openedTail_ = tail_;
                return;
            }
            if (lock_ != nullptr) {
                lock_->ReadLock();
                SpinRWLock::UpgradeGuard exclusive(lock_);
                Publish(true);
                exclusive.Release();
                lock_->ReadUnlock();
            } else {
                Publish(false);
            }
            Resync();
        }

    private:
        void TakeOver(WriteView& other) {
            ring_ = std::exchange(other.ring_, nullptr);
            lock_ = other.lock_;
            head_ = other.head_;
            tail_ = other.tail_;
            openedTail_ = other.openedTail_;
            items_ = std::exchange(other.items_, nullptr);
            storage_ = std::exchange(other.storage_, nullptr);
            slots_ = other.slots_;
            largest_ = other.largest_;
            capacity_ = other.capacity_;
            limit_ = other.limit_;
            limitHead_ = other.limitHead_;
        }

        // Head as a logical position of this view (at least head_).
        uint64_t CurrentHead() const {
            const uint64_t h = ring_->head_.load(std::memory_order_acquire);
            const uint64_t base = head_ - head_ % ring_->slots_;
            uint64_t p = base + h;
            if (p < head_) p += ring_->slots_;
            return p;
        }

        // Drops the reference of storage the view grew into; the ring's own
        // storage is not the view's to drop.
        void DropOwnStorage() {
            if (storage_ != ring_->storage_) DropStorage(storage_);
        }

        // Moves the view's head up to the ring's, while the view still
        // writes into the ring's own storage.
        bool Rebase() {
            const uint64_t h = CurrentHead();
            if (h == head_) return false;
            head_ = h;
            if (limitHead_ < head_) limitHead_ = head_;
            return true;
        }

        // Re-reads the ring after opening or after a commit that moved it
        // into new storage.
        void Resync() {
            ArenaCircularBuffer& ring = *ring_;
            if (storage_ != ring.storage_) DropStorage(storage_);
            // Only the producer replaces the ring's storage, so a view in it
            // needs no reference of its own.
            storage_ = ring.storage_;
            items_ = ring.items_;
            slots_ = ring.slots_;
            largest_ = ring.largest_;
            capacity_ = ring.capacity_;
            head_ = ring.head_.load(std::memory_order_acquire);
            tail_ = ring.tail_.load(std::memory_order_relaxed);
            if (tail_ < head_) tail_ += slots_;
            openedTail_ = tail_;
            limitHead_ = head_;
        }

        // Moves the view's storage into the ring; `recopy` carries over what
        // the consumer changed in place since the view grew.
        void Publish(bool recopy) {
            ArenaCircularBuffer& ring = *ring_;
            const uint64_t oldSlots = ring.slots_;
            uint64_t h = ring.head_.load(std::memory_order_acquire);
            const uint64_t base = head_ - head_ % oldSlots;
            h += base;
            if (h < head_) h += oldSlots;
            if (recopy && ring.items_ != nullptr) CopyRange(ring.items_, oldSlots, items_, slots_, h, openedTail_);
            Memory::Arena* old = ring.storage_;
            ring.storage_ = storage_;
            ring.items_ = items_;
            ring.slots_ = slots_;
            ring.capacity_ = capacity_;
            ring.head_.store(h % slots_, std::memory_order_release);
            ring.tail_.store(tail_ % slots_, std::memory_order_release);
            // The view's reference became the ring's.
            storage_ = nullptr;
            DropStorage(old);
        }

        ArenaCircularBuffer* ring_ = nullptr;
        SpinRWLock* lock_ = nullptr;
        uint64_t head_ = 0;
        uint64_t tail_ = 0;
        uint64_t openedTail_ = 0;
        T* items_ = nullptr;
        Memory::Arena* storage_ = nullptr;
        uint64_t slots_ = 0;
        uint64_t largest_ = 0;
        uint64_t capacity_ = 0;
        uint64_t limit_ = kNoLimit;
        uint64_t limitHead_ = 0;
    };

private:
    static T* ItemsOf(Memory::Arena* arena) { return reinterpret_cast<T*>(arena->data); }
    static Memory::Arena* MakeStorage(uint64_t slots, Memory::ArenaBudget* owner) {
        if (slots == 0) return nullptr;
        Memory::Arena* arena = Memory::Arena::Create("circularBuffer", owner, slots * sizeof(T), false);
        if (arena == nullptr) return nullptr;
        std::memset(arena->data, 0, slots * sizeof(T));
        arena->refs.store(1, std::memory_order_relaxed);
        return arena;
    }
    static void DropStorage(Memory::Arena* arena) {
        if (arena == nullptr || arena->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        Memory::Arena::Destroy(arena);
    }
    // Copies the items at logical positions [from, to) between storages of
    // different slot counts, in pieces cut at the wrap points of both.
    static void CopyRange(const T* src, uint64_t srcSlots, T* dst, uint64_t dstSlots, uint64_t from, uint64_t to) {
        while (from < to) {
            const uint64_t s = from % srcSlots;
            const uint64_t d = from % dstSlots;
            const uint64_t run = std::min({to - from, srcSlots - s, dstSlots - d});
            std::memcpy(static_cast<void*>(dst + d), static_cast<const void*>(src + s), run * sizeof(T));
            from += run;
        }
    }
    void ClearHeld() {
        uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        if (items_ == nullptr) return;
        Release release;
        while (head != tail) {
            release(items_[head]);
            head = (head + 1) % slots_;
        }
        head_.store(head, std::memory_order_release);
    }

    // The consumer's and the producer's words on cache lines of their own.
    static constexpr size_t kCacheLine = 64;
    alignas(kCacheLine) std::atomic<uint64_t> head_{0};
    alignas(kCacheLine) std::atomic<uint64_t> tail_{0};
    // Replaced only by a commit of a grown view, under the writer flag.
    alignas(kCacheLine) uint64_t slots_ = 0;
    uint64_t largest_ = 0;
    uint64_t capacity_ = 0;
    T* items_ = nullptr;
    Memory::Arena* storage_ = nullptr;
    Memory::ArenaBudget* owner_ = nullptr;
    SpinRWLock lock_;
};
