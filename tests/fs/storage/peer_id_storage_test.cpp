/*
 * Checks the table that gives peer ids small numeric ids, in memory and as rows of the peer_id
 * table. The fixture moves between two views of one database: Reopen loads a new storage through
 * SyncDb, and Rows closes that database and reads the table with the shell, so a test flushes
 * before it calls Rows and reopens before it uses the storage again. Damaged tables are written by
 * the shell while the database is closed, then loaded. The last two tests need no database and
 * look at cluster membership, short keys and hashes in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../LineCapture.h"
#include "StorageTestDb.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

namespace peer_id_storage_test {

using testsupport::StorageTestDb;

// A peer id whose bytes count up from first.
PeerID Peer(uint8_t first) {
    PeerID id;
    // Peer(0xA0) is A0, A1 and so on up to B3. Two peers made from different first values differ
    // in every byte, so tests that need ids to agree in part change single bytes of a copy.
    for (uint8_t i = 0; i < 20; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
    return id;
}

std::string Hex(const PeerID& id) { return id.ToString(); }

// A SHA-1 folder key whose own peer id is Peer(0xA0).
std::shared_ptr<FolderKey> Key() {
    // The secret is fixed, 3, 10, 17 up to 136, so each call builds the same key and the own peer
    // stays the same across reopened storages.
    ByteVector secret;
    for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(3 + 7 * i));
    auto key = FolderKey::Create("A" + Base32Encode(secret), 1);
    if (key) key->FormatShortPeerId(Peer(0xA0));
    return key;
}

// SHA-1 over the peer ids, in order.
ByteVector Sha1Of(const std::vector<PeerID>& peers) {
    // An empty list gives the digest of no input, which the mapping hash of no ids is compared
    // with.
    const std::unique_ptr<BaseHash> hash = Sha1Factory();
    for (const PeerID& p : peers) hash->Update(p.bytes.data(), p.bytes.size());
    ByteVector digest(hash->DigestSize());
    hash->Final(digest.data(), digest.size());
    return digest;
}

bool Saw(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class PeerIDStorageTest : public ::testing::Test {
protected:
    // A key that could not be created stops the test here, before a storage is built on a null
    // pointer.
    void SetUp() override { ASSERT_TRUE(key_); }
    // A new storage on a freshly opened database, loaded.
    std::unique_ptr<PeerIDStorage> Reopen() {
        // The storage goes first because it was given a plain pointer to the database that is
        // closed next. The caller has to put the result in storage_, which stays empty until then.
        storage_.reset();
        db_.reset();
        db_ = files_.Open();
        auto storage = std::make_unique<PeerIDStorage>(key_);
        storage->SetDb(db_.get());
        EXPECT_TRUE(storage->Load());
        return storage;
    }
    // "key|value" lines in hex, one per stored row, by key.
    std::string Rows() {
        // The shell reads what is on disk, so rows still queued must be flushed before this call.
        // Keys are little-endian blobs compared byte by byte, so their order is the order of ids
        // only below 256: id 256 (00010000) would come before id 1 (01000000).
        db_.reset();
        return files_.Shell("SELECT hex(key), hex(value) FROM peer_id ORDER BY key;");
    }
    static std::string Row(uint32_t id, const PeerID& p) {
        char key[9];
        // Lowest byte first, as the table stores it: id 1 gives 01000000. The eight digits and the
        // terminator fill the nine bytes.
        std::snprintf(key, sizeof(key), "%02X%02X%02X%02X", id & 0xFF, id >> 8 & 0xFF, id >> 16 & 0xFF, id >> 24);
        return std::string(key) + "|" + Hex(p) + "\n";
    }
    static std::string Insert(const std::string& key, const std::string& value) {
        return "INSERT INTO peer_id VALUES (X'" + key + "', X'" + value + "');";
    }

    // Members are destroyed from the last to the first, so the storage goes before the database it
    // points to, and the database before its files.
    std::shared_ptr<FolderKey> key_ = Key();
    StorageTestDb files_;
    std::unique_ptr<SyncDb> db_;
    std::unique_ptr<PeerIDStorage> storage_;
};

TEST_F(PeerIDStorageTest, OwnPeerIsIdZeroAndItsRowIsWrittenOnceADatabaseIsThere) {
    const PeerID own = Peer(0xA0);
    // Without a database the own peer must already be there, under id 0, and the next id is still
    // free.
    PeerIDStorage detached(key_);
    ASSERT_NE(detached.Get(0), nullptr);
    EXPECT_EQ(*detached.Get(0), own);
    EXPECT_EQ(detached.Find(own), 0u);
    EXPECT_EQ(detached.Find(Peer(1)), PeerIDStorage::kNone);
    EXPECT_EQ(detached.Get(1), nullptr);

    // On a database, loaded from an empty table: the first use queues the
    // own row with the new one.
    storage_ = Reopen();
    EXPECT_EQ(storage_->GetOrAdd(Peer(1)).first, 1u);
    const auto again = storage_->GetOrAdd(Peer(1));
    EXPECT_EQ(again.first, 1u);
    ASSERT_NE(again.second, nullptr);
    EXPECT_EQ(*again.second, Peer(1));
    EXPECT_EQ(storage_->GetOrAdd(Peer(2)).first, 2u);
    ASSERT_TRUE(StorageTestDb::Flush(*db_));
    EXPECT_EQ(Rows(), Row(0, own) + Row(1, Peer(1)) + Row(2, Peer(2)));

    // Reloaded: the same ids, and nothing pending.
    storage_ = Reopen();
    EXPECT_EQ(storage_->Find(Peer(2)), 2u);
    EXPECT_EQ(storage_->GetOrAdd(Peer(1)).first, 1u);
    // The length is given because the key of id 0 is four zero bytes, which would read as an empty
    // C string.
    EXPECT_TRUE(db_->GetPendingValue(SyncDb::kPeerId, ByteVector("\0\0\0\0", 4)).second);
    std::vector<uint32_t> ids;
    storage_->ForEach([&](const PeerIDStorage::Entry& e) { ids.push_back(e.id); });
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));
}

// Rows put in with the shell, damaged ones among them: the load never stops.
TEST_F(PeerIDStorageTest, LoadsWhatItCanOfDamagedTablesAndDeletesTheDroppedRows) {
    const PeerID own = Peer(0xA0);
    const std::string p0 = Hex(Peer(0x10)), p1 = Hex(Peer(0x20)), p2 = Hex(Peer(0x30)), p3 = Hex(Peer(0x40));
    // The load keeps ids from 0 up to the first gap. With rows 0, 1 and 3, id 2 is missing, so 3
    // is dropped too. A peer stored under 1 and 2 stays at 1, which leaves a gap at 2 and costs id
    // 3 as well. A value of 19 bytes makes id 1 the gap, so the good row 2 goes. Rows whose key is
    // not 4 bytes are skipped but stay in the table after the flush. In the first case another
    // peer holds id 0, and the own peer is then not found.
    const struct {
        const char* name;
        std::string rows;
        std::vector<PeerID> table;         // what the load keeps, by id
        std::vector<std::string> logged;   // parts of the lines expected
        std::vector<PeerID> gone;          // peers not found any more
        std::string after;                 // rows after the next flush
    } cases[] = {
        {"hole at 2",
         Insert("00000000", p0) + Insert("01000000", p1) + Insert("03000000", p3),
         {Peer(0x10), Peer(0x20)},
         {"[peer_id]: id 2 is missing from db, will erase greater values"},
         {own, Peer(0x40)},
         Row(0, Peer(0x10)) + Row(1, Peer(0x20))},
        {"one peer under two ids",
         Insert("00000000", Hex(own)) + Insert("01000000", p1) + Insert("02000000", p1) + Insert("03000000", p3),
         {own, Peer(0x20)},
         {"is stored under ids 1 and 2", "id 2 is missing from db"},
         {Peer(0x40)},
         Row(0, own) + Row(1, Peer(0x20))},
        {"wrong key and value lengths",
         Insert("00000000", Hex(own)) + Insert("010000", p1) + Insert("0100000000", p1) +
             Insert("01000000", p1.substr(0, 38)) + Insert("02000000", p2),
         {own},
         {"skipping row with a key of 3 bytes", "skipping row with a key of 5 bytes",
          "skipping id 1 with a value of 19 bytes", "id 1 is missing from db"},
         {Peer(0x20), Peer(0x30)},
         Row(0, own) + "010000|" + p1 + "\n" + "0100000000|" + p1 + "\n"},
        {"no own row",
         Insert("01000000", p1) + Insert("02000000", p2),
         {own, Peer(0x20), Peer(0x30)},
         {},
         {},
         // The own row is written by the first use after the load.
         Row(0, own) + Row(1, Peer(0x20)) + Row(2, Peer(0x30))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_.reset();
        storage_.reset();
        // The table is made anew for each case, with the database closed; any output from the
        // shell would be an error.
        ASSERT_EQ(files_.Shell("DROP TABLE IF EXISTS peer_id;" + files_.CreateTable("peer_id") + c.rows), "");
        // Capturing starts before the reopen, since the load writes the lines looked for.
        LineCapture log;
        storage_ = Reopen();
        const std::vector<std::string> lines = log.Take();
        for (const std::string& text : c.logged) EXPECT_TRUE(Saw(lines, text)) << text;
        if (c.logged.empty()) {
            EXPECT_FALSE(Saw(lines, "[peer_id]"));
        }

        EXPECT_EQ(storage_->Size(), c.table.size());
        for (uint32_t id = 0; id < c.table.size(); ++id) {
            ASSERT_NE(storage_->Get(id), nullptr) << id;
            EXPECT_EQ(*storage_->Get(id), c.table[id]) << id;
            EXPECT_EQ(storage_->Find(c.table[id]), id);
            // Pointers are compared here, so both lookups must lead to the same entry and not just
            // to equal peers.
            EXPECT_EQ(storage_->GetByShortKey(c.table[id].GetShortKey()), storage_->Get(id)) << id;
        }
        EXPECT_EQ(storage_->Get(static_cast<uint32_t>(c.table.size())), nullptr);
        for (const PeerID& p : c.gone) {
            EXPECT_EQ(storage_->Find(p), PeerIDStorage::kNone) << Hex(p);
            EXPECT_EQ(storage_->GetByShortKey(p.GetShortKey()), nullptr) << Hex(p);
        }
        // The first part is the highest id, not the count: a table with only id 0 reports 0.
        EXPECT_EQ(storage_->GetTableInfo(),
                  std::make_pair(static_cast<uint32_t>(c.table.size() - 1), Sha1Of(c.table)));
        ASSERT_TRUE(StorageTestDb::Flush(*db_));
        EXPECT_EQ(Rows(), c.after);
    }
}

TEST_F(PeerIDStorageTest, NewIdsAfterADropReuseTheFreedIdsAcrossReload) {
    // The gap at 2 makes the load drop Peer(3) from id 3. Peer(9) then takes 2 and Peer(3) gets 3
    // back, so the deletion of the old row 3 must not remove the new row under the same key.
    ASSERT_EQ(files_.Shell(files_.CreateTable("peer_id") + Insert("00000000", Hex(Peer(0xA0))) +
                           Insert("01000000", Hex(Peer(1))) + Insert("03000000", Hex(Peer(3)))),
              "");
    storage_ = Reopen();
    EXPECT_EQ(storage_->GetOrAdd(Peer(9)).first, 2u);
    EXPECT_EQ(storage_->GetOrAdd(Peer(3)).first, 3u);  // dropped at load, new again
    ASSERT_TRUE(StorageTestDb::Flush(*db_));
    storage_ = Reopen();
    EXPECT_EQ(storage_->Size(), 4u);
    EXPECT_EQ(storage_->Find(Peer(9)), 2u);
    EXPECT_EQ(storage_->Find(Peer(3)), 3u);
}

// Threads adding the same peers in different orders while the rows are
// flushed: every peer ends up with one id, and the table on disk matches.
TEST_F(PeerIDStorageTest, ConcurrentAddsGiveEachPeerOneId) {
    storage_ = Reopen();
    constexpr int kPeers = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPeers; ++i) {
                // Even threads add from 0 up and odd ones from 39 down, so they meet the same
                // peers at different ids' worth of progress and race to add them.
                const int n = t % 2 == 0 ? i : kPeers - 1 - i;
                const auto [id, peer] = storage_->GetOrAdd(Peer(static_cast<uint8_t>(n)));
                // The pointer returned must still be the one for that id while other threads make
                // the table grow.
                EXPECT_EQ(storage_->Get(id), peer);
            }
        });
    }
    // These flushes run alongside the adds and may catch any part of them; the one after the joins
    // writes what is left.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(StorageTestDb::Flush(*db_));
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(StorageTestDb::Flush(*db_));
    std::string expected;
    storage_->ForEach([&](const PeerIDStorage::Entry& e) { expected += Row(e.id, e.peerId); });
    for (int n = 0; n < kPeers; ++n) EXPECT_NE(storage_->Find(Peer(static_cast<uint8_t>(n))), PeerIDStorage::kNone);
    // The 40 added peers and the own one.
    EXPECT_EQ(storage_->Size(), size_t{kPeers} + 1);
    EXPECT_EQ(Rows(), expected);
}

TEST(PeerIDStorage, ClusterMembershipFollowsTheMembersAndTheClusterId) {
    auto key = Key();
    ASSERT_TRUE(key);
    PeerIDStorage storage(key);
    PeerID device = Peer(0x50);
    device.bytes[0] = 0x20;
    PeerID sameDevice = device;  // another kind, same device part (bytes 10..19)
    sameDevice.bytes[0] = 0x30;
    sameDevice.bytes[3] = 0xEE;
    PeerID kindFour = Peer(0x60);  // kind 4 with bytes 1..9 = the cluster id's last nine
    kindFour.bytes[0] = 0x24;
    const std::string clusterId = "CL-0123456789";
    // The last nine characters of the cluster id are 123456789, placed in bytes 1 to 9.
    for (size_t i = 0; i < 9; ++i) kindFour.bytes[1 + i] = static_cast<uint8_t>(clusterId[clusterId.size() - 9 + i]);
    const PeerID stranger = Peer(0x70);
    // The peers are added before any cluster is set, so setting the members must also update
    // entries already in the table.
    const uint32_t sameId = storage.GetOrAdd(sameDevice).first;
    const uint32_t fourId = storage.GetOrAdd(kindFour).first;
    const uint32_t strangerId = storage.GetOrAdd(stranger).first;

    // Each call replaces the members before it, so the device's match ends in the last step.
    // Without a cluster id nobody is in the cluster, not even a listed member. The peer of kind
    // four matches through the cluster id alone, whoever the members are.
    const struct {
        const char* name;
        std::vector<PeerID> members;
        std::string cluster;
        bool same, four, stranger;
    } steps[] = {
        {"never set", {}, "", false, false, false},
        {"member by device part", {device}, clusterId, true, true, false},
        {"members but no cluster id", {device, stranger}, "", false, false, false},
        {"other members", {stranger}, clusterId, false, true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The first step makes no call, to see the state before any members were set.
        if (!s.cluster.empty() || !s.members.empty()) storage.SetClusterMembers(s.members, s.cluster);
        EXPECT_EQ(storage.IsInCluster(sameId), s.same);
        EXPECT_EQ(storage.IsInCluster(fourId), s.four);
        EXPECT_EQ(storage.IsInCluster(strangerId), s.stranger);
        EXPECT_EQ(storage.IsInClusterByShortKey(sameDevice.GetShortKey()), s.same);
        EXPECT_EQ(storage.IsClusterPeer(sameDevice), s.same);
        EXPECT_EQ(storage.IsClusterPeer(kindFour), s.four);
        // An id beyond the table is answered with false.
        EXPECT_FALSE(storage.IsInCluster(99));
    }
    // A peer added while the cluster is set gets its flag at once.
    storage.SetClusterMembers({device}, clusterId);
    PeerID late = device;
    // Byte 1 lies outside the device part, so this is a new peer that still matches the member.
    late.bytes[1] = 0x99;
    EXPECT_TRUE(storage.IsInCluster(storage.GetOrAdd(late).first));
    EXPECT_FALSE(storage.IsInClusterByShortKey(0x1234));
}

TEST(PeerIDStorage, ShortKeysTableHashAndMappingHash) {
    auto key = Key();
    ASSERT_TRUE(key);
    PeerIDStorage storage(key);
    PeerID first = Peer(1), second = Peer(1);
    second.bytes[0] = 0x77;  // same bytes 12..19
    storage.GetOrAdd(first);
    storage.GetOrAdd(second);
    EXPECT_EQ(*storage.GetByShortKey(first.GetShortKey()), second);  // the later one
    // Sharing a short key hides the earlier peer only from the short key lookup; its full id still
    // finds it.
    EXPECT_EQ(storage.Find(first), 1u);
    EXPECT_EQ(storage.GetByShortKey(0), nullptr);

    EXPECT_EQ(storage.GetTableInfo(), std::make_pair(2u, Sha1Of({Peer(0xA0), first, second})));
    // The hash was asked for just before this add, so an answer kept from then would fail the next
    // check.
    storage.GetOrAdd(Peer(5));
    EXPECT_EQ(storage.GetTableInfo(), std::make_pair(3u, Sha1Of({Peer(0xA0), first, second, Peer(5)})));

    // The start id is included: 2 gives ids 2 and 3, and 4, one past the last, gives an empty
    // list.
    const std::vector<const PeerID*> from = storage.GetPeersFrom(2);
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(*from[0], second);
    EXPECT_EQ(*from[1], Peer(5));
    EXPECT_TRUE(storage.GetPeersFrom(4).empty());

    // Peers are hashed in the order the ids are given, not sorted by id. An empty list still has a
    // hash, unlike a list with one unknown id, which gives none at all.
    EXPECT_EQ(storage.MappingHash({3, 0}), Sha1Of({Peer(5), Peer(0xA0)}));
    EXPECT_EQ(storage.MappingHash({}), Sha1Of({}));
    // Ids the table no longer has (a truncating load) match nothing.
    EXPECT_EQ(storage.MappingHash({1, 4}), std::nullopt);
    // The largest 32-bit id, where adding one in a bounds check would wrap to 0.
    EXPECT_EQ(storage.MappingHash({0xFFFFFFFF}), std::nullopt);
}

}  // namespace peer_id_storage_test
