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

#include <atomic>
#include <cstddef>
#include <cstdint>

// Where each field's data starts in an entry's blob, found by one bounded
// walk and reused while the blob's size and the bitmap stay the same, so a
// lookup costs a few loads instead of a walk over every earlier field. Only
// blobs below kMaxSize bytes are cached (two-byte offsets); larger ones are
// walked each time. Every cached offset lies within the size it was found
// for, so a lookup never points past the blob.
//
// The writer, holding the entry alone, calls Forget after any change to the
// blob that keeps its size and the bitmap (new bytes or a new pointer).
// Concurrent lookups under a shared guard may fill it at once: each filler
// writes the same values, the offsets before the key, and a reader that
// sees the key sees the offsets.
class EntryExtraOffsets {
public:
    static constexpr size_t kMaxSize = 0xFFFF;
    static constexpr uint16_t kNone = 0xFFFF;  // absent, or the walk stopped before it

    EntryExtraOffsets() { Forget(); }
    // A copy starts empty: it describes its own blob.
    EntryExtraOffsets(const EntryExtraOffsets&) : EntryExtraOffsets() {}
    EntryExtraOffsets& operator=(const EntryExtraOffsets&) {
        Forget();
        return *this;
    }

    void Forget();

private:
    friend class FileEntryExtra;
    // The bitmap and the size in one word: one load checks both. Exact,
    // since only sizes below kMaxSize are stored.
    static uint64_t Key(uint32_t presence, size_t size) { return uint64_t{presence} << 32 | size; }

    // Key(0, 0) with every offset kNone until the first fill: right for an
    // entry without fields, and never wrong for an entry without a blob.
    std::atomic<uint64_t> key_;
    std::atomic<uint16_t> at_[31];
};

// The part of an entry record the view reads and changes.
// stand-in until the entry record exists, which embeds these fields.
struct EntryExtraData {
    const uint8_t* blob = nullptr;  // null when no field takes bytes
    size_t blobSize = 0;
    uint32_t presence = 0;          // bit i: field i present
    uint32_t flags = 0;             // bit 5 ignored, bit 22 in tree
    mutable EntryExtraOffsets offsets;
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
    const uint8_t* Get(uint32_t index) const {
        if (index >= kFieldCount) return nullptr;
        // One branch on the common path: the cached offsets describe this
        // size and bitmap, and the field is present and fits.
        const EntryExtraData& e = *entry_;
        const uint32_t presence = e.presence;
        const size_t size = e.blobSize;
        const EntryExtraOffsets& c = e.offsets;
        const uint64_t key = c.key_.load(std::memory_order_acquire);
        const uint16_t at = c.at_[index].load(std::memory_order_relaxed);
        const bool hit = (key == EntryExtraOffsets::Key(presence, size)) & (size < EntryExtraOffsets::kMaxSize) &
                         (at != EntryExtraOffsets::kNone);
        if (hit) [[likely]] return e.blob + at;
        if ((presence >> index & 1) == 0) return nullptr;
        return GetByWalk(entry_, index);
    }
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
    // Walks the blob, fills the offsets when the blob is small enough.
    // Static, so that a view made for one lookup stays in registers.
    static const uint8_t* GetByWalk(const EntryExtraData* entry, uint32_t index);

    EntryExtraData* entry_;
};
