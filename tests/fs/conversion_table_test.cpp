/*
 * Checks a store that keeps, for each kind (0 or 1) and peer slot, a list translating a peer's
 * remote ids to local ids, plus a digest of that list. The first tests work on bare records under
 * the storage's mutex, the next ones go through Set, Get, GetInfo and Verify. The last two attach
 * a database and follow records through Save, a flush and Load, or feed Load rows written by hand.
 * A peer count callback bounds the slots throughout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "fs/storage/StorageTestDb.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ConversionTableStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"

namespace conversion_table_test {

// The digest expected of a record without ids. Its 3 bytes also fix the length of IdsHash results
// and of the hash part in the rows inserted below.
const ByteVector kInitial(std::string("\xDA\x39\xA3"));

TEST(ConversionTableStorage, GrowsToTheSlotWithEmptyRecords) {
    uint32_t peers = 8;
    ConversionTableStorage storage(kInitial, [&] { return peers; });
    // GetOrCreateRecord hands out raw pointers into the storage, so the lock is held as long as
    // they are used.
    std::lock_guard lock(storage.Mutex());
    ConversionTableStorage::Record* r3 = storage.GetOrCreateRecord(0, 3);
    ASSERT_NE(r3, nullptr);
    // Reaching slot 3 needs indexes 0 to 3, hence 4 records; the other kind does not grow along.
    ASSERT_EQ(storage.TableSize(0), 4u);
    EXPECT_EQ(storage.TableSize(1), 0u);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        ConversionTableStorage::Record* r = storage.GetOrCreateRecord(0, slot);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->ids.empty());
        EXPECT_EQ(r->digest, kInitial);
    }
    // Looking up slots that already exist must not move the records, or r3 would dangle.
    EXPECT_EQ(storage.GetOrCreateRecord(0, 3), r3);

    ConversionTableStorage::Record* r1 = storage.GetOrCreateRecord(0, 1);
    r1->ids = {7, 9};
    EXPECT_EQ(storage.GetOrCreateRecord(0, 1)->ids, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(storage.TableSize(0), 4u);
}

TEST(ConversionTableStorage, ExistingSlotDoesNotGrow) {
    ConversionTableStorage storage(kInitial, [] { return 16u; });
    std::lock_guard lock(storage.Mutex());
    ASSERT_NE(storage.GetOrCreateRecord(1, 4), nullptr);
    ASSERT_EQ(storage.TableSize(1), 5u);
    ConversionTableStorage::Record* r0 = storage.GetOrCreateRecord(1, 0);
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(storage.TableSize(1), 5u);
    EXPECT_EQ(storage.TableSize(0), 0u);
}

TEST(ConversionTableStorage, SlotsAtOrPastThePeerTableAreRefused) {
    uint32_t peers = 3;
    // The callback captures peers by reference, so the storage sees the later change to 4 without
    // being told.
    ConversionTableStorage storage(kInitial, [&] { return peers; });
    std::lock_guard lock(storage.Mutex());
    // 0xFFFFFFFF is the slot whose size, slot + 1, wraps to 0 in 32 bits; kinds 2 and -1 lie on
    // either side of the two valid ones.
    const struct {
        int32_t kind;
        uint32_t slot;
    } refused[] = {{0, 3}, {0, 0xFFFFFFFFu}, {1, 0xFFFFFFFEu}, {2, 0}, {-1, 0}};
    for (const auto& c : refused) {
        EXPECT_EQ(storage.GetOrCreateRecord(c.kind, c.slot), nullptr) << c.kind << "/" << c.slot;
    }
    EXPECT_EQ(storage.TableSize(0), 0u);
    EXPECT_EQ(storage.TableSize(1), 0u);
    peers = 4;  // a new peer joined: its slot is accepted now
    EXPECT_NE(storage.GetOrCreateRecord(0, 3), nullptr);
    EXPECT_EQ(storage.TableSize(0), 4u);
}

const uint32_t kNoId = ConversionTableStorage::kNoId;

// An order-sensitive stand-in for a table's mapping hash, as long as the
// initial digest.
ByteVector IdsHash(const std::vector<uint32_t>& ids) {
    ByteVector out = kInitial;
    for (size_t i = 0; i < ids.size(); ++i) {
        uint8_t& b = out[i % out.size()];
        // For {7, 9} the first byte is 0xDA * 31 + 7 + 1 = 6766, kept as 0x6E, and the second
        // becomes 0xF1; {9, 7} would give 0x70 first.
        b = static_cast<uint8_t>(b * 31 + ids[i] + 1);
    }
    return out;
}

TEST(ConversionTableStorage, SetRefusesGapsAndGetTranslates) {
    ConversionTableStorage storage(kInitial, [] { return 8u; });
    // Mind the argument order: Get takes kind, remote, slot, while Set takes kind, slot, local,
    // remote.
    EXPECT_EQ(storage.Get(0, 0, 2), kNoId);
    EXPECT_EQ(storage.GetInfo(0, 2), std::make_pair(kNoId, kInitial));
    for (uint32_t r = 0; r < 3; ++r) ASSERT_TRUE(storage.Set(0, 2, 10 + r, r));
    // Remotes 0 to 2 are filled, so 3 is the next free index; 4 and 5 would leave a gap, and 1
    // overwrites 11 with 21 without moving the last index.
    const struct {
        uint32_t remote;
        uint32_t local;
        bool accepted;
        uint32_t lastAfter;
    } cases[] = {{5, 99, false, 2}, {4, 99, false, 2}, {3, 13, true, 3}, {1, 21, true, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(storage.Set(0, 2, c.local, c.remote), c.accepted) << c.remote;
        EXPECT_EQ(storage.GetInfo(0, 2).first, c.lastAfter) << c.remote;
    }
    EXPECT_EQ(storage.Get(0, 1, 2), 21u);
    EXPECT_EQ(storage.Get(0, 3, 2), 13u);
    EXPECT_EQ(storage.Get(0, 4, 2), kNoId);
    EXPECT_EQ(storage.Get(1, 0, 2), kNoId);  // the other kind is its own table
    EXPECT_EQ(storage.Get(2, 0, 2), kNoId);
    EXPECT_FALSE(storage.Set(0, 8, 1, 0));  // no such peer
}

TEST(ConversionTableStorage, VerifyKeepsAMatchAndResetsAMismatch) {
    ConversionTableStorage storage(kInitial, [] { return 4u; });
    ASSERT_TRUE(storage.Set(1, 0, 7, 0));
    ASSERT_TRUE(storage.Set(1, 0, 9, 1));
    const ByteVector good = IdsHash({7, 9});
    EXPECT_TRUE(storage.Verify(1, 0, good, IdsHash));
    EXPECT_EQ(storage.GetInfo(1, 0), std::make_pair(1u, good));

    ByteVector wrong = good;
    wrong[0] ^= 1;
    // Equal in its first two bytes, so a comparison that ignored the length could accept it.
    ByteVector shorter(good.data(), good.size() - 1);
    for (const ByteVector& announced : {wrong, shorter}) {
        ASSERT_TRUE(storage.Set(1, 0, 7, 0));
        EXPECT_FALSE(storage.Verify(1, 0, announced, IdsHash));
        EXPECT_EQ(storage.GetInfo(1, 0), std::make_pair(kNoId, kInitial));
        EXPECT_EQ(storage.Get(1, 0, 0), kNoId);
    }
}

class ConversionTableDbTest : public ::testing::Test {
protected:
    std::unique_ptr<SyncDb> OpenDb() { return files_.Open(); }
    static bool Flush(SyncDb& db) { return testsupport::StorageTestDb::Flush(db); }
    void Insert(const std::string& key, const std::string& value) { files_.InsertRow("conversion_table", key, value); }

    testsupport::StorageTestDb files_;
};

TEST_F(ConversionTableDbTest, SavedRecordsSurviveFlushCloseAndReload) {
    const ByteVector announced = IdsHash({4, 0, 6});
    {
        auto db = OpenDb();
        ConversionTableStorage storage(kInitial, [] { return 8u; });
        storage.SetDb(db.get());
        // Local id 0 is used on purpose below: it is a real id and must not be taken for kNoId.
        ASSERT_TRUE(storage.Set(0, 3, 4, 0));
        ASSERT_TRUE(storage.Set(0, 3, 0, 1));
        ASSERT_TRUE(storage.Set(0, 3, 6, 2));
        ASSERT_TRUE(storage.Verify(0, 3, announced, IdsHash));
        storage.Save(0, 3);
        storage.Save(1, 5);  // no record: nothing to write
        ASSERT_TRUE(Flush(*db));
    }
    auto db = OpenDb();
    ConversionTableStorage storage(kInitial, [] { return 8u; });
    storage.SetDb(db.get());
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(storage.GetInfo(0, 3), std::make_pair(2u, announced));
    EXPECT_EQ(storage.Get(0, 2, 3), 6u);
    EXPECT_EQ(storage.GetInfo(1, 5), std::make_pair(kNoId, kInitial));
}

TEST_F(ConversionTableDbTest, DamagedRowsAreSkipped) {
    { OpenDb(); }
    // A row's key is kind and slot, 4 little-endian bytes each; its value is the digest followed
    // by 4 bytes per id. The explicit lengths keep the zero bytes in the literals.
    const std::string hash(reinterpret_cast<const char*>(kInitial.data()), kInitial.size());
    const std::string id7("\x07\0\0\0", 4);
    const std::string kind0slot1("\0\0\0\0\x01\0\0\0", 8);
    Insert(kind0slot1, hash + id7);                                      // sound
    Insert(std::string("\x01\0\0\0\x02\0\0", 7), hash + id7);       // short key
    Insert(std::string("\x02\0\0\0\x01\0\0\0", 8), hash + id7);    // unknown kind
    Insert(std::string("\x01\0\0\0\x02\0\0\0", 8), hash + "abc");  // ids not whole
    Insert(std::string("\x01\0\0\0\x03\0\0\0", 8), "ab");          // shorter than the hash
    Insert(std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8), hash);    // no such peer
    auto db = OpenDb();
    ConversionTableStorage storage(kInitial, [] { return 8u; });
    storage.SetDb(db.get());
    // Load still reports success: a damaged row costs that row and not the whole table.
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(storage.Get(0, 0, 1), 7u);
    EXPECT_EQ(storage.GetInfo(1, 2), std::make_pair(kNoId, kInitial));
    EXPECT_EQ(storage.GetInfo(1, 3), std::make_pair(kNoId, kInitial));
    // Neither the bad rows nor the GetInfo calls above may create records.
    EXPECT_EQ(storage.TableSize(1), 0u);
}

}  // namespace conversion_table_test
