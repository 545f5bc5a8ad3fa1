#include "net/ArenaByteQueue.h"

#include <algorithm>

namespace {
constexpr size_t kPreparedBlocks = 2;
constexpr uint64_t kPreparedBlockSize = 32768;
}  // namespace

ArenaByteQueue::ArenaByteQueue(const char* name) : blocks_(name, nullptr, kPreparedBlocks, kPreparedBlockSize) {}

ArenaByteQueue::~ArenaByteQueue() {
    for (Entry& entry : ring_) entry.block.Reset();
    overflow_.clear();
    current_.Reset();
}

uint8_t* ArenaByteQueue::Reserve(uint64_t n) {
    if (current_.empty() || free_ < n) {
        CommitCurrent();
        current_.Reset();
        write_ = uncommitted_ = nullptr;
        free_ = 0;
        Memory::Arena* arena = blocks_.FindFree(n);
        if (arena == nullptr) arena = blocks_.Add(std::max(kBlockSize, n));
        if (arena == nullptr) return nullptr;
        arena->refs.fetch_add(1, std::memory_order_relaxed);
        current_ = Memory::Arena::Ptr::ArenaRef(arena, arena->data);
        write_ = uncommitted_ = arena->data;
        free_ = arena->size;
    }
    uint8_t* room = write_;
    write_ += n;
    free_ -= n;
    return room;
}

void ArenaByteQueue::CommitCurrent() {
    if (write_ == uncommitted_) return;
    Entry entry;
    entry.data = uncommitted_;
    entry.length = static_cast<uint64_t>(write_ - uncommitted_);
    entry.block = current_.Share();
    uncommitted_ = write_;
    Append(std::move(entry));
}

void ArenaByteQueue::Append(Entry&& entry) {
    if (ringCount_ < kRingEntries && overflow_.empty()) {
        ring_[(head_ + ringCount_) % kRingEntries] = std::move(entry);
        ++ringCount_;
        return;
    }
    overflow_.push_back(std::move(entry));
    overflowCount_.store(overflow_.size(), std::memory_order_relaxed);
    overflowTotal_.fetch_add(1, std::memory_order_relaxed);
}

ArenaByteQueue::Entry* ArenaByteQueue::Front() {
    if (ringCount_ == 0 && overflow_.empty()) CommitCurrent();
    if (ringCount_ != 0) return &ring_[head_];
    if (!overflow_.empty()) return &overflow_.front();
    return nullptr;
}

void ArenaByteQueue::PopFront() {
    if (ringCount_ != 0) {
        ring_[head_] = Entry();
        head_ = (head_ + 1) % kRingEntries;
        --ringCount_;
        // The ring has room again: the oldest overflow entry moves in.
        if (!overflow_.empty()) {
            ring_[(head_ + ringCount_) % kRingEntries] = std::move(overflow_.front());
            ++ringCount_;
            overflow_.pop_front();
            overflowCount_.store(overflow_.size(), std::memory_order_relaxed);
        }
        return;
    }
    if (!overflow_.empty()) {
        overflow_.pop_front();
        overflowCount_.store(overflow_.size(), std::memory_order_relaxed);
    }
}
