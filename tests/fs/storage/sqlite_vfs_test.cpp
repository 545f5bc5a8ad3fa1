/*
 * Runs the same checks on both file systems that SQLiteVFS registers, mostly by calling the
 * sqlite3_io_methods of an opened file directly and comparing the answers with bytes generated in
 * memory. OpenFile plays SQLite's part: it looks the file system up by name, supplies the memory
 * for the file object and closes it at most once. That lookup needs a successful SQLiteVFS::Init
 * first, which the fixture's SetUp sees to before every test body. The last test goes one level up
 * and reads a real write-ahead-log database through SqliteDb.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/storage/SQLiteVFS.h"
#include "fs/storage/SqliteDb.h"
#include "support/TestFiles.h"
#include "util/posix/ChildProcess.h"

namespace sqlite_vfs_test {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;
const char* const kFileSystems[] = {SQLiteVFS::kWholeFileName, SQLiteVFS::kReadAheadName};

// Bytes that differ at every offset, so a piece from the wrong place shows.
std::string Pattern(int64_t size) {
    // A 32-bit xorshift generator with a fixed seed, of which each step gives its low byte. The
    // same size therefore gives the same bytes on every run, and a shorter pattern is a prefix of
    // a longer one. Single byte values recur, so it is runs of bytes that tell two offsets apart.
    std::string bytes(size_t(size), '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

// One file opened through a file system's own open, as SQLite would.
class OpenFile {
public:
    OpenFile(const char* vfsName, const std::string& path, int flags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY)
        : path_(path) {
        vfs_ = sqlite3_vfs_find(vfsName);
        // rc_ stays SQLITE_ERROR and memory_ stays empty here, so file() points at no object and
        // methods() must not be called.
        if (vfs_ == nullptr) return;
        // The file system builds its file object inside this buffer, so it must not be resized
        // while the file is open. The zeros make pMethods null until xOpen sets it, which lets
        // methods() be asked after a failed open.
        memory_.assign(size_t(vfs_->szOsFile), 0);
        rc_ = vfs_->xOpen(vfs_, path_.c_str(), file(), flags, nullptr);
    }
    ~OpenFile() { Close(); }
    int Close() {
        // The order matters: rc_ is tested before file() is dereferenced, since there may be no
        // object behind it. closed_ keeps the destructor from closing again after a test has
        // called Close itself; such a repeated call answers SQLITE_OK.
        if (rc_ != SQLITE_OK || closed_ || file()->pMethods == nullptr) return SQLITE_OK;
        closed_ = true;
        return file()->pMethods->xClose(file());
    }
    int rc() const { return rc_; }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(memory_.data()); }
    const sqlite3_io_methods* methods() { return file()->pMethods; }
    int Read(std::string& out, int64_t offset, int amount) {
        // Filled with a value other than zero, so that bytes xRead fails to zero after a short
        // read show up in the comparison.
        out.assign(size_t(amount), '\xAA');
        return methods()->xRead(file(), out.data(), amount, offset);
    }

private:
    // Kept as a member because SQLite's contract lets a file system hold on to the name pointer
    // given to xOpen until xClose.
    std::string path_;
    sqlite3_vfs* vfs_ = nullptr;
    std::vector<char> memory_;
    int rc_ = SQLITE_ERROR;
    bool closed_ = false;
};

class SqliteVfsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_EQ(SQLiteVFS::Init(), SQLITE_OK);
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string MakeFile(const std::string& name, const std::string& content) {
        const std::string path = dir_ / name;
        // An EXPECT, because gtest's fatal assertions can only be used in functions returning
        // void.
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }

    TempDir dir_{"sqlite_vfs_"};
};

TEST_P(SqliteVfsTest, RegisteredBesideTheDefault) {
    EXPECT_EQ(SQLiteVFS::Init(), SQLITE_OK);  // once per process, later calls answer the same
    sqlite3_vfs* vfs = sqlite3_vfs_find(GetParam());
    ASSERT_NE(vfs, nullptr);
    // A null name asks for the default file system. If one of these had become the default, every
    // database opened without a name would go through it.
    EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, GetParam());
    EXPECT_EQ(vfs->mxPathname, sqlite3_vfs_find(nullptr)->mxPathname);
}

// Reads near and past the end answer a short read with the missing bytes
// zeroed; every read inside answers the file's own bytes.
TEST_P(SqliteVfsTest, ReadsAtTheEdges) {
    struct Case {
        const char* name;
        int64_t size;
        int64_t offset;
        int amount;
        int rc;
    };
    // The chunk cases place the boundary at 4 MiB. A 4096-byte read starting 100 bytes before it
    // takes 100 bytes from one side and 3996 from the other; in the file of exactly 4 MiB those
    // 3996 must come back as zeros.
    const Case cases[] = {
        {"empty file", 0, 0, 100, SQLITE_IOERR_SHORT_READ},
        {"empty file, far offset", 0, 5000, 10, SQLITE_IOERR_SHORT_READ},
        {"4096 across the end", 10000, 10000 - 1000, 4096, SQLITE_IOERR_SHORT_READ},
        {"at the end", 10000, 10000, 16, SQLITE_IOERR_SHORT_READ},
        {"last byte", 10000, 9999, 1, SQLITE_OK},
        {"whole file", 10000, 0, 10000, SQLITE_OK},
        {"across a chunk", 5 * kMiB, 4 * kMiB - 100, 4096, SQLITE_OK},
        {"across the end of a chunk-sized file", 4 * kMiB, 4 * kMiB - 100, 4096, SQLITE_IOERR_SHORT_READ},
        {"across the end of a large odd-sized file", 3 * kMiB + 100, 3 * kMiB + 100 - 1000, 4096,
         SQLITE_IOERR_SHORT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = Pattern(c.size);
        const std::string path = MakeFile("edge.db", content);
        // Closed at the end of each pass, before the next case writes its content under the same
        // name.
        OpenFile f(GetParam(), path);
        ASSERT_EQ(f.rc(), SQLITE_OK);
        sqlite3_int64 size = -1;
        EXPECT_EQ(f.methods()->xFileSize(f.file(), &size), SQLITE_OK);
        EXPECT_EQ(size, c.size);
        std::string got;
        EXPECT_EQ(f.Read(got, c.offset, c.amount), c.rc);
        std::string expected(size_t(c.amount), '\0');
        if (c.offset < c.size) {
            // For 10000 bytes read from offset 9000 with amount 4096, have is min(4096, 1000) =
            // 1000, and the other 3096 expected bytes stay zero. The condition above keeps an
            // offset past the end from giving a negative count.
            const size_t have = size_t(std::min<int64_t>(c.amount, c.size - c.offset));
            std::memcpy(expected.data(), content.data() + c.offset, have);
        }
        EXPECT_TRUE(got == expected);
    }
}

// Sequential page reads and scattered reads of files around the chunk size
// all answer the file's bytes: the hand-over between chunks, the cache and
// the direct reads behind them.
TEST_P(SqliteVfsTest, ReadPatternsMatchTheFile) {
    // Below one chunk, exactly one, two and a page, and two and a half. All are multiples of 4096,
    // so the page loop ends exactly at the end of the file and no read in it may be short.
    const int64_t sizes[] = {3 * kMiB, 4 * kMiB, 8 * kMiB + 4096, 10 * kMiB};
    for (const int64_t fileSize : sizes) {
        SCOPED_TRACE(fileSize);
        const std::string content = Pattern(fileSize);
        const std::string path = MakeFile("pattern.db", content);
        {
            OpenFile f(GetParam(), path);
            ASSERT_EQ(f.rc(), SQLITE_OK);
            std::string got;
            // The header first, as SQLite reads it, then every page in order.
            ASSERT_EQ(f.Read(got, 0, 100), SQLITE_OK);
            ASSERT_TRUE(got == content.substr(0, 100));
            for (int64_t at = 0; at < fileSize; at += 4096) {
                ASSERT_EQ(f.Read(got, at, 4096), SQLITE_OK) << at;
                ASSERT_TRUE(std::memcmp(got.data(), content.data() + at, 4096) == 0) << at;
            }
            EXPECT_EQ(f.Close(), SQLITE_OK);
        }
        {
            // A fresh open, so the scattered reads do not start from the state the sequential pass
            // left behind.
            OpenFile f(GetParam(), path);
            ASSERT_EQ(f.rc(), SQLITE_OK);
            std::mt19937_64 rng{uint64_t(fileSize)};
            std::string got;
            for (int i = 0; i < 300; ++i) {
                const int amount = int(rng() % 70000) + 1;
                // With amount between 1 and 70000, offset is at most fileSize - amount - 1. Every
                // read thus ends inside the file and must answer SQLITE_OK, never a short read.
                const int64_t offset = int64_t(rng() % uint64_t(fileSize - amount));
                ASSERT_EQ(f.Read(got, offset, amount), SQLITE_OK) << offset << "+" << amount;
                ASSERT_TRUE(std::memcmp(got.data(), content.data() + offset, size_t(amount)) == 0)
                    << offset << "+" << amount;
            }
        }
    }
}

TEST_P(SqliteVfsTest, HeldFileRefusesWritesAndTakesNoLocks) {
    const std::string content = Pattern(8192);
    const std::string path = MakeFile("held.db", content);
    OpenFile f(GetParam(), path, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE);
    ASSERT_EQ(f.rc(), SQLITE_OK);
    const std::string data(4096, 'w');
    // The file was opened for writing, yet while it is held both changes are refused with
    // SQLITE_FULL, whereas sync, lock and unlock answer SQLITE_OK.
    EXPECT_EQ(f.methods()->xWrite(f.file(), data.data(), int(data.size()), 0), SQLITE_FULL);
    EXPECT_EQ(f.methods()->xTruncate(f.file(), 0), SQLITE_FULL);
    EXPECT_EQ(f.methods()->xSync(f.file(), SQLITE_SYNC_NORMAL), SQLITE_OK);
    EXPECT_EQ(f.methods()->xLock(f.file(), SQLITE_LOCK_EXCLUSIVE), SQLITE_OK);
    int reserved = -1;
    EXPECT_EQ(f.methods()->xCheckReservedLock(f.file(), &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(f.methods()->xUnlock(f.file(), SQLITE_LOCK_NONE), SQLITE_OK);
    EXPECT_EQ(f.Close(), SQLITE_OK);
    // Compared after the close, so a write that was merely postponed until then would show as
    // well.
    EXPECT_TRUE(ReadFile(path) == content);
}

// The release code ends holding: from then on reads and writes reach the
// file itself. On a read-ahead file it must wait for the chunk being read.
TEST_P(SqliteVfsTest, ReleaseHandsTheFileBack) {
    const std::string content = Pattern(6 * kMiB);
    const std::string path = MakeFile("release.db", content);
    OpenFile f(GetParam(), path, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE);
    ASSERT_EQ(f.rc(), SQLITE_OK);
    EXPECT_EQ(f.methods()->xFileControl(f.file(), SQLiteVFS::kReleaseFileControl, nullptr), SQLITE_OK);
    // Releasing a second time must be accepted like the first.
    EXPECT_EQ(f.methods()->xFileControl(f.file(), SQLiteVFS::kReleaseFileControl, nullptr), SQLITE_OK);
    std::string got;
    // 5 MiB lies beyond the first chunk of this 6 MiB file.
    EXPECT_EQ(f.Read(got, 5 * kMiB, 4096), SQLITE_OK);
    EXPECT_TRUE(std::memcmp(got.data(), content.data() + 5 * kMiB, 4096) == 0);
    const std::string data(16, 'w');
    EXPECT_EQ(f.methods()->xWrite(f.file(), data.data(), int(data.size()), 0), SQLITE_OK);
    EXPECT_EQ(f.Close(), SQLITE_OK);
    EXPECT_EQ(ReadFile(path).substr(0, 16), data);
}

TEST_P(SqliteVfsTest, CloseRightAfterOpen) {
    const std::string path = MakeFile("close.db", Pattern(10 * kMiB));
    // No read comes between open and close, so a read-ahead is met at whatever point it has
    // reached. That varies between passes, which is what the repeats cover.
    for (int i = 0; i < 20; ++i) {
        OpenFile f(GetParam(), path);
        ASSERT_EQ(f.rc(), SQLITE_OK);
        EXPECT_EQ(f.Close(), SQLITE_OK);
    }
}

TEST_P(SqliteVfsTest, OpenFailuresLeaveNothingOpen) {
    OpenFile missing(GetParam(), dir_ / "missing.db");
    EXPECT_EQ(missing.rc(), SQLITE_CANTOPEN);
    EXPECT_EQ(missing.methods(), nullptr);
    // The memory of the copy or of the read-ahead block cannot be had: the
    // address space is capped just above what the process maps already.
    const std::string path = MakeFile("big.db", Pattern(9 * kMiB));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    long pages = 0;
    ASSERT_EQ(std::sscanf(ReadFile("/proc/self/statm").c_str(), "%ld", &pages), 1);
    rlimit capped = before;
    // The first field of statm is the mapped size in pages. With 50000 pages of 4096 bytes the
    // limit becomes 204800000 + 2097152 = 206897152 bytes: room for small allocations, but not for
    // a 9 MiB copy. The file is written before this, as its content would not fit either.
    capped.rlim_cur = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + 2 * kMiB;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);
    // Results are carried out in plain locals and checked only once the limit is restored, because
    // reporting a failure allocates memory too.
    int starvedRc;
    const sqlite3_io_methods* starvedMethods;
    {
        OpenFile starved(GetParam(), path);
        starvedRc = starved.rc();
        starvedMethods = starved.rc() == SQLITE_OK ? starved.methods() : nullptr;
    }
    // Only the soft limit was lowered, so an unprivileged process may raise it back.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_EQ(starvedRc, SQLITE_NOMEM);
    EXPECT_EQ(starvedMethods, nullptr);
    OpenFile fed(GetParam(), path);
    EXPECT_EQ(fed.rc(), SQLITE_OK);
}

// Rows of a query, columns joined by '|', rows by ';'.
std::string Dump(SqliteDb& db, const char* sql) {
    // The columns are read in a fixed order of text, integer, text, so a query passed in must
    // yield those three.
    SqliteStatement query(db, sql);
    std::string out;
    for (SqliteRow row = query.Step(); row; row = query.Step()) {
        std::string path;
        int64_t size = 0;
        std::string digest;
        row.ReadText(path).ReadInt64(size).ReadText(digest);
        out += path + "|" + std::to_string(size) + "|" + digest + ";";
    }
    return out;
}

// A write-ahead-log database, written as the agent writes its folder
// databases, reads back the same read-only through each file system, with
// its log still full and after it was folded in.
TEST_P(SqliteVfsTest, WalDatabaseReadsBackIdentically) {
    const std::string path = dir_ / "wal.db";
    const char* const kQuery = "SELECT path, length(data), hex(substr(data, 1, 8)) FROM files ORDER BY path";
    SqliteDb writer(path);
    ASSERT_TRUE(writer.Open());
    // With automatic checkpoints off, the rows stay in the log until the writer closes, however
    // large the log grows.
    ASSERT_TRUE(
        writer.Exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID"));
    const std::string data = Pattern(3 * kMiB);
    {
        SqliteTransaction t(&writer);
        SqliteStatement insert(writer, "INSERT INTO files(path, data) VALUES(?, ?)");
        for (int i = 0; i < 2000; ++i) {
            // 7919 shares no factor with 2000, so each number from 0 to 1999 comes up exactly once
            // but out of order: 0, 1919, 1838 and so on. The primary key is never violated.
            const std::string name = "folder/" + std::to_string(i * 7919 % 2000);
            // The last blob starts at 1999 * 997 = 1993003 and is 6097 bytes long, so it ends at
            // 1999100, well within the 3 MiB of data.
            insert.BindText(name).BindBlob(data.data() + i * 997, size_t(100 + i * 3)).Execute();
        }
    }
    ASSERT_FALSE(writer.HasError()) << writer.GetErrorText();
    const std::string expected = Dump(writer, kQuery);
    ASSERT_FALSE(expected.empty());
    ASSERT_GT(ReadFile(path + "-wal").size(), 0u);
    for (const bool logFolded : {false, true}) {
        SCOPED_TRACE(logFolded ? "log folded in" : "log full");
        // The reader of the first pass is closed by now, so the writer is the last connection, and
        // SQLite folds the log into the database when that one closes.
        if (logFolded) writer.Close();
        SqliteDb reader(path);
        ASSERT_TRUE(reader.OpenV2(SQLITE_OPEN_READONLY, GetParam())) << reader.GetErrorText();
        EXPECT_EQ(Dump(reader, kQuery), expected);
        EXPECT_FALSE(reader.HasError()) << reader.GetErrorText();
        reader.Close();
    }
    // Nothing was written through the file systems: the stock shell finds
    // the database whole.
    ProcessRequest request;
    request.arguments = {"/usr/bin/sqlite3", "-readonly", path, "PRAGMA integrity_check; SELECT count(*) FROM files"};
    request.timeoutSeconds = 30;
    const ProcessResult result = PlatformApi::RunProcess(request);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.output, "ok\n2000\n");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SqliteVfsTest, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Wrapped in std::string so that the characters are compared, not the
                             // pointers. gtest accepts only letters, digits and underscores in
                             // these names.
                             return std::string(info.param) == SQLiteVFS::kWholeFileName ? "WholeFile" : "ReadAhead";
                         });

}  // namespace sqlite_vfs_test
