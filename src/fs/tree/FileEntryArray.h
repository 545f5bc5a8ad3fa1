#pragma once
// The children of one folder entry, sorted by name for binary search, with a
// small header area (the folder's children hash) and an index by name on
// disk. Beside each sorted slot lies the first bytes of its child's name, so
// a lookup reads the child's record only to confirm the match. Once a folder holds 1,024 children, new ones go to a short sorted
// pending part that is merged in one pass, so inserting into a large folder
// moves at most the pending slots. Every block comes from the tree's
// allocator, which each call that may allocate or free is given.
//
// Threads: none; used by its tree on the core thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

class BaseAllocator;
class SyncFileEntry;

class FileEntryArray {
public:
    static constexpr uint32_t kPendingThreshold = 1024;

    class Iterator {
    public:
        Iterator() = default;
        // start -1 (or an empty or null array): the end.
        Iterator(const FileEntryArray* array, int32_t start);
        Iterator& operator++();
        Iterator operator+(int32_t n) const;
        int32_t operator-(const Iterator& other) const;
        bool operator==(const Iterator& other) const { return index_ == other.index_; }
        SyncFileEntry* operator*() const;
        int32_t Index() const { return index_; }
        bool IsEnd() const { return index_ < 0; }
        // A part changed size since the iterator recorded the counts.
        bool IsInvalidated() const;

    private:
        const FileEntryArray* array_ = nullptr;
        int32_t index_ = -1;
        uint32_t mainCount_ = 0;
        uint32_t pendingCount_ = 0;
    };

    // headerSize below 64; 0 makes an array that must stay empty.
    FileEntryArray(uint32_t headerSize, BaseAllocator& allocator);
    // Every part must be gone (Clear) before.
    ~FileEntryArray();
    FileEntryArray(const FileEntryArray&) = delete;
    FileEntryArray& operator=(const FileEntryArray&) = delete;

    // False when a child of that name exists.
    bool Insert(SyncFileEntry* entry, BaseAllocator& allocator);
    void Merge(BaseAllocator& allocator);
    SyncFileEntry* Find(std::string_view name) const;
    Iterator FindPosition(std::string_view name) const;
    void Replace(SyncFileEntry* entry);
    // Merges, then deletes the child of the entry's name and frees its record.
    void Remove(SyncFileEntry* entry, BaseAllocator& allocator);
    size_t RemoveIf(const std::function<bool(SyncFileEntry*)>& pred, BaseAllocator& allocator);
    // Deletes and frees every child and frees all three blocks.
    void Clear(BaseAllocator& allocator);
    SyncFileEntry* At(size_t index) const;
    SyncFileEntry** GetSlot(size_t index) const;
    size_t Size() const { return MainCount() + PendingCount(); }
    bool IsEmpty() const { return Size() == 0; }
    // The header area and its size.
    std::pair<uint8_t*, uint32_t> GetHeader() const;
    void SetHeader(const uint8_t* bytes, size_t length);

    void InsertDiskName(SyncFileEntry* entry, std::string_view key, BaseAllocator& allocator);
    void RemoveDiskName(SyncFileEntry* entry, std::string_view key, BaseAllocator& allocator);
    SyncFileEntry* FindByNameOnDisk(std::string_view key) const;

    uint32_t MainCount() const { return Count(main_); }
    uint32_t PendingCount() const { return Count(pending_); }
    Iterator begin() const { return Iterator(this, 0); }
    static Iterator end() { return Iterator(); }

private:
    // Takes a child that is about to be freed out of the disk-name index.
    void DropDiskName(SyncFileEntry* child, BaseAllocator& allocator);
    static uint32_t Count(const uint64_t* block) { return block ? static_cast<uint32_t>(*block) : 0; }

    uint64_t* main_ = nullptr;
    uint64_t* pending_ = nullptr;
    uint64_t* diskNames_ = nullptr;
};
