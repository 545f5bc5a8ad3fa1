/*
 * Exercises ErrorStorage, which gives each distinct error a small integer id and keeps the pairs
 * as rows of the fs_error table. One storage test runs purely in memory; the others attach a
 * database with SetDb, and where rows already exist they call Load before Intern, so that known
 * errors get their old ids back. The fixture can also plant raw rows in the table, which lets Load
 * meet short keys, holes and values that do not decode. ErrorInfo's bencoded form is checked first
 * because those bytes are the row values.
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
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ErrorStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace error_storage_test {

using testsupport::TempDir;

struct LogCapture {
    static LineCapture& Get() { return LineCapture::ForTest(LOG_DB); }
};

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// The default status of 200 is no error by itself, so an error made without a third argument is
// stored because of its system error alone.
ErrorInfo Err(int32_t sys, std::string msg, int32_t http = 200) {
    ErrorInfo e(sys, std::move(msg));
    e.http_status = http;
    return e;
}

// Row keys are the id in four bytes, lowest byte first: Key4(3) gives 03 00 00 00.
ByteVector Key4(uint32_t id) {
    const uint8_t b[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 24)};
    return ByteVector(b, 4);
}

class ErrorStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains what earlier tests logged, so that a test sees its own lines only.
        LogCapture::Get().Take();
    }
    std::string Path() const { return files_.MainPath(); }
    std::unique_ptr<SyncDb> OpenDb() { return files_.Open(); }
    static bool Flush(SyncDb& db) { return testsupport::StorageTestDb::Flush(db); }
    void Insert(const ByteVector& key, const ByteVector& value) { files_.InsertRow("fs_error", key, value); }
    // Counts through a connection of its own and so sees what has reached the file, not what a
    // storage holds in memory. If the table cannot be queried, the statement stays null,
    // sqlite3_step does not return SQLITE_ROW and the result is -1.
    int64_t RowCount() {
        sqlite3* raw = nullptr;
        sqlite3_open(Path().c_str(), &raw);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM fs_error", -1, &st, nullptr);
        const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(raw);
        return n;
    }

    testsupport::StorageTestDb files_;
};

TEST(ErrorInfoBencoded, RoundTripsAndRefusesNonDictionaries) {
    ErrorInfo e(SYNC_ERROR(21), "disk gone");
    e.system_error = 5;
    e.http_status = 404;
    ErrorInfo back;
    ASSERT_TRUE(back.ReadBencoded(e.SerializeBencoded()));
    EXPECT_EQ(back.message, "disk gone");
    EXPECT_EQ(back.code, 21);
    EXPECT_EQ(back.system_error, 5);
    EXPECT_EQ(back.http_status, 404);

    // An empty dictionary is valid input. It also clears what the previous read left in the
    // object, here the message and the 404.
    EXPECT_TRUE(back.ReadBencoded(ByteVector(std::string("de"))));
    EXPECT_EQ(back.message, "");
    EXPECT_EQ(back.http_status, 0);

    // A list, no input at all, and a dictionary cut inside its first key, which announces 7 bytes
    // and has 6. A refused read resets the object to -1 codes instead of keeping the 3 and "x" it
    // started with.
    for (const char* bad : {"li1ee", "", "d7:messag"}) {
        ErrorInfo r(3, "x");
        EXPECT_FALSE(r.ReadBencoded(ByteVector(std::string(bad)))) << "[" << bad << "]";
        EXPECT_EQ(r.message, "") << bad;
        EXPECT_EQ(r.code, -1) << bad;
        EXPECT_EQ(r.system_error, -1) << bad;
    }
}

TEST_F(ErrorStorageTest, InternStoresEachErrorTextOnce) {
    ErrorStorage storage("1A2B");
    // With no system error the HTTP status decides: 204 is a success and gets no id, 300 is
    // already an error.
    const struct {
        ErrorInfo error;
        bool stored;
    } cases[] = {{Err(0, "fine", 204), false}, {Err(0, "moved", 300), true}, {Err(2, "no file"), true}};
    for (const auto& c : cases) {
        const auto [id, record] = storage.Intern(c.error);
        ASSERT_NE(record, nullptr);
        if (!c.stored) {
            EXPECT_EQ(id, ErrorStorage::kNoId) << c.error.message;
            continue;
        }
        EXPECT_NE(id, ErrorStorage::kNoId) << c.error.message;
        EXPECT_EQ(storage.Intern(c.error).first, id) << c.error.message;
        EXPECT_EQ(storage.Find(c.error), id);
        EXPECT_EQ(storage.Get(id)->message, c.error.message);
    }
    // Interning an error again returned its old id, so the two stored errors hold ids 0 and 1, and
    // 2 is the first id without a record.
    EXPECT_EQ(storage.Size(), 2u);
    EXPECT_EQ(storage.Get(2), nullptr);
    EXPECT_EQ(storage.Find(Err(9, "unknown")), ErrorStorage::kNoId);
}

TEST_F(ErrorStorageTest, StoredTextsKeepTheirIdsAcrossRestarts) {
    const ErrorInfo a = Err(2, "no file"), b = Err(13, "denied");
    {
        // Declared before the storage, so the raw pointer handed to SetDb stays valid until the
        // storage is destroyed.
        auto db = OpenDb();
        ErrorStorage storage("1A2B");
        storage.SetDb(db.get());
        EXPECT_EQ(storage.Intern(a).first, 0u);
        EXPECT_EQ(storage.Intern(b).first, 1u);
        ASSERT_TRUE(Flush(*db));
    }
    for (int start = 0; start < 3; ++start) {
        auto db = OpenDb();
        ErrorStorage storage("1A2B");
        storage.SetDb(db.get());
        ASSERT_TRUE(storage.Load());
        // Interned in the opposite order to the first run: ids handed out by order of arrival
        // would give b the 0. The row count stays at 2 for the same reason.
        EXPECT_EQ(storage.Intern(b).first, 1u) << start;
        EXPECT_EQ(storage.Intern(a).first, 0u) << start;
        ASSERT_TRUE(Flush(*db));
        EXPECT_EQ(RowCount(), 2) << start;
    }
}

TEST_F(ErrorStorageTest, DamagedRowsAndHolesAreSkippedAndLogged) {
    { OpenDb(); }
    Insert(Key4(0), Err(1, "zero").SerializeBencoded());
    Insert(Key4(1), Err(1, "one").SerializeBencoded());
    Insert(Key4(3), Err(1, "three").SerializeBencoded());
    // The explicit length keeps the zero byte; without it the string would end after 05 and the
    // key would be one byte long.
    Insert(ByteVector(std::string("\x05\x00", 2)), Err(1, "short key").SerializeBencoded());
    auto db = OpenDb();
    ErrorStorage storage("1A2B");
    storage.SetDb(db.get());
    ASSERT_TRUE(storage.Load());
    const auto lines = LogCapture::Get().Take();
    EXPECT_TRUE(Has(lines, "DB[1A2B][fs_error]: id 2 is missing from db, will erase greater values"));
    EXPECT_TRUE(Has(lines, "key of 2 bytes"));
    // Ids must run without gaps from 0. Rows 0 and 1 are kept, the walk stops at the missing 2,
    // and row 3 is dropped although it decodes.
    ASSERT_EQ(storage.Size(), 2u);
    EXPECT_EQ(storage.Get(1)->message, "one");
    EXPECT_EQ(storage.Intern(Err(1, "new")).first, 2u);
    ASSERT_TRUE(Flush(*db));
    // The dropped id 3 is gone from the file, so a reload cannot revive it.
    ErrorStorage again("1A2B");
    again.SetDb(db.get());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Size(), 3u);
    EXPECT_EQ(again.Find(Err(1, "three")), ErrorStorage::kNoId);
    EXPECT_EQ(again.Get(2)->message, "new");
}

// A value that does not decode counts as a hole at its id. At id 0 this leaves nothing in front of
// the hole, so the intact row 1 goes too and its error is given id 0 when it is interned again.
TEST_F(ErrorStorageTest, UndecodableValueAtIdZeroEmptiesTheTable) {
    { OpenDb(); }
    Insert(Key4(0), ByteVector(std::string("li1ee")));
    Insert(Key4(1), Err(1, "one").SerializeBencoded());
    auto db = OpenDb();
    ErrorStorage storage("1A2B");
    storage.SetDb(db.get());
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(storage.Size(), 0u);
    EXPECT_EQ(storage.Intern(Err(1, "one")).first, 0u);
}

}  // namespace error_storage_test
