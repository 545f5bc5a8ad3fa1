// Saving a folder's modified entries: the save walk over a tree of 1,000,000
// modified entries handing batches of db_save_files_count_limit (10,000) to
// save jobs that write them, against the baseline of a bare prepared
// INSERT OR REPLACE loop of the same rows in 10,000-row transactions on a
// files database opened with the same pragmas. Entries per second are
// reported as a counter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "BenchScratch.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/files/db/SaveFileJobs.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"

namespace bench_save_files {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 999;
constexpr int kEntries = kFolders * (kFilesPerFolder + 1);
constexpr int kBatch = 10000;

const std::string& ScratchDir() {
    static const benchsupport::ScratchFolder scratch("bench_save_files");
    return scratch.Path();
}

// Runs each save job in place as it is queued, as the disk pool would.
class InlineSaveController : public SyncFilesController {
public:
    using SyncFilesController::QueueJob;
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        job->GetNextState(this);
        job->Perform(this);
        job->Complete(this);
    }
    // A new database at dbPath, the stored path taken as given.
    void Ready(const std::string& dbPath) {
        CreateTrees();
        InitTasks();
        BencodedDict stored;
        stored.InsertString("db_path", dbPath.c_str());
        Database().TrustStoredPath();
        Database().LoadConfig(stored);
        std::vector<SyncFileEntry*> statuses;
        Database().Read(*tree, statuses);
        initialized = true;
    }
    SyncFileEntry* Add(SyncFileEntry* parent, const char* name, FileType type) {
        BaseAllocator& alloc = tree->GetAllocator();
        auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        parent->AddChild(entry);
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetSizeRaw(0);
        return entry;
    }
    void MarkAllModified() {
        for (SyncFileEntry::d_iterator it(GetRootEntry()); it != SyncFileEntry::d_end(); ++it)
            (*it)->SetModified(true, true);
    }
};

struct Folder {
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<InlineSaveController> fc;

    Folder() {
        RegisterTransferSettings(*settings);
        settings->Set<int>(tsid::db_save_files_count_limit, kBatch);
        SetTaskHost(nullptr);
        const std::string path = ScratchDir() + "/walk.db";
        benchsupport::RemoveDb(path);
        benchsupport::RemoveDb(SyncDb::MakeFilesDbPath(path));
        fc = std::make_shared<InlineSaveController>(settings);
        fc->Ready(path);
        char name[32];
        for (int d = 0; d < kFolders; ++d) {
            std::snprintf(name, sizeof name, "folder%04d", d);
            SyncFileEntry* folder = fc->Add(fc->GetRootEntry(), name, FT_DIRECTORY);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::snprintf(name, sizeof name, "file%05d.dat", f);
                fc->Add(folder, name, FT_EMPTY_FILE);
            }
        }
        fc->MarkAllModified();
    }
};

Folder& TheFolder() {
    static Folder folder;
    return folder;
}

void BM_SaveWalkAndJobs(benchmark::State& state) {
    Folder& folder = TheFolder();
    ScheduledTreeScanJob<SaveFileEntriesJob>& walk = *folder.fc->GetTasks()->saveFileEntries;
    for (auto _ : state) {
        state.PauseTiming();
        folder.fc->MarkAllModified();
        state.ResumeTiming();
        walk.ForceRun("bench");
        walk.InvokeImmediately();
        while (walk.IsActive()) walk.InvokeCoTask();
    }
    state.counters["entries/s"] =
        benchmark::Counter(double(kEntries) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveWalkAndJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same rows as the walk writes, built once.
struct BaselineRows {
    std::vector<std::string> paths;
    std::vector<ByteVector> data;
};

const BaselineRows& TheRows() {
    static BaselineRows rows = [] {
        BaselineRows out;
        Folder& folder = TheFolder();
        out.paths.reserve(kEntries);
        out.data.reserve(kEntries);
        for (SyncFileEntry::d_iterator it(folder.fc->GetRootEntry()); it != SyncFileEntry::d_end(); ++it) {
            out.paths.push_back((*it)->GetPath());
            (*it)->WriteBinary(out.data.emplace_back());
        }
        return out;
    }();
    return rows;
}

void BM_BaselineInsertLoop(benchmark::State& state) {
    const BaselineRows& rows = TheRows();
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    const std::string path = ScratchDir() + "/baseline.db";
    benchsupport::RemoveDb(path);
    benchsupport::RemoveDb(SyncDb::MakeFilesDbPath(path));
    SyncDb db(path, nullptr);
    db.Open(*settings, 0);
    sqlite3* raw = db.GetFilesDb().GetHandle();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)", -1, &st, nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < rows.paths.size(); ++i) {
            if (i % kBatch == 0) sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(st, 1, rows.paths[i].data(), int(rows.paths[i].size()), SQLITE_STATIC);
            sqlite3_bind_blob(st, 2, rows.data[i].data(), int(rows.data[i].size()), SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
            if (i % kBatch == kBatch - 1 || i + 1 == rows.paths.size())
                sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(st);
    state.counters["entries/s"] =
        benchmark::Counter(double(rows.paths.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace bench_save_files
