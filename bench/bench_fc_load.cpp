// Loading a folder's files table of 1,000,000 entries at start-up through the
// reader and checksum threads into an entry tree, against the baseline of a
// bare "SELECT path, data FROM files" loop over the same file that only
// copies each row out. Reported: entries per second (items_per_second) and
// the process's peak resident size in MiB; run each side alone for its own
// peak, e.g. --benchmark_filter=FcLoad/Pipeline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "core/base/CoreLock.h"
#include "core/files/db/FilesLoadPipeline.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFolderKey.h"
#include "util/memory/ByteVector.h"

namespace bench_fc_load {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 999;
// Folders have rows of their own, so the total is 1000 + 1000 * 999 = 1,000,000. Both benchmarks
// check their row count against it.
constexpr int64_t kEntries = kFolders + int64_t{kFolders} * kFilesPerFolder;

struct Folder {
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<ShareContext> context;
    std::shared_ptr<SyncFilesController> controller;
    std::unique_ptr<SyncDb> db;
};

double PeakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is a high-water mark for
    // the whole process that never falls, so it also covers writing the database in GetFolder.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const std::string& MainPath() {
    // The scratch folder is a static declared before the path, so it exists when the path is built
    // from it and outlives each benchmark run.
    static const benchsupport::ScratchFolder scratch("bench_fc_load");
    static const std::string path = scratch.Path() + "/folder.db";
    return path;
}

// The database, written once per process: 1,000 folders of 999 files each,
// every row the stored form the agent writes.
Folder& GetFolder() {
    // The lambda runs on the first call only, and later calls return the same object. It is held
    // by a raw pointer that is never deleted, so none of its members are torn down at process
    // exit.
    static Folder* folder = [] {
        auto* f = new Folder;
        f->settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*f->settings);
        f->context = std::make_shared<ShareContext>();
        f->context->SetKeyAndSettings(testsupport::TestFolderKey(3, testsupport::CountingPeer(3)), f->settings);
        {
            CoreLockGuard lock;
            f->controller = SyncFilesController::Create(f->settings, f->context, 0);
        }
        f->db = std::make_unique<SyncDb>(MainPath(), nullptr);
        f->db->Open(*f->settings, 0);
        {
            // One transaction spans all the rows. Without it SQLite would commit every insert by
            // itself, which would make the setup far slower. The statement is declared after it
            // and is therefore destroyed first.
            SqliteTransaction transaction(&f->db->GetFilesDb());
            SqliteStatement statement;
            ByteVector data;
            uint64_t inode = 0;
            auto write = [&](const std::string& path, FileType type, uint64_t size) {
                SyncFileEntry e;
                const PathVectorT<std::string> p(path, '/');
                e.GetRootRecord()->relativePath = p;
                e.SetName(p.GetFileName());
                e.SetTypeRaw(type);
                e.SetStateRaw(SyncFileEntry::kCreated);
                e.SetMTime(1700000000);
                // The counter is captured by reference and raised before use, so the rows get the
                // distinct inodes 1 to 1,000,000.
                e.SetInode(++inode);
                e.SetSizeRaw(size);
                e.WriteBinary(data);
                f->db->WriteFileRow(path, data, statement);
            };
            char path[64];
            for (int d = 0; d < kFolders; ++d) {
                // A folder's row goes in before those of its files. For d = 3 the paths are
                // folder0003, then folder0003/document-000000.dat up to
                // folder0003/document-000998.dat, 30 characters at the longest, which fits the
                // buffer.
                std::snprintf(path, sizeof(path), "folder%04d", d);
                write(path, FT_DIRECTORY, 0);
                for (int i = 0; i < kFilesPerFolder; ++i) {
                    std::snprintf(path, sizeof(path), "folder%04d/document-%06d.dat", d, i);
                    write(path, FT_FILE, 4096 + static_cast<uint64_t>(i));
                }
            }
        }
        // The peer id storage must have its database before it is told to save. The key-value
        // tables are flushed after that, in a transaction on the main database, separate from the
        // one that held the file rows.
        f->context->peerIds->SetDb(f->db.get());
        f->context->peerIds->SaveOwnIfPending();
        {
            SqliteTransaction transaction(&f->db->GetMainDb());
            f->db->FlushKeyValueTables();
        }
        return f;
    }();
    return *folder;
}

void BM_FcLoadPipeline(benchmark::State& state) {
    Folder& f = GetFolder();
    uint64_t loaded = 0;
    for (auto _ : state) {
        // Each iteration loads into a new, empty tree, and building that tree counts towards the
        // measured time.
        auto tree = std::make_unique<SyncFileEntryTree>(f.context, f.settings, '/');
        std::vector<SyncFileEntry*> statuses;
        MainFilesLoadDst destination(*f.controller, *tree, statuses);
        uint64_t count = 0;
        uint64_t dropped = 0;
        if (!f.controller->EntryLoad().FromDb(*f.db, destination, count, dropped)) state.SkipWithError("no threads");
        loaded = count;
        // Freeing the tree is kept out of the timing, since the bare select builds no tree to
        // free.
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    // A load that lost rows would look fast, so the count from the last iteration has to match
    // exactly.
    if (loaded != static_cast<uint64_t>(kEntries)) state.SkipWithError("not every entry was loaded");
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_FcLoadPipeline)->Name("FcLoad/Pipeline")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FcLoadBareSelect(benchmark::State& state) {
    // Called only for its side effect: the read-only open below does not create a database, so the
    // rows must be on disk even when this benchmark runs alone.
    GetFolder();
    sqlite3* raw = nullptr;
    sqlite3_open_v2(SyncDb::MakeFilesDbPath(MainPath()).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT path, data FROM files", -1, &st, nullptr);
        // Both buffers live outside the row loop, so their capacity is reused and most rows copy
        // without a new allocation.
        std::string path;
        ByteVector data;
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // SQLite's column pointers hold only until the next step or finalize, so the bytes are
            // copied out here, by length rather than up to a terminator.
            path.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
            data.assign(bytes, bytes + sqlite3_column_bytes(st, 1));
            benchmark::DoNotOptimize(path.data());
            benchmark::DoNotOptimize(data.data());
            ++rows;
        }
        // The statement is finalized in every iteration, because sqlite3_close refuses to close a
        // connection that still has one open.
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    if (rows != kEntries) state.SkipWithError("not every row was read");
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_FcLoadBareSelect)->Name("FcLoad/BareSelect")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_fc_load
