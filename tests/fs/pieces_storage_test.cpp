#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fs/PiecesStorage.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTorrentCreator.h"

namespace pieces_storage_test {

SyncFileEntry FileOf(uint64_t inode, uint32_t total) {
    SyncFileEntry e;
    e.SetInode(inode);
    e.SetTotalPiecesRaw(total);
    return e;
}

TEST(PiecesStorage, ABitmapOfAnotherLengthIsDropped) {
    PiecesStorage storage;
    SyncFileEntry e = FileOf(7, 33);
    const uint8_t word[4] = {1, 2, 3, 4};
    storage.SetPieces(e, word, sizeof(word));
    EXPECT_TRUE(storage.GetPieces(e).empty());  // 33 pieces take two words
    // Dropped, not hidden: the length that fits finds nothing either.
    e.SetTotalPiecesRaw(32);
    EXPECT_TRUE(storage.GetPieces(e).empty());

    storage.SetPieces(e, word, sizeof(word));
    EXPECT_EQ(std::vector<uint8_t>(storage.GetPieces(e).begin(), storage.GetPieces(e).end()),
              (std::vector<uint8_t>{1, 2, 3, 4}));
    e.SetTotalPiecesRaw(0);
    EXPECT_TRUE(storage.GetPieces(e).empty());
}

TEST(PiecesStorage, StoresCopiesUnderTheWholeInode) {
    PiecesStorage storage;
    const SyncFileEntry high = FileOf(0x100000005, 8);
    const SyncFileEntry low = FileOf(5, 8);
    uint8_t word[4] = {0xAA, 0, 0, 0};
    storage.SetPieces(high, word, sizeof(word));
    word[0] = 0x55;  // a copy was stored
    EXPECT_EQ(storage.GetPieces(high)[0], 0xAA);
    EXPECT_TRUE(storage.GetPieces(low).empty());

    // Changed in place through the pointer handed out: nothing to copy.
    const std::span<uint8_t> own = storage.GetPieces(high);
    own[0] = 0x0F;
    storage.SetPieces(high, own.data(), own.size());
    EXPECT_EQ(storage.GetPieces(high)[0], 0x0F);
    EXPECT_EQ(storage.GetPieces(high).data(), own.data());

    storage.SetPieces(high, word, 0);  // length 0 removes
    EXPECT_TRUE(storage.GetPieces(high).empty());
    storage.Remove(FileOf(0, 8));  // no inode, nothing to remove
    storage.Remove(high);          // already gone
}

TEST(PiecesStorageDeathTest, InodeZeroAndInPlaceLengthAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PiecesStorage storage;
    const SyncFileEntry none = FileOf(0, 8);
    const uint8_t word[4] = {};
    EXPECT_DEATH(storage.GetPieces(none), "");
    EXPECT_DEATH(storage.SetPieces(none, word, sizeof(word)), "");
    const SyncFileEntry e = FileOf(3, 40);
    const uint8_t words[8] = {};
    storage.SetPieces(e, words, sizeof(words));
    const std::span<uint8_t> own = storage.GetPieces(e);
    EXPECT_DEATH(storage.SetPieces(e, own.data(), 4), "");
}

TEST(PieceSize, PowersOfTwoFromSizeAndCount) {
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    const struct {
        uint64_t size, count, pieceSize;
        bool valid;
    } rows[] = {
        {1, 1, 1 * KiB, true},
        {0, 1, 1 * KiB, false},  // an empty file has no pieces
        {0, 0, 0, false},
        {100000, 0, 0, false},  // no piece count: no piece size, no division
        {3000, 3, 1 * KiB, true},
        {100000, 4, 32 * KiB, true},
        {100000, 3, 64 * KiB, false},  // 64 KiB pieces make 2
        {5000, 2, 4 * KiB, true},
        {5000, 4, 2 * KiB, false},
        {1 * MiB, 1, 1 * MiB, true},
        {1 * MiB + 1, 1, 2 * MiB, true},
        {1 * GiB, 1024, 1 * MiB, true},
        {32 * MiB, 1, 32 * MiB, true},
        {64 * MiB, 1, 64 * MiB, false},  // above the largest piece size
        {64 * MiB, 2, 32 * MiB, true},
        {UINT64_MAX, 2, uint64_t{1} << 63, false},
        {UINT64_MAX, 1, 0, false},  // no 64-bit power of two is that large
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CalcPieceSize(r.size, r.count), r.pieceSize) << r.size << " in " << r.count;
        EXPECT_EQ(IsValidPieceCount(r.size, r.count), r.valid) << r.size << " in " << r.count;
    }
}

}  // namespace pieces_storage_test
