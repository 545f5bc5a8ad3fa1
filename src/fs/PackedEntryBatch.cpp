/*
 * Packs entries one after another into a byte buffer and rebuilds them by index. Append writes the
 * fixed fields, the blob with its length, a byte of marks and then the parts of the root record
 * that the marks announce; Get must read exactly the same sequence. Shared objects, and paths that
 * cannot be rebuilt from their names, go to side lists, and the bytes hold their indexes. The
 * bytes therefore mean something only together with the side lists of the same batch.
 */
#include "fs/PackedEntryBatch.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kPackedBatchSource = QS_ASSERT_SOURCE("fs/PackedEntryBatch");

// What follows an entry's fixed fields and blob.
constexpr uint8_t kPackedHasRecord = 1;
// The relative path is one of the side paths: its text is not the plain
// join of its names, or it has no delimiter to join them with.
constexpr uint8_t kPackedSidePath = 2;
// Each of these two bits announces an index into a side list, the root's before the disk path's.
constexpr uint8_t kPackedHasRoot = 4;
constexpr uint8_t kPackedHasDiskPath = 8;

// Seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes 0xAC
// 0x02: the low seven bits are 0x2C, plus the mark, then 300 >> 7 = 2. Zero takes one byte.
void PackedPutVarint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Moves p past the number. For 0xAC 0x02 it adds 0x2C and 2 << 7, which gives 300.
uint64_t PackedGetVarint(const uint8_t*& p) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) return v;
    }
}

template <class T>
void PackedPut(std::vector<uint8_t>& out, T v) {
    // Values are packed without padding, so they may lie at unaligned addresses and must be copied
    // with memcpy, never read through a cast pointer.
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

template <class T>
T PackedGet(const uint8_t*& p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

// The index of object in list, added when it is not the last one there
// (a batch's records nearly always share one).
template <class T>
uint32_t PackedSideIndex(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& object) {
    // Only the last element is compared, which keeps this constant in time. The sequence A, B, A
    // thus yields the indexes 0, 1 and 2, with A listed twice.
    if (list.empty() || list.back() != object) list.push_back(object);
    return static_cast<uint32_t>(list.size() - 1);
}

// The path is rebuilt exactly by pushing its names one by one.
bool PackedPathJoins(const PathVectorT<std::string>& path) {
    // For the names a and b with the delimiter '/', the text "a/b" passes. "/a/b" fails at the
    // first name, and "a/b/" fails at the end because one character is left over.
    const char delimiter = path.GetDelimiter();
    if (delimiter == 0) return false;
    const std::string_view text = path.GetPathView();
    size_t at = 0;
    for (size_t i = 0; i < path.Size(); ++i) {
        if (i != 0) {
            if (at >= text.size() || text[at] != delimiter) return false;
            ++at;
        }
        const std::string_view name = path[i];
        if (text.compare(at, name.size(), name) != 0) return false;
        at += name.size();
    }
    return at == text.size();
}

}  // namespace

void PackedEntryBatch::Append(const SyncFileEntry& entry) {
    // The code below handles entries outside a tree, so one inside is copied first. The recursion
    // ends because the copy is expected to stand outside the tree.
    if (entry.IsInTree()) {
        Append(SyncFileEntry(entry));
        return;
    }
    offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
    // Offsets have 32 bits, so each entry must start within that range, though the last may extend
    // past it.
    if (bytes_.size() > UINT32_MAX) AssertFailed(kPackedBatchSource, __LINE__, kAssertCode);
    // The width of each field follows from the member's type here, while Get spells the type out.
    // A change to a member's type or to this order must be made in both places.
    PackedPut(bytes_, entry.inode_);
    PackedPut(bytes_, entry.time_);
    PackedPut(bytes_, entry.perm_);
    PackedPut(bytes_, entry.totalPieces_);
    PackedPut(bytes_, entry.havePieces_);
    PackedPut(bytes_, entry.size_);
    PackedPut(bytes_, entry.otime_);
    PackedPut(bytes_, entry.mtime_);
    PackedPut(bytes_, entry.ctime_);
    PackedPut(bytes_, entry.ownerId_);
    PackedPut(bytes_, entry.flags_);
    PackedPut(bytes_, entry.packed_);
    PackedPut(bytes_, entry.presence_);
    // An entry without a blob writes the length 0, and the insert then copies an empty range.
    const uint64_t blob = entry.extra_ != nullptr ? FileEntryExtra(&entry).GetSize() : 0;
    PackedPutVarint(bytes_, blob);
    bytes_.insert(bytes_.end(), entry.extra_, entry.extra_ + blob);

    const SyncFileEntry::RootRecord* record = entry.GetRootRecord();
    if (record == nullptr) {
        bytes_.push_back(0);
        return;
    }
    const PathVectorT<std::string>& path = record->relativePath;
    const bool joins = PackedPathJoins(path);
    bytes_.push_back(static_cast<uint8_t>(kPackedHasRecord | (joins ? 0 : kPackedSidePath) |
                                          (record->root ? kPackedHasRoot : 0) |
                                          (record->diskPath ? kPackedHasDiskPath : 0)));
    if (joins) {
        bytes_.push_back(static_cast<uint8_t>(path.GetDelimiter()));
        PackedPutVarint(bytes_, path.Size());
        for (size_t i = 0; i < path.Size(); ++i) {
            const std::string_view name = path[i];
            PackedPutVarint(bytes_, name.size());
            bytes_.insert(bytes_.end(), name.begin(), name.end());
        }
    } else {
        // The copy shares a list with the disk paths. Its index is written before the disk path
        // below can add another element, since size() - 1 would name the wrong one after that.
        diskPaths_.push_back(std::make_shared<const PathVectorT<std::string>>(path));
        PackedPutVarint(bytes_, diskPaths_.size() - 1);
    }
    if (record->root) PackedPutVarint(bytes_, PackedSideIndex(roots_, record->root));
    if (record->diskPath) PackedPutVarint(bytes_, PackedSideIndex(diskPaths_, record->diskPath));
}

void PackedEntryBatch::Reserve(size_t entries) {
    // Fixed fields, a blob with a name and a hash, two short names.
    constexpr size_t kCommonEntryBytes = 160;
    // The count is the total for the batch, not an addition to what it already holds.
    offsets_.reserve(entries);
    bytes_.reserve(entries * kCommonEntryBytes);
}

// With 800 bytes in use, the buffer is shrunk only when more than 100 are spare.
void PackedEntryBatch::ShrinkToFit() {
    // A copy of the whole buffer is worth it only for a large gap.
    if (bytes_.capacity() - bytes_.size() > bytes_.size() / 8) bytes_.shrink_to_fit();
    offsets_.shrink_to_fit();
    roots_.shrink_to_fit();
    diskPaths_.shrink_to_fit();
}

void PackedEntryBatch::Get(size_t i, SyncFileEntry& out) const {
    if (i >= offsets_.size() || out.IsInTree()) AssertFailed(kPackedBatchSource, __LINE__, kAssertCode);
    // Must come before extra_ is overwritten, or the old block would leak. An entry packed without
    // a blob leaves extra_ as this call sets it.
    out.FreeBlob();
    const uint8_t* p = bytes_.data() + offsets_[i];
    out.inode_ = PackedGet<uint64_t>(p);
    out.time_ = PackedGet<uint32_t>(p);
    out.perm_ = PackedGet<uint32_t>(p);
    out.totalPieces_ = PackedGet<uint32_t>(p);
    out.havePieces_ = PackedGet<uint32_t>(p);
    out.size_ = PackedGet<uint64_t>(p);
    out.otime_ = PackedGet<uint64_t>(p);
    out.mtime_ = PackedGet<uint32_t>(p);
    out.ctime_ = PackedGet<uint32_t>(p);
    out.ownerId_ = PackedGet<uint32_t>(p);
    out.flags_ = PackedGet<uint32_t>(p);
    out.packed_ = PackedGet<uint32_t>(p);
    out.presence_ = PackedGet<uint32_t>(p);
    // A rebuilt entry belongs to no tree, so no link from the previous use of out may remain.
    out.next_ = out.prev_ = nullptr;
    out.children_ = nullptr;
    if (const uint64_t blob = PackedGetVarint(p)) {
        // The entry gets a block of its own and does not depend on the batch's buffer afterwards.
        out.extra_ = static_cast<uint8_t*>(MemAlloc(blob));
        if (out.extra_ == nullptr) AssertFailed(kPackedBatchSource, __LINE__, kAssertCode);
        std::memcpy(out.extra_, p, blob);
        p += blob;
    }

    const uint8_t marks = *p++;
    if ((marks & kPackedHasRecord) == 0) {
        // When out is reused, the record of the entry read before must not survive.
        out.DestroyRootRecord();
        return;
    }
    auto* record = static_cast<SyncFileEntry::RootRecord*>(out.third_);
    // An existing record is reused, so reading many entries into one object does not allocate a
    // record each time.
    if (record == nullptr) out.third_ = record = new SyncFileEntry::RootRecord;
    if ((marks & kPackedSidePath) == 0) {
        // Starting from a new path discards old names; pushing the names then restores the text
        // that PackedPathJoins confirmed.
        record->relativePath = PathVectorT<std::string>(static_cast<char>(*p++));
        const uint64_t count = PackedGetVarint(p);
        for (uint64_t n = 0; n < count; ++n) {
            const size_t length = PackedGetVarint(p);
            record->relativePath.push_back(std::string_view(reinterpret_cast<const char*>(p), length));
            p += length;
        }
    } else {
        record->relativePath = *diskPaths_[PackedGetVarint(p)];
    }
    // Both pointers are assigned in either case, so a reused record keeps nothing old. They share
    // ownership with the batch and stay valid after it is gone.
    record->root = (marks & kPackedHasRoot) != 0 ? roots_[PackedGetVarint(p)] : nullptr;
    record->diskPath = (marks & kPackedHasDiskPath) != 0 ? diskPaths_[PackedGetVarint(p)] : nullptr;
}

// Counts reserved capacity rather than use, and leaves out the roots and paths that the side lists
// point to.
size_t PackedEntryBatch::GetHeapBytes() const {
    return bytes_.capacity() + offsets_.capacity() * sizeof(uint32_t) +
           (roots_.capacity() + diskPaths_.capacity()) * sizeof(std::shared_ptr<void>);
}
