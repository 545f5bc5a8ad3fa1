// The disk jobs of a torrent, performed and completed on the test thread (in
// place of a disk worker and the core thread): padded unbuffered writes cut
// back, short transfers never passing for success, injected failures that
// leave the files as they were, the recheck's expected partial size, the
// index finished while seeding and the whole-file read of a direct transfer
// (a grown file read up to its known size), and a deleted torrent's jobs
// that end without disk work, and the references handed to the core thread;
// peers' reads on threads of their own, one after another, while the
// partial file's handles are closed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/CoreTorrentHost.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/AnonJob.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/util/Handle.h"
#include "support/TestFiles.h"
#include "torrent/FileEntryError.h"
#include "util/threads/PosixThread.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentJobs.h"
#include "torrent/folder/TorrentStorageDoubles.h"

namespace torrent_jobs_test {

using torrent_storage_doubles::StorageFolder;
using torrent_storage_doubles::StorageTorrent;

// Returns the marker <missing> when the file cannot be opened, so that a test can tell an absent
// file from an empty one.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or replaces its content. The stream is a temporary, so the bytes are flushed
// and the file closed by the end of the statement, before a job opens the same path.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The letters repeat every 23 bytes, which does not divide the piece length: 4096 % 23 is 2 and
// 8192 % 23 is 4, so the pieces at 0, 4096 and 8192 start with 'a', 'c' and 'e'. Bytes taken from
// the wrong piece therefore do not compare equal.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// The metadata and file hash of bytes indexed whole.
std::pair<ByteVector, ByteVector> IndexOf(const torrent_storage_doubles::StorageFolder& s, const std::string& bytes,
                                          uint64_t pieceSize) {
    // Serves as the reference the jobs' results are compared with. The bytes must go through
    // HashRange before BuildInfo; the pair holds the metadata first and the file hash second.
    SyncTorrentCreator creator(s.folder.f.settings, *s.folder.f.ctx, bytes.size(), pieceSize);
    creator.HashRange(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
    std::pair<ByteVector, ByteVector> out;
    creator.BuildInfo(out.first, out.second);
    return out;
}

// The buffer is exactly as long as the bytes, so any padding seen in a write comes from the write
// itself.
std::shared_ptr<DiskBuffer> BufferOf(const std::string& bytes) {
    std::shared_ptr<DiskBuffer> b = DiskBuffer::Allocate(bytes.size());
    std::copy(bytes.begin(), bytes.end(), b->GetData());
    return b;
}

// A job's two halves, as a disk worker and the completion queue run them
// for a storage without asynchronous I/O.
void RunJob(TorrentJob& job) {
    // An ASSERT macro returns from the function it stands in, which must be void. A failure here
    // skips both halves of the job, but the calling test goes on to its own checks.
    ASSERT_FALSE(job.IsRepeatable());
    EXPECT_TRUE(job.Perform());
    EXPECT_TRUE(job.Complete());
}

// One 10000-byte file of 3 pieces being downloaded; its original file and
// its partial file hold known bytes before each case.
class TorrentJobsTest : public ::testing::Test {
protected:
    // With pieces of 4096 bytes the file has two full pieces and a last one of 10000 - 8192 = 1808
    // bytes, which agrees with the count of 3 given to AddFile. The setting is changed before the
    // entry and the torrent exist.
    void SetUp() override {
        s.folder.f.settings->Set<bool>(tsid::preallocate, false);
        entry = s.folder.AddFile("data.bin", 10000, 3, false);
        t = s.Torrent(entry, 4096);
        original = t->storage->GetPath(kFileStorageOriginal);
        partial = t->storage->GetPath(kFileStoragePartial);
    }
    // The torrent is destroyed while the core lock is still held, then the lock is released. The
    // storage folder outlasts both and goes with the fixture's other members.
    void TearDown() override {
        t.reset();
        lock.reset();
    }

    // Declared before the folder, so the core lock is already held when the folder is constructed.
    // It sits behind a pointer so that a test which runs other threads can let it go for a while
    // and take it again.
    std::unique_ptr<CoreLockGuard> lock = std::make_unique<CoreLockGuard>();
    StorageFolder s;
    SyncFileEntry* entry = nullptr;
    // Declared after the folder it is made from, so even without TearDown it would be destroyed
    // first.
    std::unique_ptr<StorageTorrent> t;
    std::string original;
    std::string partial;
};

struct WriteCase {
    const char* name;
    bool piece;
    bool unbuffered;
    bool failWrite;
    bool shortWrite;
    bool failTruncate;
    // The length of each write tried, in order. A failing write counts too: write_fails expects
    // {1000}. An unbuffered write of 1000 bytes shows as 4096.
    std::vector<uint32_t> writeLengths;
    // The sizes the file was really cut to. A truncation that fails is not listed: truncate_fails
    // writes 4096 bytes and expects nothing here.
    std::vector<uint64_t> truncatedTo;
    // What the job reports: a system error or an agent code.
    int32_t errorNumber;
    SYNC_ERROR code;
    // The partial file unchanged by the job.
    bool partialAsBefore;
};

class TorrentWriteJobTest : public TorrentJobsTest, public ::testing::WithParamInterface<WriteCase> {};

// The original and the partial file start with different content, so the checks show both which
// file the job wrote and whether it left the old bytes alone.
TEST_P(TorrentWriteJobTest, WritesTheChunkOrRecordsWhyNot) {
    const WriteCase& c = GetParam();
    s.faults.unbuffered = c.unbuffered;
    s.faults.failWrite = c.failWrite;
    s.faults.shortWrite = c.shortWrite;
    s.faults.failTruncate = c.failTruncate;
    WriteAll(original, "the file as it was");
    WriteAll(partial, std::string(50, 'x'));
    const std::string chunk = Pattern(1000);

    // Starts at a system error of -1, which no case expects, so a callback that is not called
    // fails the test instead of passing for success. The cast picks the constructor for system
    // errors rather than the one for agent codes.
    ErrorInfo reported(static_cast<int32_t>(-1));
    auto done = [&reported](const ErrorInfo& e) { reported = e; };
    std::unique_ptr<TorrentJob> job;
    if (c.piece) job = std::make_unique<WritePieceJob>(t.get(), done, 0, BufferOf(chunk));
    else job = std::make_unique<WriteChunkJob>(t.get(), done, 0, BufferOf(chunk));
    RunJob(*job);

    EXPECT_EQ(s.faults.writeLengths, c.writeLengths);
    EXPECT_EQ(s.faults.truncatedTo, c.truncatedTo);
    EXPECT_EQ(reported.system_error, c.errorNumber);
    EXPECT_EQ(reported.code, c.code);
    // The job keeps the outcome as well as passing it to the callback, and the two must agree on
    // whether there was an error.
    EXPECT_EQ(job->GetError().HasError(), c.errorNumber != 0 || c.code != 0);
    // Downloaded bytes go to the partial file; the original must not change in any case, failed or
    // not.
    EXPECT_EQ(ReadAll(original), "the file as it was");
    if (c.partialAsBefore) {
        EXPECT_EQ(ReadAll(partial), std::string(50, 'x'));
    } else if (!c.failTruncate) {
        // Compares the whole file, not just its start: after an unbuffered write the 4096 - 1000 =
        // 3096 bytes of padding must be gone, and the 50 old bytes must be overwritten.
        EXPECT_EQ(ReadAll(partial), chunk);
    } else {
        // When the cut fails the padding may still be there, so only the first 1000 bytes are
        // compared. The chunk itself was written, yet the job has to report EIO.
        EXPECT_EQ(ReadAll(partial).substr(0, 1000), chunk);
    }
}

// In short_write_without_error the system gives no error number, so the job has to notice the
// missing bytes by itself and report an agent code. Without that, a piece written in part would
// count as stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorrentWriteJobTest,
    ::testing::Values(
        WriteCase{"unbuffered_padded_then_cut_back", false, true, false, false, false, {4096}, {1000}, 0, 0, false},
        WriteCase{"buffered_exact", false, false, false, false, false, {1000}, {}, 0, 0, false},
        WriteCase{"piece_unbuffered", true, true, false, false, false, {4096}, {1000}, 0, 0, false},
        WriteCase{"write_fails", false, false, true, false, false, {1000}, {}, EIO, 0, true},
        WriteCase{"short_write_without_error", true, false, false, true, false, {1000}, {}, 0, SE_FS_FILE_CHANGED,
                  true},
        WriteCase{"truncate_fails", false, true, false, false, true, {4096}, {}, EIO, 0, false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The flush runs in the job's first half and leaves its error in a local, which the second half
// copies out. The open has an ErrorInfo of its own, so the EIO checked below can only come from
// the flush.
TEST_F(TorrentJobsTest, AFailedFlushOfThePartialFileIsRecorded) {
    s.faults.failFlush = true;
    WriteAll(partial, std::string(50, 'x'));
    ErrorInfo flushError;
    ErrorInfo reported;
    FileStorage* storage = t->storage.get();
    TorrentAnonJob job(
        t.get(),
        [storage, &flushError] {
            ErrorInfo open;
            storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), open)->Flush(&flushError);
        },
        [&] { reported = flushError; });
    RunJob(job);
    EXPECT_EQ(reported.system_error, EIO);
    EXPECT_EQ(ReadAll(partial), std::string(50, 'x'));
}

struct ReadCase {
    const char* name;
    int32_t fileType;
    uint64_t offset;
    uint64_t size;
    bool shortRead;
    int32_t errorNumber;
    SYNC_ERROR code;
};

class TorrentReadJobTest : public TorrentJobsTest, public ::testing::WithParamInterface<ReadCase> {};

// The same checks serve reads that succeed and reads that fail. The bytes are compared only when
// no error is reported, since a failed read promises nothing about the buffer.
TEST_P(TorrentReadJobTest, AShortReadIsAChangedFile) {
    const ReadCase& c = GetParam();
    s.faults.shortRead = c.shortRead;
    const std::string content = Pattern(10000);
    WriteAll(original, content);
    // For the partial-file case the file is removed while the original still holds all the bytes.
    // A read that fell back to the original would succeed instead of giving ENOENT.
    if (c.fileType == kFileStorageOriginal) WriteAll(partial, content);
    else ::unlink(partial.c_str());

    ErrorInfo reported(static_cast<int32_t>(-1));
    // The callback gets the buffer by reference, so the bytes are copied out for the comparison
    // after the job has run.
    std::string read;
    std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(c.size);
    ReadJob job(
        t.get(),
        [&](const ErrorInfo& e, const DiskBuffer& b) {
            reported = e;
            read.assign(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
        },
        c.offset, buffer, c.fileType);
    RunJob(job);

    EXPECT_EQ(reported.system_error, c.errorNumber);
    EXPECT_EQ(reported.code, c.code);
    EXPECT_EQ(reported.message, "");
    if (!reported.HasError()) {
        EXPECT_EQ(read, content.substr(c.offset, c.size));
    }
    // A read of the partial file never creates it.
    if (c.fileType != kFileStorageOriginal) {
        EXPECT_EQ(ReadAll(partial), "<missing>");
    }
}

// The read at 8192 ends at 8192 + 1808 = 10000, exactly the end of the file, and succeeds. The one
// at 9000 asks for 2000 bytes where 1000 are left, and cut_short gets too few although the file
// holds them; both are reported as a changed file with no system error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorrentReadJobTest,
    ::testing::Values(ReadCase{"last_piece_whole", kFileStorageOriginal, 8192, 1808, false, 0, 0},
                      ReadCase{"past_the_end", kFileStorageOriginal, 9000, 2000, false, 0, SE_FS_FILE_CHANGED},
                      ReadCase{"cut_short", kFileStorageOriginal, 0, 4096, true, 0, SE_FS_FILE_CHANGED},
                      ReadCase{"missing_partial", kFileStoragePartial, 0, 4096, false, ENOENT, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Peers read a finished file's pieces back to back on several disk workers,
// each read beginning before the last has ended, while the post-download
// step closes the partial file's handles on another. The close waits for the
// reads under way, then the reads behind it open the file again; it does not
// wait for the stream to stop. Reads that let each other in ahead of a
// waiting close held the step, its disk worker and every job behind it as
// long as they came: while they kept coming, the file was not put in place.
TEST_F(TorrentJobsTest, ReadsOneAfterAnotherLetTheStepCloseTheHandles) {
    constexpr int kWorkers = 3;
    constexpr int kReads = 300;
    // A read takes this long, then waits for the next to begin, at most
    // kOverlap: once the close waits, none does.
    constexpr auto kReadTime = std::chrono::milliseconds(5);
    constexpr auto kOverlap = std::chrono::milliseconds(500);
    const std::string content = Pattern(10000);
    WriteAll(partial, content);
    t->have = 3;
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    int reading = 0;
    bool closedUnderRead = false;
    // Destroyed before the mutex, the condition variable and the counters above, because it is
    // declared after them. The hooks set below capture those locals by reference, and s.faults
    // lives as long as the fixture, so hooks left in place would refer to locals that are gone.
    const torrent_storage_doubles::ReadHooksUnset unhook{s.faults};
    s.faults.beforeRead = [&](const std::string&) {
        int own;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Reads are numbered from 1 in the order they begin. A read can thus tell that a later
            // one has begun when the counter passes its own number.
            own = ++begun;
            ++reading;
            // Both earlier reads and the closing thread wait on this condition, with different
            // predicates, so all of them have to be woken.
            changed.notify_all();
        }
        std::this_thread::sleep_for(kReadTime);
        std::unique_lock<std::mutex> lock(mutex);
        // Keeps the stream unbroken: read 1 ends only once read 2 has begun, and read 2 once read
        // 3 has. While new reads are let in, the count of reads under way does not fall to zero.
        // When the waiting close holds new ones back, the wait runs out after 500 ms, the count
        // reaches zero and the close can go on. The very last read also waits the full time, as
        // none follows it.
        changed.wait_for(lock, kOverlap, [&] { return begun > own; });
        --reading;
    };
    s.faults.afterClose = [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        // Other files may be closed while reads go on, so only the partial file's path counts. The
        // result is recorded here and checked on the test thread after the joins.
        if (path == partial && reading != 0) closedUnderRead = true;
    };
    struct Read {
        ErrorInfo error;
        std::string bytes;
        uint64_t offset;
        uint64_t size;
    };
    // Given its full size at once and not resized later: the callbacks hold references to its
    // elements, which a reallocation would leave dangling.
    std::vector<Read> reads(kReads);
    std::vector<std::unique_ptr<ReadJob>> jobs;
    for (int i = 0; i < kReads; ++i) {
        Read& r = reads[i];
        // The offsets go round 0, 4096 and 8192. At 8192 the size is cut to the 1808 bytes that
        // are left, so no read runs past the end and every one of them should succeed.
        r.offset = 4096 * static_cast<uint64_t>(i % 3);
        r.size = std::min<uint64_t>(4096, content.size() - r.offset);
        jobs.push_back(std::make_unique<ReadJob>(
            t.get(),
            [&r](const ErrorInfo& e, const DiskBuffer& b) {
                r.error = e;
                r.bytes.assign(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
            },
            r.offset, DiskBuffer::Allocate(r.size), kFileStoragePartial));
    }

    // The atomic post-increment gives each index to a single worker, so no job is performed twice.
    // A worker stops at the first index past the last job.
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (int i = next++; i < kReads; i = next++) jobs[i]->Perform();
        });
    int begunWhenClosed = 0;
    // Waits until a read has begun, so that the close really meets reads under way.
    std::thread step([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return begun != 0; });
        }
        // Called with the mutex released. The read hook needs that mutex to finish, so holding it
        // here would block the very reads the close waits for.
        t->storage->CloseHandles();
        std::lock_guard<std::mutex> lock(mutex);
        // Counts how far the stream had come when the close returned. A close that let new reads
        // go ahead of it would return only after all 300 had begun.
        begunWhenClosed = begun;
    });
    step.join();
    for (std::thread& w : workers) w.join();

    EXPECT_LT(begunWhenClosed, kReads) << "the close waited for the reads to stop";
    EXPECT_FALSE(closedUnderRead) << "the partial file's handle closed under a read through it";
    // The first halves ran on the workers; the second halves run here, after every worker has
    // ended and with the fixture's core lock held.
    for (auto& job : jobs) EXPECT_TRUE(job->Complete());
    // Reads from before and after the close must all have the right bytes, so closing the handles
    // may cost a read a new open but not its data.
    for (const Read& r : reads) {
        EXPECT_FALSE(r.error.HasError()) << r.error.GetText();
        EXPECT_EQ(r.bytes, content.substr(r.offset, r.size)) << r.offset;
    }
}

TEST_F(TorrentJobsTest, ADeletedTorrentsDiskJobsEndWithoutDiskWork) {
    // The file is there and whole, so the jobs below do no disk work because the torrent was
    // removed and not because there is nothing to read.
    WriteAll(original, Pattern(10000));
    t->Remove("test");
    // The callbacks append to one list, which shows the order in which they ran as well as what
    // each was given. A bool turned into text gives 0 or 1.
    std::vector<std::string> heard;
    std::vector<std::unique_ptr<TorrentJob>> jobs;
    jobs.push_back(std::make_unique<ReadJob>(
        t.get(), [&](const ErrorInfo& e, const DiskBuffer&) { heard.push_back("read " + std::to_string(e.HasError())); },
        0, DiskBuffer::Allocate(4096), kFileStorageOriginal));
    jobs.push_back(std::make_unique<WriteChunkJob>(
        t.get(), [&](const ErrorInfo& e) { heard.push_back("chunk " + std::to_string(e.HasError())); }, 0,
        BufferOf(Pattern(4096))));
    jobs.push_back(std::make_unique<WritePieceJob>(
        t.get(), [&](const ErrorInfo& e) { heard.push_back("piece " + std::to_string(e.HasError())); }, 4096,
        BufferOf(Pattern(4096))));
    // Hashing and anonymous work do not look at the flag.
    const HashProvider* hashes = s.folder.f.ctx->folderKey->hashProvider;
    jobs.push_back(std::make_unique<HashJob>(
        t.get(), hashes->NewPieceHash(), 0, BufferOf("abc"),
        [&](ByteVector&& digest, const ErrorInfo&, std::shared_ptr<DiskBuffer>) {
            heard.push_back("hash " + std::to_string(digest.size()));
        }));
    jobs.push_back(std::make_unique<TorrentAnonJob>(t.get(), [&] { heard.push_back("anon perform"); },
                                                    [&] { heard.push_back("anon complete"); }));
    auto creator = std::make_shared<SyncTorrentCreator>(s.folder.f.settings, *s.folder.f.ctx, 10000, 4096);
    jobs.push_back(std::make_unique<CompleteIndexingJob>(
        t.get(), kFileStorageOriginal, creator,
        [&](const SyncFileInfo& info, const ErrorInfo& e, ByteVector&& metadata, ByteVector&&) {
            heard.push_back("index " + std::to_string(e.HasError()) + std::to_string(info.IsNull()) +
                            std::to_string(metadata.size()));
        }));
    jobs.push_back(std::make_unique<ReadFileJob>(
        t.get(), true, ByteVector(), original, 10000,
        [&](const ErrorInfo& e, std::shared_ptr<DiskBuffer> buffer, const SyncFileInfo&, ByteVector&&, ByteVector&&) {
            heard.push_back("file " + std::to_string(e.HasError()) + std::to_string(buffer == nullptr));
        }));
    // Each of the seven jobs takes a torrent reference, a use of the storage and a place in the
    // pending count when it is built, before anything runs. A torrent is thus kept from going away
    // under a job that is still queued.
    EXPECT_EQ(t->GetRefCount(), 7);
    EXPECT_EQ(t->storage->GetUses(), 7);
    EXPECT_EQ(s.folder.f.fc->JobQueue().GetPendingTorrentJobs(), 7);

    for (auto& job : jobs) RunJob(*job);
    const std::string digestSize = std::to_string(hashes->NewPieceHash()->DigestSize());
    // An ended job reports no error, so callers must look at the rest of the result. In "index
    // 010" the digits mean no error, a null file info and metadata of size 0; in "file 01" they
    // mean no error and a null buffer. The hash still has its full digest size.
    EXPECT_EQ(heard, (std::vector<std::string>{"read 0", "chunk 0", "piece 0", "hash " + digestSize, "anon perform",
                                               "anon complete", "index 010", "file 01"}));
    EXPECT_EQ(s.faults.opens, 0);
    EXPECT_EQ(ReadAll(partial), "<missing>");

    // By the time the jobs are destroyed everything they took is given back, also for those that
    // ended without disk work.
    jobs.clear();
    EXPECT_EQ(t->GetRefCount(), 0);
    EXPECT_EQ(t->storage->GetUses(), 0);
    EXPECT_EQ(s.folder.f.fc->JobQueue().GetPendingTorrentJobs(), 0);
}

TEST_F(TorrentJobsTest, AJobEndedOffTheCoreThreadAtShutdownGivesItsReferenceBack) {
    auto job = std::make_unique<TorrentAnonJob>(t.get(), [] {}, [] {});
    ASSERT_EQ(t->GetRefCount(), 1);
    // Let go before other threads run: this thread waits for them to end, and one that needed the
    // core lock would otherwise never get it.
    lock.reset();
    {
        PosixThread loop;
        ASSERT_TRUE(SyncMessageThread::Get().Start(loop, std::make_shared<RunContext>()));
        SyncMessageThread::Get().Stop(loop);
    }
    // A stopping disk pool deletes its jobs on its own thread, after the
    // core refuses posts.
    std::thread([&] { job.reset(); }).join();
    // Taken again both to read the reference count and because TearDown destroys the torrent under
    // this lock.
    lock = std::make_unique<CoreLockGuard>();
    EXPECT_EQ(t->GetRefCount(), 0);
}

// A reference a disk worker hands to the core thread comes back whether the
// loop runs the task or, stopping, refuses it; only a task that ran does its
// first step.
TEST_F(TorrentJobsTest, AReferenceHandedToTheCoreThreadComesBackRunOrRefused) {
    // Installed once for both rounds and removed after the last loop has stopped.
    CoreTorrentHost::Install();
    lock.reset();
    // In the first round the loop is running when the task is posted; in the second it has already
    // been stopped, so the post is refused.
    for (const bool stopping : {false, true}) {
        PosixThread loop;
        ASSERT_TRUE(SyncMessageThread::Get().Start(loop, std::make_shared<RunContext>()));
        if (stopping) SyncMessageThread::Get().Stop(loop);
        {
            CoreLockGuard guard;
            // The reference stands for one held by a disk job. The lock covers only this step,
            // since the thread below may need it to give the reference back.
            t->AddRef();
        }
        std::atomic<bool> firstRan{false};
        // The join waits for the handing over, not for the task itself, which runs later on the
        // loop's thread. That is why the flag is polled below.
        std::thread([&] { t->ReleaseAndNotifyOnCoreThread([&] { firstRan = true; }); }).join();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The limit of 10 seconds turns a task that is never run into a failed check instead of a
        // hang. When stopping there is nothing to wait for.
        while (!stopping && !firstRan && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set by the task's first step, when the reference may not be back yet. The
        // count is therefore read only after the loop has been stopped.
        if (!stopping) SyncMessageThread::Get().Stop(loop);
        CoreLockGuard guard;
        EXPECT_EQ(firstRan.load(), !stopping) << "stopping " << stopping;
        EXPECT_EQ(t->GetRefCount(), 0) << "stopping " << stopping;
    }
    lock = std::make_unique<CoreLockGuard>();
    CoreTorrentHost::Remove();
}

// A disk worker sorts each batch it takes by ShouldRunBefore (an insertion
// sort that moves a job ahead while it should run before its predecessor).
std::vector<std::string> SortedNames(std::vector<std::unique_ptr<Worker::Job>>& batch,
                                     const std::vector<std::string>& names) {
    // Sorts indices and leaves the batch as it is. A job moves only while it should run strictly
    // before its neighbour, so jobs that compare equal keep the order they were queued in.
    std::vector<size_t> order(batch.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t i = 1; i < order.size(); ++i) {
        for (size_t j = i; j > 0 && batch[order[j]]->ShouldRunBefore(batch[order[j - 1]]); --j)
            std::swap(order[j], order[j - 1]);
    }
    std::vector<std::string> out;
    for (size_t i : order) out.push_back(names[i]);
    return out;
}

TEST_F(TorrentJobsTest, ABatchRunsTorrentJobsFirstTogetherAndByOffset) {
    SyncFileEntry* second = s.folder.AddFile("other.bin", 10000, 3, false);
    auto other = s.Torrent(second, 4096);
    // Jobs are grouped by the address of their torrent, which varies between runs. The two are
    // named by that order so that the expected list is fixed.
    StorageTorrent* low = t.get() < other.get() ? t.get() : other.get();
    StorageTorrent* high = low == t.get() ? other.get() : t.get();
    // These jobs are compared and destroyed but not performed. A null callback is enough, and
    // 16384 can lie past the end of a 10000-byte file.
    auto read = [](StorageTorrent* torrent, uint64_t offset) {
        return std::make_unique<ReadJob>(torrent, nullptr, offset, DiskBuffer::Allocate(4096), kFileStorageOriginal);
    };
    std::vector<std::unique_ptr<Worker::Job>> batch;
    batch.push_back(std::make_unique<AnonJob>([] {}, [] {}));
    batch.push_back(read(high, 16384));
    batch.push_back(read(low, 16384));
    batch.push_back(read(high, 0));
    batch.push_back(std::make_unique<TorrentAnonJob>(low, nullptr, nullptr));
    batch.push_back(read(low, 0));
    // Traced through the sort: the first four jobs become low@16384, high@0, high@16384, other
    // kind. The low torrent's anonymous job then goes to the front, and low@0 moves up past all
    // the rest but stops behind it, because the two compare equal.
    const std::vector<std::string> names = {"other kind", "high@16384", "low@16384", "high@0", "low anon", "low@0"};
    // The anonymous job (key 0) keeps its place beside the read at 0.
    EXPECT_EQ(SortedNames(batch, names),
              (std::vector<std::string>{"low anon", "low@0", "low@16384", "high@0", "high@16384", "other kind"}));
    batch.clear();
}

struct RecheckCase {
    const char* name;
    // -1: no partial file.
    int64_t partialSize;
    bool suffixExists;
    // The size the job reports, which is 0 when the partial file is missing or too short to be
    // used, whatever its size on disk.
    uint64_t suffixSize;
    // The partial file's size afterwards.
    int64_t sizeAfter;
};

class InitialRecheckJobTest : public TorrentJobsTest, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(InitialRecheckJobTest, ThePartialFileMustHoldTheLastHadPiece) {
    const RecheckCase& c = GetParam();
    // A folder apart from the fixture's, because this test needs a file of 8 pieces of 1000 bytes,
    // where sizes are easy to follow.
    StorageFolder folder;
    folder.folder.f.settings->Set<bool>(tsid::preallocate, false);
    SyncFileEntry* e = folder.folder.AddFile("eight.bin", 8000, 8, false);
    const uint8_t bits = 0x09;  // pieces 0 and 3
    e->SetHavePieces(2, std::span<const uint8_t>(&bits, 1), *folder.folder.f.ctx, true, false);
    auto torrent = folder.Torrent(e, 1000);
    const std::string suffix = torrent->storage->GetPath(kFileStoragePartial);
    if (c.partialSize >= 0) WriteAll(suffix, std::string(static_cast<size_t>(c.partialSize), 's'));

    InitialRecheckJob::Result result;
    auto job = std::make_unique<InitialRecheckJob>(torrent.get(), *e, *e, folder.folder.f.fc,
                                                   [&](InitialRecheckJob::Result&& r) { result = std::move(r); });
    // The partial file must reach the end of the last piece that is had: piece 3 ends at (3 + 1) *
    // 1000 = 4000. The number of pieces had, which would give 2000, does not matter, since pieces
    // lie at their own offsets.
    EXPECT_EQ(job->GetExpectedSuffixSize(), 4000u);
    RunJob(*job);
    job.reset();

    EXPECT_TRUE(result.completed);
    EXPECT_FALSE(result.rejected);
    EXPECT_FALSE(result.error.HasError()) << result.error.ToString();
    EXPECT_EQ(result.suffixExists, c.suffixExists);
    EXPECT_EQ(result.suffixSize, c.suffixSize);
    struct stat st {};
    // A failed stat gives -1, the table's mark for no file, so a job that created the partial file
    // would be noticed.
    EXPECT_EQ(::stat(suffix.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1, c.sizeAfter);
    torrent.reset();
}

// With 3999 bytes piece 3 lacks its last byte, so the file does not count as there, yet it is left
// on disk untouched. With 9000 it holds everything needed and is cut to the file's 8000 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, InitialRecheckJobTest,
                         ::testing::Values(RecheckCase{"one_byte_short", 3999, false, 0, 3999},
                                           RecheckCase{"holds_piece_3", 4000, true, 4000, 4000},
                                           RecheckCase{"too_large_cut_to_file_size", 9000, true, 8000, 8000},
                                           RecheckCase{"missing_stays_missing", -1, false, 0, -1}),
                         [](const ::testing::TestParamInfo<RecheckCase>& info) { return std::string(info.param.name); });

struct IndexCase {
    const char* name;
    bool fsMeta;
    // The entry records a hash other than the index's.
    bool hashIsNew;
    bool onDisk;
    // The error the metadata write is made to fail with; empty when it should succeed.
    ErrorInfo metaFailure;
    // Counts attempts, so a refused write is 1 as well.
    int fsMetaWrites;
    bool infoFound;
    int32_t errorNumber;
    SYNC_ERROR code;
};

class CompleteIndexingJobTest : public TorrentJobsTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(CompleteIndexingJobTest, WritesANewHashOrRefreshesTheFileInfo) {
    const IndexCase& c = GetParam();
    s.folder.f.settings->Set<bool>(tsid::fs_enable_meta, true);
    s.faults.fsMeta = c.fsMeta;
    s.faults.failFSMeta = c.metaFailure;
    const std::string content = Pattern(10000);
    const auto expected = IndexOf(s, content, 4096);
    // The filler has the length of a real hash but different bytes, so the entry looks as if it
    // recorded other content. The reference index has to be computed first, since its hash is what
    // the other cases record.
    entry->SetHash(*s.folder.f.ctx, c.hashIsNew ? ByteVector(expected.second.size(), 7) : expected.second, 10000, 3);
    auto torrent = s.Torrent(entry, 4096);
    if (c.onDisk) WriteAll(original, content);

    auto creator = std::make_shared<SyncTorrentCreator>(s.folder.f.settings, *s.folder.f.ctx, 10000, 4096);
    // All the content is hashed before the job is made; the job only finishes the index and deals
    // with the file on disk.
    creator->HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0);
    SyncFileInfo info;
    ErrorInfo reported(static_cast<int32_t>(-1));
    ByteVector metadata;
    ByteVector fileHash;
    auto job = std::make_unique<CompleteIndexingJob>(
        torrent.get(), kFileStorageOriginal, creator,
        [&](const SyncFileInfo& i, const ErrorInfo& e, ByteVector&& m, ByteVector&& h) {
            info = i;
            reported = e;
            metadata = std::move(m);
            fileHash = std::move(h);
        });
    RunJob(*job);
    job.reset();

    // Checked in every case: the caller gets the metadata and the hash even when the file is gone
    // or the write of its metadata fails.
    EXPECT_EQ(metadata, expected.first);
    EXPECT_EQ(fileHash, expected.second);
    EXPECT_EQ(s.faults.fsMetaWrites, c.fsMetaWrites);
    EXPECT_EQ(!info.IsNull() && info.Exists(), c.infoFound);
    if (c.infoFound) {
        EXPECT_EQ(info.GetSize(), 10000u);
    }
    EXPECT_EQ(reported.system_error, c.errorNumber);
    EXPECT_EQ(reported.code, c.code);
    torrent.reset();
}

// The file info is looked up only where no metadata write was tried: every case with one write
// expects none, even when the write succeeds. A refusal with ENOENT or a changed file reaches the
// caller because it says something about the file; EIO leaves the result a success.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompleteIndexingJobTest,
    ::testing::Values(
        IndexCase{"no_meta_refreshes_info", false, true, true, ErrorInfo(), 0, true, 0, 0},
        IndexCase{"missing_file", false, true, false, ErrorInfo(), 0, false, ENOENT, 0},
        IndexCase{"new_hash_written", true, true, true, ErrorInfo(), 1, false, 0, 0},
        IndexCase{"same_hash_refreshes_info", true, false, true, ErrorInfo(), 0, true, 0, 0},
        IndexCase{"write_refused_file_changed", true, true, true, ErrorInfo(SE_FS_FILE_CHANGED), 1, false, 0,
                  SE_FS_FILE_CHANGED},
        IndexCase{"write_refused_file_gone", true, true, true, ErrorInfo(static_cast<int32_t>(ENOENT)), 1, false,
                  ENOENT, 0},
        // Any other failure is only logged.
        IndexCase{"write_fails_io", true, true, true, ErrorInfo(static_cast<int32_t>(EIO)), 1, false, 0, 0}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// A local program swaps a folder for a link out of the folder: a whole-file
// read for a peer never serves the file the link leads to.
TEST_F(TorrentJobsTest, ReadFileThroughAFolderSwappedForALinkIsRefused) {
    // The file behind the link exists and has exactly the 100 bytes asked for, so neither a
    // missing file nor a wrong size can explain the refusal.
    testsupport::TempDir outside("jobs_outside_");
    WriteAll(outside.path() + "/data.bin", Pattern(100));
    ASSERT_EQ(::symlink(outside.path().c_str(), s.Path("sub").c_str()), 0);
    ErrorInfo reported(static_cast<int32_t>(-1));
    std::shared_ptr<DiskBuffer> buffer;
    auto job = std::make_unique<ReadFileJob>(
        t.get(), false, ByteVector(20, 1), s.Path("sub/data.bin"), 100,
        [&](const ErrorInfo& e, std::shared_ptr<DiskBuffer> b, const SyncFileInfo&, ByteVector&&, ByteVector&&) {
            reported = e;
            buffer = std::move(b);
        });
    RunJob(*job);
    job.reset();
    // Any error will do here; what matters is that no buffer with the outside file's bytes is
    // handed over.
    EXPECT_TRUE(reported.HasError());
    EXPECT_EQ(buffer, nullptr);
}

struct ReadFileCase {
    const char* name;
    // -1: no file.
    int64_t onDisk;
    // The size the caller knows the file by, which the file on disk may exceed or fall short of.
    uint64_t size;
    bool shortRead;
    bool createMetadata;
    bool fsMeta;
    // The caller expects the hash the bytes give.
    bool expectedMatches;
    int fsMetaWrites;
    int32_t errorNumber;
    SYNC_ERROR code;
};

class ReadFileJobTest : public TorrentJobsTest, public ::testing::WithParamInterface<ReadFileCase> {};

TEST_P(ReadFileJobTest, ReadsTheKnownBytesOrReportsWhy) {
    const ReadFileCase& c = GetParam();
    s.folder.f.settings->Set<bool>(tsid::fs_enable_meta, true);
    s.faults.fsMeta = c.fsMeta;
    s.faults.shortRead = c.shortRead;
    const std::string content = c.onDisk >= 0 ? Pattern(static_cast<size_t>(c.onDisk)) : std::string();
    if (c.onDisk >= 0) WriteAll(original, content);
    else ::unlink(original.c_str());
    // What a correct read returns: the file's first bytes up to the known size. With 20 bytes on
    // disk and a known size of 10 that is the first 10.
    const std::string known = content.substr(0, std::min<size_t>(content.size(), c.size));
    // The reference index covers the known bytes only and uses the torrent's own piece length.
    // With no file there is nothing to index, and both parts stay empty.
    const auto index = known.empty() ? std::pair<ByteVector, ByteVector>() : IndexOf(s, known, t->GetPieceLength());
    const ByteVector expectedHash = c.expectedMatches ? index.second : ByteVector(20, 1);

    ErrorInfo reported(static_cast<int32_t>(-1));
    std::shared_ptr<DiskBuffer> buffer;
    SyncFileInfo info;
    ByteVector metadata;
    ByteVector fileHash;
    auto job = std::make_unique<ReadFileJob>(
        t.get(), c.createMetadata, expectedHash, original, c.size,
        [&](const ErrorInfo& e, std::shared_ptr<DiskBuffer> b, const SyncFileInfo& i, ByteVector&& m, ByteVector&& h) {
            reported = e;
            buffer = std::move(b);
            info = i;
            metadata = std::move(m);
            fileHash = std::move(h);
        });
    RunJob(*job);
    job.reset();

    EXPECT_EQ(reported.system_error, c.errorNumber);
    EXPECT_EQ(reported.code, c.code);
    EXPECT_EQ(reported.message, "");
    EXPECT_EQ(s.faults.fsMetaWrites, c.fsMetaWrites);
    // A failed read must not leave a half-filled result: no file info and no metadata. The checks
    // after this need a buffer, so the case ends here.
    if (reported.HasError()) {
        EXPECT_TRUE(info.IsNull());
        EXPECT_TRUE(metadata.empty());
        return;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetSize(), c.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize()), known);
    // A rewritten hash leaves the file's information to be looked up again.
    EXPECT_EQ(!info.IsNull() && info.Exists(), c.fsMetaWrites == 0);
    // Without a request for metadata both results stay empty, even though the bytes were read.
    EXPECT_EQ(metadata, c.createMetadata ? index.first : ByteVector());
    EXPECT_EQ(fileHash, c.createMetadata ? index.second : ByteVector());
}

// A file grown from 10000 to 10050 bytes is indexed as if the last 50 were not there, and one that
// shrank is an error. The hash is written to the file only in new_hash_written, where metadata is
// asked for, the file system takes it and the hash differs from the expected one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFileJobTest,
    ::testing::Values(
        ReadFileCase{"grown_read_to_known_size", 20, 10, false, false, false, false, 0, 0, 0},
        ReadFileCase{"grown_indexed_on_known_bytes", 10050, 10000, false, true, false, false, 0, 0, 0},
        ReadFileCase{"page_sized", 4096, 4096, false, true, false, true, 0, 0, 0},
        ReadFileCase{"new_hash_written", 100, 100, false, true, true, false, 1, 0, 0},
        ReadFileCase{"expected_hash_not_written", 100, 100, false, true, true, true, 0, 0, 0},
        ReadFileCase{"shrunk", 5, 10, false, false, false, false, 0, 0, SE_FS_FILE_CHANGED},
        ReadFileCase{"cut_short", 10, 10, true, false, false, false, 0, 0, SE_FS_FILE_CHANGED},
        ReadFileCase{"missing", -1, 10, false, true, false, false, 0, ENOENT, 0}),
    [](const ::testing::TestParamInfo<ReadFileCase>& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    bool holderOnDisk;
    // The holder on disk is as its entry records it.
    bool holderAsRecorded;
    // The stream's content is had on disk.
    bool had;
    // Whether the stream is kept in a file of its own under the .sync folder, not in its holder.
    bool inFile;
    bool storedOnDisk;
    bool leftoverPartial;
    bool rejected;
    // 0 stands for no entry error.
    int32_t entryErrorCode;
    int32_t errorNumber;
};

class InitialRecheckStreamTest : public TorrentJobsTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(InitialRecheckStreamTest, AStreamNeedsItsHolderAndItsStorage) {
    const StreamCase& c = GetParam();
    // Set before the stream's storage path is asked for, as that path is built below this folder;
    // the assertion on stored relies on it.
    s.folder.f.ctx->syncFolderPath = s.Path(".sync");
    const ShareContext& ctx = *s.folder.f.ctx;
    SyncFileEntry* holder = s.folder.AddFile("holder.bin", 100, 1, true);
    if (c.holderOnDisk) WriteAll(s.Path("holder.bin"), Pattern(100));
    if (c.holderAsRecorded) {
        // The holder's size is right in every case where it exists, so its modification time alone
        // makes holder_changed differ: there the file keeps the time it was just written.
        const struct timeval times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimes(s.Path("holder.bin").c_str(), times), 0);
    }
    // The path puts the stream below its holder as if the holder were a folder. Its 500 bytes fit
    // in the single piece of 1000 used for the torrent.
    auto built = std::make_shared<SyncFileEntry>(ctx, PathVectorT<std::string>("holder.bin/note", '/'),
                                                 ByteVector(std::string(20, 'n')), 1, 500, FT_STREAM);
    built->SetMTime(1000);
    built->SetSelected(true);
    built->SetExists(true, 0, ctx);
    // From here on the test works with the entry returned by the collection, not with the one it
    // built.
    SyncFileEntry* stream = s.folder.f.fc->InsertEntry(*built);
    if (!c.had) stream->SetExists(false, 0, ctx);
    stream->SetStreamInFile(c.inFile);
    const std::string stored = stream->GetStreamFilePath(ctx);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // path begins with the .sync folder.
    ASSERT_EQ(stored.rfind(s.Path(".sync/"), 0), 0u) << stored;
    if (c.storedOnDisk) {
        ErrorInfo ignored;
        ASSERT_TRUE(ctx.bridge->CreatePath(stored, &ignored));
        WriteAll(stored, Pattern(500));
    }
    auto torrent = s.Torrent(stream, 1000);
    const std::string suffix = torrent->storage->GetPath(kFileStoragePartial);
    if (c.leftoverPartial) WriteAll(suffix, "stale");

    InitialRecheckJob::Result result;
    // A stream is rechecked together with its holder; for a plain file, as in the recheck test
    // above, the same entry is passed for both.
    auto job = std::make_unique<InitialRecheckJob>(torrent.get(), *stream, *holder, s.folder.f.fc,
                                                   [&](InitialRecheckJob::Result&& r) { result = std::move(r); });
    RunJob(*job);
    job.reset();

    EXPECT_TRUE(result.completed);
    // Holds for the accepted cases too, also where the stored copy is on disk, so callers must
    // look at rejected to learn whether a stream passed.
    EXPECT_FALSE(result.fileExists);
    EXPECT_EQ(result.rejected, c.rejected);
    EXPECT_EQ(result.entryError ? result.entryError->GetCode() : 0, c.entryErrorCode);
    EXPECT_EQ(result.error.system_error, c.errorNumber);
    // Nothing of a stream that is not had survives from an earlier try.
    if (c.leftoverPartial) {
        EXPECT_EQ(ReadAll(suffix), c.had ? "stale" : "<missing>");
    }
    // For a stream still to be downloaded into a file of its own, the job must already have made
    // the folder that file goes in, although the file itself does not exist yet.
    if (c.inFile && !c.had) {
        struct stat st {};
        const std::string folder = stored.substr(0, stored.rfind('/'));
        EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    }
    torrent.reset();
}

// The holder is judged first: a missing or changed one gives a parent error. Only with a good
// holder does the stream itself count, and its loss gives FileRemoved. ParentChanged comes without
// a system error, as nothing failed to open. A stream that is not had has nothing to lose, so it
// is not rejected for being absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialRecheckStreamTest,
    ::testing::Values(
        StreamCase{"holder_missing", false, false, true, false, false, false, true, FileEntryErrorCode::ParentRemoved,
                   ENOENT},
        StreamCase{"holder_changed", true, false, true, false, false, false, true, FileEntryErrorCode::ParentChanged,
                   0},
        StreamCase{"gone_from_holder", true, true, true, false, false, false, true, FileEntryErrorCode::FileRemoved,
                   ENOENT},
        StreamCase{"stored_copy_missing", true, true, true, true, false, false, true, FileEntryErrorCode::FileRemoved,
                   ENOENT},
        StreamCase{"stored_copy_present", true, true, true, true, true, true, false, 0, 0},
        StreamCase{"not_had_leftover_removed", true, true, false, false, false, true, false, 0, 0},
        StreamCase{"not_had_storage_path_built", true, true, false, true, false, true, false, 0, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace torrent_jobs_test
