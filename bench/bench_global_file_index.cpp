// What the global file index costs: 100,000 file additions as the core's
// events make them (a job each on the disk service pool, completed back on
// this thread) against a bare prepare/bind/step loop of the same rows into
// the same table with the same pragmas, committed in the same batches of
// 1,000. Both end with everything committed. Wall time: the index works on
// another thread.
// The two sides run interleaved when the run is given
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5.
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
#include "core/NullTransfer.h"
#include "core/services/GlobalFileStorage.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "util/memory/ByteVector.h"

namespace bench_global_file_index {

constexpr int kFiles = 100000;
// Taken from the storage class, so the baseline follows if its batch size changes.
constexpr int kBatch = GlobalFileStorage::kCommitWrites;
// Run before BEGIN, since SQLite can't switch to WAL inside a transaction. WITHOUT ROWID keeps the
// rows in the primary key's own tree, ordered by hash, and the index on folder_id is a second tree
// to update per row.
constexpr char kCreate[] =
    "PRAGMA synchronous = 2; PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path TEXT NOT NULL) "
    "WITHOUT ROWID; CREATE INDEX IF NOT EXISTS folder_id_idx ON files(folder_id)";
constexpr char kInsert[] = "INSERT OR REPLACE INTO files(hash, folder_id, path) VALUES(?,?,?)";

using benchsupport::RemoveDb;

// Both benchmarks work in this one folder, under different file names: bare.db and storage.db.
const std::string& ScratchDir() {
    static const benchsupport::ScratchFolder scratch("bench_gfs");
    return scratch.Path();
}

// Parallel lists: hashes[i] and paths[i] describe the same file.
struct Files {
    std::vector<ByteVector> hashes;
    std::vector<std::string> paths;
};

const Files& TheFiles() {
    static const Files files = [] {
        Files f;
        char path[64];
        for (uint32_t i = 0; i < kFiles; ++i) {
            uint8_t hash[20] = {};
            // The product wraps at 32 bits; b % 4 * 8 picks one of its four bytes, and the XOR
            // with b makes the repeats differ.
            for (int b = 0; b < 20; ++b) hash[b] = static_cast<uint8_t>((i * 2654435761u) >> (b % 4 * 8)) ^ b;
            // The first three bytes are then i itself, low byte first, which makes the hashes
            // unique: 99,999 gives 9F 86 01. INSERT OR REPLACE therefore never replaces a row. Low
            // byte first also scatters the inserts over the key order, as 256 (00 01 00) sorts
            // before 1 (01 00 00).
            hash[0] = static_cast<uint8_t>(i);
            hash[1] = static_cast<uint8_t>(i >> 8);
            hash[2] = static_cast<uint8_t>(i >> 16);
            f.hashes.emplace_back(hash, sizeof(hash));
            // i = 1000 gives "folder/sub003/file001000.dat", 28 characters, well within the
            // buffer.
            std::snprintf(path, sizeof(path), "folder/sub%03u/file%06u.dat", i % 997, i);
            f.paths.emplace_back(path);
        }
        return f;
    }();
    return files;
}

// A synchronised folder with deduplication on; nothing else is asked.
class BenchFolder final : public NullTransfer {
public:
    BenchFolder() : root_(std::make_shared<TransferSettings>(nullptr)) {
        RegisterTransferSettings(*root_);
        settings = TransferSettings::CreateChild(*root_);
        settings->Set<bool>(tsid::file_deduplication, true);
        logIdentity = ByteVector(std::string("bench"));
    }
    std::string GetName() const override { return "bench"; }
    // The same number the bare loop binds as folder_id.
    uint64_t GetKey() const override { return 42; }
    uint64_t GetId() const override { return 42; }

private:
    std::shared_ptr<TransferSettings> root_;
};

// Baseline.
void BM_IndexAdditions_BareLoop(benchmark::State& state) {
    const Files& files = TheFiles();
    const std::string path = ScratchDir() + "/bare.db";
    for (auto _ : state) {
        state.PauseTiming();
        // Starts from an empty table, or later iterations would replace rows instead of adding
        // them.
        RemoveDb(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
        // Without an open transaction SQLite would commit after each insert.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        bool ok = true;
        for (int i = 0; i < kFiles; ++i) {
            // The commit comes before the row is bound: with batches of 1,000 the first holds rows
            // 0 to 998, the next ones 1,000 rows each, and row 99,999 is left to the COMMIT after
            // the loop.
            if (i % kBatch == kBatch - 1)
                ok = sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
            // SQLITE_STATIC makes SQLite read the bytes in place without a copy, which holds
            // because TheFiles() is never changed or freed during the run.
            sqlite3_bind_blob(stmt, 1, files.hashes[i].data(), int(files.hashes[i].size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 2, 42);
            sqlite3_bind_text(stmt, 3, files.paths[i].data(), int(files.paths[i].size()), SQLITE_STATIC);
            // ok stands on the right of &&, so the step runs even after an earlier failure, and a
            // failure is remembered.
            ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
            // A stepped statement must be reset before it can be bound again.
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        if (!ok) state.SkipWithError(sqlite3_errmsg(db));
        // Closing is untimed, and with it the checkpoint SQLite makes when the last WAL connection
        // closes. The error text above has to be read before the handle goes.
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_IndexAdditions_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexAdditions_GlobalFileStorage(benchmark::State& state) {
    const Files& files = TheFiles();
    // The storage path is a global setting, put back at the end.
    const std::string previousStorage = GetStoragePath();
    SetStoragePath(ScratchDir());
    int32_t queueId = -1;
    // The callback captures queueId by reference because the number is known only after
    // RegisterQueue, which needs the DiskIO to exist. queueId is declared first so that it
    // outlives diskIo.
    auto diskIo = std::make_shared<DiskIO>(nullptr, false, [&queueId] { return queueId; });
    queueId = static_cast<int32_t>(diskIo->RegisterQueue([] {}));
    BenchFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDb(ScratchDir() + "/storage.db");
        std::shared_ptr<GlobalFileStorage> storage = GlobalFileStorage::Create(nullptr, diskIo);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) storage->OnFileAdded(&folder, files.paths[i], files.hashes[i], 0);
        bool done = false;
        // Queued behind the additions as an end marker; its completion sets done from within
        // ProcessQueue on this thread, so a plain bool is enough.
        storage->QueueJob(nullptr, [&done] { done = true; });
        while (!done) {
            if (!diskIo->ProcessQueue(queueId)) ::usleep(50);
        }
        // Commits the rows still open, the counterpart of the bare loop's last COMMIT, and is
        // timed like it.
        const bool ok = storage->CommitNow();
        if (!ok) state.SkipWithError("index failed");
        state.PauseTiming();
        // Stopped and released before the next iteration removes the database files.
        storage->Stop();
        storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    diskIo->StopServiceThreads();
    // One more pass after the threads have stopped, for completions still waiting in this queue,
    // while folder and queueId exist.
    diskIo->ProcessQueue(queueId);
    SetStoragePath(previousStorage);
}
BENCHMARK(BM_IndexAdditions_GlobalFileStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_global_file_index
