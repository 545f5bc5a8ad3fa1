/*
 * Reads and rewrites the packed blob of optional fields that hangs off a SyncFileEntry. A field's
 * position is the sum of the sizes of the present fields before it, so the blob and the presence
 * bits have to change together. A single field changes through Set or Remove, which resize the
 * blob with Reserve. Several fields change through a Builder, which only collects pointers and
 * lengths until Apply merges them with the fields to keep, or WriteAll writes them alone.
 * AddDefaultExtraFields fills slots that hold no value yet, so the caller's own values go into the
 * builder before it.
 */
#include "fs/FileEntryExtra.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fs/ShareContext.h"
#include "fs/tree/BaseAllocator.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kExtraSource = QS_ASSERT_SOURCE("fs/FileEntryExtra");
constexpr const char* kHeapSource = QS_ASSERT_SOURCE("util/util");
constexpr int kLineReserveSameSize = 154;
constexpr int kLineBadPrefixWidth = 399;
constexpr int kLineHeapRealloc = 96;

// Bits 0-30. Bit 31 of the presence word is no field and has no kLayouts entry, so it is masked
// off before a walk over the bits.
constexpr uint32_t kAllFields = (1u << FileEntryExtra::kFieldCount) - 1;

// Zero bytes for the reserved hash and file-id defaults; no 1-byte-prefixed
// value is longer.
constexpr uint8_t kZeros[255] = {};
// Bytes of a blob that Apply copies on the stack; a larger one goes to the heap.
constexpr size_t kApplyStackCopy = 512;
constexpr uint8_t kUnsetWord[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Little-endian whatever the host order, and p needs no alignment: bytes 05 01 with width 2 give
// 0x0105 = 261.
uint64_t ReadPrefix(const uint8_t* p, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

void WritePrefix(uint8_t* p, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A value of length bytes fits a field: within its prefix, or exactly a
// fixed field's size. Flag-only fields and numbers above 30 take no value.
bool FitsField(uint32_t field, uint64_t length) {
    // GetFieldLayout answers (0, 0) past index 30, so reading the layout before the range check is
    // harmless.
    const FileEntryExtra::FieldLayout layout = FileEntryExtra::GetFieldLayout(field);
    if (field >= FileEntryExtra::kFieldCount || length == 0) return false;
    if (layout.prefixWidth == 0) return length == layout.fixedSize;
    // Any bit left above the prefix's range means the length is too big: for a 1-byte prefix 255
    // >> 8 is 0 and fits, 256 >> 8 is 1 and does not.
    return (length >> (8 * layout.prefixWidth)) == 0;
}

// Blob memory: the given allocator, or the heap.
void* BlobRealloc(BaseAllocator* allocator, void* p, uint64_t size) {
    if (allocator) {
        void* q = allocator->Realloc(p, size);
        if (q == nullptr && size != 0) AssertFailed(kHeapSource, kLineHeapRealloc, kAssertCode);
        return q;
    }
    // std::realloc with size 0 is implementation-defined, so freeing is done explicitly and the
    // result is a definite null.
    if (size == 0) {
        MemFree(p);
        return nullptr;
    }
    void* q = std::realloc(p, size);
    if (q == nullptr) AssertFailed(kHeapSource, kLineHeapRealloc, kAssertCode);
    return q;
}

}  // namespace

// ---- Iterator over bytes from elsewhere ----

FileEntryExtra::Iterator::Iterator(const uint8_t* data, size_t size, const uint32_t* bits)
    : data_(data), end_(data ? data + size : nullptr), bits_(bits), index_(0) {}

bool FileEntryExtra::Iterator::IsPresent() const {
    return index_ < kFieldCount && bits_ != nullptr && (*bits_ >> index_ & 1) != 0;
}

// An absent field measures 0 and succeeds. The prefix is read only once it is known to lie inside
// the remaining bytes, and the value is checked after that: with 7 bytes left, a 2-byte prefix
// holding 6 gives size 8 and fails.
bool FileEntryExtra::Iterator::Measure(uint64_t* size) const {
    *size = 0;
    if (!IsPresent()) return true;
    const FieldLayout layout = kLayouts[index_];
    const size_t left = data_ ? static_cast<size_t>(end_ - data_) : 0;
    if (layout.prefixWidth == 0) {
        *size = layout.fixedSize;
        return layout.fixedSize <= left;
    }
    if (layout.prefixWidth > left) return false;
    *size = layout.prefixWidth + ReadPrefix(data_, layout.prefixWidth);
    return *size <= left;
}

uint64_t FileEntryExtra::Iterator::GetSize() const {
    uint64_t size;
    return Measure(&size) ? size : 0;
}

bool FileEntryExtra::Iterator::Fits() const {
    uint64_t size;
    return Measure(&size);
}

const uint8_t* FileEntryExtra::Iterator::FieldData() const {
    if (!IsPresent() || data_ == nullptr || !Fits()) return nullptr;
    return data_ + kLayouts[index_].prefixWidth;
}

// Steps through every index, absent ones included, so a caller checks IsPresent at each stop. Only
// a present field moves data_. The bitmap is read through its pointer at each step and has to stay
// valid and unchanged during the walk.
FileEntryExtra::Iterator& FileEntryExtra::Iterator::operator++() {
    if (index_ >= kEndIndex) return *this;
    uint64_t size;
    if (!Measure(&size)) {
        truncated_ = true;
        index_ = kEndIndex;
        return *this;
    }
    if (size != 0) data_ += size;
    ++index_;
    return *this;
}

// ---- Builder ----

void FileEntryExtra::Builder::Clear(uint32_t field) {
    // Only a value slot was counted in total_. A removal slot holds kRemoved as its length, which
    // must not be subtracted. The caller has already checked that field is in range.
    if (data_[field] != nullptr) total_ -= kLayouts[field].prefixWidth + length_[field] + pad_[field];
    data_[field] = nullptr;
    length_[field] = 0;
    pad_[field] = 0;
}

void FileEntryExtra::Builder::MarkRemoved(uint32_t field) {
    if (field >= kFieldCount) return;
    Clear(field);
    length_[field] = kRemoved;
}

bool FileEntryExtra::Builder::SetValue(uint32_t field, const void* data, uint64_t length, uint8_t pad) {
    // Checked before Clear, so a refused value leaves the slot's earlier state and total_ as they
    // were.
    if (!FitsField(field, length + pad)) return false;
    Clear(field);
    // A value slot always has a pointer, also for a value of pad bytes only.
    data_[field] = length ? static_cast<const uint8_t*>(data) : kZeros;
    length_[field] = length;
    pad_[field] = pad;
    total_ += kLayouts[field].prefixWidth + length + pad;
    return true;
}

// The slot points into the record's blob without copying, so that blob must stay in place until
// the builder has been used. Apply on the same record copes with such pointers itself. A prefixed
// field that is present with length 0 is turned into a removal, since SetValue takes no empty
// value.
void FileEntryExtra::Builder::LoadFrom(const SyncFileEntry& record, uint32_t field) {
    const FileEntryExtra extra(&record);
    if (field < kFieldCount && extra.Has(field) && kLayouts[field].prefixWidth == 0 &&
        kLayouts[field].fixedSize == 0) {
        // A flag-only field: present, with no bytes.
        Clear(field);
        data_[field] = kZeros;
        return;
    }
    const FieldView v = extra.GetView(field);
    if (v.data == nullptr || !SetValue(field, v.data, v.size, 0)) MarkRemoved(field);
}

bool FileEntryExtra::Builder::SetString(uint32_t field, std::string_view text) {
    if (text.empty()) {
        MarkRemoved(field);
        return field < kFieldCount;
    }
    // The NUL is the pad byte and counts in the prefix: a 5-character name stores prefix 6 and
    // takes 2 + 5 + 1 = 8 bytes. A 1-byte-prefixed field therefore holds at most 254 characters.
    return SetValue(field, text.data(), text.size(), 1);
}

bool FileEntryExtra::Builder::SetBytes(uint32_t field, const void* data, uint64_t length) {
    if (length == 0) {
        MarkRemoved(field);
        return field < kFieldCount;
    }
    return SetValue(field, data, length, 0);
}

// ---- reading ----

uint64_t FileEntryExtra::MaxDataLength(uint32_t index) {
    const FieldLayout layout = GetFieldLayout(index);
    if (layout.prefixWidth == 0) return layout.fixedSize;
    // Gives 255, 65535 or 4294967295 for prefix widths 1, 2 and 4.
    return (uint64_t{1} << (8 * layout.prefixWidth)) - 1;
}

FileEntryExtra::FieldView FileEntryExtra::GetView(uint32_t index) const {
    const uint8_t* blob = entry_->extra_;
    if (!Has(index) || blob == nullptr) return {nullptr, 0};
    const uint8_t* p = blob + OffsetOf(blob, entry_->presence_, index);
    const FieldLayout layout = kLayouts[index];
    if (layout.prefixWidth == 0) return {p, layout.fixedSize};
    return {p + layout.prefixWidth, ReadPrefix(p, layout.prefixWidth)};
}

uint64_t FileEntryExtra::GetSize() const {
    if (entry_->extra_ == nullptr) return 0;
    return OffsetOf(entry_->extra_, entry_->presence_ & kAllFields, kFieldCount);
}

FileEntryExtra::Iterator FileEntryExtra::begin() const {
    // The iterator points at the entry's own blob and presence bits, so a writer that moves the
    // blob invalidates it.
    return Iterator(entry_->extra_, GetSize(), &entry_->presence_);
}

// ---- writing ----

uint8_t* FileEntryExtra::Reserve(uint32_t field, uint64_t size, BaseAllocator* allocator) {
    if (field >= kFieldCount) return nullptr;
    SyncFileEntry& e = *entry_;
    uint8_t* blob = e.extra_;
    // One walk: the fields before, the field itself, the fields after.
    uint64_t offset = 0, current = 0, tail = 0;
    if (blob != nullptr) {
        uint64_t at = 0;
        for (uint32_t bits = e.presence_ & kAllFields; bits != 0; bits &= bits - 1) {
            const uint32_t k = static_cast<uint32_t>(__builtin_ctz(bits));
            const uint64_t n = FieldSize(blob + at, k);
            if (k < field) offset += n;
            else if (k == field) current = n;
            else tail += n;
            at += n;
        }
    }
    // Set only after the walk. Earlier, a field that was absent would be measured from the bytes
    // of whichever field follows it.
    e.presence_ |= 1u << field;
    // Set keeps clear of this by writing a value of equal size in place, and Remove by handling
    // flag-only fields without a resize.
    if (size == current) AssertFailed(kExtraSource, kLineReserveSameSize, kAssertCode);
    const uint64_t total = offset + size + tail;
    if (allocator == nullptr) allocator = e.BlobAllocator();

    // The last field with bytes is gone; flag-only fields may still be marked present.
    if (total == 0) {
        BlobRealloc(allocator, blob, 0);
        e.extra_ = nullptr;
        e.SetModified(true, false);
        return nullptr;
    }
    // The order of move and resize matters. When shrinking, the tail has to move down before the
    // end is cut off; when growing, the room must exist before the tail moves up. With offset 10,
    // current 8, size 5 and tail 20, the tail moves from 18 to 15 and the blob shrinks from 38 to
    // 35 bytes.
    if (size < current) {
        std::memmove(blob + offset + size, blob + offset + current, tail);
        blob = static_cast<uint8_t*>(BlobRealloc(allocator, blob, total));
    } else {
        blob = static_cast<uint8_t*>(BlobRealloc(allocator, blob, total));
        std::memmove(blob + offset + size, blob + offset + current, tail);
    }
    e.extra_ = blob;
    e.SetModified(true, false);
    return blob + offset;
}

bool FileEntryExtra::Set(uint32_t field, const void* data, uint64_t dataLength, uint64_t valueLength,
                         BaseAllocator* allocator) {
    if (!FitsField(field, valueLength) || dataLength > valueLength) return false;
    const uint32_t w = kLayouts[field].prefixWidth;
    if (Has(field) && entry_->extra_ != nullptr) {
        uint8_t* p = entry_->extra_ + OffsetOf(entry_->extra_, entry_->presence_, field);
        // Equal total size means the prefix is already right and nothing after the field moves.
        // memmove is used because data may overlap the field itself.
        if (FieldSize(p, field) == w + valueLength) {
            if (dataLength) std::memmove(p + w, data, dataLength);
            entry_->SetModified(true, false);
            return true;
        }
    }
    // data may lie in the blob that Reserve moves.
    std::unique_ptr<uint8_t[]> copy;
    const uint8_t* blob = entry_->extra_;
    const auto* src = static_cast<const uint8_t*>(data);
    if (blob != nullptr && dataLength != 0 && src >= blob && src < blob + GetSize()) {
        copy.reset(new uint8_t[dataLength]);
        std::memcpy(copy.get(), src, dataLength);
        src = copy.get();
    }
    // FitsField refused a zero valueLength, so the blob cannot end up empty and Reserve returns a
    // position to write to.
    uint8_t* p = Reserve(field, w + valueLength, allocator);
    WritePrefix(p, w, valueLength);
    if (dataLength) std::memcpy(p + w, src, dataLength);
    std::memset(p + w + dataLength, 0, valueLength - dataLength);
    return true;
}

void FileEntryExtra::Remove(uint32_t field, BaseAllocator* allocator) {
    if (!Has(field)) return;
    if (kLayouts[field].prefixWidth == 0 && kLayouts[field].fixedSize == 0) {
        // A flag-only field takes no bytes: there is nothing to resize.
        entry_->presence_ &= ~(1u << field);
        entry_->SetModified(true, false);
        return;
    }
    // The presence bit is cleared only after Reserve, which needs it to find the field's current
    // size and sets it again anyway. With the bit cleared first, the size would count as 0 and the
    // equal-size assertion would fire.
    Reserve(field, 0, allocator);
    entry_->presence_ &= ~(1u << field);
}

bool FileEntryExtra::SetOrRemove(uint32_t field, const void* data, uint64_t length, BaseAllocator* allocator) {
    if (length == 0) {
        Remove(field, allocator);
        return true;
    }
    return Set(field, data, length, length, allocator);
}

// Writes in ascending index, the order the offset walk relies on, and fills exactly the builder's
// total_ bytes. A slot without a value clears its presence bit, so fields to be kept must already
// be in the builder. Bit 31 is left alone. Sources are copied with memcpy and must not overlap
// blob.
void FileEntryExtra::WriteFields(const Builder& builder, uint8_t* blob, uint32_t* presence) {
    uint8_t* p = blob;
    for (uint32_t k = 0; k < kFieldCount; ++k) {
        if (builder.data_[k] == nullptr) {
            *presence &= ~(1u << k);
            continue;
        }
        *presence |= 1u << k;
        const uint32_t w = kLayouts[k].prefixWidth;
        const uint64_t length = builder.length_[k];
        const uint64_t pad = builder.pad_[k];
        switch (w) {
            case 0:
                break;
            case 1:
            case 2:
            case 4:
                WritePrefix(p, w, length + pad);
                p += w;
                break;
            default:
                AssertFailed(kExtraSource, kLineBadPrefixWidth, kAssertCode);
        }
        if (length) std::memcpy(p, builder.data_[k], length);
        if (pad) std::memset(p + length, 0, pad);
        p += length + pad;
    }
}

void FileEntryExtra::Apply(const Builder& builder) {
    SyncFileEntry& e = *entry_;
    const uint32_t present = e.presence_ & kAllFields;
    bool changes = false;
    for (uint32_t k = 0; k < kFieldCount && !changes; ++k) {
        const bool touched = builder.data_[k] != nullptr || builder.length_[k] == Builder::kRemoved;
        // Removing an absent field is no change, while a value always counts as one, even when its
        // bytes equal the stored ones.
        changes = (present >> k & 1) ? touched : builder.data_[k] != nullptr;
    }
    if (!changes) return;

    // The kept fields, and values that point into the blob, are read from a
    // copy: the blob may move. Nearly every blob fits the stack; this runs
    // for each entry a scan or a peer changes.
    const uint64_t oldSize = GetSize();
    uint8_t local[kApplyStackCopy];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* copy = local;
    if (oldSize > sizeof local) {
        heap.reset(new uint8_t[oldSize]);
        copy = heap.get();
    }
    if (oldSize) std::memcpy(copy, e.extra_, oldSize);
    const uint8_t* oldBlob = e.extra_;

    // Holds the complete new contents: builder values, plus the old fields that were neither
    // replaced nor removed. For example, an 8-byte name field and a 4-byte last-seen field make 12
    // bytes; a new name taking 6 gives a total of 10, and last-seen moves from offset 8 to 6.
    Builder merged;
    uint64_t at = 0;
    for (uint32_t k = 0; k < kFieldCount; ++k) {
        const bool isPresent = (present >> k & 1) != 0;
        const uint64_t size = isPresent && oldBlob ? FieldSize(oldBlob + at, k) : 0;
        const uint32_t w = kLayouts[k].prefixWidth;
        if (builder.data_[k] != nullptr) {
            const uint8_t* src = builder.data_[k];
            // A value that points into the old blob is redirected to the same offset in the copy,
            // because the blob is about to be resized and overwritten.
            if (oldSize && src >= oldBlob && src < oldBlob + oldSize) src = copy + (src - oldBlob);
            merged.data_[k] = src;
            merged.length_[k] = builder.length_[k];
            merged.pad_[k] = builder.pad_[k];
            merged.total_ += w + builder.length_[k] + builder.pad_[k];
        } else if (isPresent && builder.length_[k] != Builder::kRemoved && size != 0) {
            merged.data_[k] = copy + at + w;
            merged.length_[k] = size - w;
            merged.total_ += size;
        } else if (isPresent && builder.length_[k] != Builder::kRemoved) {
            merged.data_[k] = kZeros;  // a flag-only field stays present
        }
        // Follows the old blob, so it also advances over fields that were replaced or removed.
        at += size;
    }

    // Comes after the last read through oldBlob, which may dangle from here on. With an unchanged
    // total the blob is rewritten where it is.
    if (merged.total_ != oldSize) {
        e.extra_ = static_cast<uint8_t*>(BlobRealloc(e.BlobAllocator(), e.extra_, merged.total_));
    }
    WriteFields(merged, e.extra_, &e.presence_);
    e.SetModified(true, false);
}

// Nothing is merged: a field without a value in the builder becomes absent.
void FileEntryExtra::WriteAll(const Builder& builder) { WriteFields(builder, entry_->extra_, &entry_->presence_); }

// ---- defaults ----

void AddDefaultExtraFields(const SyncFileEntry& record, const ShareContext& ctx, FileEntryExtra::Builder& builder) {
    const bool hasContent = record.IsFileOrStream() && record.GetSize() != 0;
    auto fill = [&](uint32_t field, const void* data, uint64_t length) {
        // A slot marked as a removal is not set and so receives the default as well. The record's
        // own extra fields are not consulted: a value that should survive has to be loaded into
        // the builder first, or the default replaces it in Apply.
        if (builder.IsSet(field)) return;
        if (length == 0 || !builder.SetBytes(field, data, length)) builder.MarkRemoved(field);
    };
    // A hash length above 255 becomes 0 here, which marks the field removed instead of reading
    // past kZeros.
    fill(24, kZeros, ctx.entryHashLength <= sizeof(kZeros) ? ctx.entryHashLength : 0);
    if (hasContent) fill(3, kZeros, ctx.fileHashLength <= sizeof(kZeros) ? ctx.fileHashLength : 0);
    if (ctx.tracksFileIds) fill(28, kZeros, 16);
    if (ctx.UsesRemoteTimes()) {
        fill(27, kUnsetWord, 4);
        fill(26, kUnsetWord, 4);
    }
    if (ctx.GetRankFlag() != 0) fill(18, kUnsetWord, 4);
    if (hasContent && !record.ExistsOnDisk(true) && !builder.IsSet(16)) {
        // The slot keeps only a pointer, so the bytes live in the builder; a local array would be
        // gone before Apply or WriteAll reads it.
        WritePrefix(builder.lastSeen_, 4, ClampToUInt32(static_cast<uint64_t>(CoreWallNow.load())));
        fill(16, builder.lastSeen_, 4);
    }
    if (record.IsFolder()) fill(25, kZeros, 4);
}
