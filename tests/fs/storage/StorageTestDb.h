#pragma once
// A folder database in a temporary folder for the storage tests: rows are
// put in with the stock sqlite3 shell while the database is closed, the
// storages read them back through SyncDb.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/posix/ChildProcess.h"

namespace testsupport {

class StorageTestDb {
public:
    StorageTestDb() : settings_(std::make_shared<TransferSettings>(nullptr)) {
        RegisterTransferSettings(*settings_);
    }

    std::string MainPath() const { return dir_ / "folder.db"; }

    // Runs the commands in the stock shell on the main file; the database
    // must be closed. The output, or "<failed>" with the error.
    std::string Shell(const std::string& commands) const {
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", MainPath(), commands};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }
    // The table as the shell creates it before the database ever opened it.
    std::string CreateTable(const std::string& table) const {
        return "CREATE TABLE IF NOT EXISTS " + table + "(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL);";
    }

    // A database opened read-write (mode 0).
    std::unique_ptr<SyncDb> Open() const {
        auto db = std::make_unique<SyncDb>(MainPath(), nullptr);
        db->Open(*settings_, 0);
        EXPECT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        return db;
    }
    // Writes the pending changes inside a transaction, as the owner's save.
    static bool Flush(SyncDb& db) {
        SqliteTransaction transaction(&db.GetMainDb());
        return db.FlushKeyValueTables();
    }

    // A row put in beside the agent, as a damaged or older file holds it;
    // the database must be closed. Key and value: anything with data() and
    // size().
    template <class Key, class Value>
    void InsertRow(const std::string& table, const Key& key, const Value& value) const {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(MainPath().c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "INSERT OR REPLACE INTO " + table + "(key, value) VALUES(?, ?)";
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

private:
    TempDir dir_{"storage_db_"};
    std::shared_ptr<TransferSettings> settings_;
};

}  // namespace testsupport
