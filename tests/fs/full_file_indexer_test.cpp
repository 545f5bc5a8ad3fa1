/*
 * Runs the indexer over real temporary files and compares its hashes, piece count and byte count
 * with those of a creator that hashes the same bytes in memory. A fixture owns the pools, budget
 * and settings; a test writes a file, starts the indexer, waits for a counted completion and then
 * reads the results. Control callbacks steer a run from inside by cancelling, pausing, truncating
 * the file or breaking the lock at a chosen call. Most waits are bounded by a shared deadline, so
 * a stuck run tends to show up as a failed assertion. Settings, the folder and the bytes last
 * written are shared state, so they must stay unchanged between a start and the comparison.
 */
#include "fs/FullFileIndexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOWorker.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/util/Handle.h"
#include "LineCapture.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "util/string/strfmt.h"

namespace {

using namespace std::chrono_literals;
using Status = FullFileIndexer::Status;
using Control = FullFileIndexer::ControlState;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Fills the string from a xorshift generator, so the same size and seed give the same bytes on
// each run. Setting the low bit keeps the state from being zero, which xorshift would never leave;
// as a result seeds 4 and 5 give the same stream.
std::string PatternBytes(uint64_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed | 1;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

std::string Str(const ByteVector& v) { return std::string(v.begin(), v.end()); }

// Waits for the worker running this job to be told to stop, so what is
// queued behind the job is never performed.
void WaitForStop(const Worker& worker) {
    // The wait gives up at the deadline, so a worker that is not told to stop can't hold the test
    // here for good.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (worker.IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// A two-way handshake between a job that blocks a worker and the test that blocked it. The job
// calls Pass, which announces its arrival and then waits for Open; the test calls WaitEntered,
// sets up what has to queue behind the job, and then opens the gate. Both waits poll and end at
// the deadline.
class Gate {
public:
    void Open() { open_ = true; }
    void Pass() {
        // Must be set before the wait below: the test opens the gate only after it has seen this
        // flag, so the other order would leave both sides waiting until the deadline.
        entered_ = true;
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!open_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    bool WaitEntered() const {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!entered_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        // False means the deadline passed before the job arrived, so callers assert on the result.
        return entered_;
    }

private:
    std::atomic<bool> open_{false};
    std::atomic<bool> entered_{false};
};

// One folder on the build machine's disk with the pools of a running core:
// a hashing pool, the drive's disk pool, the disk load controller and the
// indexing buffer budget.
class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the pools' threads start and removed after they
        // end, so none writes to it once it is gone.
        lines_ = std::make_unique<LineCapture>();
        ASSERT_FALSE(dir_.path().empty());
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        // Two hashing workers. The read-ahead bound in BufferBudgetReadAheadAndCallbackThreads
        // counts on this number and has to change with it.
        hashing_ = std::make_shared<WorkerPool>("hash", 2, false);
        hashing_->SetDefaultCompletionQueue(0);
        io_ = std::make_shared<DiskIO>(settings_);
        drive_ = io_->CreatePool(StorageType::Posix, dir_.path(), 1, false);
        diskLoad_ = std::make_shared<DiskLoadController>(*settings_);
        // The limit comes through a callback that loads limitMiB_ when called, which lets a test
        // change the budget after SetUp without building a new pool.
        buffers_ = std::make_unique<IndexingBufferPool>([this] { return limitMiB_.load(); });
        monitor_ = std::make_shared<JobActivityMonitor>(60, false);
        UseHash(2);
    }

    void TearDown() override {
        // The indexer goes first, so buffers and quota it gives back while being destroyed are
        // counted by the two idle checks. It also uses buffers_ through a plain pointer and must
        // not outlive it.
        indexer_.reset();
        EXPECT_TRUE(buffers_->IsIdle()) << buffers_->GetBytesInUse();
        EXPECT_TRUE(diskLoad_->IsIdle());
        // A test may have reset this already, as HashingPoolGoneAtStartFails does; resetting an
        // empty pointer does nothing.
        hashing_.reset();
        io_.reset();
        lines_.reset();
    }

    // 1 SHA-1, else SHA-256.
    void UseHash(int algo) {
        // Puts a new context in place of the old one instead of altering it. Handle, Start and
        // Reference read folder_ when called, so the algorithm has to be chosen before them and
        // kept until the results are compared.
        auto ctx = std::make_shared<ShareContext>();
        ctx->folderKey = std::make_shared<FolderKey>(std::shared_ptr<SyncSecret>(), algo);
        ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
        folder_ = ctx;
    }

    // The two kinds of handle let one test body cover both read paths. The asynchronous one is
    // given io_ as a plain pointer and so takes no share in owning it.
    std::shared_ptr<SyncHandle> Handle(const std::string& path, bool async) {
        return async ? folder_->bridge->OpenAsyncHandle(path, io_.get()) : CreateLocalSyncHandle(path, FT_FILE);
    }

    // Reads the fixture's members at the time of the call, so a pool that a test has replaced or
    // reset is what the next run gets. The buffer pool is handed over as a plain pointer and stays
    // owned by the fixture.
    std::shared_ptr<const FullFileIndexer::Services> MakeServices() {
        auto services = std::make_shared<FullFileIndexer::Services>();
        services->settings = settings_;
        services->hashingPool = hashing_;
        services->diskLoad = diskLoad_;
        services->buffers = buffers_.get();
        services->completionQueue = 0;
        return services;
    }

    // Starts the indexer over the file; the completion is counted.
    void Start(const std::string& path, uint64_t size, bool async, FullFileIndexer::ControlFn control = {},
               FullFileIndexer::ProgressFn progress = {}) {
        Start(size, Handle(path, async), std::move(control), std::move(progress));
    }
    void Start(uint64_t size, std::shared_ptr<SyncHandle> handle, FullFileIndexer::ControlFn control,
               FullFileIndexer::ProgressFn progress) {
        // An indexer already in place is kept, so tests that run several files put in a new one
        // before each start. It has to be stored before Start is called, because the completion
        // may run inside that call and compares its argument with indexer_.
        if (!indexer_) indexer_ = std::make_unique<FullFileIndexer>();
        indexer_->Start(monitor_, MakeServices(), folder_, io_, drive_, std::move(handle), size, folder_,
                        Completion(), std::move(control), std::move(progress));
    }
    // Takes mutex_, so Start and Resume must not be called with that mutex held: a run that fails
    // early completes on the calling thread. Notifying under the lock keeps a waiter from
    // returning, and the fixture from going away, while cv_ is still in use.
    FullFileIndexer::CompletionFn Completion() {
        return [this](FullFileIndexer* indexer) {
            EXPECT_EQ(indexer, indexer_.get());
            std::lock_guard<std::mutex> lock(mutex_);
            ++completions_;
            cv_.notify_all();
        };
    }
    // Waits for the n-th completion.
    bool WaitCompletions(int n) {
        // The count runs on over the whole test and is not reset per file, so loops pass a growing
        // n. A completion that came before the wait is seen at once. One too many passes unnoticed
        // here, which is why some tests compare Completions() with n afterwards.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return completions_ >= n; });
    }
    int Completions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }

    // What hashing the bytes in memory gives.
    struct Expected {
        ByteVector info, fileHash;
        uint64_t pieces;
    };
    // Hashes the whole string in one call with the settings and folder of this moment. Changing
    // the piece sizes or the algorithm between the start of a run and this call would make a
    // correct run look wrong.
    Expected Reference(const std::string& bytes) {
        SyncTorrentCreator creator(settings_, *folder_, bytes.size(), 0);
        creator.HashRange(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
        Expected e;
        creator.BuildInfo(e.info, e.fileHash);
        e.pieces = creator.GetPiecesCount();
        return e;
    }

    // Small pieces and buffers, so a few hundred KiB take several reads.
    void SmallBuffers(int readBuffer = 64 * 1024) {
        // Equal minimum and maximum fix the piece size at 16 KiB whatever the file size. With the
        // default 64 KiB buffer a read holds four pieces, so a file of 300 KiB + 5 bytes takes
        // five reads and has 19 pieces. The change lasts until the test ends.
        settings_->Set<int>(tsid::torrent_min_piece_size, 16 * 1024);
        settings_->Set<int>(tsid::torrent_max_piece_size, 16 * 1024);
        settings_->Set<int>(tsid::fs_indexing_read_buffer_size, readBuffer);
    }

    // Overwrites bytes_, which ExpectIndexed compares against, so a file must be checked before
    // the next one is written. The size is also the seed, so two files of one size have equal
    // contents.
    std::string WriteData(const std::string& name, uint64_t size) {
        const std::string path = dir_ / name;
        bytes_ = PatternBytes(size, static_cast<uint32_t>(size));
        EXPECT_TRUE(testsupport::WriteFile(path, bytes_));
        return path;
    }

    // Call it after the completion has been waited for. A failed ASSERT in here leaves this helper
    // only; the calling test carries on with its next line.
    void ExpectIndexed() {
        const Status status = indexer_->GetStatus();
        ASSERT_TRUE(status.IsSuccess()) << status.ToString();
        const Expected expected = Reference(bytes_);
        EXPECT_EQ(Str(indexer_->GetTorrentInfo()), Str(expected.info));
        EXPECT_EQ(Str(indexer_->GetFileHash()), Str(expected.fileHash));
        EXPECT_EQ(indexer_->GetPiecesCount(), expected.pieces);
        EXPECT_EQ(indexer_->GetBytesHashed(), bytes_.size());
    }

    std::unique_ptr<LineCapture> lines_;
    // Members are destroyed in reverse order, so the directory outlives those declared below it,
    // handles and indexer included.
    testsupport::TempDir dir_{"indexer."};
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<WorkerPool> hashing_;
    std::shared_ptr<DiskIO> io_;
    // The ID that CreatePool returned. It has to be assigned again when a test destroys the pool
    // and makes another.
    int64_t drive_ = -1;
    std::shared_ptr<DiskLoadController> diskLoad_;
    // Atomic because the budget callback may load it on another thread while a test stores to it;
    // declared ahead of buffers_, whose callback reads it.
    std::atomic<int64_t> limitMiB_{128};
    std::unique_ptr<IndexingBufferPool> buffers_;
    std::shared_ptr<JobActivityMonitor> monitor_;
    std::shared_ptr<ShareContext> folder_;
    std::unique_ptr<FullFileIndexer> indexer_;
    std::string bytes_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // A plain int guarded by mutex_, since completions can arrive on pool threads.
    int completions_ = 0;
};

// A default status is a failure, and a paused one passes both IsSuccess and IsOk, so code that
// must tell a pause from a finished run has to look at GetCode. The text shows the file error in
// decimal and the oplock error in hex: 803 appears as 0x323.
TEST(FullFileIndexerStatus, TextsByCodeAndErrors) {
    const struct {
        Status status;
        bool ok;
        const char* text;
    } rows[] = {
        {Status(Status::kSuccess), true, "success"},
        {Status(Status::kPaused), true, "indexing paused"},
        {Status(), false, "error: 0x80000000 (file: 0, oplock: 0x0): failure"},
        {Status(Status::kReadFailed, ErrorInfo(5), ErrorInfo()), false,
         "error: 0x80000004 (file: 5, oplock: 0x0): failed to read file"},
        {Status(Status::kOplockBroken, ErrorInfo(), ErrorInfo(803)), false,
         "error: 0x80000002 (file: 0, oplock: 0x323): oplock broken"},
        {Status(Status::kSizeChanged), false, "error: 0x80000005 (file: 0, oplock: 0x0): file size changed during indexing"},
        // A code that is fine with an error record beside it is no success.
        {Status(Status::kSuccess, ErrorInfo(2), ErrorInfo()), false, "error: 0x0 (file: 2, oplock: 0x0): success"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.status.IsSuccess(), row.ok) << row.text;
        EXPECT_EQ(row.status.IsOk(), row.ok) << row.text;
        EXPECT_EQ(row.status.ToString(), row.text);
    }
}

// A speed is given only when both the size and the duration are large enough: 200 MiB in 1000 ms
// and 100 MiB in 2000 ms both give "<unknown>". 200 MiB in 2000 ms gives 100.00, so the MB in the
// text is 1024 * 1024 bytes.
TEST(FullFileIndexerStatus, SpeedTextAndReadBufferSize) {
    EXPECT_EQ(FullFileIndexer::FormatSpeed(50 * MiB, 5000), "<unknown>");
    EXPECT_EQ(FullFileIndexer::FormatSpeed(200 * MiB, 2000), "100.00 MB/s");
    EXPECT_EQ(FullFileIndexer::FormatSpeed(200 * MiB, 1000), "<unknown>");
    EXPECT_EQ(FullFileIndexer::FormatSpeed(100 * MiB, 2000), "<unknown>");

    // 3,000,000 is 732.4 blocks of 4096, so 733 blocks, or 3,002,368 bytes, are expected. The last
    // row expects 1024, which shows that a size set by the pieces is not rounded up to 4096 as
    // well.
    const struct {
        int readBuffer, minPiece, maxPiece;
        uint64_t expected;
    } rows[] = {
        {2097152, 32768, 2097152, 2097152},
        {3000000, 32768, 2097152, 3002368},  // rounded up to 4096
        {1000, 32768, 4194304, 4194304},     // never below the largest piece
        {1000, 65536, 16384, 65536},         // a minimum above the maximum
        {0, 1000, 1000, 1024},
    };
    for (const auto& row : rows) {
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        settings->Set<int>(tsid::fs_indexing_read_buffer_size, row.readBuffer);
        settings->Set<int>(tsid::torrent_min_piece_size, row.minPiece);
        settings->Set<int>(tsid::torrent_max_piece_size, row.maxPiece);
        EXPECT_EQ(FullFileIndexer::GetReadBufferSize(*settings), row.expected) << row.readBuffer;
    }
}

// Real files through both kinds of handle give what hashing the same bytes
// in memory gives: sizes below, at and past a read buffer and past a 4 KiB
// boundary (the last unbuffered read asks for more than is left), in SHA-1
// and SHA-256 folders. The progress adds up to the size and says "all"
// exactly once.
TEST_F(IndexerTest, FilesIndexLikeTheBytesInMemory) {
    // 2 MiB is exactly the default read buffer, and one byte more forces a second read for that
    // byte alone. 4096 * 3 + 17 leaves 17 bytes past a block. With small buffers, 256 KiB is
    // exactly four reads, while 300 KiB + 5 ends in a partial piece. The small rows stand last
    // because nothing restores the settings after them.
    const struct {
        uint64_t size;
        int algo;
        bool small;
    } rows[] = {
        {1, 1, false},         {1, 2, false},          {4096 * 3 + 17, 2, false}, {2 * MiB, 1, false},
        {2 * MiB + 1, 2, false}, {300 * KiB + 5, 1, true}, {256 * KiB, 2, true},
    };
    // Serves as both the file name suffix and the expected completion count; it is raised only at
    // the wait, so the name uses the old value.
    int n = 0;
    for (const auto& row : rows) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(testing::Message() << row.size << (async ? " async" : " sync") << " algo " << row.algo);
            if (row.small) SmallBuffers();
            UseHash(row.algo);
            const std::string path = WriteData("f" + std::to_string(n), row.size);
            // Both counters are atomic because the progress callback runs on hashing threads,
            // possibly two at a time.
            std::atomic<uint64_t> progressed{0};
            std::atomic<int> allHashed{0};
            indexer_ = std::make_unique<FullFileIndexer>();
            Start(path, row.size, async, {}, [&](FullFileIndexer*, uint64_t count, bool all) {
                progressed += count;
                if (all) ++allHashed;
            });
            ASSERT_TRUE(WaitCompletions(++n));
            ExpectIndexed();
            EXPECT_EQ(progressed.load(), row.size);
            EXPECT_EQ(allHashed.load(), 1);
            // Checked while the indexer still exists: buffers and quota have to be back by the
            // time the completion is seen, not merely once the indexer is destroyed.
            EXPECT_TRUE(buffers_->IsIdle());
            EXPECT_TRUE(diskLoad_->IsIdle());
        }
    }
}

TEST_F(IndexerTest, LogLinesOfARun) {
    LineCapture& lines = *lines_;
    const std::string path = WriteData("f", 5000);
    indexer_ = std::make_unique<FullFileIndexer>();
    Start(path, bytes_.size(), false);
    ASSERT_TRUE(WaitCompletions(1));
    ExpectIndexed();
    // The address and the path together pick out the lines of this one indexer from whatever else
    // the pools log.
    const std::string prefix = "FullFileIndexer[" + StrFormat("%p", indexer_.get()) + ", \"" + path + "\"]: ";
    std::vector<std::string> ours;
    for (const std::string& line : lines.Lines()) {
        const size_t at = line.find(prefix);
        // Searching backwards from position 0 can match only at the very start of the line, so
        // this is a test for a prefix.
        if (line.rfind("FC[", 0) == 0 && at != std::string::npos) ours.push_back(line.substr(at + prefix.size()));
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0], StrFormat("indexing started (disk ID: 0x%LX, file type: 1, size: 5000, async I/O: false, max "
                                 "async I/O: 8, buffer size: 2097152)",
                                 drive_));
    EXPECT_EQ(ours[1].rfind("indexing complete - success - duration: ", 0), 0u) << ours[1];
    // The duration differs from run to run, so the text before and after it is checked separately.
    // 5000 bytes are too few for a speed and fit in one piece of 32768.
    EXPECT_NE(ours[1].find(" ms, avg hash speed: <unknown>, file size: 5000, hash piece size: 32768, hash pieces "
                           "count: 1, hash: "),
              std::string::npos)
        << ours[1];
}

// A read buffer setting that is no multiple of the piece size would make
// reads end inside a piece; the indexer takes whole pieces per read.
TEST_F(IndexerTest, ReadsNeverEndInsideAPiece) {
    // 100,000 rounds to 102,400: 6.25 pieces of 16 KiB.
    SmallBuffers(100000);
    // At 500 KiB + 3 the file is larger than several such buffers, so a read ending inside a piece
    // would change the hashes that ExpectIndexed compares.
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        const std::string path = WriteData(async ? "a" : "s", 500 * KiB + 3);
        indexer_ = std::make_unique<FullFileIndexer>();
        Start(path, bytes_.size(), async);
        ASSERT_TRUE(WaitCompletions(async ? 2 : 1));
        ExpectIndexed();
    }
}

// A file that shrinks while it is read fails, whichever read meets the end.
TEST_F(IndexerTest, ShrunkFileFailsWithSizeChanged) {
    SmallBuffers();
    int n = 0;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        const std::string path = WriteData(async ? "a" : "s", 400 * KiB);
        std::atomic<int> calls{0};
        indexer_ = std::make_unique<FullFileIndexer>();
        Start(path, bytes_.size(), async, [&](FullFileIndexer*) {
            // Equality makes the cut happen once. 10,000 bytes is less than one 64 KiB read and
            // less than one piece, so a read that has not yet been done comes up short wherever it
            // starts.
            if (++calls == 2) {
                EXPECT_EQ(::truncate(path.c_str(), 10000), 0);
            }
            return Control::Continue;
        });
        ASSERT_TRUE(WaitCompletions(++n));
        const Status status = indexer_->GetStatus();
        EXPECT_EQ(status.GetCode(), Status::kSizeChanged);
        // Both error fields are zero: a short read is no system error, so the code alone tells
        // what went wrong.
        EXPECT_EQ(status.ToString(), "error: 0x80000005 (file: 0, oplock: 0x0): file size changed during indexing");
        // A failed run must expose no partial result, even though some pieces may have been hashed
        // before the end was met.
        EXPECT_TRUE(indexer_->GetFileHash().empty());
        EXPECT_TRUE(indexer_->GetTorrentInfo().empty());
    }
}

TEST_F(IndexerTest, OpenFailureCompletesBeforeStartReturns) {
    LineCapture& lines = *lines_;
    for (bool async : {false, true}) {
        indexer_ = std::make_unique<FullFileIndexer>();
        const int before = Completions();
        Start(dir_ / "missing", 10, async);
        // There is no wait here on purpose: the completion has to have run inside Start, on this
        // thread.
        EXPECT_EQ(Completions(), before + 1);
        const Status status = indexer_->GetStatus();
        EXPECT_EQ(status.GetCode(), Status::kOpenFailed);
        // ENOENT is 2 on Linux, which is the "file: 2" in the text below and in the log lines.
        EXPECT_EQ(status.GetFileError().system_error, ENOENT);
        EXPECT_EQ(status.ToString(), "error: 0x80000003 (file: 2, oplock: 0x0): failed to open file for indexing");
    }
    const std::string missing = "FullFileIndexer[";
    int complete = 0;
    for (const std::string& line : lines.Lines())
        if (line.find(missing) != std::string::npos &&
            line.find("/missing\"]: indexing complete - error: 0x80000003 (file: 2") != std::string::npos)
            ++complete;
    // One line per kind of handle; the capture isn't cleared between the two passes.
    EXPECT_EQ(complete, 2);
}

// Cancelling while reads are in flight: one completion after the last
// pending operation, every buffer and quota back.
TEST_F(IndexerTest, CancelEndsTheRunOnce) {
    SmallBuffers();
    int n = 0;
    for (bool async : {false, true}) {
        const std::string path = WriteData(async ? "a" : "s", 600 * KiB);
        std::atomic<int> calls{0};
        indexer_ = std::make_unique<FullFileIndexer>();
        // With >= the answer stays Cancel should the callback be asked again after the third call.
        // 600 KiB is ten reads of 64 KiB, so the cancel falls well before the end of the file.
        Start(path, bytes_.size(), async,
              [&](FullFileIndexer*) { return ++calls >= 3 ? Control::Cancel : Control::Continue; });
        ASSERT_TRUE(WaitCompletions(++n));
        const Status status = indexer_->GetStatus();
        EXPECT_EQ(status.GetCode(), Status::kCancelled);
        EXPECT_FALSE(status.GetFileError().HasError());
        EXPECT_TRUE(indexer_->GetFileHash().empty());
        indexer_.reset();
        // Destroying a cancelled indexer must not report a second completion, so the count is
        // compared again after the reset.
        EXPECT_EQ(Completions(), n);
    }
}

// Pausing keeps the file open; resuming at the next read offset gives what
// an uninterrupted run gives. An indexer left paused is abandoned.
TEST_F(IndexerTest, PauseResumeAndAbandon) {
    SmallBuffers();
    LineCapture& lines = *lines_;
    int n = 0;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        const std::string path = WriteData(async ? "a" : "s", 600 * KiB + 77);
        std::atomic<int> calls{0};
        indexer_ = std::make_unique<FullFileIndexer>();
        // The test keeps its own share of the handle so it can ask afterwards whether the indexer
        // closed it.
        auto handle = Handle(path, async);
        Start(bytes_.size(), handle,
              [&](FullFileIndexer*) { return ++calls == 3 ? Control::Pause : Control::Continue; }, {});
        ASSERT_TRUE(WaitCompletions(++n));
        ASSERT_EQ(indexer_->GetStatus().GetCode(), Status::kPaused);
        EXPECT_TRUE(handle->IsOpen());
        EXPECT_LT(indexer_->GetBytesHashed(), bytes_.size());
        bool sawPaused = false;
        for (const std::string& line : lines.Take())
            if (line.find("indexing paused - file size: " + std::to_string(bytes_.size()) + ", ") != std::string::npos)
                sawPaused = true;
        EXPECT_TRUE(sawPaused);

        // Resume is given new callbacks. The control function passed here no longer pauses, so the
        // run goes on to the end and closes the file.
        indexer_->Resume(Completion(), [](FullFileIndexer*) { return Control::Continue; }, {});
        ASSERT_TRUE(WaitCompletions(++n));
        ExpectIndexed();
        EXPECT_FALSE(handle->IsOpen());
    }

    const std::string path = WriteData("left", 300 * KiB);
    auto handle = Handle(path, false);
    indexer_ = std::make_unique<FullFileIndexer>();
    // Pauses whenever it is asked, so the run stops at its first control call and is never
    // resumed.
    Start(bytes_.size(), handle, [](FullFileIndexer*) { return Control::Pause; }, {});
    ASSERT_TRUE(WaitCompletions(++n));
    EXPECT_TRUE(handle->IsOpen());
    lines.Clear();
    indexer_.reset();
    // The local pointer still holds the handle, so it is closed here by the indexer's destruction
    // and not by losing its last owner.
    EXPECT_FALSE(handle->IsOpen());
    bool sawAbandoned = false;
    for (const std::string& line : lines.Take())
        if (line.find("indexing complete - indexing paused - indexing wasn't resumed and was abandoned") !=
            std::string::npos)
            sawAbandoned = true;
    EXPECT_TRUE(sawAbandoned);
}

// A broken oplock closes the file and ends the run with the lock's error.
TEST_F(IndexerTest, BrokenOplockEndsTheRun) {
    SmallBuffers();
    LineCapture& lines = *lines_;
    const std::string path = WriteData("f", 400 * KiB);
    auto handle = Handle(path, false);
    std::atomic<int> calls{0};
    indexer_ = std::make_unique<FullFileIndexer>();
    Start(bytes_.size(), handle,
          [&](FullFileIndexer* indexer) {
              // The break is reported from inside the control callback, so OnOppLockBroken has to
              // work while the indexer is in the middle of asking. Continue is still returned,
              // which leaves the broken lock as the only reason for the run to end.
              if (++calls == 2) indexer->OnOppLockBroken();
              return Control::Continue;
          },
          {});
    ASSERT_TRUE(WaitCompletions(1));
    const Status status = indexer_->GetStatus();
    EXPECT_EQ(status.ToString(), "error: 0x80000002 (file: 0, oplock: 0x323): oplock broken");
    EXPECT_FALSE(handle->IsOpen());
    bool sawInterrupted = false;
    for (const std::string& line : lines.Lines())
        if (line.find("indexing interrupted - error: 0x80000002") != std::string::npos) sawInterrupted = true;
    EXPECT_TRUE(sawInterrupted);
}

// The buffers out never pass the budget by more than one buffer, nor one
// indexer's read-ahead (a buffer per hashing worker and two more), in either
// mode; the control callback runs on the starting thread, on disk threads
// and wherever a buffer comes back, and the progress callback on hashing
// threads, so both read only atomics.
TEST_F(IndexerTest, BufferBudgetReadAheadAndCallbackThreads) {
    constexpr uint64_t kBuffer = 256 * KiB;
    SmallBuffers(static_cast<int>(kBuffer));
    int n = 0;
    for (int64_t limit : {1, 128}) {
        limitMiB_ = limit;
        for (bool async : {false, true}) {
            SCOPED_TRACE(testing::Message() << limit << " MiB " << (async ? "async" : "sync"));
            const std::string path = WriteData(async ? "a" : "s", 8 * MiB + 100);
            std::atomic<uint64_t> peak{0};
            std::atomic<bool> controlOnCaller{false}, controlOnDisk{false};
            std::atomic<bool> progressOnWorker{true};
            const std::thread::id caller = std::this_thread::get_id();
            // Raises peak to the present use if that is higher. A failed exchange reloads seen, so
            // the loop ends as soon as another thread has stored a value at least as high.
            auto sample = [&] {
                const uint64_t inUse = buffers_->GetBytesInUse();
                uint64_t seen = peak.load();
                while (inUse > seen && !peak.compare_exchange_weak(seen, inUse)) {}
            };
            indexer_ = std::make_unique<FullFileIndexer>();
            Start(
                path, bytes_.size(), async,
                [&](FullFileIndexer*) {
                    sample();
                    // Calls on other threads, such as a hashing thread giving a buffer back, are
                    // allowed and set neither flag.
                    if (std::this_thread::get_id() == caller)
                        controlOnCaller = true;
                    else if (io_->GetCurrentWorker() != nullptr)
                        controlOnDisk = true;
                    return Control::Continue;
                },
                [&](FullFileIndexer*, uint64_t, bool) {
                    sample();
                    // Starts out true, and one call on a wrong thread turns it false for good.
                    if (std::this_thread::get_id() == caller || io_->GetCurrentWorker() != nullptr)
                        progressOnWorker = false;
                });
            // Used in place of WaitCompletions so that this thread keeps sampling about once a
            // millisecond. The wait needs no predicate, since an early wake-up only means one more
            // sample, and mutex_ is not held while sampling.
            while (Completions() < n + 1) {
                sample();
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, 1ms);
            }
            ++n;
            ExpectIndexed();
            EXPECT_GT(peak.load(), 0u);
            // For a limit of 1 this is the smaller of 1280 KiB and 4 * 256 KiB = 1024 KiB; for 128
            // it is again 1024 KiB. The file needs 33 reads, far more than the four buffers
            // allowed out at once.
            EXPECT_LE(peak.load(), std::min<uint64_t>(limit * MiB + kBuffer, (2 + 2) * kBuffer));
            EXPECT_TRUE(controlOnCaller.load());
            EXPECT_TRUE(controlOnDisk.load());
            EXPECT_TRUE(progressOnWorker.load());
        }
    }
}

// The hashing pool gone before the start: the run fails at once, nothing held.
TEST_F(IndexerTest, HashingPoolGoneAtStartFails) {
    const std::string path = WriteData("f", 5000);
    auto handle = Handle(path, false);
    // Has to come before Start, which collects the services from the fixture's members.
    hashing_.reset();
    indexer_ = std::make_unique<FullFileIndexer>();
    Start(bytes_.size(), handle, {}, {});
    // Checked without waiting, so the failure must be reported before Start returns.
    EXPECT_EQ(Completions(), 1);
    EXPECT_EQ(indexer_->GetStatus().GetCode(), Status::kHashFailed);
    EXPECT_FALSE(handle->IsOpen());
}

// Pools that stop under a running indexer: jobs they drop or refuse end the
// run with a failure, once, with every buffer and quota given back.
TEST_F(IndexerTest, PoolsStoppedMidRunEndItWithAFailure) {
    SmallBuffers();
    limitMiB_ = 1;
    int n = 0;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // The disk pool: the first read waits behind a job that lets the
        // stop through first.
        {
            const std::string path = WriteData(async ? "da" : "ds", 700 * KiB);
            Gate gate;
            auto blocked = io_->RunAsync<void>(drive_, std::function<void(bool)>([&, io = io_.get()](bool dropped) {
                                                   // A job the pool drops is still called, with true;
                                                   // it must then neither enter the gate nor ask for a
                                                   // current worker.
                                                   if (dropped) return;
                                                   gate.Pass();
                                                   WaitForStop(*io->GetCurrentWorker());
                                               }));
            ASSERT_TRUE(gate.WaitEntered());
            indexer_ = std::make_unique<FullFileIndexer>();
            Start(path, bytes_.size(), async);
            // Stopping runs on a thread of its own, because this one must still open the gate that
            // holds the worker. The pool size reaching zero shows that the stop has begun; opening
            // the gate earlier could let the queued read be performed.
            std::thread stopper([&] { io_->DestroyPool(drive_); });
            while (io_->GetPoolSize(drive_) != 0) std::this_thread::sleep_for(1ms);
            gate.Open();
            stopper.join();
            ASSERT_TRUE(WaitCompletions(++n));
            EXPECT_EQ(indexer_->GetStatus().GetCode(), Status::kReadFailed);
            // Reads that were dropped rather than tried come back as ECANCELED, and the run
            // reports them as a read failure.
            EXPECT_EQ(indexer_->GetStatus().GetFileError().system_error, ECANCELED);
            EXPECT_TRUE(buffers_->IsIdle());
            EXPECT_TRUE(diskLoad_->IsIdle());
            // The next part and the next pass need a working drive, and the new pool's ID may
            // differ from the old one.
            drive_ = io_->CreatePool(StorageType::Posix, dir_.path(), 1, false);
        }
        // The hashing pool: hash jobs queue behind a job that lets the stop
        // through first; later ones are refused.
        {
            const std::string path = WriteData(async ? "ha" : "hs", 2 * MiB);
            // A single worker, so one blocking job is enough to hold up all the hashing that the
            // run queues.
            hashing_ = std::make_shared<WorkerPool>("hash", 1, false);
            hashing_->SetDefaultCompletionQueue(0);
            Gate gate;
            // The job gets a plain pointer and so holds no share in the pool that is running it.
            WorkerPool* pool = hashing_.get();
            auto blocked = hashing_->RunAsync<void>(std::function<void()>([&gate, pool] {
                gate.Pass();
                WaitForStop(*pool->GetWorker(0));
            }));
            ASSERT_TRUE(gate.WaitEntered());
            indexer_ = std::make_unique<FullFileIndexer>();
            Start(path, bytes_.size(), async);
            // The same order as for the disk pool: begin the stop elsewhere, see the worker told
            // to stop, and only then open the gate, so the queued hash jobs are dropped.
            std::thread stopper([&] { hashing_->Stop(); });
            while (hashing_->GetWorker(0)->IsRunning()) std::this_thread::sleep_for(1ms);
            gate.Open();
            stopper.join();
            ASSERT_TRUE(WaitCompletions(++n));
            EXPECT_EQ(indexer_->GetStatus().GetCode(), Status::kHashFailed);
            EXPECT_TRUE(buffers_->IsIdle());
            EXPECT_TRUE(diskLoad_->IsIdle());
            indexer_.reset();
            // The indexer is gone by now, so a second completion caused by its destruction would
            // show in the count.
            EXPECT_EQ(Completions(), n);
        }
    }
}

}  // namespace
