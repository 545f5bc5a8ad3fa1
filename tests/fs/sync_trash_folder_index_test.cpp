// The trash index: records reachable by trash path and by content, the
// lookups a restore uses, and the rows it keeps in the folder database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/TrashTestSupport.h"
#include "fs/storage/StorageTestDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"

namespace trash_index_test {

using DF = SyncTrashFolder::DeletedFile;
// Rename records are matched against this agent key; kOwnKey + 1 plays another agent in the tables
// below.
constexpr uint64_t kOwnKey = 0x1122334455667788ull;

// Equal bytes make a hash easy to recognise in log lines and rows: Hash(1) prints as 01 repeated
// twenty times.
ByteVector Hash(uint8_t fill) { return ByteVector(std::vector<uint8_t>(20, fill).data(), 20); }

// Packs both numbers little-endian, the agent in bytes 0 to 7 and the time in bytes 8 to 15. With
// kOwnKey and 9, record[0] is 0x88, record[7] is 0x11 and record[8] is 9.
void SetRename(SyncFileEntry& e, uint64_t agent, uint64_t otime) {
    uint8_t record[16];
    for (int i = 0; i < 8; ++i) {
        record[i] = static_cast<uint8_t>(agent >> (8 * i));
        record[8 + i] = static_cast<uint8_t>(otime >> (8 * i));
    }
    e.SetRenameRecord(record);
}

// The tests on this fixture create no files under /f; archive paths are only compared as text,
// while the database is a real one.
struct TrashIndex : ::testing::Test {
    // The body runs after the members below are built, so the trash already exists when the own
    // key is filled in. Lookups by rename record depend on this key.
    TrashIndex() { ctx.ownShortKey = kOwnKey; }

    // The hash alone decides a match: entries made here find records of size 5, 6 and 9 alike.
    std::unique_ptr<SyncFileEntry> WithHash(uint8_t fill) {
        auto e = std::make_unique<SyncFileEntry>();
        e->SetHash(ctx, Hash(fill), 10, 1);
        return e;
    }
    // The same path serves as original and trash path, and 1000 is the modification time that
    // later checks expect. A refusal by the index comes back as null.
    DF* Add(const std::string& trashPath, const SyncTrashFolderKey& key, uint64_t size = 10) {
        return trash.AddDeletedFile(trashPath, trashPath, key, 1000, 0, size, 0);
    }
    // "trash path|hash hex|size,mtime|original_path|revision" of every row,
    // read by the stock shell with the database closed.
    std::string Rows() {
        // db is a different object once this returns, so pointers into the old one are dead and
        // settings made on that connection are gone.
        db.reset();
        std::string out = storage.Shell(
            "SELECT path, hex(hash), data, original_path, revision FROM deleted_files2 ORDER BY path;");
        db = storage.Open();
        return out;
    }

    // Declaration order matters here. ctx and trash refer to objects declared just above them, and
    // db comes after storage so that it is closed before storage is destroyed.
    std::shared_ptr<ShareContext> ctxShared = testsupport::LocalTrashContext();
    ShareContext& ctx = *ctxShared;
    std::unique_ptr<SyncTrashFolder> trashOwned = testsupport::IndexOnlyTrash("/f", "/f/.sync", ctxShared);
    SyncTrashFolder& trash = *trashOwned;
    testsupport::StorageTestDb storage;
    std::unique_ptr<SyncDb> db = storage.Open();
};

TEST(TrashKey, FormsAndAccessors) {
    const SyncTrashFolderKey otime(0x0102030405060708ull);
    EXPECT_TRUE(otime.IsOtime());
    EXPECT_EQ(otime.GetOtime(), 0x0102030405060708ull);
    EXPECT_TRUE(otime.GetHash().empty());
    EXPECT_EQ(otime[0], 0x08);  // little-endian

    const SyncTrashFolderKey hash(Hash(3));
    EXPECT_FALSE(hash.IsOtime());
    EXPECT_EQ(hash.GetHash(), Hash(3));
    // Asking a key for the form it does not hold gives zero or empty instead of failing. The empty
    // key answers 0 as well, so a 0 here does not prove that an owner time was stored.
    EXPECT_EQ(hash.GetOtime(), 0u);

    const SyncTrashFolderKey none;
    EXPECT_TRUE(none.GetHash().empty());
    EXPECT_EQ(none.GetOtime(), 0u);
}

// The key an entry archives under: the stored version's when the file is
// gone from disk, else its hash, else an owner time.
TEST(TrashKey, FromEntry) {
    enum Version { kNoVersion, kVersionHash, kVersionOtime };
    // A rename value counts only if its agent equals the own key, which includes both being 0;
    // otherwise the owner time 3 is used. The version carries Hash(6) and 31, the entry Hash(1)
    // and 3, so each expected key shows which source it came from. The first row has a hash on the
    // entry and still expects an empty key, because a file gone from disk is judged by its version
    // alone.
    const struct {
        const char* name;
        bool onDisk;
        Version version;
        bool hash;
        uint64_t renameAgent, renameValue, ownKey;
        SyncTrashFolderKey expected;
    } cases[] = {
        {"gone, no version", false, kNoVersion, true, 0, 0, kOwnKey, SyncTrashFolderKey()},
        {"gone, version hash", false, kVersionHash, true, 0, 0, kOwnKey, SyncTrashFolderKey(Hash(6))},
        {"gone, version otime", false, kVersionOtime, false, 0, 0, kOwnKey, SyncTrashFolderKey(31)},
        {"on disk, hash", true, kVersionHash, true, kOwnKey, 9, kOwnKey, SyncTrashFolderKey(Hash(1))},
        {"own rename", true, kNoVersion, false, kOwnKey, 9, kOwnKey, SyncTrashFolderKey(9)},
        {"other agent's rename", true, kNoVersion, false, kOwnKey + 1, 9, kOwnKey, SyncTrashFolderKey(3)},
        {"no recorded owner, no own key", true, kNoVersion, false, 0, 9, 0, SyncTrashFolderKey(9)},
        {"no recorded owner, own key", true, kNoVersion, false, 0, 9, kOwnKey, SyncTrashFolderKey(3)},
    };
    for (const auto& c : cases) {
        ShareContext ctx;
        ctx.ownShortKey = c.ownKey;
        SyncFileEntry e;
        e.SetTypeRaw(FT_FILE);
        // Only the state separates the rows gone from disk from those on it; type, size and flags
        // are the same for both.
        e.SetStateRaw(c.onDisk ? SyncFileEntry::kCreated : SyncFileEntry::kDeleted);
        e.SetSizeRaw(0);
        e.SetFlag(SyncFileEntry::selected, true);
        e.SetFlag(SyncFileEntry::exists, true);
        e.SetOwnerTimeRaw(3);
        if (c.hash) e.SetHash(ctx, Hash(1), 0, 0);
        if (c.renameAgent != 0 || c.renameValue != 0) SetRename(e, c.renameAgent, c.renameValue);
        if (c.version != kNoVersion) {
            PVInfo pv;
            pv.type = FT_FILE;
            pv.mtime = 1;
            pv.size = 1;
            // The time is set for both kinds of version, so the hash row also shows that a hash
            // goes before a time. Otherwise the hash stays empty and 31 is used.
            if (c.version == kVersionHash) pv.hash = Hash(6);
            pv.otime = 31;
            e.SetPVInfo(pv, ctx);
        }
        // Checks the setup first, since an entry on the wrong side of this test would exercise a
        // different rule from the one its row names.
        ASSERT_EQ(e.ExistsOnDisk(false), c.onDisk) << c.name;
        EXPECT_EQ(SyncTrashFolderKey(e, ctx), c.expected) << c.name;
    }
}

TEST_F(TrashIndex, AddRefusesInvalidRecordsAndTakenPaths) {
    LineCapture capture;
    const SyncTrashFolderKey key(Hash(1));
    // Each call breaks one rule: an empty key, a time of 4294967295, a size of UINT64_MAX, a
    // negative time. The totals at the end show that refused records are not counted.
    EXPECT_EQ(trash.AddDeletedFile("a", "a", SyncTrashFolderKey(), 1, 0, 1, 0), nullptr);
    EXPECT_EQ(trash.AddDeletedFile("a", "a", key, int64_t{UINT32_MAX}, 0, 1, 0), nullptr);
    EXPECT_EQ(trash.AddDeletedFile("a", "a", key, 1, 0, UINT64_MAX, 0), nullptr);
    EXPECT_EQ(trash.AddDeletedFile("a", "a", key, -1, 0, 1, 0), nullptr);
    DF* first = Add("d/a.txt", key, 7);
    ASSERT_NE(first, nullptr);
    // kDirty marks a record not yet written to the database; a successful SaveDb clears it.
    EXPECT_EQ(first->flags, DF::kDirty | DF::kUnseen);
    EXPECT_EQ(first->originalPath, "");  // equal to the trash path
    // A different hash does not help: the trash path identifies a record, and the one already
    // there stays as it was.
    EXPECT_EQ(Add("d/a.txt", SyncTrashFolderKey(Hash(2))), nullptr);
    EXPECT_EQ(capture.Matching("Trash: Won't add new entry with path \"d/a.txt\" - path is in use").size(), 1u);
    EXPECT_EQ(trash.FindDeletedFile("d/a.txt"), first);
    // "d" exists only as a directory on the way to a record, so looking it up gives null.
    EXPECT_EQ(trash.FindDeletedFile("d"), nullptr);
    EXPECT_EQ(trash.FindDeletedFile("d/b.txt"), nullptr);

    // Here the two paths differ, so the record keeps the original one, which a restore would
    // otherwise be unable to tell from the trash path.
    DF* otime = trash.AddDeletedFile("x/y.txt", "d/y.1.txt", SyncTrashFolderKey(42), 5, 0, 3, 1);
    ASSERT_NE(otime, nullptr);
    EXPECT_TRUE(otime->flags & DF::kOtimeKey);
    EXPECT_EQ(otime->originalPath, "x/y.txt");
    EXPECT_EQ(capture.Matching("Trash: Added file with path \"d/a.txt\" and hash 0101010101010101010101010101010101010101")
                  .size(),
              1u);
    EXPECT_EQ(capture.Matching("Trash: Added file with path \"d/y.1.txt\" and ot 42").size(), 1u);
    uint32_t count;
    uint64_t size;
    trash.GetManaged(count, size);
    EXPECT_EQ(count, 2u);
    // 7 + 3, from the two accepted records.
    EXPECT_EQ(size, 10u);
    trash.GetTotals(count, size);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(size, 10u);
}

TEST_F(TrashIndex, SameContentTwiceAnswersTheFirstLiveCopy) {
    DF* a = Add("a.txt", SyncTrashFolderKey(Hash(1)), 5);
    DF* b = Add("sub/b.txt", SyncTrashFolderKey(Hash(1)), 6);
    auto entry = WithHash(1);

    SyncTrashFolder::ArchivedCopy copy = trash.FindArchivedCopy(SyncTrashFolderKey(Hash(1)));
    EXPECT_EQ(copy.record, a);
    EXPECT_EQ(copy.path, "/f/.sync/Archive/a.txt");
    EXPECT_EQ(copy.time, 1000);
    EXPECT_EQ(copy.size, 5);

    // Lookups skip a reserved copy, so a second restore of the same content is given the other
    // file. Once b is reserved too, nothing is left to find.
    const SyncTrashFolder::ArchivedCopy reserved = trash.ReserveArchivedCopy(*entry);
    EXPECT_EQ(reserved.record, a);
    EXPECT_EQ(trash.FindArchivedCopy(*entry).record, b);
    EXPECT_EQ(trash.FindArchivedCopy(*entry).path, "/f/.sync/Archive/sub/b.txt");
    trash.ReserveArchivedCopy(*entry);
    EXPECT_FALSE(trash.HasArchivedCopy(*entry));
    copy = trash.FindArchivedCopy(*entry);
    EXPECT_EQ(copy.record, nullptr);
    EXPECT_EQ(copy.path, "");
    // A miss reports -1 for time and size, which cannot be confused with a real value of 0.
    EXPECT_EQ(copy.time, -1);
    EXPECT_EQ(copy.size, -1);
    // Only a is released. b stays reserved, so the answer is a because it is free again.
    trash.ReleaseArchivedCopy(reserved);
    EXPECT_EQ(trash.FindArchivedCopy(*entry).record, a);
    EXPECT_FALSE(trash.HasArchivedCopy(*WithHash(9)));
}

TEST_F(TrashIndex, EntriesWithoutHashGoByTheirRecordedOwner) {
    ASSERT_NE(Add("o.txt", SyncTrashFolderKey(77)), nullptr);
    const struct {
        uint64_t agent, value;
        bool found;
    } cases[] = {{kOwnKey, 77, true}, {kOwnKey + 1, 77, false}, {0, 0, false}, {kOwnKey, 78, false}};
    // These entries have no hash, so the rename value is looked up instead. 77 finds the record
    // when it comes from the own agent and is ignored when it comes from another.
    for (const auto& c : cases) {
        SyncFileEntry e;
        SetRename(e, c.agent, c.value);
        EXPECT_EQ(trash.HasArchivedCopy(e), c.found) << c.agent << " " << c.value;
    }
}

TEST_F(TrashIndex, RestorePrunesNodesAndTheNextSaveDeletesTheRow) {
    auto entry = WithHash(4);
    ASSERT_NE(Add("a/b/c.txt", SyncTrashFolderKey(Hash(4)), 9), nullptr);
    ASSERT_NE(Add("a/keep.txt", SyncTrashFolderKey(Hash(5)), 1), nullptr);
    // The rows must be stored first, or the last save would have nothing to delete.
    ASSERT_TRUE(trash.SaveDb(*db));

    const SyncTrashFolder::ArchivedCopy copy = trash.ReserveArchivedCopy(*entry);
    ASSERT_NE(copy.record, nullptr);
    trash.OnArchivedCopyRestored(*entry, copy);
    EXPECT_EQ(trash.FindDeletedFile("a/b/c.txt"), nullptr);
    EXPECT_EQ(trash.FindDeletedFile("a/b"), nullptr);
    EXPECT_NE(trash.FindDeletedFile("a/keep.txt"), nullptr);  // "a" still holds it
    // The record itself is gone by now, so its path is queued for SaveDb to delete the row by. The
    // queue is emptied once that save succeeds.
    EXPECT_EQ(trash.GetRemovedPaths(), std::vector<std::string>{"a/b/c.txt"});
    EXPECT_FALSE(trash.HasArchivedCopy(*entry));
    uint32_t count;
    uint64_t size;
    trash.GetManaged(count, size);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 1u);

    ASSERT_TRUE(trash.SaveDb(*db));
    EXPECT_TRUE(trash.GetRemovedPaths().empty());
    // original_path holds the trash path here although the record in memory keeps an empty string
    // for it.
    EXPECT_EQ(Rows(), "a/keep.txt|0505050505050505050505050505050505050505|d5:lpath10:a/keep.txt5:mtimei1000e4:sizei1ee|a/keep.txt|0\n");
}

TEST_F(TrashIndex, RestoringTheOnlyRecordLeavesTheRoot) {
    auto entry = WithHash(4);
    ASSERT_NE(Add("a/b/c.txt", SyncTrashFolderKey(Hash(4))), nullptr);
    // The reservation is made while the argument is evaluated, so it is complete before the
    // restore uses it. Taking out c.txt empties b and then a, and pruning has to stop at the root.
    trash.OnArchivedCopyRestored(*entry, trash.ReserveArchivedCopy(*entry));
    EXPECT_EQ(trash.FindDeletedFile("a"), nullptr);
    EXPECT_EQ(trash.FindArchivedCopy(SyncTrashFolderKey(Hash(4))).record, nullptr);
    // The tree still takes new records under its root.
    DF* again = Add("a/b/c.txt", SyncTrashFolderKey(Hash(4)));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(trash.FindArchivedCopy(SyncTrashFolderKey(Hash(4))).path, "/f/.sync/Archive/a/b/c.txt");
}

TEST_F(TrashIndex, SaveAndReadRoundTrip) {
    DF* plain = trash.AddDeletedFile("docs/r.txt", "docs/r.txt", SyncTrashFolderKey(Hash(0xAB)), 1234, 0, 99, 0);
    DF* moved = trash.AddDeletedFile("x/y.txt", "docs/y.2.txt", SyncTrashFolderKey(0x0102), 55, 0, 3, 2);
    ASSERT_TRUE(plain && moved);
    ASSERT_TRUE(trash.SaveDb(*db));
    EXPECT_FALSE(plain->flags & DF::kDirty);
    // The key column holds either 20 hash bytes or 8 owner-time bytes. The time is little-endian,
    // so 0x0102 is stored as 02 01 followed by six zero bytes.
    EXPECT_EQ(Rows(),
              "docs/r.txt|ABABABABABABABABABABABABABABABABABABABAB|d5:lpath10:docs/r.txt5:mtimei1234e4:sizei99ee|"
              "docs/r.txt|0\n"
              "docs/y.2.txt|0201000000000000|d5:lpath12:docs/y.2.txt5:mtimei55e4:sizei3ee|x/y.txt|2\n");

    auto loadedOwned = testsupport::IndexOnlyTrash("/g", "/g", ctxShared);
    SyncTrashFolder& loaded = *loadedOwned;
    // Rows() has closed and reopened the database, so this reads what really reached storage.
    loaded.ReadDb(*db);
    DF* r = loaded.FindDeletedFile("docs/r.txt");
    DF* y = loaded.FindDeletedFile("docs/y.2.txt");
    ASSERT_TRUE(r && y);
    // Without kDirty, the next save has no reason to write this record again.
    EXPECT_EQ(r->flags, DF::kUnseen);
    EXPECT_EQ(r->mtime, 1234u);
    EXPECT_EQ(r->size, 99u);
    EXPECT_EQ(r->originalPath, "");
    // No column stores kOtimeKey; loading works it out from the key in the row.
    EXPECT_EQ(y->flags, DF::kUnseen | DF::kOtimeKey);
    EXPECT_EQ(y->originalPath, "x/y.txt");
    EXPECT_EQ(y->revision, 2);
    EXPECT_EQ(loaded.FindArchivedCopy(SyncTrashFolderKey(0x0102)).path, "/g/Archive/docs/y.2.txt");
    // Clean records write nothing again.
    ASSERT_TRUE(loaded.SaveDb(*db));
}

TEST_F(TrashIndex, FailedInsertKeepsRecordsDirtyUntilASaveSucceeds) {
    DF* a = Add("a.txt", SyncTrashFolderKey(Hash(1)));
    DF* b = Add("b.txt", SyncTrashFolderKey(Hash(2)));
    // The trigger accepts a.txt and refuses b.txt, so the save fails although one insert is
    // allowed. Both records must stay dirty: if a lost its flag while its row was not kept, no
    // later save would write it.
    ASSERT_TRUE(db->GetMainDb().Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON deleted_files2 WHEN NEW.path = 'b.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(trash.SaveDb(*db));
    EXPECT_TRUE(a->flags & DF::kDirty);
    EXPECT_TRUE(b->flags & DF::kDirty);

    db.reset();
    db = storage.Open();
    // A trigger is part of the database itself and survives reopening, so it has to be dropped
    // explicitly.
    ASSERT_TRUE(db->GetMainDb().Exec("DROP TRIGGER refuse"));
    // The table is empty, so the accepted insert of a.txt was not kept either.
    EXPECT_EQ(Rows(), "");
    ASSERT_TRUE(trash.SaveDb(*db));
    EXPECT_FALSE(a->flags & DF::kDirty);
    EXPECT_FALSE(b->flags & DF::kDirty);
    EXPECT_NE(Rows().find("b.txt|"), std::string::npos);
}

TEST_F(TrashIndex, FailedCommitKeepsRemovedPathsQueued) {
    auto entry = WithHash(1);
    ASSERT_NE(Add("a.txt", SyncTrashFolderKey(Hash(1))), nullptr);
    ASSERT_TRUE(trash.SaveDb(*db));
    trash.OnArchivedCopyRestored(*entry, trash.ReserveArchivedCopy(*entry));
    ASSERT_TRUE(db->GetMainDb().Exec("PRAGMA query_only = 1"));
    EXPECT_FALSE(trash.SaveDb(*db));
    // If the path were forgotten after the failure, the row would remain and a later load would
    // bring back a record that has already been restored.
    EXPECT_EQ(trash.GetRemovedPaths().size(), 1u);
    db.reset();
    db = storage.Open();
    ASSERT_TRUE(trash.SaveDb(*db));
    EXPECT_EQ(Rows(), "");
}

TEST_F(TrashIndex, DamagedRowsAreDroppedAtLoad) {
    // The rows are written by the shell while the database is closed, past the checks that
    // AddDeletedFile makes.
    db.reset();
    const std::string insert = "INSERT INTO deleted_files2 VALUES";
    const std::string hash = "x'0101010101010101010101010101010101010101'";
    // good.txt has no lpath and still loads, so mtime and size are enough. The others each spoil
    // one thing: a missing size, a list instead of a dictionary, cut-off data, an empty hash,
    // empty data, or a path that is absolute or has a dot component. The time 4294967295 in
    // big.txt is the same one that AddDeletedFile refuses. The shell printing nothing means that
    // the inserts raised no error.
    ASSERT_EQ(storage.Shell(
                  insert + "('good.txt'," + hash + ",'d5:mtimei5e4:sizei1ee','good.txt',0);" +
                  insert + "('nosize.txt'," + hash + ",'d5:mtimei5ee','nosize.txt',0);" +
                  insert + "('list.txt'," + hash + ",'li1ee','list.txt',0);" +
                  insert + "('garbage.txt'," + hash + ",'d5:mti','garbage.txt',0);" +
                  insert + "('nohash.txt',x'','d5:mtimei5e4:sizei1ee','nohash.txt',0);" +
                  insert + "('empty.txt'," + hash + ",'','empty.txt',0);" +
                  insert + "('../up.txt'," + hash + ",'d5:mtimei5e4:sizei1ee','up.txt',0);" +
                  insert + "('/abs.txt'," + hash + ",'d5:mtimei5e4:sizei1ee','abs.txt',0);" +
                  insert + "('a/./b.txt'," + hash + ",'d5:mtimei5e4:sizei1ee','b.txt',0);" +
                  insert + "('orig.txt'," + hash + ",'d5:mtimei5e4:sizei1ee','../../etc/passwd',0);" +
                  insert + "('big.txt'," + hash + ",'d5:mtimei4294967295e4:sizei1ee','big.txt',0);"),
              "");
    db = storage.Open();
    trash.ReadDb(*db);
    EXPECT_NE(trash.FindDeletedFile("good.txt"), nullptr);
    for (const char* gone : {"nosize.txt", "list.txt", "garbage.txt", "nohash.txt", "empty.txt", "orig.txt",
                             "big.txt", "../up.txt", "/abs.txt", "a/./b.txt", "a"})
        EXPECT_EQ(trash.FindDeletedFile(gone), nullptr) << gone;
    uint32_t count;
    uint64_t size;
    trash.GetManaged(count, size);
    EXPECT_EQ(count, 1u);
    // Rows with empty data are left alone; every other bad row is deleted.
    EXPECT_EQ(Rows(), "empty.txt|0101010101010101010101010101010101010101||empty.txt|0\n"
                      "good.txt|0101010101010101010101010101010101010101|d5:mtimei5e4:sizei1ee|good.txt|0\n");
}

TEST_F(TrashIndex, ReadStopsAtShutdown) {
    ASSERT_NE(Add("a.txt", SyncTrashFolderKey(Hash(1))), nullptr);
    ASSERT_TRUE(trash.SaveDb(*db));
    LineCapture capture;
    auto loadedOwned = testsupport::IndexOnlyTrash("/g", "/g", ctxShared);
    SyncTrashFolder& loaded = *loadedOwned;
    // Must be set before the read, which then stops without taking in a.txt.
    loaded.SetShuttingDown(true);
    loaded.ReadDb(*db);
    EXPECT_EQ(loaded.FindDeletedFile("a.txt"), nullptr);
    EXPECT_EQ(capture.Matching("Trash folder db read aborted due to shutdown").size(), 1u);
    // Stopping early leaves the rows in place, so the next start can still load them.
    EXPECT_NE(Rows(), "");
}

// Whether an archived copy is still the file the record describes.
TEST(TrashRecord, IsUnchanged) {
    testsupport::TempDir dir("trash_unchanged_");
    std::shared_ptr<ShareContext> ctxShared = testsupport::LocalTrashContext();
    ShareContext& ctx = *ctxShared;
    auto trashOwned = testsupport::IndexOnlyTrash("/unused", dir.path(), ctxShared);
    SyncTrashFolder& trash = *trashOwned;
    // The second path given to IndexOnlyTrash is the folder that holds Archive, so the record
    // f.txt refers to the file made here.
    ASSERT_EQ(::mkdir((dir / "Archive").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(dir / "Archive/f.txt", "12345"));
    // The first value is the access time, the second the modification time, which is the one the
    // records are compared with.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Archive/f.txt").c_str(), times, 0), 0);
    // The file stays at time 1000 and size 5 while the record varies. The tolerance is 2 and
    // includes its limit: 998 and 1002 pass, while 997 is 3 away and fails.
    const struct {
        const char* name;
        int64_t mtime;
        uint64_t size;
        const char* path;  // empty: the record's own
        bool unchanged;
    } cases[] = {
        {"same", 1000, 5, "", true},
        {"within tolerance, older record", 998, 5, "", true},
        {"within tolerance, newer record", 1002, 5, "", true},
        {"beyond tolerance", 997, 5, "", false},
        {"other size", 1000, 4, "", false},
        {"missing file", 1000, 5, "missing.txt", false},
    };
    for (const auto& c : cases) {
        SyncTrashFolder::DeletedFile* r =
            trash.AddDeletedFile("f.txt", "f.txt", SyncTrashFolderKey(Hash(1)), c.mtime, 0, c.size, 0);
        ASSERT_NE(r, nullptr) << c.name;
        LineCapture capture;
        const std::string path = *c.path ? std::string(dir / c.path) : std::string();
        EXPECT_EQ(r->IsUnchanged(StorageType::Posix, 2, path), c.unchanged) << c.name;
        // A mismatch is logged exactly once and a match not at all.
        EXPECT_EQ(capture.Matching("Trash: file \"").size(), c.unchanged ? 0u : 1u) << c.name;
        auto entry = std::make_unique<SyncFileEntry>();
        entry->SetHash(ctx, Hash(1), 1, 1);
        // Takes the record out again so that f.txt is free for the next row; otherwise
        // AddDeletedFile would return null for a taken path. Only the index changes, and the file
        // stays on disk for the rows that follow.
        trash.OnArchivedCopyRestored(*entry, trash.ReserveArchivedCopy(*entry));
    }
}

}  // namespace trash_index_test
