/*
 * Checks that saving file entries clears their modified marks only once the rows are committed,
 * and keeps every mark when the commit, a row or the main connection fails. The fixture holds
 * three marked entries and an open database; each test provokes a failure, then looks at the marks
 * in memory through AllModified and at the rows in the database through Stored.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/StorageTestDb.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ByteVector.h"

namespace sync_db_save_test {

using Path = PathVectorT<std::string>;

class SaveTest : public ::testing::Test {
protected:
    SaveTest() {
        for (const char* path : {"a", "a/b.txt", "c"}) {
            auto e = std::make_unique<SyncFileEntry>();
            const Path p(path, '/');
            e->GetRootRecord()->relativePath = p;
            e->SetName(p.GetFileName());
            e->SetTypeRaw(FT_DIRECTORY);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetModified(true, false);
            // These borrow from entries_. The entries live on the heap, so the addresses stay
            // valid while that vector grows.
            pointers_.push_back(e.get());
            entries_.push_back(std::move(e));
        }
        db_ = storage_.Open();
    }

    // "path=name" of every row the scan yields, each read back with the
    // checksum of its path and its stored flags checked.
    std::string Stored() {
        std::string out;
        for (SyncDb::FilesScan scan = db_->StartFilesScan(); scan.HasRecord(); scan.Next()) {
            const std::string path = scan.TakePath();
            const ByteVector data = scan.TakeData();
            uint32_t flags;
            // Copied out because offset 76 in a byte buffer need not be aligned for a 32-bit read.
            // The enumerator modified is a bit position, and the shift binds tighter than the &,
            // so the check reads that one bit. It must be clear in the row although the entry was
            // still marked when it was saved.
            std::memcpy(&flags, data.data() + 76, 4);
            EXPECT_EQ(flags >> SyncFileEntry::modified & 1, 0u) << path;
            SyncFileEntry e(data.data(), data.size(), Path(path, '/'), nullptr, ctx_,
                            SyncFileEntry::ComputeBinaryChecksum(data.data(), data.size(), path, '/'));
            out += path + "=" + e.GetNameString() + ";";
        }
        return out;
    }
    bool AllModified() const {
        for (const SyncFileEntry* e : pointers_)
            if (!e->IsModified()) return false;
        return true;
    }

    // Declared before db_, so it is destroyed after it.
    testsupport::StorageTestDb storage_;
    std::unique_ptr<SyncDb> db_;
    ShareContext ctx_;
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<SyncFileEntry*> pointers_;
};

TEST_F(SaveTest, MarksAreClearedOnlyAfterTheCommit) {
    // A refused COMMIT rolls the rows back.
    sqlite3_commit_hook(db_->GetFilesDb().GetHandle(), [](void*) { return 1; }, nullptr);
    EXPECT_FALSE(db_->SaveFileEntries(pointers_));
    EXPECT_TRUE(AllModified());
    EXPECT_NE(db_->GetErrorCode(), 0);

    // The owner opens again; the next save writes the same entries.
    db_.reset();
    // The commit hook went with the old connection, so this one can commit. The reset comes first
    // because a plain assignment would open the new database while the old one was still open.
    db_ = storage_.Open();
    EXPECT_EQ(Stored(), "");
    ASSERT_TRUE(db_->SaveFileEntries(pointers_));
    for (const SyncFileEntry* e : pointers_) EXPECT_FALSE(e->IsModified()) << e->GetPath();
    EXPECT_EQ(Stored(), "a=a;a/b.txt=b.txt;c=c;");
}

TEST_F(SaveTest, FailedRowKeepsEveryMark) {
    // query_only makes SQLite refuse writes, so this save fails at a row, before any COMMIT.
    ASSERT_TRUE(db_->GetFilesDb().Exec("PRAGMA query_only = 1"));
    EXPECT_FALSE(db_->SaveFileEntries(pointers_));
    EXPECT_TRUE(AllModified());
    db_.reset();
    db_ = storage_.Open();
    EXPECT_EQ(Stored(), "");
}

TEST_F(SaveTest, ErrorOnTheMainConnectionWritesNothing) {
    // The failed query leaves an error on the main connection only. The files connection has none
    // of its own, yet both ways of saving must refuse.
    EXPECT_FALSE(db_->GetMainDb().Exec("SELECT * FROM no_such_table"));
    SqliteStatement statement;
    EXPECT_FALSE(db_->SaveFileEntry(*pointers_[0], statement));
    EXPECT_FALSE(db_->SaveFileEntries(pointers_));
    EXPECT_TRUE(AllModified());
    EXPECT_EQ(Stored(), "");
}

}  // namespace sync_db_save_test
