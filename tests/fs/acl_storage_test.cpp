/*
 * Checks the ACL table that interns equal ACLs under consecutive ids, announces itself by its last
 * id and one hash, and persists its rows in the fs_acl table. The first two tests work in memory;
 * the fixture tests open a database, intern or insert rows, flush, and load them into a fresh
 * store. A store gets a raw database pointer, so in each test the database is declared before the
 * store and outlives it. Captured log lines show which rows a load refused.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/storage/StorageTestDb.h"
#include "fs/LineCapture.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Sha1.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace acl_storage_test {

struct LogCapture {
    static LineCapture& Get() { return LineCapture::ForTest(LOG_DB); }
};

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// Owner and group are fixed, so two ACLs made here are equal exactly when their permissions match.
std::unique_ptr<FSAclBase> Posix(uint32_t perm) { return std::make_unique<FSAclPosix>(1, 2, perm, "u", "g"); }

// The output must have the digest's size before Final writes into it.
ByteVector Sha1Hash(const ByteVector& data) {
    auto h = Sha1Factory();
    ByteVector out;
    out.resize(h->DigestSize());
    h->Update(data);
    h->Final(out.data(), out.size());
    return out;
}

TEST(FSAclStorage, InternsOnceAndAnswersOutOfRangeWithEmptyValues) {
    FSAclStorage store;
    // An empty table still has a hash, that of zero bytes, paired with the id that means none.
    EXPECT_EQ(store.GetTableInfo(), std::make_pair(FSAclStorage::kNoId, Sha1Hash(ByteVector())));

    auto first = Posix(0644);
    const auto [id, stored] = store.Intern(first);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(first, nullptr);  // taken over
    auto twin = Posix(0644);
    // Ownership moves only for a new ACL. For an equal one the store returns the id and object it
    // already holds and leaves the argument alone, so callers must look at their pointer after the
    // call.
    EXPECT_EQ(store.Intern(twin), std::make_pair(0u, stored));
    EXPECT_NE(twin, nullptr);  // the caller keeps an equal ACL
    EXPECT_EQ(store.Find(*twin), 0u);
    EXPECT_EQ(store.Find(*Posix(0600)), FSAclStorage::kNoId);

    const auto before = store.GetTableInfo();
    EXPECT_EQ(before.first, 0u);
    auto other = Posix(0600);
    EXPECT_EQ(store.Intern(other).first, 1u);
    const auto after = store.GetTableInfo();
    EXPECT_EQ(after.first, 1u);
    // The hash covers the whole table, so one more ACL changes it, while asking again without a
    // change gives the same pair.
    EXPECT_NE(after.second, before.second);
    EXPECT_EQ(store.GetTableInfo(), after);
    EXPECT_EQ(store.GetDigest(1), Sha1Hash(store.GetAclObject(1)->Serialize()));
    EXPECT_EQ(store.GetText(1), SerializeAcl(*store.GetAclObject(1)));
    EXPECT_EQ(store.GetAcl(1).GetInt("perm", -1), 0600);

    // Ids 0 and 1 exist, so 2 is the first one past the end; lookups answer it with null or empty
    // values.
    EXPECT_EQ(store.GetAclObject(2), nullptr);
    EXPECT_TRUE(store.GetDigest(2).empty());
    EXPECT_TRUE(store.GetText(2).empty());
    EXPECT_TRUE(store.GetAcl(2).GetDictMap().empty());
    EXPECT_EQ(store.GetAclsFrom(2).size(), 0u);
    ASSERT_EQ(store.GetAclsFrom(1).size(), 1u);
}

TEST(FSAclStorage, MappingHashNeverReadsPastTheTable) {
    FSAclStorage store;
    for (uint32_t perm : {0644u, 0600u}) {
        auto acl = Posix(perm);
        store.Intern(acl);
    }
    ConversionTableStorage tables(Sha1Hash(ByteVector()), [] { return 4u; });
    // Verify calls this back with the local ids that a peer's ids were mapped to.
    auto mapping = [&](const std::vector<uint32_t>& ids) { return store.MappingHash(ids); };
    const auto [last, tableHash] = store.GetTableInfo();
    ASSERT_EQ(last, 1u);
    // A peer numbering the same ACLs the same way announces the same hash.
    ASSERT_TRUE(tables.Set(1, 0, 0, 0));
    ASSERT_TRUE(tables.Set(1, 0, 1, 1));
    EXPECT_TRUE(tables.Verify(1, 0, tableHash, mapping));
    // An id a load dropped never matches, whatever the peer announces.
    ASSERT_TRUE(tables.Set(1, 1, 7, 0));
    EXPECT_TRUE(store.MappingHash({7}).empty());
    // MappingHash answers an unknown id with an empty hash, and the peer here announces an empty
    // one too. Comparing the two alone would give a match, so an empty mapping hash has to count
    // as a failure.
    EXPECT_FALSE(tables.Verify(1, 1, ByteVector(), mapping));
    EXPECT_EQ(tables.GetInfo(1, 1).first, ConversionTableStorage::kNoId);
}

class FSAclStorageDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Throws away lines captured during earlier tests, so a test sees just its own.
        LogCapture::Get().Take();
    }
    std::unique_ptr<SyncDb> OpenDb() { return files_.Open(); }
    static bool Flush(SyncDb& db) { return testsupport::StorageTestDb::Flush(db); }
    void Insert(const ByteVector& key, const ByteVector& value) { files_.InsertRow("fs_acl", key, value); }
    static ByteVector Key(uint32_t id) { return ByteVector(&id, 4); }  // little-endian host

    testsupport::StorageTestDb files_;
};

TEST_F(FSAclStorageDbTest, SurvivesFlushCloseAndReload) {
    ByteVector hash;
    {
        auto db = OpenDb();
        FSAclStorage store;
        store.SetDb(db.get());
        for (uint32_t perm : {0644u, 0600u, 0755u}) {
            auto acl = Posix(perm);
            store.Intern(acl);
        }
        // Taken before closing, to compare with the hash rebuilt from the rows.
        hash = store.GetTableInfo().second;
        ASSERT_TRUE(Flush(*db));
    }
    auto db = OpenDb();
    FSAclStorage store;
    store.SetDb(db.get());
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(store.GetTableInfo(), std::make_pair(2u, hash));
    auto again = Posix(0600);
    // 0600 was the second ACL interned, so it must come back as id 1: peers refer to ACLs by
    // number, and a reload must not renumber them.
    EXPECT_EQ(store.Intern(again).first, 1u);
    EXPECT_NE(again, nullptr);
}

TEST_F(FSAclStorageDbTest, DamagedRowsAndHolesAreSkippedAndLogged) {
    { OpenDb(); }
    // Ids 0 and 1 are sound. Id 2 is a hole, which makes the sound row 3 unusable; row 4 holds a
    // list instead of a dictionary, and the last key has 2 bytes instead of 4.
    Insert(Key(0), Posix(0644)->Serialize());
    Insert(Key(1), Posix(0600)->Serialize());
    Insert(Key(3), Posix(0755)->Serialize());
    Insert(Key(4), ByteVector(std::string("li1ee")));
    Insert(ByteVector(std::string("\x05\x00", 2)), Posix(0700)->Serialize());
    const std::string droppedText = SerializeAcl(*Posix(0755));
    auto db = OpenDb();
    FSAclStorage store(nullptr, "1A2B");
    store.SetDb(db.get());
    ASSERT_TRUE(store.Load());
    const auto lines = LogCapture::Get().Take();
    EXPECT_TRUE(Has(lines, "DB[1A2B][fs_acl]: id 2 is missing from db, will erase greater values"));
    EXPECT_TRUE(Has(lines, "DB[1A2B][fs_acl]: removing acl 3: \"" + droppedText + "\""));
    EXPECT_TRUE(Has(lines, "key of 2 bytes"));
    EXPECT_EQ(store.Size(), 2u);
    ByteVector digests = store.GetDigest(0);
    digests.Append(store.GetDigest(1).data(), 20);
    // The table hash is the SHA-1 of the 20-byte digests joined in id order, here those of ids 0
    // and 1.
    EXPECT_EQ(store.GetTableInfo(), std::make_pair(1u, Sha1Hash(digests)));

    auto old3 = Posix(0755);
    // The ACL once stored as 3 now gets 2, the next free id after the load cut the table at the
    // hole.
    EXPECT_EQ(store.Intern(old3).first, 2u);
    ASSERT_TRUE(Flush(*db));
    FSAclStorage reloaded;
    reloaded.SetDb(db.get());
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Size(), 3u);  // the dropped row 3 is gone from the file
    EXPECT_EQ(reloaded.GetAcl(2).GetInt("perm", -1), 0755);
}

}  // namespace acl_storage_test
