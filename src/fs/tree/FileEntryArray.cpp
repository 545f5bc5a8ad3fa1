#include "fs/tree/FileEntryArray.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "util/codec/ByteOrder.h"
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

// The first bytes of a child's name, big-endian and zero-padded, so that two
// different keys order their names as the names themselves order: a search
// compares keys packed beside the slots and reads a child's record only
// where the keys tie.
using NameKeyBits = uint32_t;
constexpr size_t kKeySize = sizeof(NameKeyBits);
// A main slot: its key in a run of keys right after the header, so that a
// search walks a few dense cache lines that start with the block, and the
// entry pointer in a run after the keys. The capacity stays even so that
// the pointers stay aligned.
constexpr size_t kMainSlotSize = kSlotSize + kKeySize;
// The main block records its slot capacity in bits 32 to 57 of the first
// word; the allocator's largest block holds fewer slots than that.
constexpr uint32_t kCapacityShift = 32;
constexpr uint64_t kCapacityMask = (uint64_t{1} << 26) - 1;
static_assert(((uint64_t{1} << 29) / kMainSlotSize) <= kCapacityMask);

// A pending child, the lower bound of its name in the main part, and its
// name key.
struct PendingSlot {
    SyncFileEntry* entry;
    uint32_t position;
    NameKeyBits key;
};
static_assert(sizeof(PendingSlot) == kPendingSlotSize);

uint32_t HeaderOf(const uint64_t* block) { return block ? static_cast<uint32_t>(*block >> kHeaderShift) : 0; }
size_t HeaderArea(uint32_t header) { return (header + kWord - 1) & ~(kWord - 1); }
uint8_t* SlotsOf(const uint64_t* block) {
    return reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(block)) + kWord + HeaderArea(HeaderOf(block));
}
SyncFileEntry** IndexSlots(const uint64_t* block) { return reinterpret_cast<SyncFileEntry**>(SlotsOf(block)); }
PendingSlot* PendingSlots(const uint64_t* block) { return reinterpret_cast<PendingSlot*>(SlotsOf(block)); }
uint32_t CountOf(const uint64_t* block) { return block ? static_cast<uint32_t>(*block & kCountMask) : 0; }
void SetCountOf(uint64_t* block, uint32_t count) { *block = (*block & ~kCountMask) | count; }
uint32_t CapacityOf(const uint64_t* block) { return static_cast<uint32_t>(*block >> kCapacityShift & kCapacityMask); }
void SetCapacityOf(uint64_t* block, uint32_t capacity) {
    *block = (*block & ~(kCapacityMask << kCapacityShift)) | uint64_t{capacity} << kCapacityShift;
}
NameKeyBits* MainKeys(const uint64_t* block) { return reinterpret_cast<NameKeyBits*>(SlotsOf(block)); }
SyncFileEntry** MainSlots(const uint64_t* block) {
    return reinterpret_cast<SyncFileEntry**>(SlotsOf(block) + size_t{CapacityOf(block)} * kKeySize);
}
// The even number of main slots that fit in size bytes after the area.
uint32_t CapacityFor(size_t size, size_t area) {
    const size_t fits = (size - area) / kMainSlotSize;
    return static_cast<uint32_t>(std::min<size_t>(fits, kCapacityMask) & ~size_t{1});
}

[[gnu::always_inline]] inline NameKeyBits KeyOf(std::string_view name) {
    if (name.size() >= kKeySize) {
        return ByteOrder::LoadBE32(reinterpret_cast<const uint8_t*>(name.data()));
    }
    NameKeyBits bits = 0;
    for (size_t i = 0; i < name.size(); ++i)
        bits |= NameKeyBits{static_cast<uint8_t>(name[i])} << (8 * (kKeySize - 1 - i));
    return bits;
}

// The name without its NUL, read straight from the blob: the first field,
// after its 2-byte length, so it is found without a walk.
constexpr uint32_t kNamePrefix = 2;

[[gnu::always_inline]] inline std::string_view NameKey(const SyncFileEntry* e) {
    const uint8_t* blob = e->GetExtraBlob();
    if (!FileEntryExtra(e).Has(0) || blob == nullptr) return {};
    const uint8_t* p = blob + kNamePrefix;
    const uint32_t n = ByteOrder::LoadLE16(p - 2);
    if (n == 0 || p[n - 1] != 0) return {};
    return std::string_view(reinterpret_cast<const char*>(p), n - 1);
}

std::string_view DiskKey(const SyncFileEntry* e) { return e->GetNameOnDiskOrNameView(); }

constexpr size_t kCacheLine = 64;
// The first word, the header and the keys of up to about 150 children,
// fetched from a main block before its count is known: for a folder of
// ordinary size the count and the keys then come in one round trip.
constexpr size_t kHeadBytes = 10 * kCacheLine;
// In a folder up to this size every key and pointer is fetched at once, so
// the search waits for one round trip rather than one per step.
constexpr uint32_t kWholeFetchCount = 128;
// A record and the blob that usually follows it: fetched together, the name
// check waits for one round trip instead of two.
constexpr size_t kRecordBytes = 3 * kCacheLine;

void PrefetchRange(const void* begin, size_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t{kCacheLine - 1};
    const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
    for (uintptr_t line = first; line < end; line += kCacheLine)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// The entry of slot i of a part whose slots are stride bytes apart.
const SyncFileEntry* EntryAt(const uint8_t* slots, size_t stride, uint32_t i) {
    const SyncFileEntry* e;
    std::memcpy(&e, slots + i * stride, sizeof(e));
    return e;
}

// The first of count keys not below key; no branch to mispredict, and the
// two keys the next step may read are fetched while this one is compared.
[[gnu::always_inline]] inline uint32_t KeyLowerBound(const NameKeyBits* keys, uint32_t count, NameKeyBits key) {
    const NameKeyBits* base = keys;
    uint32_t n = count;
    while (n > 1) {
        const uint32_t half = n / 2;
        __builtin_prefetch(base + half / 2);
        __builtin_prefetch(base + half + half / 2);
        base = base[half] < key ? base + half : base;
        n -= half;
    }
    return static_cast<uint32_t>(base - keys) + (*base < key ? 1u : 0u);
}

// Binary search by whole names over slots [lo, hi): the slot with the name,
// or the lower bound.
template <std::string_view (*Key)(const SyncFileEntry*)>
uint32_t SearchNames(const uint8_t* slots, size_t stride, uint32_t lo, uint32_t hi, std::string_view name,
                     bool* found) {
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
        const int c = name.compare(Key(EntryAt(slots, stride, mid)));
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

// The main part: the keys narrow the search to the children whose names
// start like this one, most often one child or none.
[[gnu::always_inline]] inline uint32_t SearchMain(const uint64_t* block, std::string_view name, NameKeyBits key,
                                                  bool* found) {
    const uint32_t count = CountOf(block);
    *found = false;
    if (count == 0) return 0;
    const NameKeyBits* keys = MainKeys(block);
    SyncFileEntry* const* pointers = MainSlots(block);
    // Children that come in name order (a load, a sorted listing) go after
    // the last one: one comparison, not a search through a run of names
    // that start alike.
    if (keys[count - 1] < key) return count;
    if (keys[count - 1] == key) {
        const int c = name.compare(NameKey(pointers[count - 1]));
        if (c >= 0) {
            *found = c == 0;
            return c == 0 ? count - 1 : count;
        }
    }
    if (count <= kWholeFetchCount) {
        PrefetchRange(keys, count * kKeySize);
        PrefetchRange(pointers, count * kSlotSize);
    }
    const uint32_t lo = KeyLowerBound(keys, count, key);
    if (lo == count || keys[lo] != key) return lo;
    uint32_t hi = lo + 1;
    if (hi < count && keys[hi] == key) hi += KeyLowerBound(keys + hi, count - hi, key + 1);
    // A key of all ones has no successor: the run then ends with the part.
    if (key == ~NameKeyBits{0}) hi = count;
    if (hi - lo == 1) {
        PrefetchRange(pointers[lo], kRecordBytes);
        const int c = name.compare(NameKey(pointers[lo]));
        *found = c == 0;
        return c <= 0 ? lo : hi;
    }
    return SearchNames<NameKey>(reinterpret_cast<const uint8_t*>(pointers), kSlotSize, lo, hi, name, found);
}

// The pending part: a binary search that compares keys first.
uint32_t SearchPending(const uint64_t* block, std::string_view name, NameKeyBits key, bool* found) {
    const PendingSlot* slots = block ? PendingSlots(block) : nullptr;
    uint32_t lo = 0, hi = CountOf(block);
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = key != slots[mid].key ? (key < slots[mid].key ? -1 : 1) : name.compare(NameKey(slots[mid].entry));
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

// The disk-name index: by whole keys.
uint32_t SearchDiskNames(const uint64_t* block, std::string_view key, bool* found) {
    if (block == nullptr) {
        *found = false;
        return 0;
    }
    return SearchNames<DiskKey>(SlotsOf(block), kSlotSize, 0, CountOf(block), key, found);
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

// The main block, holding the first word and header area: it starts without
// room for a slot.
uint64_t* NewMainBlock(uint32_t header, BaseAllocator& allocator) {
    uint64_t* block = NewBlock(header, allocator);
    const size_t area = kWord + HeaderArea(header);
    SetCapacityOf(block, CapacityFor(allocator.GetAllocatedSize(block), area));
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

// Grows the main block to hold slots children, by at least increment
// children; the pointers move up behind the longer run of keys.
uint64_t* ReserveMain(uint64_t* block, uint32_t slots, uint32_t increment, BaseAllocator& allocator) {
    const uint32_t capacity = CapacityOf(block);
    if (capacity >= slots) return block;
    const size_t area = kWord + HeaderArea(HeaderOf(block));
    block = Reserve(block, area + kMainSlotSize * ((slots + 1) & ~1u), kMainSlotSize * increment, allocator);
    const uint32_t grown = CapacityFor(allocator.GetAllocatedSize(block), area);
    if (grown < slots) AssertFailed(kArraySource, kLineBlockRefused, kAssertCode);
    uint8_t* keys = SlotsOf(block);
    std::memmove(keys + size_t{grown} * kKeySize, keys + size_t{capacity} * kKeySize,
                 size_t{CountOf(block)} * kSlotSize);
    SetCapacityOf(block, grown);
    return block;
}

// Makes room for one more pending slot at position at.
uint8_t* OpenPendingSlot(uint64_t*& block, uint32_t at, BaseAllocator& allocator) {
    const uint32_t count = CountOf(block);
    block = Reserve(block, kWord + HeaderArea(HeaderOf(block)) + kPendingSlotSize * (count + 1),
                    kPendingSlotSize * count, allocator);
    uint8_t* slots = SlotsOf(block);
    std::memmove(slots + (at + 1) * kPendingSlotSize, slots + at * kPendingSlotSize, (count - at) * kPendingSlotSize);
    SetCountOf(block, count + 1);
    return slots + at * kPendingSlotSize;
}

// Makes room for one more index slot at position at.
uint8_t* OpenIndexSlot(uint64_t*& block, uint32_t at, BaseAllocator& allocator) {
    const uint32_t count = CountOf(block);
    block = Reserve(block, kWord + HeaderArea(HeaderOf(block)) + kSlotSize * (count + 1), kSlotSize * count,
                    allocator);
    uint8_t* slots = SlotsOf(block);
    std::memmove(slots + (at + 1) * kSlotSize, slots + at * kSlotSize, (count - at) * kSlotSize);
    SetCountOf(block, count + 1);
    return slots + at * kSlotSize;
}

void CloseIndexSlot(uint64_t* block, uint32_t at) {
    const uint32_t count = CountOf(block);
    uint8_t* slots = SlotsOf(block);
    std::memmove(slots + at * kSlotSize, slots + (at + 1) * kSlotSize, (count - at - 1) * kSlotSize);
    SetCountOf(block, count - 1);
}

void InsertMainSlot(uint64_t*& block, uint32_t at, SyncFileEntry* entry, NameKeyBits key, BaseAllocator& allocator) {
    const uint32_t count = CountOf(block);
    block = ReserveMain(block, count + 1, count, allocator);
    SyncFileEntry** pointers = MainSlots(block);
    NameKeyBits* keys = MainKeys(block);
    std::memmove(pointers + at + 1, pointers + at, (count - at) * kSlotSize);
    std::memmove(keys + at + 1, keys + at, (count - at) * kKeySize);
    pointers[at] = entry;
    keys[at] = key;
    SetCountOf(block, count + 1);
}

void RemoveMainSlot(uint64_t* block, uint32_t at) {
    const uint32_t count = CountOf(block);
    SyncFileEntry** pointers = MainSlots(block);
    NameKeyBits* keys = MainKeys(block);
    std::memmove(pointers + at, pointers + at + 1, (count - at - 1) * kSlotSize);
    std::memmove(keys + at, keys + at + 1, (count - at - 1) * kKeySize);
    SetCountOf(block, count - 1);
}

void DeleteChild(SyncFileEntry* child, BaseAllocator& allocator) {
    child->Delete();
    allocator.Free(child);
}

}  // namespace

FileEntryArray::FileEntryArray(uint32_t headerSize, BaseAllocator& allocator) {
    if (headerSize >= kMaxHeader) AssertFailed(kArraySource, kLineHeaderTooLarge, kAssertCode);
    if (headerSize != 0) main_ = NewMainBlock(headerSize, allocator);
}

FileEntryArray::~FileEntryArray() {
    if (main_) AssertFailed(kArraySource, kLineMainLeft, kAssertCode);
    if (pending_) AssertFailed(kArraySource, kLinePendingLeft, kAssertCode);
    if (diskNames_) AssertFailed(kArraySource, kLineIndexLeft, kAssertCode);
}

bool FileEntryArray::Insert(SyncFileEntry* entry, BaseAllocator& allocator) {
    const std::string_view name = NameKey(entry);
    const NameKeyBits key = KeyOf(name);
    if (PendingCount() >= std::min(MainCount() / kPendingDivisor, kPendingThreshold)) Merge(allocator);
    bool found;
    const uint32_t position = main_ ? SearchMain(main_, name, key, &found) : 0;
    if (main_ && found) return false;
    if (MainCount() < kPendingThreshold) {
        // An array made with no header has no block until its first child.
        if (main_ == nullptr) main_ = NewMainBlock(0, allocator);
        InsertMainSlot(main_, position, entry, key, allocator);
        return true;
    }
    if (pending_ == nullptr) pending_ = NewBlock(HeaderOf(main_), allocator);
    const uint32_t at = SearchPending(pending_, name, key, &found);
    if (found) return false;
    const PendingSlot value{entry, position, key};
    std::memcpy(OpenPendingSlot(pending_, at, allocator), &value, sizeof(value));
    return true;
}

void FileEntryArray::Merge(BaseAllocator& allocator) {
    const uint32_t p = PendingCount();
    if (p == 0) return;
    const uint32_t m = MainCount();
    main_ = ReserveMain(main_, m + p, m, allocator);
    SyncFileEntry** main = MainSlots(main_);
    NameKeyBits* keys = MainKeys(main_);
    const PendingSlot* pending = PendingSlots(pending_);
    // From the last pending child down: the main run at or after its
    // position moves up by the pending children not yet placed.
    uint32_t end = m;
    for (uint32_t j = p; j-- > 0;) {
        const uint32_t position = pending[j].position;
        std::memmove(main + position + j + 1, main + position, (end - position) * kSlotSize);
        std::memmove(keys + position + j + 1, keys + position, (end - position) * kKeySize);
        main[position + j] = pending[j].entry;
        keys[position + j] = pending[j].key;
        end = position;
    }
    SetCountOf(main_, m + p);
    allocator.Free(pending_);
    pending_ = nullptr;
}

FileEntryArray::Iterator FileEntryArray::FindPosition(std::string_view name) const {
    const NameKeyBits key = KeyOf(name);
    bool found = false;
    if (MainCount() != 0) {
        const uint32_t at = SearchMain(main_, name, key, &found);
        if (found) return Iterator(this, static_cast<int32_t>(at));
    }
    const uint32_t at = SearchPending(pending_, name, key, &found);
    if (found) return Iterator(this, static_cast<int32_t>(MainCount() + at));
    return end();
}

SyncFileEntry* FileEntryArray::Find(std::string_view name) const {
    // The lookup of every path component: no iterator on the way.
    if (main_ != nullptr) PrefetchRange(main_, kHeadBytes);
    const NameKeyBits key = KeyOf(name);
    bool found = false;
    if (MainCount() != 0) {
        const uint32_t at = SearchMain(main_, name, key, &found);
        if (found) return MainSlots(main_)[at];
    }
    if (pending_ == nullptr) return nullptr;
    const uint32_t at = SearchPending(pending_, name, key, &found);
    return found ? PendingSlots(pending_)[at].entry : nullptr;
}

void FileEntryArray::Replace(SyncFileEntry* entry) {
    // Same name, same key: only the pointer changes.
    const std::string_view name = NameKey(entry);
    const NameKeyBits key = KeyOf(name);
    bool found = false;
    const uint32_t at = main_ ? SearchMain(main_, name, key, &found) : 0;
    if (found) {
        MainSlots(main_)[at] = entry;
        return;
    }
    const uint32_t pendingAt = SearchPending(pending_, name, key, &found);
    if (found) PendingSlots(pending_)[pendingAt].entry = entry;
}

void FileEntryArray::DropDiskName(SyncFileEntry* child, BaseAllocator& allocator) {
    if (diskNames_ && child->HasNameOnDisk()) RemoveDiskName(child, DiskKey(child), allocator);
}

void FileEntryArray::Remove(SyncFileEntry* entry, BaseAllocator& allocator) {
    Merge(allocator);
    if (main_ == nullptr) return;
    const std::string_view name = NameKey(entry);
    bool found;
    const uint32_t at = SearchMain(main_, name, KeyOf(name), &found);
    if (!found) return;
    SyncFileEntry* child = MainSlots(main_)[at];
    RemoveMainSlot(main_, at);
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
    NameKeyBits* keys = MainKeys(main_);
    std::vector<SyncFileEntry*> removed;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pred(slots[i])) {
            removed.push_back(slots[i]);
        } else {
            slots[kept] = slots[i];
            keys[kept++] = keys[i];
        }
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
    const uint32_t at = SearchDiskNames(diskNames_, key, &found);
    if (found) {
        IndexSlots(diskNames_)[at] = entry;
        return;
    }
    std::memcpy(OpenIndexSlot(diskNames_, at, allocator), &entry, sizeof(entry));
}

void FileEntryArray::RemoveDiskName(SyncFileEntry* entry, std::string_view key, BaseAllocator& allocator) {
    bool found;
    const uint32_t at = SearchDiskNames(diskNames_, key, &found);
    if (!found || IndexSlots(diskNames_)[at] != entry) return;
    CloseIndexSlot(diskNames_, at);
    if (CountOf(diskNames_) == 0) {
        allocator.Free(diskNames_);
        diskNames_ = nullptr;
    }
}

SyncFileEntry* FileEntryArray::FindByNameOnDisk(std::string_view key) const {
    bool found;
    const uint32_t at = SearchDiskNames(diskNames_, key, &found);
    return found ? IndexSlots(diskNames_)[at] : nullptr;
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
