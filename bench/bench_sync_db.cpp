// What the folder database costs on its hot paths, each against a bare
// prepare/bind/step loop of the same rows into the same schema with the same
// pragmas (the baselines): 1,000,000 files rows of 150 bytes written with
// SyncDb::WriteFileRow in one transaction, and a flush of 100,000 pending
// key/value changes. Database bytes per row are reported as a counter.
// The record a placed download leaves before its disk step is measured
// beside the save of the same rows it stands in for: 100,000 rows recorded,
// then covered and the file cut back in batches of 1,000 as saves commit.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 to interleave the sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ByteVector.h"

namespace bench_sync_db {

constexpr int kFileRows = 1000000;
constexpr size_t kFileRowBytes = 150;
constexpr int kPendingRows = 100000;
constexpr size_t kPendingValueBytes = 150;
constexpr int kJournalRows = 100000;
constexpr int kJournalBatch = 1000;

using benchsupport::RemoveDb;

const std::string& ScratchDir() {
    static const benchsupport::ScratchFolder scratch("bench_sync_db");
    return scratch.Path();
}

struct Rows {
    std::vector<std::string> keys;
    ByteVector value;
};

const Rows& MakeRows(int count, size_t valueBytes) {
    static std::vector<std::unique_ptr<Rows>> made;
    for (const auto& r : made)
        if (int(r->keys.size()) == count && r->value.size() == valueBytes) return *r;
    auto r = std::make_unique<Rows>();
    char key[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(key, sizeof(key), "folder/sub%03d/file%07d.dat", i % 997, i);
        r->keys.emplace_back(key);
    }
    r->value.resize(valueBytes);
    for (size_t i = 0; i < valueBytes; ++i) r->value[i] = uint8_t(i * 131 + 7);
    made.push_back(std::move(r));
    return *made.back();
}

const TransferSettings& Settings() {
    static const std::shared_ptr<TransferSettings> settings = [] {
        auto s = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*s);
        return s;
    }();
    return *settings;
}

// The pragmas and schema a folder database gets in mode 0 by default.
sqlite3* OpenBare(const std::string& path, const char* createSql) {
    RemoveDb(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous = 2; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, createSql, nullptr, nullptr, nullptr);
    return db;
}

bool BareInsert(sqlite3* db, const char* sql, const Rows& rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    bool ok = true;
    for (const std::string& key : rows.keys) {
        sqlite3_bind_blob(stmt, 1, key.data(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, rows.value.data(), int(rows.value.size()), SQLITE_STATIC);
        ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

double FileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0.0;
}

constexpr char kCreateFiles[] =
    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";
constexpr char kCreateMeta[] = "CREATE TABLE meta(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL)";

// A bare prepare/bind/step loop of the rows into a fresh table, the
// baseline the layer is measured against.
void RunBare(benchmark::State& state, const Rows& rows, const std::string& path, const char* create,
             const char* insert, size_t count) {
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = OpenBare(path, create);
        state.ResumeTiming();
        if (!BareInsert(db, insert, rows)) state.SkipWithError(sqlite3_errmsg(db));
        state.PauseTiming();
        sqlite3_close(db);
        state.counters["db_bytes_per_row"] = FileBytes(path) / count;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// A new folder database at path, both files made anew.
std::unique_ptr<SyncDb> FreshDb(const std::string& path) {
    RemoveDb(path);
    RemoveDb(SyncDb::MakeFilesDbPath(path));
    auto db = std::make_unique<SyncDb>(path, nullptr);
    db->Open(Settings(), 0);
    return db;
}

// Baseline of the file rows.
void BM_FileRows_Bare(benchmark::State& state) {
    RunBare(state, MakeRows(kFileRows, kFileRowBytes), ScratchDir() + "/bare.files2.db", kCreateFiles,
            "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)", kFileRows);
}
BENCHMARK(BM_FileRows_Bare)->Unit(benchmark::kMillisecond);

void BM_FileRows_WriteFileRow(benchmark::State& state) {
    const Rows& rows = MakeRows(kFileRows, kFileRowBytes);
    const std::string path = ScratchDir() + "/layer.db";
    for (auto _ : state) {
        state.PauseTiming();
        auto db = FreshDb(path);
        state.ResumeTiming();
        {
            SqliteTransaction transaction(&db->GetFilesDb());
            SqliteStatement statement;
            for (const std::string& key : rows.keys) db->WriteFileRow(key, rows.value, statement);
        }
        if (db->GetErrorCode() != 0) state.SkipWithError(db->GetErrorText().c_str());
        state.PauseTiming();
        db.reset();
        state.counters["db_bytes_per_row"] = FileBytes(SyncDb::MakeFilesDbPath(path)) / kFileRows;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFileRows);
}
BENCHMARK(BM_FileRows_WriteFileRow)->Unit(benchmark::kMillisecond);

// Baseline of the flush: the same rows inserted into a key/value table.
void BM_FlushPending_Bare(benchmark::State& state) {
    RunBare(state, MakeRows(kPendingRows, kPendingValueBytes), ScratchDir() + "/bare.db", kCreateMeta,
            "INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", kPendingRows);
}
BENCHMARK(BM_FlushPending_Bare)->Unit(benchmark::kMillisecond);

void BM_FlushPending_SyncDb(benchmark::State& state) {
    const Rows& rows = MakeRows(kPendingRows, kPendingValueBytes);
    const std::string path = ScratchDir() + "/layer.db";
    for (auto _ : state) {
        state.PauseTiming();
        auto db = FreshDb(path);
        for (const std::string& key : rows.keys) db->SetValue(SyncDb::kMeta, ByteVector(key), rows.value);
        state.ResumeTiming();
        {
            SqliteTransaction transaction(&db->GetMainDb());
            if (!db->FlushKeyValueTables()) state.SkipWithError(db->GetErrorText().c_str());
        }
        if (db->GetErrorCode() != 0) state.SkipWithError(db->GetErrorText().c_str());
        state.PauseTiming();
        db.reset();
        state.counters["db_bytes_per_row"] = FileBytes(path) / kPendingRows;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPendingRows);
}
BENCHMARK(BM_FlushPending_SyncDb)->Unit(benchmark::kMillisecond);

// Baseline of the record: the save that makes it redundant, the same rows
// written with WriteFileRow in transactions of one save batch each.
void BM_AppliedRows_SavedInBatches(benchmark::State& state) {
    const Rows& rows = MakeRows(kJournalRows, kFileRowBytes);
    const std::string path = ScratchDir() + "/journal-base.db";
    for (auto _ : state) {
        state.PauseTiming();
        auto db = FreshDb(path);
        state.ResumeTiming();
        for (int first = 0; first < kJournalRows; first += kJournalBatch) {
            SqliteTransaction transaction(&db->GetFilesDb());
            SqliteStatement statement;
            for (int i = first; i < first + kJournalBatch; ++i) db->WriteFileRow(rows.keys[i], rows.value, statement);
        }
        if (db->GetErrorCode() != 0) state.SkipWithError(db->GetErrorText().c_str());
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kJournalRows);
}
BENCHMARK(BM_AppliedRows_SavedInBatches)->Unit(benchmark::kMillisecond);

void BM_AppliedRows_Recorded(benchmark::State& state) {
    const Rows& rows = MakeRows(kJournalRows, kFileRowBytes);
    const std::string path = ScratchDir() + "/journal.files2.db-applied";
    AppliedJournal::Expect expect;
    expect.kind = AppliedJournal::Expect::kFile;
    expect.size = 51200;
    expect.mtime = 1798650000;
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(path.c_str());
        AppliedJournal journal(path);
        state.ResumeTiming();
        for (int first = 0; first < kJournalRows; first += kJournalBatch) {
            for (int i = first; i < first + kJournalBatch; ++i) {
                expect.diskPath = rows.keys[i];
                if (!journal.Append(rows.keys[i], expect, rows.value)) state.SkipWithError("append failed");
            }
            const uint64_t mark = journal.Mark();
            for (int i = first; i < first + kJournalBatch; ++i) journal.Cover(rows.keys[i], mark);
            journal.Settle();
        }
    }
    state.SetItemsProcessed(state.iterations() * kJournalRows);
}
BENCHMARK(BM_AppliedRows_Recorded)->Unit(benchmark::kMillisecond);

}  // namespace bench_sync_db
