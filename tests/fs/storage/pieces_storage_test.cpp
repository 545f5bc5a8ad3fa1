#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../LineCapture.h"
#include "StorageTestDb.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ByteVector.h"

namespace pieces_storage_test {

using testsupport::StorageTestDb;

SyncFileEntry FileOf(uint64_t inode, uint32_t total) {
    SyncFileEntry e;
    e.SetInode(inode);
    e.SetTotalPiecesRaw(total);
    return e;
}

ByteVector Bytes(std::vector<uint8_t> bytes) { return ByteVector(bytes.data(), bytes.size()); }

class PiecesStorageTest : public ::testing::Test {
protected:
    // A storage on a freshly opened database, loaded.
    std::unique_ptr<PiecesStorage> Reopen() {
        storage_.reset();
        db_.reset();
        db_ = files_.Open();
        auto storage = std::make_unique<PiecesStorage>();
        storage->SetDb(db_.get());
        EXPECT_TRUE(storage->Load());
        return storage;
    }
    std::string Rows() {
        db_.reset();
        return files_.Shell("SELECT hex(key), hex(value) FROM pieces ORDER BY key;");
    }

    StorageTestDb files_;
    std::unique_ptr<SyncDb> db_;
    std::unique_ptr<PiecesStorage> storage_;
};

// Rows as a damaged or older file may hold them: the load takes what it can.
TEST_F(PiecesStorageTest, LoadsRowsWrittenByTheShellAndChecksLengthsWhenRead) {
    ASSERT_EQ(files_.Shell(files_.CreateTable("pieces") +
                           // inode 7: one word, for an entry of 33 pieces (two words)
                           "INSERT INTO pieces VALUES (X'0700000000000000', X'01020304');"
                           // inode 2^32 + 5: two words
                           "INSERT INTO pieces VALUES (X'0500000001000000', X'AA00000000000055');"
                           // inode 9: one word
                           "INSERT INTO pieces VALUES (X'0900000000000000', X'0F000000');"
                           // keys of the wrong length
                           "INSERT INTO pieces VALUES (X'0800000000', X'01000000');"
                           "INSERT INTO pieces VALUES (X'080000000000000000', X'01000000');"),
              "");
    LineCapture log;
    storage_ = Reopen();
    const std::vector<std::string> lines = log.Take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[pieces]: skipping row with a key of 5 bytes") != std::string::npos;
    }));

    const struct {
        uint64_t inode;
        uint32_t total;
        std::vector<uint8_t> expected;
        const char* logged;  // the drop's line, null when none
    } rows[] = {
        {7, 33, {}, "unexpected pieces for entry"},  // 4 != 8: dropped
        {7, 32, {}, nullptr},                        // dropped: not found again, not logged again
        {0x100000005, 33, {0xAA, 0, 0, 0, 0, 0, 0, 0x55}, nullptr},
        {5, 33, {}, nullptr},  // the low half of the inode alone is another file
        {9, 0, {}, "unexpected pieces for entry"},  // no pieces: no bitmap fits
        {8, 32, {}, nullptr},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(storage_->GetPieces(FileOf(r.inode, r.total)), Bytes(r.expected)) << r.inode << "/" << r.total;
        const std::vector<std::string> got = log.Take();
        const bool saw = std::any_of(got.begin(), got.end(), [&](const std::string& l) {
            return r.logged != nullptr && l.find(r.logged) != std::string::npos;
        });
        EXPECT_EQ(saw, r.logged != nullptr) << r.inode << "/" << r.total;
        if (r.inode == 7 && r.total == 33) {
            ASSERT_FALSE(got.empty());
            EXPECT_NE(got.back().find("4 != 8"), std::string::npos) << got.back();
        }
    }

    // The dropped rows are deleted by the next flush; the rest stay.
    ASSERT_TRUE(StorageTestDb::Flush(*db_));
    EXPECT_EQ(Rows(),
              "0500000001000000|AA00000000000055\n0800000000|01000000\n080000000000000000|01000000\n");
}

TEST_F(PiecesStorageTest, ChangesSurviveFlushCloseAndReload) {
    storage_ = Reopen();
    const SyncFileEntry high = FileOf(0x100000005, 40);
    const SyncFileEntry low = FileOf(5, 40);
    const SyncFileEntry other = FileOf(6, 40);
    uint8_t words[8] = {0x11, 0, 0, 0, 0, 0, 0, 0x80};
    storage_->SetPieces(high, words, sizeof(words));
    words[0] = 0x22;  // a copy was stored
    storage_->SetPieces(low, words, sizeof(words));
    storage_->SetPieces(other, words, sizeof(words));
    ASSERT_TRUE(StorageTestDb::Flush(*db_));

    // The copy handed out is the caller's: changing it changes nothing stored.
    ByteVector got = storage_->GetPieces(high);
    ASSERT_EQ(got.size(), 8u);
    got[0] = 0xFF;
    EXPECT_EQ(storage_->GetPieces(high)[0], 0x11);

    storage_->SetPieces(other, words, 0);  // length 0 removes, row included
    storage_->Remove(low);
    storage_->Remove(low);             // already gone
    storage_->Remove(FileOf(0, 40));   // no inode: nothing
    words[1] = 0x33;
    storage_->SetPieces(low, words, sizeof(words));  // back again, newer bytes
    ASSERT_TRUE(StorageTestDb::Flush(*db_));

    storage_ = Reopen();
    EXPECT_EQ(storage_->GetPieces(high), Bytes({0x11, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(storage_->GetPieces(low), Bytes({0x22, 0x33, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_TRUE(storage_->GetPieces(other).empty());
    EXPECT_EQ(Rows(),
              "0500000000000000|2233000000000080\n0500000001000000|1100000000000080\n");
}

TEST(PiecesStorage, WithoutADatabaseChangesStayInMemory) {
    PiecesStorage storage;
    EXPECT_FALSE(storage.Load());
    const SyncFileEntry e = FileOf(3, 8);
    const uint8_t word[4] = {0x05, 0, 0, 0};
    storage.SetPieces(e, word, sizeof(word));
    EXPECT_EQ(storage.GetPieces(e), ByteVector(word, sizeof(word)));
    EXPECT_TRUE(storage.GetPieces(FileOf(3, 40)).empty());  // dropped without a row to delete
    storage.SetPieces(e, word, sizeof(word));
    storage.Remove(e);
    EXPECT_TRUE(storage.GetPieces(e).empty());
}

TEST(PiecesStorageDeathTest, InodeZeroIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PiecesStorage storage;
    const SyncFileEntry none = FileOf(0, 8);
    const uint8_t word[4] = {};
    EXPECT_DEATH(storage.GetPieces(none), "");
    EXPECT_DEATH(storage.SetPieces(none, word, sizeof(word)), "");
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
