#include "fs/tree/FileEntryArray.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kArraySource = QS_ASSERT_SOURCE("fs/tree/FileEntryArray");
constexpr int kLineHeaderTooLarge = 9;
constexpr int kLineMainLeft = 142;
constexpr int kLinePendingLeft = 143;
constexpr int kLineIndexLeft = 144;
constexpr int kLineHeaderLength = 375;
// Our own: the allocator refused a block, RemoveIf without a predicate.
constexpr int kLineBlockRefused = 400;
constexpr int kLineNoPredicate = 401;

constexpr uint32_t kMaxHeader = 64;
constexpr uint32_t kHeaderShift = 58;
constexpr uint64_t kCountMask = 0xFFFFFFFF;
constexpr size_t kWord = 8;
constexpr size_t kSlotSize = 8;
constexpr size_t kPendingSlotSize = 16;
// A pending part holds at most main count / 16 children.
constexpr uint32_t kPendingDivisor = 16;

// A pending child and the lower bound of its name in the main part.
struct PendingSlot {
    SyncFileEntry* entry;
    uint32_t position;
    uint32_t unused;
};
static_assert(sizeof(PendingSlot) == kPendingSlotSize);

uint32_t HeaderOf(const uint64_t* block) { return block ? static_cast<uint32_t>(*block >> kHeaderShift) : 0; }
size_t HeaderArea(uint32_t header) { return (header + kWord - 1) & ~(kWord - 1); }
uint8_t* SlotsOf(const uint64_t* block) {
    return reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(block)) + kWord + HeaderArea(HeaderOf(block));
}
SyncFileEntry** MainSlots(const uint64_t* block) { return reinterpret_cast<SyncFileEntry**>(SlotsOf(block)); }
PendingSlot* PendingSlots(const uint64_t* block) { return reinterpret_cast<PendingSlot*>(SlotsOf(block)); }
uint32_t CountOf(const uint64_t* block) { return block ? static_cast<uint32_t>(*block & kCountMask) : 0; }
void SetCountOf(uint64_t* block, uint32_t count) { *block = (*block & ~kCountMask) | count; }

// The name without its NUL, read straight from the blob: the first field, so
// it is found without a walk. Lookups call this for every probe.
std::string_view NameKey(const SyncFileEntry* e) {
    const uint8_t* p = FileEntryExtra(e).Get(0);
    if (p == nullptr) return {};
    const uint32_t n = uint32_t{p[-2]} | uint32_t{p[-1]} << 8;
    if (n == 0 || p[n - 1] != 0) return {};
    return std::string_view(reinterpret_cast<const char*>(p), n - 1);
}

std::string_view DiskKey(const SyncFileEntry* e) { return e->GetNameOnDiskOrNameView(); }

// The entry of slot i of a part whose slots are stride bytes apart.
const SyncFileEntry* EntryAt(const uint8_t* slots, size_t stride, uint32_t i) {
    const SyncFileEntry* e;
    std::memcpy(&e, slots + i * stride, sizeof(e));
    return e;
}

// Binary search: the slot with the key, or the lower bound.
template <std::string_view (*Key)(const SyncFileEntry*)>
uint32_t Search(const uint64_t* block, size_t stride, std::string_view key, bool* found) {
    const uint8_t* slots = block ? SlotsOf(block) : nullptr;
    uint32_t lo = 0, hi = CountOf(block);
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        // Both records the next step may read are fetched while this one is
        // compared: each step otherwise waits for a record, then its blob.
        if (hi - lo > 2) {
            const SyncFileEntry* left = EntryAt(slots, stride, lo + (mid - lo) / 2);
            const SyncFileEntry* right = EntryAt(slots, stride, mid + 1 + (hi - mid - 1) / 2);
            __builtin_prefetch(left);
            __builtin_prefetch(reinterpret_cast<const char*>(left) + sizeof(SyncFileEntry) - 1);
            __builtin_prefetch(right);
            __builtin_prefetch(reinterpret_cast<const char*>(right) + sizeof(SyncFileEntry) - 1);
        }
        const int c = key.compare(Key(EntryAt(slots, stride, mid)));
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    *found = false;
    return lo;
}

uint64_t* NewBlock(uint32_t header, BaseAllocator& allocator) {
    // The smallest k * granularity - control block that holds the first
    // word and the header area, so a block and its control block fill whole
    // granules.
    const size_t g = allocator.GetBlockGranularity();
    const size_t c = allocator.GetControlBlockSize();
    const size_t need = kWord + HeaderArea(header);
    const size_t size = (need + c + g - 1) / g * g - c;
    void* p = allocator.Alloc(size);
    if (p == nullptr) AssertFailed(kArraySource, kLineBlockRefused, kAssertCode);
    std::memset(p, 0, size);
    auto* block = static_cast<uint64_t*>(p);
    *block = uint64_t{header} << kHeaderShift;
    return block;
}

// Grows the block to hold need bytes: at least by increment, so repeated
// insertions reallocate only logarithmically often.
uint64_t* Reserve(uint64_t* block, size_t need, size_t increment, BaseAllocator& allocator) {
    const size_t allocated = allocator.GetAllocatedSize(block);
    if (allocated >= need) return block;
    const size_t size = std::max({need, allocated + increment, allocator.GetBlockGranularity()});
    void* p = allocator.Realloc(block, size);
    if (p == nullptr) AssertFailed(kArraySource, kLineBlockRefused, kAssertCode);
    return static_cast<uint64_t*>(p);
}

// Makes room for one more slot of the given size at position at.
uint8_t* OpenSlot(uint64_t*& block, size_t slotSize, uint32_t at, BaseAllocator& allocator) {
    const uint32_t count = CountOf(block);
    block = Reserve(block, kWord + HeaderArea(HeaderOf(block)) + slotSize * (count + 1), slotSize * count, allocator);
    uint8_t* slots = SlotsOf(block);
    std::memmove(slots + (at + 1) * slotSize, slots + at * slotSize, (count - at) * slotSize);
    SetCountOf(block, count + 1);
    return slots + at * slotSize;
}

void CloseSlot(uint64_t* block, size_t slotSize, uint32_t at) {
    const uint32_t count = CountOf(block);
    uint8_t* slots = SlotsOf(block);
    std::memmove(slots + at * slotSize, slots + (at + 1) * slotSize, (count - at - 1) * slotSize);
    SetCountOf(block, count - 1);
}

void DeleteChild(SyncFileEntry* child, BaseAllocator& allocator) {
    child->Delete();
    allocator.Free(child);
}

}  // namespace

FileEntryArray::FileEntryArray(uint32_t headerSize, BaseAllocator& allocator) {
    if (headerSize >= kMaxHeader) AssertFailed(kArraySource, kLineHeaderTooLarge, kAssertCode);
    if (headerSize != 0) main_ = NewBlock(headerSize, allocator);
}

FileEntryArray::~FileEntryArray() {
    if (main_) AssertFailed(kArraySource, kLineMainLeft, kAssertCode);
    if (pending_) AssertFailed(kArraySource, kLinePendingLeft, kAssertCode);
    if (diskNames_) AssertFailed(kArraySource, kLineIndexLeft, kAssertCode);
}

bool FileEntryArray::Insert(SyncFileEntry* entry, BaseAllocator& allocator) {
    const std::string_view name = NameKey(entry);
    if (PendingCount() >= std::min(MainCount() / kPendingDivisor, kPendingThreshold)) Merge(allocator);
    bool found;
    const uint32_t position = Search<NameKey>(main_, kSlotSize, name, &found);
    if (found) return false;
    if (MainCount() < kPendingThreshold) {
        // An array made with no header has no block until its first child.
        if (main_ == nullptr) main_ = NewBlock(0, allocator);
        uint8_t* slot = OpenSlot(main_, kSlotSize, position, allocator);
        std::memcpy(slot, &entry, sizeof(entry));
        return true;
    }
    if (pending_ == nullptr) pending_ = NewBlock(HeaderOf(main_), allocator);
    const uint32_t at = Search<NameKey>(pending_, kPendingSlotSize, name, &found);
    if (found) return false;
    const PendingSlot value{entry, position, 0};
    std::memcpy(OpenSlot(pending_, kPendingSlotSize, at, allocator), &value, sizeof(value));
    return true;
}

void FileEntryArray::Merge(BaseAllocator& allocator) {
    const uint32_t p = PendingCount();
    if (p == 0) return;
    const uint32_t m = MainCount();
    main_ = Reserve(main_, kWord + HeaderArea(HeaderOf(main_)) + kSlotSize * (m + p), kSlotSize * m, allocator);
    SyncFileEntry** main = MainSlots(main_);
    const PendingSlot* pending = PendingSlots(pending_);
    // From the last pending child down: the main run at or after its
    // position moves up by the pending children not yet placed.
    uint32_t end = m;
    for (uint32_t j = p; j-- > 0;) {
        const uint32_t position = pending[j].position;
        std::memmove(main + position + j + 1, main + position, (end - position) * kSlotSize);
        main[position + j] = pending[j].entry;
        end = position;
    }
    SetCountOf(main_, m + p);
    allocator.Free(pending_);
    pending_ = nullptr;
}

FileEntryArray::Iterator FileEntryArray::FindPosition(std::string_view name) const {
    bool found = false;
    if (MainCount() != 0) {
        const uint32_t at = Search<NameKey>(main_, kSlotSize, name, &found);
        if (found) return Iterator(this, static_cast<int32_t>(at));
    }
    const uint32_t at = Search<NameKey>(pending_, kPendingSlotSize, name, &found);
    if (found) return Iterator(this, static_cast<int32_t>(MainCount() + at));
    return end();
}

SyncFileEntry* FileEntryArray::Find(std::string_view name) const {
    const Iterator it = FindPosition(name);
    return it.IsEnd() ? nullptr : At(static_cast<size_t>(it.Index()));
}

void FileEntryArray::Replace(SyncFileEntry* entry) {
    const std::string_view name = NameKey(entry);
    bool found;
    const uint32_t at = Search<NameKey>(main_, kSlotSize, name, &found);
    if (found) {
        MainSlots(main_)[at] = entry;
        return;
    }
    const uint32_t pendingAt = Search<NameKey>(pending_, kPendingSlotSize, name, &found);
    if (found) PendingSlots(pending_)[pendingAt].entry = entry;
}

void FileEntryArray::DropDiskName(SyncFileEntry* child, BaseAllocator& allocator) {
    if (diskNames_ && child->HasNameOnDisk()) RemoveDiskName(child, DiskKey(child), allocator);
}

void FileEntryArray::Remove(SyncFileEntry* entry, BaseAllocator& allocator) {
    Merge(allocator);
    bool found;
    const uint32_t at = Search<NameKey>(main_, kSlotSize, NameKey(entry), &found);
    if (!found) return;
    SyncFileEntry* child = MainSlots(main_)[at];
    CloseSlot(main_, kSlotSize, at);
    // The index must not keep a record that is about to be freed.
    DropDiskName(child, allocator);
    DeleteChild(child, allocator);
}

size_t FileEntryArray::RemoveIf(const std::function<bool(SyncFileEntry*)>& pred, BaseAllocator& allocator) {
    if (!pred) AssertFailed(kArraySource, kLineNoPredicate, kAssertCode);
    Merge(allocator);
    const uint32_t count = MainCount();
    if (count == 0) return 0;
    SyncFileEntry** slots = MainSlots(main_);
    std::vector<SyncFileEntry*> removed;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pred(slots[i])) removed.push_back(slots[i]);
        else slots[kept++] = slots[i];
    }
    SetCountOf(main_, kept);
    for (SyncFileEntry* child : removed) {
        DropDiskName(child, allocator);
        DeleteChild(child, allocator);
    }
    return removed.size();
}

void FileEntryArray::Clear(BaseAllocator& allocator) {
    const uint32_t m = MainCount();
    for (uint32_t i = 0; i < m; ++i) DeleteChild(MainSlots(main_)[i], allocator);
    const uint32_t p = PendingCount();
    for (uint32_t i = 0; i < p; ++i) DeleteChild(PendingSlots(pending_)[i].entry, allocator);
    // The index holds the same children.
    for (uint64_t** block : {&main_, &pending_, &diskNames_}) {
        if (*block) allocator.Free(*block);
        *block = nullptr;
    }
}

SyncFileEntry* FileEntryArray::At(size_t index) const { return *GetSlot(index); }

SyncFileEntry** FileEntryArray::GetSlot(size_t index) const {
    const uint32_t m = MainCount();
    if (index < m) return MainSlots(main_) + index;
    return &PendingSlots(pending_)[index - m].entry;
}

std::pair<uint8_t*, uint32_t> FileEntryArray::GetHeader() const {
    if (main_ == nullptr) return {nullptr, 0};
    return {reinterpret_cast<uint8_t*>(main_ + 1), HeaderOf(main_)};
}

void FileEntryArray::SetHeader(const uint8_t* bytes, size_t length) {
    if (length != HeaderOf(main_)) AssertFailed(kArraySource, kLineHeaderLength, kAssertCode);
    if (length) std::memcpy(main_ + 1, bytes, length);
}

void FileEntryArray::InsertDiskName(SyncFileEntry* entry, std::string_view key, BaseAllocator& allocator) {
    if (diskNames_ == nullptr) diskNames_ = NewBlock(HeaderOf(main_), allocator);
    bool found;
    const uint32_t at = Search<DiskKey>(diskNames_, kSlotSize, key, &found);
    if (found) {
        MainSlots(diskNames_)[at] = entry;
        return;
    }
    std::memcpy(OpenSlot(diskNames_, kSlotSize, at, allocator), &entry, sizeof(entry));
}

void FileEntryArray::RemoveDiskName(SyncFileEntry* entry, std::string_view key, BaseAllocator& allocator) {
    bool found;
    const uint32_t at = Search<DiskKey>(diskNames_, kSlotSize, key, &found);
    if (!found || MainSlots(diskNames_)[at] != entry) return;
    CloseSlot(diskNames_, kSlotSize, at);
    if (CountOf(diskNames_) == 0) {
        allocator.Free(diskNames_);
        diskNames_ = nullptr;
    }
}

SyncFileEntry* FileEntryArray::FindByNameOnDisk(std::string_view key) const {
    bool found;
    const uint32_t at = Search<DiskKey>(diskNames_, kSlotSize, key, &found);
    return found ? MainSlots(diskNames_)[at] : nullptr;
}

// ---- Iterator ----

FileEntryArray::Iterator::Iterator(const FileEntryArray* array, int32_t start) : array_(array) {
    if (array == nullptr) return;
    mainCount_ = array->MainCount();
    pendingCount_ = array->PendingCount();
    if (start >= 0 && static_cast<size_t>(start) < array->Size()) index_ = start;
}

FileEntryArray::Iterator& FileEntryArray::Iterator::operator++() {
    if (index_ < 0) return *this;
    ++index_;
    if (static_cast<size_t>(index_) >= array_->Size()) index_ = -1;
    return *this;
}

FileEntryArray::Iterator FileEntryArray::Iterator::operator+(int32_t n) const {
    if (index_ < 0) return Iterator(array_, -1);
    return Iterator(array_, index_ + n);
}

int32_t FileEntryArray::Iterator::operator-(const Iterator& other) const {
    const FileEntryArray* array = array_ ? array_ : other.array_;
    const int32_t size = array ? static_cast<int32_t>(array->Size()) : 0;
    return (index_ < 0 ? size : index_) - (other.index_ < 0 ? size : other.index_);
}

SyncFileEntry* FileEntryArray::Iterator::operator*() const { return array_->At(static_cast<size_t>(index_)); }

bool FileEntryArray::Iterator::IsInvalidated() const {
    return array_ != nullptr && (array_->MainCount() != mainCount_ || array_->PendingCount() != pendingCount_);
}
