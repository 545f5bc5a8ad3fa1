#pragma once
// The extra fields of a file entry: optional data (name, hash, signature,
// ACL ids, ...) packed back to back in one blob, in ascending field index,
// with a 32-bit presence bitmap. Fields 0-30 exist; each is length-prefixed
// (1, 2 or 4 byte little-endian prefix), fixed-size, or flag only.
//
// The view works on one SyncFileEntry. A field is found by a short walk over
// the presence bits; there are no stored offsets and no stored blob size.
// Only this class writes a record's blob (Reserve, Set, Remove, Apply,
// WriteAll), so a walk over a record's blob trusts its prefixes. Bytes from
// elsewhere (a peer's extra part, a stored record) are walked with the
// bounded Iterator, which never reads past the size it is given.
//
// The allocator argument of the writers is the tree's block allocator or
// null; null means the tree's allocator for a tree entry and the heap for a
// standalone one.
//
// Threads: no locks; the caller holds whatever guards the entry.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fs/SyncFileEntry.h"

class BaseAllocator;
class ShareContext;

class FileEntryExtra {
public:
    static constexpr uint32_t kFieldCount = 31;  // indexes 0-30
    static constexpr uint32_t kEndIndex = 31;
    static constexpr uint32_t kInTreeFlag = 1u << SyncFileEntry::inTree;

    struct FieldLayout {
        uint32_t prefixWidth;  // 0, 1, 2 or 4
        uint64_t fixedSize;    // 0 for prefixed and flag-only fields
        friend bool operator==(const FieldLayout&, const FieldLayout&) = default;
    };

    // A field's value (after its prefix) and its length.
    struct FieldView {
        const uint8_t* data;
        uint64_t size;
    };

    // A walk over bytes against a presence bitmap, bounded by their size.
    class Iterator {
    public:
        // The end iterator.
        Iterator() = default;
        // A walk over size bytes read against the bitmap, at index 0.
        Iterator(const uint8_t* data, size_t size, const uint32_t* bits);

        uint32_t Index() const { return index_; }
        bool IsPresent() const;
        // Bytes the current field takes: 0 when absent or past index 30,
        // else the fixed size or prefix width plus prefix value. 0 as well
        // when the field does not fit in what is left of the bytes.
        uint64_t GetSize() const;
        // The current field lies wholly inside the bytes (an absent field
        // always does).
        bool Fits() const;
        const uint8_t* Data() const { return data_; }
        // First byte after the prefix; null for an absent field or one that
        // does not fit.
        const uint8_t* FieldData() const;
        // Advances by the current field; a field that does not fit ends the
        // walk (index 31) and marks it Truncated.
        Iterator& operator++();
        bool Truncated() const { return truncated_; }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        // The field's total size, or false when it runs past the end.
        bool Measure(uint64_t* size) const;

        const uint8_t* data_ = nullptr;
        const uint8_t* end_ = nullptr;
        const uint32_t* bits_ = nullptr;
        uint32_t index_ = kEndIndex;
        bool truncated_ = false;
    };

    // The new contents of many fields, collected before one allocation.
    // A slot is untouched, a removal, or a value: bytes it points to (which
    // must outlive the builder's use) followed by pad-count zero bytes.
    class Builder {
    public:
        Builder() = default;
        // Slots may point into the builder itself (the last-seen default).
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;

        void MarkRemoved(uint32_t field);
        // The slot holds a value.
        bool IsSet(uint32_t field) const { return field < kFieldCount && data_[field] != nullptr; }
        bool IsRemoved(uint32_t field) const {
            return field < kFieldCount && data_[field] == nullptr && length_[field] == kRemoved;
        }
        // The record's current value of the field, or a removal when absent.
        void LoadFrom(const SyncFileEntry& record, uint32_t field);
        // The text and a NUL; an empty text is a removal. False, nothing
        // changed, when the text and its NUL do not fit the field.
        bool SetString(uint32_t field, std::string_view text);
        // The bytes as they are; length 0 is a removal. False, nothing
        // changed, when they do not fit the field (a fixed field takes
        // exactly its size).
        bool SetBytes(uint32_t field, const void* data, uint64_t length);
        // Bytes of the blob the value slots make, prefixes included.
        uint64_t GetTotalSize() const { return total_; }

    private:
        friend class FileEntryExtra;
        friend void AddDefaultExtraFields(const SyncFileEntry&, const ShareContext&, Builder&);
        static constexpr uint64_t kRemoved = ~uint64_t{0};

        bool SetValue(uint32_t field, const void* data, uint64_t length, uint8_t pad);
        void Clear(uint32_t field);

        const uint8_t* data_[kFieldCount] = {};
        uint64_t length_[kFieldCount] = {};
        uint8_t pad_[kFieldCount] = {};
        uint64_t total_ = 0;
        // Holds the last-seen time AddDefaultExtraFields fills in.
        uint8_t lastSeen_[4] = {};
    };

    explicit FileEntryExtra(SyncFileEntry* entry) : entry_(entry) {}
    // For readers; the writers must not be called on such a view.
    explicit FileEntryExtra(const SyncFileEntry* entry) : entry_(const_cast<SyncFileEntry*>(entry)) {}

    bool Has(uint32_t index) const { return index < kFieldCount && (entry_->presence_ >> index & 1) != 0; }
    // The first data byte of the field (after its prefix); null when absent,
    // when the entry has no blob, or past index 30.
    const uint8_t* Get(uint32_t index) const {
        if (!Has(index) || entry_->extra_ == nullptr) return nullptr;
        return entry_->extra_ + OffsetOf(entry_->extra_, entry_->presence_, index) + kLayouts[index].prefixWidth;
    }
    // The value and its length (the prefix's value, or the fixed size);
    // (null, 0) when absent.
    FieldView GetView(uint32_t index) const;
    // GetView(0) without the walk over the fields before: the first field
    // starts the blob. Names are read far more often than anything else.
    FieldView GetFirstView() const;
    // Bytes of the whole blob; 0 without one.
    uint64_t GetSize() const;
    void MarkPresent(uint32_t index) {
        if (index < kFieldCount) entry_->presence_ |= 1u << index;
    }
    void MarkAbsent(uint32_t index) {
        if (index < kFieldCount) entry_->presence_ &= ~(1u << index);
    }
    const uint8_t* GetBlob() const { return entry_->extra_; }
    const uint32_t* GetPresenceBits() const { return &entry_->presence_; }
    bool IsInTree() const { return entry_->IsInTree(); }
    Iterator begin() const;
    static Iterator end() { return Iterator(); }

    // (0, 0) past index 30.
    static FieldLayout GetFieldLayout(uint32_t index) {
        return index < kFieldCount ? kLayouts[index] : FieldLayout{0, 0};
    }
    // Largest data length a prefixed field holds; fixed and flag-only
    // fields answer their fixed size.
    static uint64_t MaxDataLength(uint32_t index);

    // Resizes the field to size bytes, prefix included, marks it present and
    // returns its first byte (the prefix); null when the blob became empty.
    // The field's bytes are left to the caller. Asking for the current size
    // is fatal.
    uint8_t* Reserve(uint32_t field, uint64_t size, BaseAllocator* allocator = nullptr);
    // Stores a value of valueLength bytes: dataLength bytes of data, then
    // zeros. False, nothing changed, when valueLength is 0, does not fit the
    // prefix, is not a fixed field's size, or is below dataLength. A value of
    // the field's current size is written in place (the prefix and the bytes
    // after dataLength stay).
    bool Set(uint32_t field, const void* data, uint64_t dataLength, uint64_t valueLength,
             BaseAllocator* allocator = nullptr);
    void Remove(uint32_t field, BaseAllocator* allocator = nullptr);
    // Set with valueLength = length, or Remove (true) when length is 0.
    bool SetOrRemove(uint32_t field, const void* data, uint64_t length, BaseAllocator* allocator = nullptr);
    // Applies the builder's values and removals, keeping the other fields.
    // A builder that changes nothing leaves the record untouched, its
    // modified bit included.
    void Apply(const Builder& builder);
    // Writes the builder into the record's blob, which the caller allocated
    // with exactly the builder's total size; the modified bit stays.
    void WriteAll(const Builder& builder);

private:
    static constexpr FieldLayout kLayouts[kFieldCount] = {
        {2, 0},   // 0 name
        {2, 0},   // 1 name on disk
        {0, 64},  // 2 signature
        {1, 0},   // 3 hash
        {2, 0},   // 4 symbolic-link target
        {1, 0},   // 5 ACL ids
        {1, 0},   // 6 etag
        {0, 16},  // 7 rename information
        {0, 0},   {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 8-14 flag only
        {2, 0},   // 15 metadata attributes
        {0, 4},   // 16 last seen
        {1, 0},   // 17 error statuses
        {0, 4},   // 18 download-queue rank
        {0, 24},  // 19 version information
        {1, 0},   {1, 0},  // 20, 21 version hash and entity tag
        {0, 4},   // 22 version ACL id
        {0, 8},   // 23 version owner time
        {1, 0},   {1, 0},  // 24 entry hash, 25 subtree change time
        {0, 4},   {0, 4},  // 26, 27 disk times
        {0, 16},  // 28 file id
        {4, 0},   {4, 0},  // 29, 30 carried-over peer data
    };

    // Bytes a present field takes at p.
    static uint64_t FieldSize(const uint8_t* p, uint32_t index) {
        const FieldLayout layout = kLayouts[index];
        if (layout.prefixWidth == 0) return layout.fixedSize;
        uint64_t value = 0;
        for (uint32_t i = 0; i < layout.prefixWidth; ++i) value |= uint64_t{p[i]} << (8 * i);
        return layout.prefixWidth + value;
    }
    // Bytes the present fields below index take.
    static uint64_t OffsetOf(const uint8_t* blob, uint32_t presence, uint32_t index) {
        uint64_t at = 0;
        for (uint32_t bits = presence & ((1u << index) - 1); bits != 0; bits &= bits - 1)
            at += FieldSize(blob + at, static_cast<uint32_t>(__builtin_ctz(bits)));
        return at;
    }
    static void WriteFields(const Builder& builder, uint8_t* blob, uint32_t* presence);

    SyncFileEntry* entry_;
};

inline FileEntryExtra::FieldView FileEntryExtra::GetFirstView() const {
    static_assert(kLayouts[0].prefixWidth == 2 && kLayouts[0].fixedSize == 0);
    const uint8_t* blob = entry_->extra_;
    if ((entry_->presence_ & 1u) == 0 || blob == nullptr) return {nullptr, 0};
    return {blob + 2, uint64_t{blob[0]} | uint64_t{blob[1]} << 8};
}

// Fills the builder slots without a value for the fields that are filled
// later (hashes, file id, disk times, rank, last-seen time, subtree time), so
// that filling them does not move the blob.
void AddDefaultExtraFields(const SyncFileEntry& record, const ShareContext& ctx, FileEntryExtra::Builder& builder);
