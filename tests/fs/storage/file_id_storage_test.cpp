// Which path a file identity belongs to: pending until the database
// flushes, kept across closing and reopening, erased by an empty path, and
// a failed database told apart from an identity without a row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "StorageTestDb.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"

namespace file_id_storage_test {

using testsupport::StorageTestDb;
using Result = std::pair<std::string, bool>;

const FileID kDoc{0x0807060504030201ull, 0x1122334455667788ull};
const FileID kPic{1, 2};
const FileID kNoRow{1, 3};

TEST(FileIDStorage, PathsSurviveFlushCloseAndReopen) {
    StorageTestDb files;
    {
        auto db = files.Open();
        FileIDStorage ids;
        ids.SetDb(nullptr, db.get());
        ids.Set(kDoc, "docs/a b.txt");
        ids.Set(kPic, "pics/x.png");
        // Pending changes are read before the table.
        EXPECT_EQ(ids.Get(kDoc), Result("docs/a b.txt", false));
        ASSERT_TRUE(StorageTestDb::Flush(*db));
    }
    // The key is the device, then the inode, little-endian; the value the
    // path without a terminator.
    EXPECT_EQ(files.Shell("SELECT hex(key), CAST(value AS TEXT), length(value) FROM file_id ORDER BY key;"),
              "01000000000000000200000000000000|pics/x.png|10\n"
              "01020304050607088877665544332211|docs/a b.txt|12\n");

    auto db = files.Open();
    FileIDStorage ids;
    ids.SetDb(nullptr, db.get());
    EXPECT_EQ(ids.Get(kDoc), Result("docs/a b.txt", false));
    EXPECT_EQ(ids.Get(kPic), Result("pics/x.png", false));
    EXPECT_EQ(ids.Get(kNoRow), Result("", false));

    // An empty path erases the row at the next flush.
    ids.Set(kPic, "");
    EXPECT_EQ(ids.Get(kPic), Result("", false));
    ASSERT_TRUE(StorageTestDb::Flush(*db));
    db.reset();
    EXPECT_EQ(files.Shell("SELECT count(*) FROM file_id;"), "1\n");
}

TEST(FileIDStorage, AFailedDatabaseIsToldApart) {
    StorageTestDb files;
    auto db = files.Open();
    FileIDStorage ids;
    ids.SetDb(nullptr, db.get());
    ASSERT_TRUE(db->GetMainDb().Exec("PRAGMA max_page_count = 1"));
    ids.Set(kDoc, std::string(5000, 'p'));
    EXPECT_FALSE(StorageTestDb::Flush(*db));
    ASSERT_NE(db->GetErrorCode(), 0);
    // The change waits for the next flush; a path never stored cannot be
    // read while the database holds its error.
    EXPECT_EQ(ids.Get(kDoc), Result(std::string(5000, 'p'), false));
    EXPECT_EQ(ids.Get(kNoRow), Result("", true));
}

TEST(FileIDStorageDeathTest, TheInvalidIdentityIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StorageTestDb files;
    auto db = files.Open();
    FileIDStorage ids;
    ids.SetDb(nullptr, db.get());
    EXPECT_DEATH(ids.Get(FileID{}), "");
    EXPECT_DEATH(ids.Set(FileID{}, "a"), "");
}

}  // namespace file_id_storage_test
