/*
 * Runs ArchiveCleanupController against a host whose clocks the tests move by hand, with a real
 * DiskIO pool and real files in a temporary folder. A test schedules paths, calls SecondsTick to
 * start a due run, then processes the completion queue and the posted tasks on its own thread
 * until the run has ended. Results are read from the stored schedule, the captured log lines, the
 * host's count of save requests and the disk. Where deletions must fail, wait or be counted, a
 * bridge supplied through the host sends them past shared fault state first.
 */
#include "core/services/ArchiveCleanupController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ArchiveCleanupTestHost.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/LineCapture.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"

namespace {

using testsupport::TempDir;

// What the fault bridge does to the run: deletions of the named items fail
// or wait for the gate; lookups and deletions are counted.
struct ArchiveFaults {
    // Guards `failing`, `gated` and `gateOpen`, which pool threads read while the test thread
    // changes them. The tests fill `failing` and `gated` without it, which holds only because they
    // do so before the first run starts.
    std::mutex mutex;
    std::condition_variable opened;
    std::set<std::string> failing;  // base names
    std::string gated;              // base name
    bool gateOpen = false;
    std::atomic<int64_t> lookups{0};
    // Counts deletions that reached the real handle, successful or not. One refused by
    // BeforeDelete is not added and so stays outstanding in OnLookup's figure.
    std::atomic<int64_t> deletesDone{0};
    std::atomic<int64_t> mostOutstanding{0};

    // A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
    static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    // In a folder of files, the k-th lookup comes after k deletions began.
    void OnLookup() {
        // `lookups++` yields the number of earlier lookups, so a 12th lookup with no deletion done
        // yet gives 11 - 0 = 11.
        const int64_t outstanding = lookups++ - deletesDone.load();
        int64_t most = mostOutstanding.load();
        // A failed exchange loads the current maximum into `most`, so the loop goes on only while
        // this thread's figure is still the larger one.
        while (outstanding > most && !mostOutstanding.compare_exchange_weak(most, outstanding)) {
        }
    }
    // False when the deletion is to fail.
    bool BeforeDelete(const std::string& path) {
        std::unique_lock<std::mutex> hold(mutex);
        // The wait releases the mutex, so OpenGate and deletions of other files can go on
        // meanwhile. It ends after kDeadline even with the gate closed, and the deletion then
        // proceeds, so a gate left shut does not hang a pool thread for good.
        if (BaseName(path) == gated) opened.wait_for(hold, kDeadline, [this] { return gateOpen; });
        return failing.count(BaseName(path)) == 0;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> hold(mutex);
        // Nothing sets this back, so a later deletion of the gated name finds the gate open and
        // does not wait.
        gateOpen = true;
        opened.notify_all();
    }
    void StopFailing() {
        std::lock_guard<std::mutex> hold(mutex);
        failing.clear();
    }
};

// The handle the fault bridge gives out for whatever is not a folder. `faults_` is not owned and
// must outlive the handle.
class ArchiveProbeHandle final : public FileHandle {
public:
    ArchiveProbeHandle(const std::string& path, ArchiveFaults* faults) : FileHandle(path), faults_(faults) {}
    bool Delete(bool recursive, ErrorInfo* out) override {
        // An injected failure is reported both in the handle's lastError and in `out`, which may
        // be null. The file itself is not touched.
        if (!faults_->BeforeDelete(path_)) {
            lastError.system_error = EACCES;
            if (out) out->system_error = EACCES;
            return false;
        }
        // The count follows the call, whatever its result, so OnLookup takes a deletion as
        // outstanding until its work is over.
        const bool deleted = FileHandle::Delete(recursive, out);
        ++faults_->deletesDone;
        return deleted;
    }

private:
    ArchiveFaults* faults_;
};

// The local bridge, with the faults above on everything but folders.
class ArchiveFaultBridge final : public FSBridgeImpl {
public:
    ArchiveFaultBridge(const std::string& root, ArchiveFaults* faults)
        : FSBridgeImpl(root, FSBridgeParams()), faults_(faults) {}
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        // Folders get the plain handle, so removing an emptied folder neither waits, fails nor
        // counts. The figure of 30 finished deletions for 30 files further down depends on this.
        if (type == FT_DIRECTORY) return FSBridgeImpl::OpenHandle(path, type);
        return std::make_shared<ArchiveProbeHandle>(path, faults_);
    }
    SyncFileInfo GetFileInfoForEntry(const std::string& folder, const DirectoryEntry& entry) const override {
        faults_->OnLookup();
        return FSBridgeImpl::GetFileInfoForEntry(folder, entry);
    }

private:
    ArchiveFaults* faults_;
};

// One host, controller and DiskIO per test. The host is given bare pointers to settings_ and io_,
// and the fault bridge one to faults_, so the order of destruction matters.
class ArchiveCleanupTest : public ::testing::Test {
protected:
    // host_ and controller_ have default initializers, so both exist before this body runs. The
    // controller therefore gets its host before the queue id, settings and io are filled in, and
    // its constructor must not count on them.
    ArchiveCleanupTest() : root_(std::make_shared<TransferSettings>(nullptr)) {
        RegisterTransferSettings(*root_);
        settings_ = TransferSettings::CreateChild(*root_);
        io_ = std::make_unique<DiskIO>(settings_);
        host_->queueId = static_cast<int32_t>(io_->RegisterQueue([] {}));
        host_->settings = settings_.get();
        host_->io = io_.get();
    }
    // The shutdown flag outlives a single test, so it is put back here, which also covers a test
    // that an assertion ended early. The controller goes before the DiskIO, and both before the
    // members: faults_ is declared last and would otherwise be destroyed first, while handles may
    // still point to it.
    ~ArchiveCleanupTest() override {
        ::SetShuttingDown(false);
        controller_.reset();
        io_.reset();
    }

    // Call this before the run that is to meet the faults. The storage type is ignored.
    void UseFaultBridge() {
        host_->makeBridge = [this](StorageType, const std::string& path) {
            return std::make_shared<ArchiveFaultBridge>(path, &faults_);
        };
    }
    // Completes finished jobs and runs handed-over tasks until done() holds.
    bool PumpUntil(const std::function<bool()>& done) {
        // done() is asked only after a round of processing, so finished jobs get their completion
        // even if the condition already held. False means that kDeadline passed first.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            io_->ProcessQueue(static_cast<uint32_t>(host_->queueId));
            host_->RunPosted();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::optional<StoredArchiveEntry> Scheduled(const std::string& path) const {
        for (const StoredArchiveEntry& entry : StoredArchiveEntries(*controller_))
            if (entry.path == path) return entry;
        return std::nullopt;
    }
    std::vector<std::string> ScheduledPaths() const {
        std::vector<std::string> paths;
        for (const StoredArchiveEntry& entry : StoredArchiveEntries(*controller_)) paths.push_back(entry.path);
        return paths;
    }
    // Due now; ticks once and waits for the run's end.
    bool RunNow(const std::string& path, int32_t workers = 2) {
        controller_->Add(0, path, host_->wallNow - 1, workers, true);
        controller_->SecondsTick();
        return PumpUntil([&] { return !Scheduled(path) || Scheduled(path)->time > host_->wallNow; });
    }
    std::vector<std::string> CleanedPaths() {
        std::vector<std::string> paths;
        // One line is logged per started run, in starting order, so a retried path is listed
        // twice. Cutting by length relies on the line beginning with this text.
        for (const std::string& line : capture_.Matching("ARCHIVE_CC: cleaning up: "))
            paths.push_back(line.substr(std::string("ARCHIVE_CC: cleaning up: ").size()));
        return paths;
    }

    LineCapture capture_;
    TempDir dir_{"archivecc"};
    std::shared_ptr<TransferSettings> root_;
    std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<DiskIO> io_;
    std::shared_ptr<ArchiveCleanupTestHost> host_ = std::make_shared<ArchiveCleanupTestHost>();
    std::shared_ptr<ArchiveCleanupController> controller_ = std::make_shared<ArchiveCleanupController>(host_);
    ArchiveFaults faults_;
};

TEST_F(ArchiveCleanupTest, OneEntryPerPathInTimeOrderWithDeferredTimesRaisedToThirtyDays) {
    const int64_t now = host_->wallNow;
    controller_->Add(0, "/arch/a", now + 3600, 2, false);
    controller_->Add(0, "/arch/b", now - 50, 1, true);
    controller_->Add(7, "/arch/c", now - 50, 4, true);
    // 2592000 is 30 * 86400 seconds. The entry an hour ahead, added with false, is raised to that,
    // while those added with true keep a time already past.
    EXPECT_EQ(StoredArchiveEntries(*controller_),
              (std::vector<StoredArchiveEntry>{{now - 50, "/arch/b", 0, 1},
                                               {now - 50, "/arch/c", 7, 4},
                                               {now + 2592000, "/arch/a", 0, 2}}));
    // The same path again replaces its entry, here with a time given at once.
    controller_->Add(0, "/arch/a", now - 50, 3, true);
    // The replacing entry queues as a new one: with the same time as b and c it comes behind both,
    // and its worker count of 3 replaces the 2.
    EXPECT_EQ(StoredArchiveEntries(*controller_),
              (std::vector<StoredArchiveEntry>{{now - 50, "/arch/b", 0, 1},
                                               {now - 50, "/arch/c", 7, 4},
                                               {now - 50, "/arch/a", 0, 3}}));
    EXPECT_EQ(host_->saveRequests, 4);

    // A completion for a path that is not scheduled changes nothing.
    const auto before = StoredArchiveEntries(*controller_);
    controller_->OnCleanupDone("/arch/other", true);
    controller_->OnCleanupDone("/arch/other", false);
    EXPECT_EQ(StoredArchiveEntries(*controller_), before);
    EXPECT_EQ(host_->saveRequests, 4);
}

TEST_F(ArchiveCleanupTest, PathsAndStorageTypesThatCannotBeDeletedSafelyAreRefused) {
    // The rows with type 0 are refused for their path: empty, relative, the root itself, an empty
    // or dot component, a trailing slash or an embedded NUL. The last three have a good path and a
    // refused type. The NUL row needs its explicit length of 10, as the literal would otherwise
    // end after "/arch".
    const struct {
        int32_t type;
        std::string path;
    } refused[] = {
        {0, ""},          {0, "relative/run"}, {0, "/"},      {0, "//"},           {0, "/arch//run"},
        {0, "/arch/./run"}, {0, "/arch/../etc"}, {0, "/arch/run/"}, {0, "/.."},     {0, "/arch/."},
        {0, std::string("/arch\0/run", 10)},      {5, "/arch/run"}, {-1, "/arch/run"}, {9, "/arch/run"},
    };
    // The same rows also go into a stored schedule, so Add and Load are held to one list of
    // refusals.
    BencodedDict stored;
    BencodedList& paths = stored.InsertList("paths");
    for (const auto& row : refused) {
        controller_->Add(row.type, row.path, host_->wallNow - 1, 1, true);
        BencodedDict& item = paths.AppendDict();
        item.InsertInt("fs_bridge_id", row.type);
        item.InsertString("path", row.path.data(), static_cast<int64_t>(row.path.size()));
    }
    EXPECT_TRUE(ScheduledPaths().empty());
    EXPECT_EQ(host_->saveRequests, 0);
    // One log line for each of the 14 rows, counted before Load meets the same rows again.
    EXPECT_EQ(capture_.Matching("ARCHIVE_CC: refusing").size(), std::size(refused));

    // The stored form: the same refusals; missing keys read as 0, what is
    // not a dictionary is skipped.
    paths.AppendDict().InsertCString("path", "/arch/kept");
    // An empty dictionary reads as type 0 with an empty path, which is refused like the first row.
    paths.AppendDict();
    paths.AppendString("/arch/not-a-dict", 16);
    controller_->Load(&stored);
    // The missing time reads as 0 and is not raised on loading, so the entry is due at the next
    // tick.
    EXPECT_EQ(StoredArchiveEntries(*controller_), (std::vector<StoredArchiveEntry>{{0, "/arch/kept", 0, 0}}));

    // Nothing runs for the refused ones.
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return ScheduledPaths().empty(); }));
    EXPECT_EQ(CleanedPaths(), (std::vector<std::string>{"/arch/kept"}));
}

TEST_F(ArchiveCleanupTest, StoredFormsThatAreNotASchedule) {
    BencodedDict notAList;
    notAList.InsertCString("paths", "/arch/run");
    BencodedList notADict;
    notADict.AppendDict().InsertCString("path", "/arch/run");
    // Null, a dictionary whose "paths" is a string, and a list at the top level: each has to leave
    // the schedule empty.
    const BencEntity* values[] = {nullptr, &notAList, &notADict};
    for (const BencEntity* value : values) controller_->Load(value);
    EXPECT_TRUE(ScheduledPaths().empty());
}

TEST_F(ArchiveCleanupTest, TheTreeIsDeletedAndLinksInItAreRemovedAsLinks) {
    const std::string outside = dir_ / "outside";
    const std::string run = dir_ / "run";
    const std::string rootLink = dir_ / "run-link";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(outside + "/keep.txt", "kept"));
    // The empty suffix makes `run` itself. Parents stand before their children because mkdir
    // creates one level at a time.
    for (const char* folder : {"", "/sub", "/sub/deeper", "/empty"})
        ASSERT_EQ(::mkdir((run + folder).c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(run + "/a.txt", "contents"));
    ASSERT_TRUE(testsupport::WriteFile(run + "/zero", ""));
    ASSERT_TRUE(testsupport::WriteFile(run + "/sub/b.txt", "contents"));
    ASSERT_TRUE(testsupport::WriteFile(run + "/sub/deeper/c.txt", "contents"));
    ASSERT_EQ(::symlink(outside.c_str(), (run + "/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (run + "/sub/deeper/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (run + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (run + "/dangling").c_str()), 0);
    // Opening a fifo for reading blocks until a writer comes, so a deletion that opened its files
    // could hang on this one.
    ASSERT_EQ(::mkfifo((run + "/pipe").c_str(), 0600), 0);
    // A scheduled path that is itself a link to a folder.
    ASSERT_EQ(::symlink(outside.c_str(), rootLink.c_str()), 0);

    for (const std::string& path : {run, rootLink}) {
        ASSERT_TRUE(RunNow(path)) << path;
        EXPECT_FALSE(Scheduled(path)) << path << ": the run succeeded";
        EXPECT_FALSE(testsupport::Exists(path)) << path;
    }
    // Had one link been followed, keep.txt would be missing: three links lead to its folder,
    // rootLink among them, and to-file leads to the file itself.
    EXPECT_EQ(testsupport::ListDir(outside), (std::set<std::string>{"keep.txt"}));
    EXPECT_EQ(testsupport::ReadFile(outside + "/keep.txt"), "kept");
    EXPECT_EQ(CleanedPaths(), (std::vector<std::string>{run, rootLink}));
    EXPECT_TRUE(capture_.Matching("ARCHIVE_CC: can't").empty());
    EXPECT_EQ(host_->saveRequests, 4) << "each added and each removed";
    ASSERT_NE(controller_->GetPoolId(), -1);
    EXPECT_EQ(io_->GetPoolSize(controller_->GetPoolId()), 2u);
}

TEST_F(ArchiveCleanupTest, AFolderThatNoLongerExistsCountsAsDeleted) {
    // Nothing is created at this path. Success shows as the removed entry; a failure would have
    // left it scheduled for a retry.
    ASSERT_TRUE(RunNow(dir_ / "gone"));
    EXPECT_TRUE(ScheduledPaths().empty());
}

TEST_F(ArchiveCleanupTest, AFailedDeletionRetriesTheWholeTreeAfterTheRetryInterval) {
    UseFaultBridge();
    faults_.failing = {"stuck"};
    const std::string run = dir_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((run + "/sub").c_str(), 0755), 0);
    for (const char* file : {"/a.txt", "/stuck", "/sub/b.txt"}) ASSERT_TRUE(testsupport::WriteFile(run + file, "x"));

    ASSERT_TRUE(RunNow(run));
    // One undeletable file does not end the run: a.txt and the whole of sub still go, and `run`
    // stays because it is not empty. The retry time counts from the clock at the failure.
    EXPECT_EQ(Scheduled(run)->time, host_->wallNow + 3600);
    EXPECT_EQ(testsupport::ListDir(run), (std::set<std::string>{"stuck"})) << "the rest is gone, the folder kept";
    EXPECT_EQ(capture_.Matching("ARCHIVE_CC: can't delete file \"" + run + "/stuck\"").size(), 1u);

    // Not due again before the interval has passed.
    host_->wallNow += 3599;
    // One second is still missing here. The step of 1 below makes the entry's time equal to
    // wallNow, and equal already counts as due.
    controller_->SecondsTick();
    EXPECT_EQ(CleanedPaths().size(), 1u);

    faults_.StopFailing();
    host_->wallNow += 1;
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(run); }));
    EXPECT_EQ(CleanedPaths(), (std::vector<std::string>{run, run}));
    EXPECT_FALSE(testsupport::Exists(run));
}

TEST_F(ArchiveCleanupTest, DueEntriesRunOneAtATimeEarliestFirstEqualTimesInAddedOrder) {
    UseFaultBridge();
    faults_.gated = "held";
    const int64_t now = host_->wallNow;
    const std::string first = dir_ / "first", second = dir_ / "second", third = dir_ / "third";
    for (const std::string& path : {first, second, third}) ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(first + "/held", "x"));
    // The latest time is added first, so order of adding alone would give third, first, second.
    // The expected order needs sorting by time, with the two entries at now - 10 kept as added.
    controller_->Add(0, third, now - 5, 1, true);
    controller_->Add(0, first, now - 10, 1, true);
    controller_->Add(0, second, now - 10, 1, true);

    controller_->SecondsTick();
    // The first run waits on its file; later ticks start nothing beside it.
    ASSERT_TRUE(PumpUntil([&] { return CleanedPaths().size() == 1; }));
    for (int i = 0; i < 3; ++i) controller_->SecondsTick();
    EXPECT_EQ(CleanedPaths(), (std::vector<std::string>{first}));

    // The pump completes the first run but never ticks, so the second entry has to wait for the
    // SecondsTick below.
    faults_.OpenGate();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(first); }));
    EXPECT_EQ(CleanedPaths().size(), 1u) << "the next one starts with the next tick";
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(second); }));
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(third); }));
    EXPECT_EQ(CleanedPaths(), (std::vector<std::string>{first, second, third}));
}

TEST_F(ArchiveCleanupTest, AWorkerCountOfZeroGetsOneThreadAndAtMostElevenOutstandingDeletions) {
    UseFaultBridge();
    const std::string run = dir_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(testsupport::WriteFile(run + "/f" + std::to_string(i), "x"));
    ASSERT_TRUE(RunNow(run, 0));
    EXPECT_FALSE(Scheduled(run));
    EXPECT_EQ(io_->GetPoolSize(controller_->GetPoolId()), 1u);
    EXPECT_EQ(faults_.deletesDone.load(), 30);
    // Equality checks both sides: the limit is reached, for which 30 files are enough, and it is
    // not passed.
    EXPECT_EQ(faults_.mostOutstanding.load(), 11);
    // A negative count (a damaged stored entry) asks for no more than that.
    ASSERT_TRUE(RunNow(dir_ / "gone", -5));
    EXPECT_EQ(io_->GetPoolSize(controller_->GetPoolId()), 1u);
}

TEST_F(ArchiveCleanupTest, TheIdlePoolIsReleasedUnlessAnEntryIsDueSoonAlsoWhileSwitchedOff) {
    ASSERT_TRUE(RunNow(dir_ / "gone"));
    const int64_t pool = controller_->GetPoolId();
    ASSERT_NE(pool, -1);
    settings_->Set<bool>(tsid::delete_synced_files_enabled, false);
    const std::string next = dir_ / "next";
    ASSERT_EQ(::mkdir(next.c_str(), 0755), 0);

    // Two clocks are at work: coarseNow measures how long the pool has been idle, wallNow when an
    // entry is due. Moving only coarseNow keeps the entry 299 s ahead while the idle time grows to
    // 300.
    controller_->Add(0, next, host_->wallNow + 299, 1, true);
    host_->coarseNow += 299;
    controller_->SecondsTick();
    EXPECT_EQ(controller_->GetPoolId(), pool) << "idle for less than 300 s";
    host_->coarseNow += 1;
    controller_->SecondsTick();
    EXPECT_EQ(controller_->GetPoolId(), pool) << "an entry is due within 300 s";

    // Adding the path again replaces its entry. At 300 s ahead it no longer counts as due soon,
    // while 299 did, so the pool, idle for 300 s, is released at this tick.
    controller_->Add(0, next, host_->wallNow + 300, 1, true);
    controller_->SecondsTick();
    EXPECT_EQ(controller_->GetPoolId(), -1);
    EXPECT_EQ(io_->GetPoolSize(pool), 0u);
    EXPECT_EQ(capture_.Matching("ARCHIVE_CC: unloading diskio workers").size(), 1u);

    // Switched off: a due entry stays scheduled and nothing runs.
    host_->wallNow += 300;
    // The entry's time now equals wallNow, so only the switch keeps it from running. The one
    // cleaned path is that of the first run.
    controller_->SecondsTick();
    EXPECT_EQ(controller_->GetPoolId(), -1);
    EXPECT_TRUE(Scheduled(next));
    EXPECT_EQ(CleanedPaths().size(), 1u);

    settings_->Set<bool>(tsid::delete_synced_files_enabled, true);
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(next); }));
    EXPECT_FALSE(testsupport::Exists(next));

    // A later entry wanting more threads grows the pool; the shutdown stops it.
    controller_->Add(0, next, host_->wallNow, 3, true);
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(next); }));
    EXPECT_EQ(io_->GetPoolSize(controller_->GetPoolId()), 3u);
    EXPECT_EQ(capture_.Matching("ARCHIVE_CC: resizing worker pool from 1 to 3").size(), 1u);
    // Stop resets the controller's own id to -1, so the old one is kept to ask DiskIO about that
    // pool.
    const int64_t grown = controller_->GetPoolId();
    controller_->Stop();
    EXPECT_EQ(controller_->GetPoolId(), -1);
    EXPECT_EQ(io_->GetPoolSize(grown), 0u);
}

TEST_F(ArchiveCleanupTest, ARunThatThePoolRefusesToTakeBackFailsAndIsRetried) {
    const std::string run = dir_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(run + "/a.txt", "x"));
    controller_->Add(0, run, host_->wallNow - 1, 1, true);
    controller_->SecondsTick();
    const int64_t pool = controller_->GetPoolId();
    // The run's first turn ends waiting for its deletion; the job is then
    // in the completion queue, and its pool goes away.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // PumpUntil would not do here: processing the completion queue would hand the run back to its
    // pool while the pool still exists.
    while (io_->GetJobsCount(pool) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(io_->GetJobsCount(pool), 0);
    io_->DestroyPool(pool);
    io_->StopServiceThreads();

    // Pumping now tries to return the run to the destroyed pool. The refusal counts as a failed
    // run, so the entry moves an hour ahead instead of being lost.
    ASSERT_TRUE(PumpUntil([&] { return Scheduled(run) && Scheduled(run)->time == host_->wallNow + 3600; }));
    host_->wallNow += 3600;
    // The retry can only succeed on a new pool, as the first one no longer exists.
    controller_->SecondsTick();
    ASSERT_TRUE(PumpUntil([&] { return !Scheduled(run); }));
    EXPECT_FALSE(testsupport::Exists(run));
}

TEST_F(ArchiveCleanupTest, ARunStartedDuringShutdownFailsAndLeavesTheTree) {
    const std::string run = dir_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ::SetShuttingDown(true);
    // RunNow returns true although the run fails, because the entry's time moves past wallNow.
    ASSERT_TRUE(RunNow(run));
    EXPECT_EQ(Scheduled(run)->time, host_->wallNow + 3600);
    EXPECT_TRUE(testsupport::Exists(run));
}

}  // namespace
