#pragma once
// The extra fields of a file entry: optional data (name, hash, signature,
// ACL ids, ...) packed back to back in one blob, in ascending field index,
// with a 32-bit presence bitmap. Fields 0-30 exist; each is length-prefixed
// (1, 2 or 4 byte little-endian prefix), fixed-size, or flag only.
//
// Every walk is bounded by the blob's length: a prefix or a field that would
// run past the end stops the walk, and Get gives null for it and for every
// field after it, so a damaged or peer-supplied blob is never read beyond its
// end.
//
// Threads: no locks; the caller holds whatever guards the entry.

#include <cstddef>
#include <cstdint>

// The part of an entry record the view reads and changes.
// stand-in until the entry record exists, which embeds these fields.
struct EntryExtraData {
    const uint8_t* blob = nullptr;  // null when no field takes bytes
    size_t blobSize = 0;
    uint32_t presence = 0;          // bit i: field i present
    uint32_t flags = 0;             // bit 5 ignored, bit 22 in tree
};

class FileEntryExtra {
public:
    static constexpr uint32_t kFieldCount = 31;  // indexes 0-30
    static constexpr uint32_t kEndIndex = 31;
    static constexpr uint32_t kInTreeFlag = 1u << 22;

    struct FieldLayout {
        uint32_t prefixWidth;  // 0, 1, 2 or 4
        uint64_t fixedSize;    // 0 for prefixed and flag-only fields
        friend bool operator==(const FieldLayout&, const FieldLayout&) = default;
    };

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
        // when the field does not fit in what is left of the blob.
        uint64_t GetSize() const;
        // The current field lies wholly inside the blob (an absent field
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

    explicit FileEntryExtra(EntryExtraData* entry) : entry_(entry) {}

    bool Has(uint32_t index) const { return index < kFieldCount && (entry_->presence >> index & 1) != 0; }
    // The first data byte of the field (after its prefix); null when absent,
    // when the entry has no blob, past index 30, or when the field or one
    // before it runs past the blob's end.
    const uint8_t* Get(uint32_t index) const;
    void MarkPresent(uint32_t index) {
        if (index < kFieldCount) entry_->presence |= 1u << index;
    }
    void MarkAbsent(uint32_t index) {
        if (index < kFieldCount) entry_->presence &= ~(1u << index);
    }
    const uint8_t* GetBlob() const { return entry_->blob; }
    const uint32_t* GetPresenceBits() const { return &entry_->presence; }
    bool IsInTree() const { return (entry_->flags & kInTreeFlag) != 0; }
    Iterator begin() const { return Iterator(entry_->blob, entry_->blobSize, &entry_->presence); }
    static Iterator end() { return Iterator(); }

    // (0, 0) past index 30.
    static FieldLayout GetFieldLayout(uint32_t index);
    // Largest data length a prefixed field holds; fixed and flag-only
    // fields answer their fixed size.
    static uint64_t MaxDataLength(uint32_t index);

private:
    EntryExtraData* entry_;
};
