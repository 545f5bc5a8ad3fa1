/*
 * Caches file pieces in memory, with a map for lookup and a linked list running from the most to
 * the least recently used. A piece tracks which of its sub-blocks hold data, and reads get a view
 * that shares its buffer, so evicting a piece doesn't invalidate views already given out.
 * Insertions go through Enter, which keeps map, list and byte count in step, followed by Trim,
 * which evicts from the old end. The code here takes no lock, so calls on one cache must not
 * overlap.
 */
#include "fs/DiskIOCache.h"

#include <algorithm>
#include <utility>

#include "fs/DiskBuffer.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kDiskIOCacheSource = QS_ASSERT_SOURCE("fs/DiskIOCache");
constexpr int kLineWriteOutside = 18;
constexpr int kLineWriteUnaligned = 19;
constexpr int kLineReservedTwice = 102;

}  // namespace

// A piece smaller than kSubBlockSize is a single sub-block of its own size. Size 0 gives no
// sub-blocks and avoids the division by zero.
CachePiece::CachePiece(const TorrentFile* file, uint64_t piece, uint64_t size, AlignedBuf&& buffer,
                       uint64_t bufferOffset)
    : buffer_(std::move(buffer)),
      bufferOffset_(bufferOffset),
      file_(file),
      piece_(piece),
      size_(size),
      subBlockSize_(std::min(size, kSubBlockSize)),
      // Rounded up: a file's last piece need not be a multiple of a sub-block.
      subBlocks_(subBlockSize_ != 0 ? (size + subBlockSize_ - 1) / subBlockSize_ : 0) {
    // Past 64 sub-blocks one word of bits isn't enough: 65 need (65 + 63) / 64 = 2 words.
    // make_unique zeroes them, so no sub-block starts out valid.
    if (subBlocks_ > 64) heapValid_ = std::make_unique<uint64_t[]>((subBlocks_ + 63) / 64);
}

// The range is marked valid before the caller has filled it, so the bytes must be written before
// the piece is read.
uint8_t* CachePiece::GetWritePointer(uint64_t offset, uint64_t length) {
    // Comparing with size_ - offset instead of adding offset and length keeps a huge length from
    // wrapping past the check.
    if (length == 0 || offset > size_ || length > size_ - offset) AssertFailed(kDiskIOCacheSource, kLineWriteOutside, kAssertCode);
    if (offset % subBlockSize_ != 0) AssertFailed(kDiskIOCacheSource, kLineWriteUnaligned, kAssertCode);
    // With sub-blocks of 16 bytes, offset 16 and length 32 give 47 / 16 = 2, so bits 1 and 2 are
    // set.
    const uint64_t last = (offset + length - 1) / subBlockSize_;
    uint64_t* const valid = Valid();
    for (uint64_t i = offset / subBlockSize_; i <= last; ++i) valid[i / 64] |= uint64_t{1} << (i % 64);
    return buffer_.data() + bufferOffset_ + offset;
}

// checkLength selects the sub-blocks that must be valid, while viewLength sets where the returned
// span ends. Null means a miss or a range outside the piece.
std::shared_ptr<DiskBuffer> CachePiece::Read(uint64_t offset, uint64_t checkLength, uint64_t viewLength) const {
    // Offsets come from peers' requests: never a view outside the piece.
    if (buffer_.buffer == nullptr || checkLength == 0 || offset > size_ || checkLength > size_ - offset ||
        viewLength > size_ - offset) {
        return nullptr;
    }
    const uint64_t first = offset / subBlockSize_;
    const uint64_t last = (offset + checkLength - 1) / subBlockSize_;
    for (uint64_t i = first; i <= last; ++i) {
        if (!IsValid(i)) return nullptr;
    }
    // DiskBuffer wants the end of the data, not its length: bufferOffset_ 1000, offset 100 and
    // viewLength 50 give end 1150 and start 1100.
    return std::make_shared<DiskBuffer>(buffer_.buffer, bufferOffset_ + offset + viewLength, bufferOffset_ + offset);
}

bool CachePiece::IsComplete() const {
    for (uint64_t i = 0; i < subBlocks_; ++i) {
        if (!IsValid(i)) return false;
    }
    return true;
}

void CachePiece::MarkAllValid() {
    uint64_t* const valid = Valid();
    for (uint64_t i = 0; i < subBlocks_; ++i) valid[i / 64] |= uint64_t{1} << (i % 64);
}

DiskIOCache::DiskIOCache(int64_t capacity) : capacity_(capacity) {}

DiskIOCache::~DiskIOCache() = default;

// The head is the most recently used entry. The entry must not be linked already, and its address
// must stay fixed while it is, since the neighbours point at it.
void DiskIOCache::LinkAtHead(Entry& entry) {
    entry.prev = nullptr;
    entry.next = head_;
    if (head_ != nullptr) head_->prev = &entry;
    head_ = &entry;
    if (tail_ == nullptr) tail_ = &entry;
}

// An entry without a neighbour on one side is that end of the list, so head_ or tail_ moves
// instead.
void DiskIOCache::Unlink(Entry& entry) {
    (entry.prev != nullptr ? entry.prev->next : head_) = entry.next;
    (entry.next != nullptr ? entry.next->prev : tail_) = entry.prev;
    entry.prev = entry.next = nullptr;
}

void DiskIOCache::Erase(Map::iterator it) {
    used_ -= static_cast<int64_t>(it->second.size);
    Unlink(it->second);
    entries_.erase(it);
}

void DiskIOCache::Enter(const std::shared_ptr<CachePiece>& piece) {
    const Key key{piece->GetFile(), piece->GetPiece()};
    used_ += static_cast<int64_t>(piece->GetSize());
    auto [it, added] = entries_.try_emplace(key);
    Entry& entry = it->second;
    // A replaced entry gives back its old size and leaves its old place: with 100 used, putting 30
    // over 10 goes to 130, then 120.
    if (!added) {
        used_ -= static_cast<int64_t>(entry.size);
        Unlink(entry);
    }
    entry.piece = piece;
    entry.key = key;
    entry.size = piece->GetSize();
    entry.buffer = piece->GetBuffer();
    LinkAtHead(entry);
}

// A hit counts as a use and moves the entry to the head, away from eviction.
std::shared_ptr<CachePiece> DiskIOCache::Find(const TorrentFile* file, uint64_t piece) {
    auto it = entries_.find(Key{file, piece});
    if (it == entries_.end()) return nullptr;
    Entry& entry = it->second;
    if (head_ != &entry) {
        Unlink(entry);
        LinkAtHead(entry);
    }
    return entry.piece;
}

std::shared_ptr<CachePiece> DiskIOCache::GetOrCreate(const TorrentFile* file, uint64_t piece, uint64_t size) {
    // A piece already cached is returned as it is, and size is then ignored.
    if (auto found = Find(file, piece)) return found;
    AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(size, false);
    if (buffer == nullptr) return nullptr;
    auto created = std::make_shared<CachePiece>(file, piece, size, AlignedBuf(buffer, size), 0);
    Enter(created);
    // The new piece is at the head, so it is the last to be considered. Even if it is evicted, the
    // caller's pointer keeps it alive.
    Trim();
    return created;
}

std::shared_ptr<CachePiece> DiskIOCache::Put(const TorrentFile* file, uint64_t piece, uint64_t size,
                                             AlignedBuf&& buffer) {
    auto created = std::make_shared<CachePiece>(file, piece, size, std::move(buffer), 0);
    created->MarkAllValid();
    Enter(created);
    Trim();
    return created;
}

bool DiskIOCache::ReserveRange(const TorrentFile* file, uint64_t first, uint64_t end, uint64_t pieceSize) {
    if (end < first) return false;
    const uint64_t count = end - first;
    // A wrapped size would give a buffer too small for the pieces.
    if (pieceSize != 0 && count > UINT64_MAX / pieceSize) return false;
    // Checked for the whole range before anything is allocated or entered.
    for (uint64_t index = first; index < end; ++index) {
        if (entries_.count(Key{file, index}) != 0) AssertFailed(kDiskIOCacheSource, kLineReservedTwice, kAssertCode);
    }
    AlignedBuf shared(AlignedBufPool::Allocate(count * pieceSize, true), count * pieceSize);
    if (shared.buffer == nullptr) return false;
    for (uint64_t index = first; index < end; ++index) {
        // Each piece owns one reference to the common buffer, taken before its AlignedBuf is made.
        // With first 4 and pieceSize 100, piece 6 starts at offset 200.
        shared.buffer->refs.fetch_add(1, std::memory_order_relaxed);
        Enter(std::make_shared<CachePiece>(file, index, pieceSize, AlignedBuf(shared.buffer, shared.length),
                                           (index - first) * pieceSize));
    }
    Trim();
    return true;
}

void DiskIOCache::Unpin(const TorrentFile* file, uint64_t piece) {
    // The pin belongs to the buffer, so for pieces made by ReserveRange this unpins every piece
    // sharing it.
    if (auto found = Find(file, piece)) found->GetBuffer()->pinned = 0;
}

// Drops the piece even when it is pinned, unlike RemoveIfUnpinned.
void DiskIOCache::Remove(const TorrentFile* file, uint64_t piece) {
    auto it = entries_.find(Key{file, piece});
    if (it != entries_.end()) Erase(it);
}

void DiskIOCache::RemoveIfUnpinned(const TorrentFile* file, uint64_t piece) {
    auto it = entries_.find(Key{file, piece});
    if (it != entries_.end() && !it->second.piece->IsPinned()) Erase(it);
}

void DiskIOCache::RemoveFile(const TorrentFile* file) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken before Erase, which invalidates the current iterator.
        auto next = std::next(it);
        if (it->first.file == file) Erase(it);
        it = next;
    }
}

void DiskIOCache::Trim() {
    if (used_ <= capacity_) return;
    // Going down to 90% leaves room, so that the next insertion needn't trim again: with capacity
    // 1000, 1050 used shrinks to 900 or less.
    const double target = 0.9 * static_cast<double>(capacity_);
    Entry* entry = tail_;
    while (entry != nullptr && static_cast<double>(used_) > target) {
        Entry* towardsHead = entry->prev;
        // Pinned entries are passed over, so used_ can stay above the target when too much is
        // pinned.
        if (entry->buffer == nullptr || entry->buffer->pinned == 0) {
            used_ -= static_cast<int64_t>(entry->size);
            Unlink(*entry);
            // Copied because erasing destroys the entry that holds the key.
            const Key key = entry->key;
            entries_.erase(key);
        }
        entry = towardsHead;
    }
}
