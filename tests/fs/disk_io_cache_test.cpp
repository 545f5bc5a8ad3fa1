#include "fs/DiskIOCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskBuffer.h"
#include "fs/SyncTypes.h"

namespace {

const TorrentFile* FileA() { return reinterpret_cast<const TorrentFile*>(uintptr_t{0x1000}); }
const TorrentFile* FileB() { return reinterpret_cast<const TorrentFile*>(uintptr_t{0x2000}); }

AlignedBuf NewBuffer(uint64_t size, bool pinned = false) {
    return AlignedBuf(AlignedBufPool::Allocate(size, pinned), size);
}

// Keys present, by piece index of FileA.
std::vector<uint64_t> Present(DiskIOCache& cache, std::initializer_list<uint64_t> candidates) {
    std::vector<uint64_t> present;
    for (uint64_t piece : candidates) {
        // Find would reorder the list; all three candidates are checked after
        // the eviction under test, so the order no longer matters.
        if (cache.Find(FileA(), piece)) present.push_back(piece);
    }
    return present;
}

}  // namespace

// Capacity 1000 and pieces of 400: the third pushes used to 1200 and one
// piece is evicted (used 800 <= 900): the least recently used unpinned one.
TEST(DiskIOCache, EvictsLeastRecentlyUsedUnpinned) {
    struct Row {
        const char* name;
        bool pinFirst;
        bool touchFirst;
        std::vector<uint64_t> left;
    } rows[] = {
        {"plain", false, false, {1, 2}},
        {"oldest pinned", true, false, {0, 2}},
        {"oldest found again", false, true, {0, 2}},
    };
    for (const Row& r : rows) {
        DiskIOCache cache(1000);
        cache.Put(FileA(), 0, 400, NewBuffer(400, r.pinFirst));
        cache.Put(FileA(), 1, 400, NewBuffer(400));
        if (r.touchFirst) {
            ASSERT_TRUE(cache.Find(FileA(), 0));
        }
        cache.Put(FileA(), 2, 400, NewBuffer(400));
        EXPECT_EQ(cache.GetUsed(), 800) << r.name;
        EXPECT_EQ(Present(cache, {0, 1, 2}), r.left) << r.name;
    }

    // Everything pinned: the cache stays above its capacity.
    DiskIOCache pinned(1000);
    for (uint64_t i = 0; i < 3; ++i) pinned.Put(FileA(), i, 400, NewBuffer(400, true));
    EXPECT_EQ(pinned.GetUsed(), 1200);
    EXPECT_EQ(pinned.GetCount(), 3u);
}

TEST(DiskIOCache, ReplacingRemovingAndDefaultCapacity) {
    DiskIOCache cache;
    EXPECT_EQ(cache.GetCapacity(), 524288000);
    cache.Put(FileA(), 0, 400, NewBuffer(400));
    auto second = cache.Put(FileA(), 0, 300, NewBuffer(300));
    EXPECT_EQ(cache.GetUsed(), 300);
    EXPECT_EQ(cache.Find(FileA(), 0), second);
    EXPECT_TRUE(second->IsComplete());

    cache.Put(FileB(), 0, 100, NewBuffer(100, true));
    cache.RemoveIfUnpinned(FileB(), 0);
    EXPECT_TRUE(cache.Find(FileB(), 0));
    cache.Remove(FileB(), 0);
    cache.Remove(FileB(), 7);  // absent: nothing
    EXPECT_FALSE(cache.Find(FileB(), 0));
    cache.RemoveIfUnpinned(FileA(), 0);
    EXPECT_EQ(cache.GetUsed(), 0);
    EXPECT_EQ(cache.GetCount(), 0u);
}

// A file's last piece need not be a power of two: its sub-blocks are
// rounded up, the short last one included.
TEST(CachePiece, SubBlocks) {
    struct Row {
        uint64_t size, subBlockSize, count;
    } rows[] = {
        {16384, 16384, 1}, {1048576, 32768, 32}, {40000, 32768, 2}, {1, 1, 1}, {65537, 32768, 3},
        {4194304, 32768, 128},
    };
    for (const Row& r : rows) {
        CachePiece piece(FileA(), 0, r.size, NewBuffer(r.size), 0);
        EXPECT_EQ(piece.GetSubBlockSize(), r.subBlockSize) << r.size;
        EXPECT_EQ(piece.GetSubBlockCount(), r.count) << r.size;
        // Written back to front: complete only with the first sub-block.
        for (uint64_t i = r.count; i-- > 0;) {
            EXPECT_FALSE(piece.IsComplete()) << r.size << " before sub-block " << i;
            const uint64_t at = i * r.subBlockSize;
            piece.GetWritePointer(at, std::min(r.subBlockSize, r.size - at));
        }
        EXPECT_TRUE(piece.IsComplete()) << r.size;
        EXPECT_TRUE(piece.Read(0, r.size, r.size)) << r.size;
    }
}

TEST(CachePiece, LastPieceOf40000BytesWrittenAndReadWhole) {
    DiskIOCache cache;
    auto piece = cache.GetOrCreate(FileA(), 9, 40000);
    ASSERT_TRUE(piece);
    EXPECT_EQ(cache.GetOrCreate(FileA(), 9, 40000), piece);
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);

    std::memcpy(piece->GetWritePointer(0, 32768), bytes.data(), 32768);
    EXPECT_FALSE(piece->IsComplete());
    EXPECT_FALSE(piece->Read(0, 40000, 40000)) << "last sub-block not written yet";
    // Only checkLength bytes need to be written; the view spans viewLength.
    std::shared_ptr<DiskBuffer> head = piece->Read(100, 1000, 2000);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->GetBuffer(), piece->GetBuffer());
    EXPECT_EQ(head->GetStart(), 100u);
    EXPECT_EQ(head->GetSize(), 2100u);
    EXPECT_EQ(head->GetSpanSize(), 2000u);
    EXPECT_EQ(std::memcmp(head->GetData(), bytes.data() + 100, 2000), 0);

    std::memcpy(piece->GetWritePointer(32768, 40000 - 32768), bytes.data() + 32768, 40000 - 32768);
    EXPECT_TRUE(piece->IsComplete());
    std::shared_ptr<DiskBuffer> whole = piece->Read(0, 40000, 40000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->GetStart(), 0u);
    EXPECT_EQ(whole->GetSize(), 40000u);
    EXPECT_EQ(std::memcmp(whole->GetData(), bytes.data(), 40000), 0);

    // Ranges from peers' requests that leave the piece, or that wrap: no view.
    struct Bad {
        uint64_t offset, checkLength, viewLength;
    } bad[] = {
        {39000, 2000, 2000}, {0, 100, 40001}, {0, 0, 10}, {40001, 1, 1}, {100, UINT64_MAX, 10},
        {100, 10, UINT64_MAX}, {UINT64_MAX, 1, 1},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(piece->Read(b.offset, b.checkLength, b.viewLength))
            << b.offset << " " << b.checkLength << " " << b.viewLength;
    }

    // The view keeps the bytes after the piece has left the cache.
    head.reset();
    piece.reset();
    cache.Remove(FileA(), 9);
    EXPECT_EQ(whole->GetBuffer()->refs.load(), 1);
    EXPECT_EQ(std::memcmp(whole->GetData(), bytes.data(), 40000), 0);
}

TEST(DiskIOCache, ReservedRangeSharesOnePinnedBuffer) {
    DiskIOCache cache(3 * 65536);
    ASSERT_TRUE(cache.ReserveRange(FileA(), 4, 8, 65536));
    EXPECT_EQ(cache.GetUsed(), 4 * 65536);  // pinned: above the capacity
    auto p4 = cache.Find(FileA(), 4), p7 = cache.Find(FileA(), 7);
    ASSERT_TRUE(p4 && p7);
    EXPECT_EQ(p4->GetBuffer(), p7->GetBuffer());
    EXPECT_EQ(p7->GetBufferOffset(), 3u * 65536);
    EXPECT_TRUE(p4->IsPinned());
    EXPECT_FALSE(p4->IsComplete());
    std::memset(p7->GetWritePointer(32768, 32768), 0x5A, 32768);
    std::shared_ptr<DiskBuffer> view = p7->Read(32768, 32768, 32768);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->GetStart(), 3u * 65536 + 32768);
    EXPECT_EQ(view->GetSize(), 4u * 65536);
    EXPECT_EQ(view->GetData()[0], 0x5A);
    EXPECT_EQ(view->GetData()[32767], 0x5A);

    // Another file's unpinned piece goes in and out; the range stays.
    cache.Put(FileB(), 0, 1000, NewBuffer(1000));
    EXPECT_FALSE(cache.Find(FileB(), 0));
    EXPECT_EQ(cache.GetCount(), 4u);

    // Unpinning one piece frees the whole range for eviction.
    cache.Unpin(FileA(), 5);
    EXPECT_FALSE(p4->IsPinned());
    cache.Put(FileB(), 1, 1000, NewBuffer(1000));
    EXPECT_LE(cache.GetUsed(), 0.9 * 3 * 65536);

    // RemoveFile takes pinned pieces too.
    DiskIOCache other;
    ASSERT_TRUE(other.ReserveRange(FileA(), 0, 2, 4096));
    other.Put(FileB(), 0, 100, NewBuffer(100));
    other.RemoveFile(FileA());
    EXPECT_EQ(other.GetCount(), 1u);
    EXPECT_EQ(other.GetUsed(), 100);
}

// A buffer that cannot be had (blocks stop short of 4 GiB): no piece, nothing
// entered, nothing counted.
TEST(DiskIOCache, FailedAllocationEntersNothing) {
    DiskIOCache cache;
    const uint64_t GiB = uint64_t{1} << 30;
    EXPECT_FALSE(cache.GetOrCreate(FileA(), 0, 5 * GiB));
    EXPECT_FALSE(cache.ReserveRange(FileA(), 0, 3, 2 * GiB));
    EXPECT_FALSE(cache.ReserveRange(FileA(), 0, 4, uint64_t{1} << 62));  // the size wraps
    EXPECT_EQ(cache.GetCount(), 0u);
    EXPECT_EQ(cache.GetUsed(), 0);
    // The same keys can still be used.
    EXPECT_TRUE(cache.ReserveRange(FileA(), 0, 3, 4096));
}

TEST(DiskIOCacheDeathTest, CallerErrorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CachePiece piece(FileA(), 0, 40000, NewBuffer(40000), 0);
            piece.GetWritePointer(32768, 8000);
        },
        "");
    EXPECT_DEATH(
        {
            CachePiece piece(FileA(), 0, 65536, NewBuffer(65536), 0);
            piece.GetWritePointer(100, 10);
        },
        "");
    EXPECT_DEATH(
        {
            DiskIOCache cache;
            cache.Put(FileA(), 2, 100, NewBuffer(100));
            cache.ReserveRange(FileA(), 0, 4, 4096);
        },
        "");
}
