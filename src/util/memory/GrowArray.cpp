#include "util/memory/GrowArray.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "util/print/LogPrint.h"
#include "util/memory/Memory.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint64_t kMinCapacity = 16;

size_t ByteSize(uint64_t n, size_t s) {
    if (s != 0 && n > SIZE_MAX / s) throw std::bad_alloc();
    return static_cast<size_t>(n) * s;
}

}  // namespace

void GrowArray::Resize(uint64_t cap, uint64_t keep, size_t s) {
    const size_t bytes = ByteSize(cap, s);
    void* p;
    if (borrowed) {
        // The old block stays with its owner; from here on the array owns its storage.
        p = MemAlloc(bytes ? bytes : 1);
        if (p && keep) std::memcpy(p, items, ByteSize(keep, s));
    } else {
        p = std::realloc(items, bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    items = p;
    capacity = cap;
    borrowed = 0;
}

void GrowArray::GrowForOne(uint64_t keep, size_t s) {
    uint64_t cap = capacity * 2;
    if (cap < 18) cap = kMinCapacity;
    Resize(cap, keep, s);
}

void* GrowArray::AppendSlots(uint64_t n, size_t s) {
    const uint64_t need = count + n;
    if (need < count) throw std::bad_alloc();
    if (need > capacity) {
        uint64_t cap = capacity * 2;
        if (cap < need) cap = need;
        if (cap < kMinCapacity) cap = kMinCapacity;
        Resize(cap, count, s);
    }
    void* at = Bytes() + count * s;
    count = need;
    return at;
}

void* GrowArray::Append(const void* src, uint64_t n, size_t s) {
    void* at = AppendSlots(n, s);
    if (n) std::memcpy(at, src, ByteSize(n, s));
    return at;
}

void* GrowArray::AppendSlot(size_t s) {
    if (count >= capacity) GrowForOne(count, s);
    return Bytes() + count++ * s;
}

void* GrowArray::InsertSlot(uint64_t index, size_t s) {
    if (index > count) index = count;
    if (count >= capacity) GrowForOne(count, s);
    uint8_t* at = Bytes() + index * s;
    std::memmove(at + s, at, (count - index) * s);
    ++count;
    return at;
}

bool GrowArray::RemoveSwapLast(uint64_t index, size_t s) {
    if (count == 0 || index >= count) return false;
    --count;
    if (index == count) return false;
    std::memcpy(Bytes() + index * s, Bytes() + count * s, s);
    return true;
}

void GrowArray::EraseRange(uint64_t index, uint64_t n, size_t s) {
    if (n == 0 || index >= count) return;
    if (n > count - index) n = count - index;
    uint8_t* at = Bytes() + index * s;
    std::memmove(at, at + n * s, (count - index - n) * s);
    count -= n;
}

void GrowArray::PopLast() {
    if (count) --count;
}

void GrowArray::Reserve(uint64_t n, size_t s) {
    if (n == 0) {
        Free();
        return;
    }
    if (n < kMinCapacity) n = kMinCapacity;
    if (count > n) count = n;
    Resize(n, count, s);
}

void GrowArray::EnsureCapacity(uint64_t n, size_t s) {
    if (n <= capacity) return;
    if (n < kMinCapacity) n = kMinCapacity;
    Resize(n, count, s);
}

void GrowArray::CopyFrom(const GrowArray& other, size_t s) {
    if (this == &other) return;
    if (other.capacity == 0) {
        Free();
        return;
    }
    uint64_t cap = other.capacity < kMinCapacity ? kMinCapacity : other.capacity;
    if (cap < other.count) cap = other.count;
    // The old items are not kept, so a borrowed block need not be copied.
    count = 0;
    Resize(cap, 0, s);
    if (other.count) std::memcpy(items, other.items, ByteSize(other.count, s));
    count = other.count;
}

void GrowArray::Attach(void* buffer, size_t bytes, size_t s) {
    Free();
    items = buffer;
    capacity = count = s ? bytes / s : 0;
    borrowed = 1;
}

void* GrowArray::Detach(uint64_t* outCount) {
    void* p = items;
    if (outCount) *outCount = count;
    items = nullptr;
    capacity = count = 0;
    borrowed = 0;
    return p;
}

int64_t GrowArray::FindIf(void* context, bool (*predicate)(void*, const void*), size_t s) const {
    const uint8_t* p = Bytes();
    for (uint64_t i = 0; i < count; ++i, p += s) {
        if (predicate(context, p)) return static_cast<int64_t>(i);
    }
    return -1;
}

void GrowArray::Free() {
    // Clearing the pointer too makes a second Free (or the destructor after
    // an explicit Free) harmless.
    if (!borrowed) MemFree(items);
    items = nullptr;
    capacity = count = 0;
    borrowed = 0;
}

void GrowArray::Swap(GrowArray& other) noexcept {
    std::swap(items, other.items);
    std::swap(capacity, other.capacity);
    std::swap(count, other.count);
    std::swap(borrowed, other.borrowed);
}

void* GrowArray::PushBackOffset(uint64_t* front, size_t s) {
    uint64_t d = *front;
    if (count + d >= capacity) {
        if (count >= capacity) {
            GrowForOne(d + count, s);
        } else {
            // The items end at the capacity: slide them down into the free front.
            const uint64_t nd = d / 2;
            std::memmove(Bytes() + nd * s, Bytes() + d * s, count * s);
            d = nd;
            *front = d;
        }
    }
    return Bytes() + (d + count++) * s;
}

void* GrowArray::PushFrontOffset(uint64_t* front, size_t s) {
    uint64_t d = *front;
    if (count >= capacity) GrowForOne(d + count, s);
    if (d == 0) {
        // Rounded up, so a single free slot still leaves room at the front.
        const uint64_t nd = (capacity - count + 1) / 2;
        if (count) std::memmove(Bytes() + nd * s, Bytes(), count * s);
        d = nd;
    }
    --d;
    *front = d;
    ++count;
    return Bytes() + d * s;
}

void GrowArray::ShrinkOffset(uint64_t* front, size_t s) {
    if (count == 0) {
        Free();
        *front = 0;
        return;
    }
    if (*front) std::memmove(Bytes(), Bytes() + *front * s, count * s);
    *front = 0;
    if (capacity != count) Resize(count, count, s);
}

void GrowArray::Recentre(uint64_t* front, size_t s) {
    if (count > capacity) return;
    const uint64_t nd = (capacity - count) / 2;
    if (nd != *front && count) std::memmove(Bytes() + nd * s, Bytes() + *front * s, count * s);
    *front = nd;
}

// --- character buffer -------------------------------------------------------

void StringBuffer::AppendBytes(const void* bytes, size_t n) { Append(static_cast<const char*>(bytes), n); }

void StringBuffer::AppendChar(char c) { Append(&c, 1); }

void StringBuffer::AppendCString(const char* text) {
    if (text) Append(text, std::strlen(text));
}

void StringBuffer::AppendFormat(const char* fmt, ...) {
    char buf[32768];
    va_list ap;
    va_start(ap, fmt);
    const size_t n = StrFormatBufV(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Append(buf, n);
}

char* StringBuffer::CStr() {
    AppendChar('\0');
    if (count == 0) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/templates"), 304, kAssertCode);
        return items;
    }
    --count;
    return items;
}

// --- sorting and searching --------------------------------------------------

namespace {

inline void SwapItems(uint8_t* a, uint8_t* b, size_t s) {
    uint8_t tmp[64];
    while (s) {
        const size_t n = s < sizeof tmp ? s : sizeof tmp;
        std::memcpy(tmp, a, n);
        std::memcpy(a, b, n);
        std::memcpy(b, tmp, n);
        a += n;
        b += n;
        s -= n;
    }
}

void InsertionSort(uint8_t* lo, uint64_t n, size_t s, QuickSortCompare compare) {
    for (uint64_t i = 1; i < n; ++i) {
        for (uint64_t j = i; j > 0; --j) {
            uint8_t* cur = lo + j * s;
            if (compare(cur - s, cur) <= 0) break;
            SwapItems(cur - s, cur, s);
        }
    }
}

constexpr uint64_t kInsertionSortMax = 6;

}  // namespace

void QuickSort(void* base, uint64_t count, size_t itemSize, QuickSortCompare compare) {
    if (count < 2 || itemSize == 0) return;
    uint8_t* const b = static_cast<uint8_t*>(base);
    const size_t s = itemSize;

    // The pivot is copied out so swaps cannot move it under the scan.
    uint8_t pivotStack[256];
    uint8_t* pivot = s <= sizeof pivotStack ? pivotStack : static_cast<uint8_t*>(std::malloc(s));
    if (!pivot) throw std::bad_alloc();

    // The smaller part is done first, so the stack never holds more than
    // log2(count) ranges.
    struct Range {
        uint64_t lo, hi;  // inclusive
    };
    Range stack[64];
    int top = 0;
    stack[top++] = {0, count - 1};
    while (top > 0) {
        Range r = stack[--top];
        while (r.hi > r.lo) {
            const uint64_t n = r.hi - r.lo + 1;
            if (n <= kInsertionSortMax) {
                InsertionSort(b + r.lo * s, n, s, compare);
                break;
            }
            std::memcpy(pivot, b + (r.lo + (r.hi - r.lo) / 2) * s, s);
            int64_t i = static_cast<int64_t>(r.lo);
            int64_t j = static_cast<int64_t>(r.hi);
            const int64_t lo = i, hi = j;
            while (i <= j) {
                // The bounds guard against comparators that are not a strict order.
                while (i < hi && compare(b + i * s, pivot) < 0) ++i;
                while (j > lo && compare(b + j * s, pivot) > 0) --j;
                if (i <= j) {
                    if (i != j) SwapItems(b + i * s, b + j * s, s);
                    ++i;
                    --j;
                }
            }
            // Now [lo, j] <= pivot <= [i, hi]; j may be lo - 1 and i may be hi + 1.
            const uint64_t leftN = j >= lo ? static_cast<uint64_t>(j - lo + 1) : 0;
            const uint64_t rightN = i <= hi ? static_cast<uint64_t>(hi - i + 1) : 0;
            Range left{r.lo, leftN ? static_cast<uint64_t>(j) : r.lo};
            Range right{rightN ? static_cast<uint64_t>(i) : r.hi, r.hi};
            if (leftN < rightN) {
                if (rightN > 1) stack[top++] = right;
                if (leftN <= 1) break;
                r = left;
            } else {
                if (leftN > 1) stack[top++] = left;
                if (rightN <= 1) break;
                r = right;
            }
        }
    }
    if (pivot != pivotStack) std::free(pivot);
}

int64_t BinarySearch(const void* base, uint64_t count, size_t itemSize, const void* key,
                     BinarySearchCompare compare) {
    const uint8_t* b = static_cast<const uint8_t*>(base);
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
        const uint64_t m = lo + (hi - lo) / 2;
        if (compare(b + m * itemSize, key) < 0) {
            lo = m + 1;
        } else {
            hi = m;
        }
    }
    if (lo == count || compare(b + lo * itemSize, key) != 0) return ~static_cast<int64_t>(lo);
    return static_cast<int64_t>(lo);
}

// --- block pool -------------------------------------------------------------

namespace {

// Each chunk starts with a header that links it to the previous chunk; its
// size keeps the blocks after it as aligned as new[] made the chunk.
constexpr size_t kChunkHeader = alignof(std::max_align_t);

size_t BlockStride(uint16_t blockSize) {
    const size_t a = alignof(void*);
    return (static_cast<size_t>(blockSize) + a - 1) / a * a;
}

}  // namespace

BlockPool::BlockPool(uint16_t size, uint16_t perChunk)
    : blockSize(size < sizeof(void*) ? static_cast<uint16_t>(sizeof(void*)) : size),
      blocksPerChunk(perChunk ? perChunk : 1) {}

BlockPool::~BlockPool() {
    void* c = chunks;
    while (c) {
        void* next = *static_cast<void**>(c);
        delete[] static_cast<uint8_t*>(c);
        c = next;
    }
}

void* BlockPool::Alloc() {
    if (!freeList) {
        const size_t stride = BlockStride(blockSize);
        uint8_t* chunk = new uint8_t[kChunkHeader + stride * blocksPerChunk];
        *reinterpret_cast<void**>(chunk) = chunks;
        chunks = chunk;
        uint8_t* first = chunk + kChunkHeader;
        // Thread the blocks in address order so they are handed out that way.
        for (uint16_t i = 0; i < blocksPerChunk; ++i) {
            uint8_t* blk = first + i * stride;
            *reinterpret_cast<void**>(blk) = (i + 1 < blocksPerChunk) ? blk + stride : nullptr;
        }
        freeList = first;
    }
    void* blk = freeList;
    freeList = *static_cast<void**>(blk);
    return blk;
}

void BlockPool::Free(void* block) {
    if (!block) return;
    *static_cast<void**>(block) = freeList;
    freeList = block;
}
