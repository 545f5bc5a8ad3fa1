/*
 * Passes entries from a writer session through the ring, and through a locked deque once the ring
 * refuses one. A reader session fixes how much it will hand out when it opens, gives ring entries
 * before overflow entries, and gives the room back in Close. Order holds because a writer commits
 * its ring entries before it spills, and stays off the ring until readers have brought the
 * overflow count back to zero.
 */
#include "net/OverflowPacketQueue.h"

#include <utility>

using Memory::Arena;

static_assert(sizeof(OverflowPacketQueue::Slot) == sizeof(OverflowPacketQueue::Entry),
              "a slot takes what an entry takes, so budgets sized in entries still hold");

namespace {

// Copies the owner's two words without taking the buffer over: until Push calls Forget, the span
// is still the owner.
OverflowPacketQueue::Slot SlotOf(void* word, const Memory::ArenaSpan& span) {
    return OverflowPacketQueue::Slot{word, span.data, span.length, span.owner.get(), span.owner.tagword()};
}

}  // namespace

// Rebuilds the owner from its two words and drops it. The empty mark makes a second pass over the
// same slot do nothing.
void OverflowPacketQueue::ReleaseSlot::operator()(Slot& slot) const noexcept {
    if (slot.ownerTag == Arena::Ptr::kEmptyWord) return;
    Arena::Ptr owner = Arena::Ptr::Adopt(slot.owner, slot.ownerTag);
    owner.Reset();
    slot.ownerTag = Arena::Ptr::kEmptyWord;
}

// ---- queue

OverflowPacketQueue::OverflowPacketQueue(uint64_t slots, uint64_t maxSlots, Memory::ArenaBudget* budget)
    : ring_(slots > 0 ? slots - 1 : 0, maxSlots, budget) {}

// One reader session drains both ring and overflow; its scope ends first, so its view is closed
// before the ring is destroyed.
OverflowPacketQueue::~OverflowPacketQueue() {
    {
        Reader reader(*this);
        Entry entry;
        while (reader.Take(entry)) entry.span.Reset();
    }
    overflow_.clear();
}

void OverflowPacketQueue::AppendOverflow(Entry* entries, size_t count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> hold(overflowLock_);
        for (size_t i = 0; i < count; ++i) overflow_.push_back(std::move(entries[i]));
    }
    // Counted only after the entries are in the deque, so a reader that sees a count of n finds at
    // least n entries there.
    overflowCount_.fetch_add(count, std::memory_order_acq_rel);
    slowCount_.fetch_add(1, std::memory_order_relaxed);
}

// A writer attached to another queue, or to none, is left alone.
void OverflowPacketQueue::MoveInto(Writer& writer, OverflowPacketQueue& ring) {
    if (writer.queue_ != &ring) return;
    writer.spilling_ = false;
    writer.view_.Commit();
}

// ---- writer

OverflowPacketQueue::Writer::Writer(Writer&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), view_(std::move(other.view_)), spilling_(other.spilling_) {}

OverflowPacketQueue::Writer& OverflowPacketQueue::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        Reset();
        queue_ = std::exchange(other.queue_, nullptr);
        view_ = std::move(other.view_);
        spilling_ = other.spilling_;
    }
    return *this;
}

void OverflowPacketQueue::Writer::Attach(OverflowPacketQueue& ring) {
    if (queue_ != nullptr) Reset();
    queue_ = &ring;
    // Only writers move the tail, and they take turns.
    view_.Open(ring.ring_, true);
    spilling_ = false;
}

void OverflowPacketQueue::Writer::Reset() {
    if (queue_ == nullptr) return;
    MoveInto(*this, *queue_);
    view_.Close();
    queue_ = nullptr;
}

bool OverflowPacketQueue::Writer::Reserve(uint64_t count) {
    if (queue_ == nullptr) return false;
    if (count == 0) return true;
    // The view is given the position of the last entry wanted: tail 10 and count 3 ask for 12. A
    // count of 0 returned earlier, as the subtraction would wrap at tail 0.
    return view_.Reserve(view_.tail() + count - 1);
}

void OverflowPacketQueue::Writer::Spill(void* word, Memory::ArenaSpan&& span) {
    Entry entry;
    entry.word = word;
    entry.span = std::move(span);
    queue_->AppendOverflow(&entry, 1);
}

// The writer must be attached, since queue_ is used unchecked.
void OverflowPacketQueue::Writer::Push(void* word, Memory::ArenaSpan&& span) {
    // Entries already waiting in the overflow come out first, so new ones
    // queue behind them.
    if (spilling_ || queue_->overflowCount() != 0) {
        Spill(word, std::move(span));
        return;
    }
    if (!view_.Append(SlotOf(word, span))) {
        // Commit first, so that a reader that sees the spilled entry also sees the ring entries
        // before it. MoveInto clears spilling_, so the flag is set after it.
        MoveInto(*this, *queue_);
        spilling_ = true;
        Spill(word, std::move(span));
        return;
    }
    // The slot owns the buffer now.
    span.owner.Forget();
    span.data = nullptr;
    span.length = 0;
}

// ---- reader

OverflowPacketQueue::Reader::Reader(OverflowPacketQueue& ring) : queue_(&ring) {
    // Entries spilled after this load are left for a later session.
    overflowSeen_ = ring.overflowCount_.load(std::memory_order_acquire);
    if (overflowSeen_ != 0) {
        // The ring entries written before the overflow ones are committed
        // before they spilled: read the tail after the count.
        std::lock_guard<std::mutex> hold(ring.overflowLock_);
        view_.emplace(ring.ring_, true);
    } else {
        view_.emplace(ring.ring_, true);
    }
    available_ = view_->size();
}

bool OverflowPacketQueue::Reader::Take(Entry& out) {
    if (queue_ == nullptr) return false;
    if (taken_ < available_) {
        Slot& slot = (*view_)[taken_++];
        out.word = slot.word;
        out.span = Memory::ArenaSpan(slot.data, slot.length, Arena::Ptr::Adopt(slot.owner, slot.ownerTag));
        // Ownership has moved to out; without the mark, releasing the slot would give the buffer
        // back a second time.
        slot.ownerTag = Arena::Ptr::kEmptyWord;
        return true;
    }
    if (overflowTaken_ < overflowSeen_) {
        OverflowPacketQueue& ring = *queue_;
        if (overflowBatch_.empty()) {
            overflowBatch_.reserve(overflowSeen_);
            std::lock_guard<std::mutex> hold(ring.overflowLock_);
            // The moved-from entries stay in the deque as placeholders, so indexes hold while
            // writers append behind them.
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
    if (queue_ == nullptr) return;
    OverflowPacketQueue& ring = *queue_;
    view_->Consume(taken_);
    if (!overflowBatch_.empty()) {
        {
            std::lock_guard<std::mutex> hold(ring.overflowLock_);
            // With 5 seen and 2 taken, entries 2 to 4 return to their old places and the first two
            // are erased.
            for (uint64_t i = overflowTaken_; i < overflowSeen_; ++i) ring.overflow_[i] = std::move(overflowBatch_[i]);
            ring.overflow_.erase(ring.overflow_.begin(), ring.overflow_.begin() + static_cast<ptrdiff_t>(overflowTaken_));
        }
        // Lowered after the erase: at zero, writers may use the ring again.
        ring.overflowCount_.fetch_sub(overflowTaken_, std::memory_order_acq_rel);
        overflowBatch_.clear();
    }
    view_.reset();
    queue_ = nullptr;
}
