// What saving the trash index costs: SyncTrashFolder::SaveDb of 100,000
// dirty records against a bare prepare/bind/step loop of the same rows
// (trash path, hash, bencoded data, path in the folder, revision) into the
// same schema with the same pragmas, in one transaction each (the baseline).
//
// And what the trash scan costs: SyncTrashFolder::Scan of an archive of
// 100,000 files (100 folders of 1,000, every file with an index record, none
// expired) on the scratch file system against a bare recursive readdir +
// lstat of the same tree (the baseline). A second thread takes the index
// mutex in a loop while the scan runs and reports the longest wait during
// the walk, which is the longest hold of a found-file flush (1,000 files a
// flush), and during the closing step, which visits every record once.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 to interleave the sides.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchScratch.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/DeletedFilesSchema.h"
#include "fs/storage/SyncDb.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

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

// ---- scan ----

constexpr int kScanFolders = 100;
constexpr int kScanFilesPerFolder = 1000;

// folder/.sync/Archive/dNNN/fNNNN, removed with its tree at exit.
class ArchiveTree {
public:
    ArchiveTree() {
        std::string pattern = "/tmp/bench_trash_scan_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        base_ = pattern;
        folder_ = base_ + "/f";
        service_ = folder_ + "/.sync";
        archive_ = service_ + "/Archive";
        for (const std::string& d : {folder_, service_, archive_}) ::mkdir(d.c_str(), 0755);
        char name[32];
        for (int d = 0; d < kScanFolders; ++d) {
            std::snprintf(name, sizeof(name), "/d%03d", d);
            const std::string dir = archive_ + name;
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kScanFilesPerFolder; ++f) {
                std::snprintf(name, sizeof(name), "d%03d/f%04d", d, f);
                relative_.emplace_back(name);
                const int fd = ::open((archive_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    ~ArchiveTree() {
        if (!base_.empty()) ::nftw(base_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    ArchiveTree(const ArchiveTree&) = delete;
    ArchiveTree& operator=(const ArchiveTree&) = delete;

    const std::string& Folder() const { return folder_; }
    const std::string& Service() const { return service_; }
    const std::string& Archive() const { return archive_; }
    const std::vector<std::string>& Relative() const { return relative_; }

private:
    static int Remove(const char* path, const struct stat*, int, FTW*) {
        std::remove(path);
        return 0;
    }
    std::string base_, folder_, service_, archive_;
    std::vector<std::string> relative_;
};

const ArchiveTree& Tree() {
    static const ArchiveTree tree;
    return tree;
}

// Baseline: every entry listed and looked up without following links.
size_t BareWalk(const std::string& folder) {
    size_t files = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        const std::string path = folder + "/" + n;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files += BareWalk(path);
        else
            ++files;
    }
    ::closedir(dir);
    return files;
}

void BM_TrashScan_BareWalk(benchmark::State& state) {
    const ArchiveTree& tree = Tree();
    for (auto _ : state) {
        const size_t files = BareWalk(tree.Archive());
        if (files != tree.Relative().size()) state.SkipWithError("tree incomplete");
        benchmark::DoNotOptimize(files);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(tree.Relative().size()));
}
BENCHMARK(BM_TrashScan_BareWalk)->Unit(benchmark::kMillisecond);

void BM_TrashScan_Scan(benchmark::State& state) {
    const ArchiveTree& tree = Tree();
    CoreWallNow = static_cast<int64_t>(::time(nullptr));
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    auto ctx = std::make_shared<ShareContext>();
    ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
    ctx->settings = settings;
    SyncTrashFolder trash(tree.Folder(), true);
    trash.Init(tree.Service(), settings, ctx);
    const std::vector<Row>& rows = Rows();
    for (size_t i = 0; i < tree.Relative().size(); ++i)
        trash.AddDeletedFile(tree.Relative()[i], tree.Relative()[i], SyncTrashFolderKey(rows[i].hash),
                             CoreWallNow.load(), 0, 0, 0);

    // The core thread's view: how long a lookup waits for the index. A wait
    // that begins before the walk has counted every file is one for a flush;
    // later ones wait for the closing step's pass over all records.
    const uint32_t total = static_cast<uint32_t>(tree.Relative().size());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> flushWaitNs{0};
    std::atomic<int64_t> closingWaitNs{0};
    std::thread prober([&] {
        while (!stop.load()) {
            const bool walking = trash.GetScanState().actualCount.load() < total;
            const auto t0 = std::chrono::steady_clock::now();
            { std::lock_guard lock(trash.GetMutex()); }
            const int64_t waited =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
            std::atomic<int64_t>& longest = walking ? flushWaitNs : closingWaitNs;
            if (waited > longest.load()) longest = waited;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::vector<SyncTrashFolder::DroppedFile> dropped;
    for (auto _ : state) {
        if (!trash.Scan(dropped) || !dropped.empty()) state.SkipWithError("scan dropped records");
        if (trash.GetScanState().actualCount.load() != tree.Relative().size()) state.SkipWithError("files missed");
    }
    stop = true;
    prober.join();
    state.SetItemsProcessed(state.iterations() * int64_t(tree.Relative().size()));
    state.counters["flush_wait_us"] = double(flushWaitNs.load()) / 1000.0;
    state.counters["closing_wait_us"] = double(closingWaitNs.load()) / 1000.0;
}
BENCHMARK(BM_TrashScan_Scan)->Unit(benchmark::kMillisecond);

}  // namespace bench_trash
