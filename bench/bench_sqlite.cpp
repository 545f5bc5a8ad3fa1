// What the SQLite layer costs: 100,000 INSERT OR REPLACE rows in one
// transaction through SqliteStatement against a bare prepare/bind/step loop
// of the same rows; and a full scan of a 100 MB database (in key order and
// scattered), evicted from the page cache before each run (and, scattered,
// also left in it), through the default file system, the read-into-memory
// one and the read-ahead one, beside a plain read of the file into fresh
// memory.
// The two sides of each comparison run interleaved when the run is given
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/storage/SQLiteVFS.h"
#include "fs/storage/SqliteDb.h"
#include "util/memory/ByteVector.h"

namespace bench_sqlite {

constexpr int kRows = 100000;
constexpr size_t kValueBytes = 100;
constexpr int kScanRows = 100000;
// Small enough to stay in the b-tree page (no overflow pages): four rows a
// page, about 100 MB in all.
constexpr size_t kScanValueBytes = 900;

void RemoveDb(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// A scratch folder for the run's databases, removed with them at exit.
struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/bench_sqlite_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) dir = pattern;
    }
    ~Scratch() {
        if (dir.empty()) return;
        for (const char* name : {"/insert_layer.db", "/insert_bare.db", "/scan_ordered.db", "/scan_scattered.db"})
            RemoveDb(dir + name);
        ::rmdir(dir.c_str());
    }
    std::string dir;
};

const std::string& ScratchDir() {
    static const Scratch scratch;
    return scratch.dir;
}

struct Rows {
    std::vector<std::string> keys;
    std::string value;
};

const Rows& InsertRows() {
    static const Rows rows = [] {
        Rows r;
        r.keys.reserve(kRows);
        char key[64];
        for (int i = 0; i < kRows; ++i) {
            std::snprintf(key, sizeof(key), "folder/sub%03d/file%06d.dat", i % 997, i);
            r.keys.emplace_back(key);
        }
        r.value.assign(kValueBytes, 'v');
        return r;
    }();
    return rows;
}

// The rows fit the page cache, so the run measures the calls, not the disk.
constexpr char kCreate[] =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = 0; PRAGMA cache_size = -131072;"
    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";
constexpr char kInsert[] = "INSERT OR REPLACE INTO files(path, data) VALUES(?, ?)";

// The same rows through the C interface directly; false on any failure.
bool BareInsert(sqlite3* db, const Rows& rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    bool ok = true;
    for (const std::string& key : rows.keys) {
        sqlite3_bind_text(stmt, 1, key.data(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, rows.value.data(), int(rows.value.size()), SQLITE_STATIC);
        ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

sqlite3* OpenFresh(const std::string& path) {
    RemoveDb(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    return db;
}

// The rows after one untimed pass, so the side that runs first does not
// alone pay for touching fresh heap memory.
const Rows& WarmRows() {
    static const bool warmed = [] {
        const std::string path = ScratchDir() + "/warm.db";
        sqlite3* db = OpenFresh(path);
        const bool ok = BareInsert(db, InsertRows());
        sqlite3_close(db);
        RemoveDb(path);
        return ok;
    }();
    (void)warmed;
    return InsertRows();
}

// Baseline.
void BM_InsertOrReplace_Bare(benchmark::State& state) {
    const Rows& rows = WarmRows();
    const std::string path = ScratchDir() + "/insert_bare.db";
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = OpenFresh(path);
        state.ResumeTiming();
        if (!BareInsert(db, rows)) state.SkipWithError(sqlite3_errmsg(db));
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertOrReplace_Bare)->Unit(benchmark::kMillisecond);

void BM_InsertOrReplace_SqliteStatement(benchmark::State& state) {
    const Rows& rows = WarmRows();
    const std::string path = ScratchDir() + "/insert_layer.db";
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDb(path);
        SqliteDb db(path);
        db.Open();
        db.Exec(kCreate);
        state.ResumeTiming();
        {
            SqliteTransaction t(&db);
            SqliteStatement insert(db, kInsert);
            for (const std::string& key : rows.keys)
                insert.BindText(key).BindBlob(rows.value.data(), rows.value.size()).Execute();
        }
        if (db.HasError()) state.SkipWithError(db.GetErrorText().c_str());
        state.PauseTiming();
        db.Close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertOrReplace_SqliteStatement)->Unit(benchmark::kMillisecond);

// The 100 MB database, written once per run and synced so eviction works.
// In key order (as a save of the whole tree writes it) a scan walks the file
// from front to back; scattered, the scan jumps about the file.
std::string MakeScanDb(bool keyOrder) {
    const std::string p = ScratchDir() + (keyOrder ? "/scan_ordered.db" : "/scan_scattered.db");
    RemoveDb(p);
    SqliteDb db(p);
    db.Open();
    db.Exec(
        "PRAGMA synchronous = 0; CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) "
        "WITHOUT ROWID");
    std::string value(kScanValueBytes, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = char(i * 131 + 7);
    {
        SqliteTransaction t(&db);
        SqliteStatement insert(db, "INSERT INTO files(path, data) VALUES(?, ?)");
        char key[64];
        for (int i = 0; i < kScanRows; ++i) {
            std::snprintf(key, sizeof(key), "folder/sub%03d/file%06d.dat", keyOrder ? i / 1000 : i % 997, i);
            insert.BindText(key).BindBlob(value.data(), value.size()).Execute();
        }
    }
    db.Close();
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return p;
}

const std::string& ScanDb(bool keyOrder) {
    static const std::string ordered = MakeScanDb(true);
    static const std::string scattered = MakeScanDb(false);
    return keyOrder ? ordered : scattered;
}

void Evict(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads the whole file once, so it sits in the page cache.
void Preload(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Arguments: the database in key order (1) or scattered (0); the file
// evicted from the page cache before each run (1) or left there (0). Left
// there, the run shows what the reads themselves cost, without the disk.
void FullScan(benchmark::State& state, const char* vfsName) {
    SQLiteVFS::Init();
    const std::string& path = ScanDb(state.range(0) != 0);
    const bool evict = state.range(1) != 0;
    if (!evict) Preload(path);
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (evict) Evict(path);
        state.ResumeTiming();
        SqliteDb db(path);
        if (!db.OpenV2(SQLITE_OPEN_READONLY, vfsName)) {
            state.SkipWithError(db.GetErrorText().c_str());
            break;
        }
        SqliteStatement scan(db, "SELECT path, data FROM files");
        ByteVector key;
        ByteVector data;
        int rows = 0;
        for (SqliteRow row = scan.Step(); row; row = scan.Step()) {
            row.ReadBlob(key).ReadBlob(data);
            bytes += int64_t(key.size() + data.size());
            ++rows;
        }
        if (rows != kScanRows || db.HasError()) state.SkipWithError("scan incomplete");
    }
    state.SetBytesProcessed(bytes);
    struct stat st {};
    ::stat(path.c_str(), &st);
    state.counters["db_MB"] = double(st.st_size) / 1e6;
}

void BM_FullScan_Default(benchmark::State& state) { FullScan(state, nullptr); }
void BM_FullScan_WholeFile(benchmark::State& state) { FullScan(state, SQLiteVFS::kWholeFileName); }
void BM_FullScan_ReadAhead(benchmark::State& state) { FullScan(state, SQLiteVFS::kReadAheadName); }
// Wall time, and the CPU time of the whole process: the read-ahead's reader
// thread works beside the scan.
void ScanArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"key_order", "evicted"});
    b->Args({1, 1})->Args({0, 1})->Args({0, 0});
    b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FullScan_Default)->Apply(ScanArgs);
BENCHMARK(BM_FullScan_WholeFile)->Apply(ScanArgs);
BENCHMARK(BM_FullScan_ReadAhead)->Apply(ScanArgs);

// What the whole-file copy cannot go below: the evicted file read with plain
// 2 MiB reads into fresh memory mapped as the copy is (huge pages, aligned).
// Fresh memory is what the default file system does not need.
void BM_ReadIntoFreshMemory(benchmark::State& state) {
    constexpr size_t kHuge = size_t(2) << 20;
    const std::string& path = ScanDb(true);
    struct stat st {};
    ::stat(path.c_str(), &st);
    const size_t size = size_t(st.st_size);
    const size_t mapped = (size + kHuge - 1) / kHuge * kHuge + kHuge;
    for (auto _ : state) {
        state.PauseTiming();
        Evict(path);
        state.ResumeTiming();
        void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            state.SkipWithError("no memory");
            break;
        }
        auto* memory = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) / kHuge * kHuge);
        ::madvise(memory, mapped - kHuge, MADV_HUGEPAGE);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0;
        for (size_t at = 0; ok && at < size; at += kHuge) {
            const size_t amount = std::min(kHuge, size - at);
            ok = ::pread(fd, memory + at, amount, off_t(at)) == ssize_t(amount);
        }
        if (fd >= 0) ::close(fd);
        ::munmap(raw, mapped);
        if (!ok) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(BM_ReadIntoFreshMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace bench_sqlite
