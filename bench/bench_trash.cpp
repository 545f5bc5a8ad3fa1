// What saving the trash index costs: SyncTrashFolder::SaveDb of 100,000
// dirty records against a bare prepare/bind/step loop of the same rows
// (trash path, hash, bencoded data, path in the folder, revision) into the
// same schema with the same pragmas, in one transaction each (the baseline).
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 to interleave the sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/DeletedFilesSchema.h"
#include "fs/storage/SyncDb.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace bench_trash {

constexpr int kRecords = 100000;

using benchsupport::RemoveDb;

const std::string& ScratchDir() {
    static const benchsupport::ScratchFolder scratch("bench_trash");
    return scratch.Path();
}

struct Row {
    std::string path;
    ByteVector hash;
    ByteVector data;
    uint64_t size;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> out;
        char path[64];
        for (int i = 0; i < kRecords; ++i) {
            std::snprintf(path, sizeof(path), "folder/sub%03d/file%07d.dat", i % 997, i);
            Row r;
            r.path = path;
            r.hash.resize(20);
            for (size_t b = 0; b < 20; ++b) r.hash[b] = uint8_t(i >> (b % 4 * 8)) ^ uint8_t(b * 37 + 1);
            r.size = 1000 + uint64_t(i);
            BencodedDict dict;
            dict.InsertStringChecked("lpath", r.path);
            dict.InsertInt64("size", int64_t(r.size));
            dict.InsertInt64("mtime", 1700000000);
            r.data = dict.SerializeToByteVector();
            out.push_back(std::move(r));
        }
        return out;
    }();
    return rows;
}

const TransferSettings& Settings() {
    static const std::shared_ptr<TransferSettings> settings = [] {
        auto s = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*s);
        return s;
    }();
    return *settings;
}

// Baseline: the pragmas and schema a folder database gets in mode 0.
void BM_TrashRows_Bare(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    const std::string path = ScratchDir() + "/bare.db";
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDb(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous = 2; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, deleted_files_schema::kCreateTable, nullptr, nullptr, nullptr);
        sqlite3_exec(db, deleted_files_schema::kCreateOriginalPathIndex, nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO deleted_files2(path, hash, data, original_path, revision) "
                           "VALUES(?,?,?,?,?)",
                           -1, &stmt, nullptr);
        bool ok = true;
        for (const Row& r : rows) {
            sqlite3_bind_text(stmt, 1, r.path.data(), int(r.path.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, r.hash.data(), int(r.hash.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 3, r.data.data(), int(r.data.size()), SQLITE_STATIC);
            sqlite3_bind_text(stmt, 4, r.path.data(), int(r.path.size()), SQLITE_STATIC);
            sqlite3_bind_int(stmt, 5, 0);
            ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        if (!ok) state.SkipWithError(sqlite3_errmsg(db));
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_TrashRows_Bare)->Unit(benchmark::kMillisecond);

void BM_TrashRows_SaveDb(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    const std::string path = ScratchDir() + "/layer.db";
    auto ctx = std::make_shared<ShareContext>();
    ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDb(path);
        RemoveDb(SyncDb::MakeFilesDbPath(path));
        auto db = std::make_unique<SyncDb>(path, nullptr);
        db->Open(Settings(), 0);
        // Archiving off: the index alone, no archive folder made.
        auto trash = std::make_unique<SyncTrashFolder>("/f", false);
        trash->Init("/f/.sync", nullptr, ctx);
        for (const Row& r : rows)
            trash->AddDeletedFile(r.path, r.path, SyncTrashFolderKey(r.hash), 1700000000, 0, r.size, 0);
        state.ResumeTiming();
        if (!trash->SaveDb(*db)) state.SkipWithError(db->GetErrorText().c_str());
        state.PauseTiming();
        db.reset();
        trash.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_TrashRows_SaveDb)->Unit(benchmark::kMillisecond);

}  // namespace bench_trash
