#pragma once
// The system's growable array and the small generic helpers that go with it.
// The array's operations are written once for any item type and take the item
// size; GrowArrayOf<T> is the typed face over them. Items are moved with
// memcpy/memmove, so only trivially copyable types may be stored.
//
// Storage is owned (resized with realloc, released with MemFree) unless the
// borrowed flag is set: borrowed storage belongs to someone else, so it is
// never resized or released here; the first growth copies the items into a
// block of the array's own and clears the flag.
//
// Allocation failures throw std::bad_alloc. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct GrowArray {
    void* items = nullptr;
    uint64_t capacity = 0;  // in items
    uint64_t count = 0;     // items in use
    uint8_t borrowed = 0;

    GrowArray() = default;
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    GrowArray(GrowArray&& other) noexcept { Swap(other); }
    GrowArray& operator=(GrowArray&& other) noexcept {
        if (this != &other) {
            Free();
            Swap(other);
        }
        return *this;
    }
    ~GrowArray() { Free(); }

    // Copies n items after the last one; returns where they went.
    void* Append(const void* src, uint64_t n, size_t s);
    // Room for n more items (uninitialised); count += n.
    void* AppendSlots(uint64_t n, size_t s);
    void* AppendSlot(size_t s);
    // Moves the items from index on up by one and returns the freed place.
    void* InsertSlot(uint64_t index, size_t s);
    // Fills index with the last item; false when index was the last (nothing moved).
    bool RemoveSwapLast(uint64_t index, size_t s);
    void EraseRange(uint64_t index, uint64_t n, size_t s);
    void PopLast();
    // Capacity becomes n (at least 16); 0 releases everything. Items past the
    // new capacity are dropped.
    void Reserve(uint64_t n, size_t s);
    // Grows to n (at least 16) when smaller; never shrinks.
    void EnsureCapacity(uint64_t n, size_t s);
    void CopyFrom(const GrowArray& other, size_t s);
    // Uses a caller's buffer as borrowed storage, full: capacity = count = bytes / s.
    void Attach(void* buffer, size_t bytes, size_t s);
    // Hands the storage (and its ownership, unless borrowed) to the caller and
    // leaves the array empty.
    void* Detach(uint64_t* outCount);
    // Index of the first item the predicate accepts, or -1.
    int64_t FindIf(void* context, bool (*predicate)(void* context, const void* item), size_t s) const;
    // Releases owned storage and leaves the array empty and reusable.
    void Free();
    void Swap(GrowArray& other) noexcept;

    // Queue that grows at both ends: the items are [*front, *front + count).
    void* PushBackOffset(uint64_t* front, size_t s);
    void* PushFrontOffset(uint64_t* front, size_t s);
    // Moves the items to offset 0 and trims the capacity to the count.
    void ShrinkOffset(uint64_t* front, size_t s);
    // Splits the free room evenly before and after the items.
    void Recentre(uint64_t* front, size_t s);

    uint8_t* Bytes() const { return static_cast<uint8_t*>(items); }

private:
    // Resizes the storage to cap items, keeping the first keep items.
    void Resize(uint64_t cap, uint64_t keep, size_t s);
    void GrowForOne(uint64_t keep, size_t s);
};

template <class T>
struct GrowArrayOf : GrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "GrowArray moves items with memcpy");

    T* data() const { return static_cast<T*>(items); }
    uint64_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](uint64_t i) const { return data()[i]; }
    T* begin() const { return data(); }
    T* end() const { return data() + count; }
    T& back() const { return data()[count - 1]; }

    T* Append(const T* src, uint64_t n) { return static_cast<T*>(GrowArray::Append(src, n, sizeof(T))); }
    T* Append(const T& item) { return Append(&item, 1); }
    T* AppendSlots(uint64_t n) { return static_cast<T*>(GrowArray::AppendSlots(n, sizeof(T))); }
    T* AppendSlot() { return static_cast<T*>(GrowArray::AppendSlot(sizeof(T))); }
    T* InsertSlot(uint64_t index) { return static_cast<T*>(GrowArray::InsertSlot(index, sizeof(T))); }
    bool RemoveSwapLast(uint64_t index) { return GrowArray::RemoveSwapLast(index, sizeof(T)); }
    void EraseRange(uint64_t index, uint64_t n) { GrowArray::EraseRange(index, n, sizeof(T)); }
    void Reserve(uint64_t n) { GrowArray::Reserve(n, sizeof(T)); }
    void EnsureCapacity(uint64_t n) { GrowArray::EnsureCapacity(n, sizeof(T)); }
    void CopyFrom(const GrowArrayOf& other) { GrowArray::CopyFrom(other, sizeof(T)); }
    void Attach(T* buffer, uint64_t n) { GrowArray::Attach(buffer, n * sizeof(T), sizeof(T)); }
    T* Detach(uint64_t* outCount) { return static_cast<T*>(GrowArray::Detach(outCount)); }
    int64_t FindIf(void* context, bool (*predicate)(void* context, const void* item)) const {
        return GrowArray::FindIf(context, predicate, sizeof(T));
    }
    T* PushBackOffset(uint64_t* front) { return static_cast<T*>(GrowArray::PushBackOffset(front, sizeof(T))); }
    T* PushFrontOffset(uint64_t* front) { return static_cast<T*>(GrowArray::PushFrontOffset(front, sizeof(T))); }
    void ShrinkOffset(uint64_t* front) { GrowArray::ShrinkOffset(front, sizeof(T)); }
    void Recentre(uint64_t* front) { GrowArray::Recentre(front, sizeof(T)); }
};

// Comparator of two items: negative, zero or positive.
using QuickSortCompare = int (*)(const void* a, const void* b);
// Comparator of an item with a search key.
using BinarySearchCompare = int (*)(const void* item, const void* key);

// In-place, not stable.
void QuickSort(void* base, uint64_t count, size_t itemSize, QuickSortCompare compare);
// Index of an item equal to key; else ~(index where key would be inserted).
int64_t BinarySearch(const void* base, uint64_t count, size_t itemSize, const void* key,
                     BinarySearchCompare compare);

// Fixed-size blocks carved from chunks of blocksPerChunk; freed blocks are
// kept on a free list and reused. Chunks go back when the pool is destroyed.
struct BlockPool {
    uint16_t blockSize;
    uint16_t blocksPerChunk;
    void* freeList = nullptr;
    void* chunks = nullptr;  // chain of every chunk taken

    // The block size is rounded up to a multiple of the pointer size.
    BlockPool(uint16_t blockSize, uint16_t blocksPerChunk);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    void* Alloc();
    void Free(void* block);
};
