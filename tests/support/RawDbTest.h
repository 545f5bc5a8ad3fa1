#pragma once
// A test database opened through the SQLite layer and read back raw, for
// tests of what the upgrade and table steps leave in a file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/storage/SqliteDb.h"
#include "support/TestFiles.h"

namespace testsupport {

class RawDbTest : public ::testing::Test {
protected:
    explicit RawDbTest(const std::string& prefix) : dir_(prefix) {}
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override { Close(); }

    // The upgrade steps take the connection; the checks read it raw.
    sqlite3* Open(const std::string& path) {
        Close();
        conn_ = std::make_unique<SqliteDb>(path);
        EXPECT_TRUE(conn_->Open()) << conn_->GetErrorText();
        db_ = conn_->GetHandle();
        return db_;
    }
    void Close() {
        conn_.reset();
        db_ = nullptr;
    }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    }
    // Every row of a query, columns joined by '|', rows by ';'.
    std::string Rows(const std::string& sql, sqlite3* db = nullptr) {
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db ? db : db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "<error>";
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += '|';
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
                out.append(text ? text : "", size_t(sqlite3_column_bytes(stmt, i)));
            }
            out += ';';
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string Schema() { return Rows("SELECT name, sql FROM sqlite_master ORDER BY name"); }
    void InsertBlob(const char* sql, const std::vector<std::string>& values) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_blob(stmt, int(i + 1), values[i].data(), int(values[i].size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    TempDir dir_;
    std::unique_ptr<SqliteDb> conn_;
    sqlite3* db_ = nullptr;
};

}  // namespace testsupport
