// The files controller's job queue with the real message thread, worker pool
// and disk pool: classes, path exclusion, the running limit, the intake from
// other threads, outdated jobs, coroutine jobs and the release of jobs that
// end off the core thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoreLock.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/TridentJob.h"
#include "fs/DiskIO.h"
#include "fs/LineCapture.h"
#include "fs/WorkerPool.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFiles.h"
#include "torrent/CoreTorrentRegistry.h"
#include "util/threads/PosixThread.h"
#include "util/time/MonotonicClock.h"

namespace fcq_test {

using testsupport::WaitUntil;

// Gives the tests a hand on protected state and replaces the entry lookup by a plain map, so a
// test decides which paths exist.
class FcqController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    // Has to be called before a job with a disk step is queued, since these fields tell the
    // controller where to run it.
    void UsePools(std::shared_ptr<DiskIO> io, int64_t drive) {
        diskIO = std::move(io);
        diskPoolId = drive;
    }
    void SetStopping() { stopping = true; }
    // Null means that nothing exists at the path. Jobs made without an entry count on that answer
    // to stay valid.
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override {
        auto it = entries.find(path.GetPath());
        return it == entries.end() ? nullptr : it->second;
    }
    std::string GetLogTag() const override { return "fcq"; }
    std::map<std::string, SyncFileEntry*> entries;
};

// Everything jobs record; written on the core thread (starts) and on disk
// threads (performs), read by the test under the core lock.
struct FcqLog {
    // One mutex guards the five lists below. Add, Count and Copy lock it themselves, so they must
    // not be called with it held: std::mutex is not recursive.
    std::mutex mutex;
    std::vector<std::string> started;
    std::vector<std::string> finished;
    std::vector<std::string> outdated;
    std::vector<int32_t> activities;
    // Filled by FcqJob alone, so its positions match those in started just while no other kind of
    // job writes there.
    std::vector<bool> startedOnMt;

    void Add(std::vector<std::string>& list, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(name);
    }
    size_t Count(std::vector<std::string>& list) {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    // Returns a copy, so a test can compare it while jobs go on recording.
    std::vector<std::string> Copy(std::vector<std::string>& list) {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

// Jobs that hold their disk step until the test opens their gate.
class FcqGate {
public:
    // Opening is permanent: a job that reaches the gate later passes straight through, so it makes
    // no difference whether Open or Wait comes first.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The standard job of these tests: it records its start on the way into the disk step, may hold
// there at a gate, and records its end when destroyed. An empty path makes it a job on the folder
// root.
class FcqJob : public BaseEntryJob {
public:
    FcqJob(SyncFilesController* fc, const char* path, std::string name, FcqLog* log,
           std::shared_ptr<FcqGate> gate = nullptr, FCPriority priority = FCPriority::Normal)
        : BaseEntryJob(fc, PathVectorT<std::string>(path, '/'), FileEntryWeakPtr(), true),
          name_(std::move(name)),
          log_(log),
          gate_(std::move(gate)),
          priority_(priority) {}
    // "Finished" means destroyed, not completed. A refused or outdated job is recorded here too,
    // though it never started.
    ~FcqJob() override { log_->Add(log_->finished, name_); }

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return name_.c_str(); }
    FCPriority GetPriority() const override { return priority_; }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override {
        log_->Add(log_->started, name_);
        {
            // A lock of its own, because Add above has already taken and released the same mutex.
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->startedOnMt.push_back(IsMessageThread());
        }
        return EntryJobState::PerformDisk;
    }
    bool Perform(SyncFilesController* /*fc*/) override {
        {
            // Released before the wait below; otherwise a job held at its gate would block the
            // test's own reads of the log.
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->activities.push_back(GetActivity());
        }
        if (gate_) gate_->Wait();
        return true;
    }
    bool Complete(SyncFilesController* /*fc*/) override { return true; }
    // In these tests the controller calls this for a job it skips as outdated, so the name goes to
    // that list.
    void OnEntryResolved(SyncFilesController* /*fc*/) override { log_->Add(log_->outdated, name_); }

private:
    std::string name_;
    FcqLog* log_;
    std::shared_ptr<FcqGate> gate_;
    FCPriority priority_;
};

// Starts a message thread, a worker pool and a four-thread disk pool around one controller. Tests
// queue jobs under the core lock, watch FcqLog from outside, and use gates to hold jobs at a known
// point.
class FcqTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        workers_ = std::make_shared<WorkerPool>("fcq-workers", 2, false);
        diskIO_ = std::make_shared<DiskIO>(nullptr);
        drive_ = diskIO_->CreateAnonymousPool(4, false);
        context_ = std::make_shared<RunContext>(diskIO_, workers_);
        ASSERT_TRUE(mt.Start(thread_, context_));
        // The loop announces itself by its thread id; until that is set, IsMessageThread has
        // nothing to compare with.
        ASSERT_TRUE(WaitUntil([this] { return mt.GetLoopThread() != 0; }));
        fc_ = std::make_shared<FcqController>();
        fc_->UsePools(diskIO_, drive_);
    }
    void TearDown() override {
        // A job still held at a gate would keep its disk thread forever, so the gates open before
        // anything is waited for or stopped.
        for (auto& gate : gates_) gate->Open();
        EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
        {
            CoreLockGuard lock;
            // The controller goes while the message thread still runs and under the core lock, as
            // releases posted by its jobs end there. The pools are stopped after that.
            fc_.reset();
        }
        mt.Stop(thread_);
        diskIO_->DestroyPool(drive_);
        workers_->Stop();
        MessageThreadFixture::TearDown();
    }

    // Runs fn under the core lock and hands back its result, which is computed before the lock is
    // released.
    template <class F>
    static auto Locked(F fn) -> decltype(fn()) {
        CoreLockGuard lock;
        return fn();
    }
    // Counts jobs from their start until the core thread has released them, so 0 is reached later
    // than the last destructor.
    uint64_t RunningCount() {
        return Locked([this] { return fc_->JobQueue().InfoTree().GetRunningCount(); });
    }
    // Registers the gate so that TearDown can open it, even when a failed assertion ends the test
    // early.
    std::shared_ptr<FcqGate> Gate() {
        gates_.push_back(std::make_shared<FcqGate>());
        return gates_.back();
    }
    void Queue(std::unique_ptr<BaseEntryJob> job, QueueJobParams params = QueueJobParams()) {
        CoreLockGuard lock;
        fc_->QueueDefaultJob(std::move(job), params);
    }
    void QueueGated(const char* path, const std::string& name, std::shared_ptr<FcqGate> gate,
                    FCPriority priority = FCPriority::Normal) {
        Queue(std::make_unique<FcqJob>(fc_.get(), path, name, &log_, std::move(gate), priority));
    }
    // Waits for at least n, as more jobs may start between two looks. Tests that need an exact
    // count compare it after Settle.
    bool WaitStarted(size_t n) {
        return WaitUntil([&] { return log_.Count(log_.started) >= n; });
    }
    bool WaitFinished(size_t n) {
        return WaitUntil([&] { return log_.Count(log_.finished) >= n; });
    }
    // The queue is quiet: every posted step has run.
    void Settle() {
        // The first empty call returns after the steps posted before it; the second also covers
        // what those steps posted in turn.
        std::future<void> done = mt.RunAsync<void>(std::function<void()>([] {}));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::future<void> again = mt.RunAsync<void>(std::function<void()>([] {}));
        ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    // Lives past TearDown, when no thread logs any more.
    LineCapture& Capture() {
        // A second call replaces the capture and ends the life of the reference handed out before.
        capture_ = std::make_unique<LineCapture>(LOG_FILES);
        return *capture_;
    }

    // Declared first and so destroyed last, after the pools and the controller.
    std::unique_ptr<LineCapture> capture_;
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_;
    int64_t drive_ = -1;
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::shared_ptr<FcqController> fc_;
    std::vector<std::shared_ptr<FcqGate>> gates_;
    // Jobs hold a raw pointer to it, which is why TearDown waits for them and stops the threads
    // before the members go.
    FcqLog log_;
};

TEST_F(FcqTest, TheFortyFirstTrackedJobWaitsForARunningOne) {
    auto gate = Gate();
    // Paths p0 to p40 all differ, so path exclusion holds nobody back and the running limit is the
    // one thing being tested.
    for (int i = 0; i < 41; ++i) QueueGated(("p" + std::to_string(i)).c_str(), "j" + std::to_string(i), gate);
    // A start is recorded on the core thread before the disk step, so 40 jobs count as started
    // although the disk pool has four threads, all held at the gate.
    ASSERT_TRUE(WaitStarted(40));
    Settle();
    EXPECT_EQ(log_.Count(log_.started), 40u);
    // The one job left over waits in class 3, where Normal jobs are queued.
    EXPECT_EQ(Locked([this] { return fc_->GetQueueCounter(3); }), 1u);
    EXPECT_EQ(RunningCount(), 40u);
    gate->Open();
    ASSERT_TRUE(WaitFinished(41));
    EXPECT_EQ(log_.Copy(log_.started).back(), "j40");
}

// Each row: jobs queued in order, the first gated; which start while it
// holds its path, then the order of all starts once it is let go.
TEST_F(FcqTest, PathsClassesAndTheRootDecideWhatStarts) {
    // Jobs are named by their index in the row, so the expected lists read as positions: {"0",
    // "1"} means that the first two jobs started.
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, FCPriority>> jobs;  // path ("" = root), class
        std::vector<std::string> whileHeld;
        std::vector<std::string> all;
    } rows[] = {
        {"same path and a child wait; another path runs",
         {{"a", FCPriority::Normal}, {"x", FCPriority::Normal}, {"a/b", FCPriority::Normal}, {"a", FCPriority::Normal}},
         {"0", "1"},
         {"0", "1", "2", "3"}},
        {"a parent waits for its child",
         {{"a/b/c", FCPriority::Normal}, {"a", FCPriority::Normal}},
         {"0"},
         {"0", "1"}},
        {"a root job waits for every job and runs alone",
         {{"a", FCPriority::Normal}, {"", FCPriority::Normal}, {"y", FCPriority::Normal}},
         {"0"},
         {"0", "1", "2"}},
        {"a higher class goes first",
         {{"", FCPriority::Normal}, {"a", FCPriority::Normal}, {"b", FCPriority::Low}, {"c", FCPriority::High}},
         {"0"},
         {"0", "3", "1", "2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            // The waits below count from zero, so what earlier rows recorded has to go first.
            log_.started.clear();
            log_.finished.clear();
        }
        std::vector<std::shared_ptr<FcqGate>> rowGates;
        for (size_t i = 0; i < row.jobs.size(); ++i) rowGates.push_back(Gate());
        for (size_t i = 0; i < row.jobs.size(); ++i)
            QueueGated(row.jobs[i].first, std::to_string(i), rowGates[i], row.jobs[i].second);
        ASSERT_TRUE(WaitStarted(row.whileHeld.size()));
        Settle();
        // Settle has run by now, so a job missing from this list is really held back and not
        // merely late.
        EXPECT_EQ(log_.Copy(log_.started), row.whileHeld);
        // Let the jobs go one at a time, in the order they started.
        for (size_t n = 0; n < row.jobs.size(); ++n) {
            ASSERT_TRUE(WaitStarted(n + 1));
            // Takes the nth job to start and opens the gate with that index. In the last row,
            // opening job 0 frees the root: 3 (High) starts first, then 1 (Normal), then 2 (Low),
            // and they are released in that order.
            const std::string next = log_.Copy(log_.started)[n];
            rowGates[std::stoul(next)]->Open();
            // Waits for the job to be gone, so the next start follows from its release and from
            // nothing else.
            ASSERT_TRUE(WaitFinished(n + 1));
        }
        EXPECT_EQ(log_.Copy(log_.started), row.all);
    }
}

// The core thread holds the disk wakes of its busy cycles. A job on the
// folder root keeps every other job of the folder waiting, so its thread is
// woken at once; a job on a path waits for the held wakes to go.
TEST_F(FcqTest, ARootJobWakesItsDiskThreadWhileTheCycleHoldsWakes) {
    const struct Row {
        const char* path;
        bool performedWhileHeld;
    } rows[] = {{"", true}, {"a/b", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(*row.path == 0 ? "root" : row.path);
        auto performs = [this] {
            std::lock_guard<std::mutex> lock(log_.mutex);
            return log_.activities.size();
        };
        // The log is not cleared between rows, so a perform is recognised by growth over this
        // count.
        const size_t before = performs();
        auto hasPerformed = [&] { return performs() > before; };
        {
            // The wakes are held for the life of this object; leaving the block lets them go,
            // which is what the check after it relies on.
            DiskIO::CycleWakes wakes;
            wakes.BeginCycle(GetMonotonicMicros());
            Queue(std::make_unique<FcqJob>(fc_.get(), row.path, std::string("held ") + row.path, &log_));
            if (row.performedWhileHeld) {
                // Well before an idle disk thread looks again by itself.
                EXPECT_TRUE(WaitUntil(hasPerformed, std::chrono::seconds(2)));
            } else {
                // Nothing signals that a job did not run, so the test gives it 300 ms in which a
                // wake would have shown.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_FALSE(hasPerformed());
            }
        }
        EXPECT_TRUE(WaitUntil(hasPerformed));
        // The next row needs an empty folder, or its job could be waiting for this one instead of
        // for the wake.
        EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
    }
}

TEST_F(FcqTest, AMessageRunsBeforeWaitingJobsOnItsOwnPath) {
    auto root = Gate();
    QueueGated("", "root", root);
    // Its own gate does not matter here: a start is recorded before the gate, so the count taken
    // in the message would include this job had it gone first.
    QueueGated("a", "a", Gate());
    std::atomic<bool> ran{false};
    std::atomic<size_t> startedBefore{0};
    Locked([&] {
        // Urgent puts the message ahead of the Normal job, yet it still has to wait for the root
        // job.
        fc_->QueueMessage(
            [&] {
                startedBefore = log_.Count(log_.started);
                ran = true;
            },
            FCPriority::Urgent, false);
        return 0;
    });
    Settle();
    EXPECT_FALSE(ran.load());  // the root job holds every path
    root->Open();
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    // Only the root job had started: the message went before "a".
    EXPECT_EQ(startedBefore.load(), 1u);
}

// A marker: queued after other messages, it shows by its flag when the queue has come past them.
class FcqEntryMessage : public BaseEntryMessage {
public:
    FcqEntryMessage(SyncFilesController* fc, std::atomic<bool>* ran) : BaseEntryMessage(fc), ran_(ran) {}
    const char* GetName() override { return "FcqEntryMessage"; }
    void Process(SyncFilesController* /*fc*/) override { *ran_ = true; }

private:
    std::atomic<bool>* ran_;
};

TEST_F(FcqTest, FolderMessagesWaitBehindARootJobAndSkipAChangedFolder) {
    tree_fixture::Tree t;
    SyncFileEntry* kept = t.Add(&t.root(), "kept");
    SyncFileEntry* changed = t.Add(&t.root(), "changed");
    SyncFileEntry* file = t.Add(&t.root(), "f", FT_FILE);
    LineCapture& capture = Capture();
    auto root = Gate();
    QueueGated("", "root", root);
    ASSERT_TRUE(WaitStarted(1));
    std::atomic<bool> ran{false};
    Locked([&] {
        // Refused on the spot because the entry is a plain file. The two folders are accepted, but
        // their flags are set when the queued message runs.
        EXPECT_FALSE(fc_->SetAutoSelectChildrenForDownload(file, true));
        EXPECT_TRUE(fc_->SetAutoSelectChildrenForDownload(kept, true));
        EXPECT_TRUE(fc_->SetAutoSelectChildrenForDownload(changed, true));
        fc_->QueueEntryMessage(std::make_unique<FcqEntryMessage>(fc_.get(), &ran), QueueJobParams());
        return 0;
    });
    Settle();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(Locked([&] { return kept->IsAlwaysSelectedForDownload(false); }));
    Locked([&] {
        // Changes the folder between queueing and running, so its message finds something else
        // than it was made for and leaves it alone.
        changed->SetOwnerIDRaw(9);
        return 0;
    });
    root->Open();
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    Settle();
    EXPECT_TRUE(Locked([&] { return kept->IsAlwaysSelectedForDownload(false); }));
    EXPECT_FALSE(Locked([&] { return changed->IsAlwaysSelectedForDownload(false); }));
    const std::vector<std::string> lines = capture.Matching("FC[fcq]: Entry ");
    // Exactly one line: the skipped folder logs nothing under this prefix.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("kept"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("select_children_for_dl flag has been set to 1"), std::string::npos) << lines[0];
}

TEST_F(FcqTest, IdleOnlyOnceNoJobRunsOrWaits) {
    EXPECT_TRUE(Locked([this] { return fc_->IsIdle(); }));
    auto gate = Gate();
    QueueGated("a", "a", gate);
    // Shares its path with the running job, so it has to wait. That gives one running and one
    // queued job for the text below.
    QueueGated("a", "a2", Gate());
    ASSERT_TRUE(WaitStarted(1));
    EXPECT_FALSE(Locked([this] { return fc_->IsIdle(); }));
    const std::string text = Locked([this] { return fc_->GetJobCountsText(); });
    EXPECT_EQ(text.rfind("jobs_count: 1/0, strategy_idle: 0, ", 0), 0u) << text;
    // Six class sizes; the single 1 is the waiting Normal job.
    EXPECT_NE(text.find("0 0 1 0 0 0"), std::string::npos) << text;
    for (auto& g : gates_) g->Open();
    ASSERT_TRUE(WaitFinished(2));
    ASSERT_TRUE(WaitUntil([this] { return Locked([this] { return fc_->IsIdle(); }); }));
    Locked([this] {
        // Work outside the queue counts too: with no job left, the folder is busy until the
        // matching EndExternalWork.
        fc_->JobQueue().BeginExternalWork();
        return 0;
    });
    EXPECT_FALSE(Locked([this] { return fc_->IsIdle(); }));
    Locked([this] {
        fc_->JobQueue().EndExternalWork();
        return 0;
    });
    EXPECT_TRUE(WaitUntil([this] { return Locked([this] { return fc_->IsIdle(); }); }));
}

// A loaded, active torrent reduced to what the idle check needs: which files controller it belongs
// to.
class FcqTorrent : public Torrent {
public:
    explicit FcqTorrent(const SyncFilesController* fc) : fc_(fc) {}
    int32_t GetState() const override { return 1; }
    bool IsActive() const override { return true; }
    const SyncFilesController* GetFilesController() const override { return fc_; }

private:
    const SyncFilesController* fc_;
};

class FcqTorrents : public CoreTorrentRegistry {
public:
    Torrent* FindTorrentForFile(const SyncFileEntry*) const override { return nullptr; }
    std::vector<Torrent*> GetLoadedTorrents() const override { return loaded; }
    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
    std::vector<Torrent*> loaded;
};

TEST_F(FcqTest, IdleClassWaitsWhileATorrentOfTheFolderIsLoaded) {
    FcqTorrents torrents;
    FcqTorrent mine(fc_.get());
    FcqTorrent other(nullptr);
    Locked([&] {
        // The core's torrent controller is installed and asked under the core lock.
        torrents.loaded = {&other, &mine};
        CoreTorrentRegistry::SetCore(&torrents);
        return 0;
    });
    QueueGated("i", "idle", nullptr, FCPriority::Idle);
    Settle();
    // No other job runs or waits, so the loaded torrent is what stops this one.
    EXPECT_EQ(log_.Count(log_.started), 0u);
    EXPECT_TRUE(Locked([this] { return fc_->JobQueue().HasMorePressingWork(0); }));
    Locked([&] {
        torrents.loaded = {&other};
        // A null job adds nothing to run; the call makes the queue look again now that the
        // folder's torrent is gone from the list.
        fc_->QueueDefaultJob(nullptr, QueueJobParams());
        return 0;
    });
    EXPECT_TRUE(WaitFinished(1));
    Locked([] {
        // The registry keeps a raw pointer to a local object, so it is cleared before the test
        // returns.
        CoreTorrentRegistry::SetCore(nullptr);
        return 0;
    });
}

TEST_F(FcqTest, AJobFromAnotherThreadGoesThroughTheIntakeWithTheDefaultActivity) {
    std::thread worker([this] {
        // The job is both made and queued without the core lock, which is what sends it through
        // the intake.
        EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
        fc_->QueueJob(3, std::make_unique<FcqJob>(fc_.get(), "w", "w", &log_), QueueJobParams());
    });
    worker.join();
    ASSERT_TRUE(WaitFinished(1));
    std::lock_guard<std::mutex> lock(log_.mutex);
    ASSERT_EQ(log_.activities.size(), 1u);
    EXPECT_EQ(log_.activities[0], 15);
    // The queueing thread does not decide where the job starts: GetNextState still ran on the
    // message thread.
    EXPECT_TRUE(log_.startedOnMt[0]);
}

TEST_F(FcqTest, AnOutdatedJobIsSkippedAndToldSo) {
    tree_fixture::Tree t;
    SyncFileEntry* appeared = t.Add(&t.root(), "n", FT_FILE);
    // Made while "n" does not exist, so the job remembers an absent entry. When its turn comes the
    // lookup finds one, and that difference makes it outdated.
    auto job = std::make_unique<FcqJob>(fc_.get(), "n", "late", &log_);
    LineCapture& capture = Capture();
    Locked([&] {
        fc_->entries["n"] = appeared;
        return 0;
    });
    Queue(std::move(job));
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(log_.Copy(log_.started).size(), 0u);
    EXPECT_EQ(log_.Copy(log_.outdated), std::vector<std::string>{"late"});
    EXPECT_EQ(capture.Matching("FC[fcq]: Entry job"),
              std::vector<std::string>{"FC[fcq]: Entry job \"late\" for path \"n\" is outdated, skip"});
    // Dropped on this thread, the job hands its release to "mt".
    EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
}

TEST_F(FcqTest, RefusedWhileStoppingUnlessAllowed) {
    LineCapture& capture = Capture();
    Locked([&] {
        fc_->SetStopping();
        // The refused job is destroyed without starting, which still counts as finished. That is
        // why the wait below is for two while one name appears in started.
        fc_->QueueDefaultJob(std::make_unique<FcqJob>(fc_.get(), "s", "refused", &log_), QueueJobParams());
        QueueJobParams allowed;
        allowed.evenWhileStopping = true;
        fc_->QueueDefaultJob(std::make_unique<FcqJob>(fc_.get(), "s", "allowed", &log_), allowed);
        return 0;
    });
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_EQ(log_.Copy(log_.started), std::vector<std::string>{"allowed"});
    EXPECT_FALSE(capture.Matching("FC[fcq]: Won't process entry jobs anymore").empty());
}

// A disk coroutine that suspends once: the job goes back to the front of its
// queue and resumes on the disk pool, ahead of a job waiting behind it.
class FcqCoJob : public BaseEntryCoJob {
public:
    FcqCoJob(SyncFilesController* fc, FcqLog* log)
        : BaseEntryCoJob(fc, PathVectorT<std::string>("k", '/'), FileEntryWeakPtr(), true), log_(log) {}
    const char* GetName() override { return "co"; }

protected:
    EntryJobState CoPrepare(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }
    // Each half records its own line, so the log shows whether the step went on after the
    // suspension or ran again from its beginning.
    CoTask::EagerTask CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*s*/) override {
        log_->Add(log_->started, "co-disk-1");
        // suspend_always returns control to whoever runs the coroutine and arranges no resumption;
        // the job's runner has to pick it up again.
        co_await std::suspend_always{};
        log_->Add(log_->started, "co-disk-2");
    }
    CoTask::EagerTask CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*s*/) override {
        log_->Add(log_->started, "co-complete");
        co_return;
    }

private:
    FcqLog* log_;
};

TEST_F(FcqTest, ASuspendedCoroutineJobResumesAtTheFrontOfItsQueue) {
    LineCapture& capture = Capture();
    auto held = Gate();
    // Holds "a", which keeps "a/w" waiting while "k" stays free for the coroutine job.
    QueueGated("a", "holder", held);
    ASSERT_TRUE(WaitStarted(1));
    Locked([&] {
        QueueJobParams noDispatch;
        // Both jobs are put in the queue before anything is started, so the order between them is
        // fixed. The null job below then starts the dispatch.
        noDispatch.mode = QueueJobParams::kModeNoDispatch;
        fc_->QueueDefaultJob(std::make_unique<FcqCoJob>(fc_.get(), &log_), noDispatch);
        // Waits behind the holder, at the head of the same queue after "co".
        fc_->QueueDefaultJob(std::make_unique<FcqJob>(fc_.get(), "a/w", "waiter", &log_), noDispatch);
        fc_->QueueDefaultJob(nullptr, QueueJobParams());
        return 0;
    });
    // Four records: the holder, the two halves of the disk step and the completion. The waiter
    // would be the fifth.
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(log_.started) >= 4; }));
    Settle();
    EXPECT_EQ(log_.Copy(log_.started),
              (std::vector<std::string>{"holder", "co-disk-1", "co-disk-2", "co-complete"}));
    // One setup line per job and state: the resumed disk step logs nothing new.
    const std::vector<std::string> setup = capture.Matching("FC[fcq]: Setup entry job \"co\"");
    ASSERT_EQ(setup.size(), 1u);
    // Its queue sizes, highest class first: the waiter is the one job left queued.
    const std::string::size_type at = setup[0].find("queue size ");
    ASSERT_NE(at, std::string::npos) << setup[0];
    // Skips the 11 characters of "queue size " to reach the numbers.
    std::istringstream sizes(setup[0].substr(at + 11));
    size_t queued = 0;
    for (int c = 0; c < SyncFilesController::kQueueClasses; ++c) {
        size_t size = 0;
        ASSERT_TRUE(sizes >> size) << setup[0];
        // Summed over the classes, so the check does not depend on which position the waiter's
        // class has in the line.
        queued += size;
    }
    std::string tail;
    std::getline(sizes, tail);
    EXPECT_EQ(tail, " + 0") << setup[0];
    EXPECT_EQ(queued, 1u) << setup[0];
    held->Open();
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(log_.started) >= 5; }));
}

// A job that hands itself to the test from its disk step, so that the test
// can end it on a thread of its own.
class FcqEscapingJob : public BaseEntryJob {
public:
    FcqEscapingJob(SyncFilesController* fc, std::atomic<BaseEntryJob*>* out)
        : BaseEntryJob(fc, PathVectorT<std::string>("e", '/'), FileEntryWeakPtr(), true), out_(out) {}
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }
    bool Perform(SyncFilesController* /*fc*/) override {
        // Publishes the job as the very last act of the step; from here on the test may delete it.
        out_->store(this);
        // False keeps the job from going on to Complete, so the pointer stays good until the test
        // deletes it.
        return false;
    }
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

private:
    std::atomic<BaseEntryJob*>* out_;
};

// The destructor may run on a thread that cannot have the core lock, so it posts the release
// instead of doing it. Both outcomes are covered: the controller is still there when the release
// arrives, or it is already gone.
TEST_F(FcqTest, AJobEndedOffTheCoreThreadIsReleasedOnIt) {
    for (bool controllerGone : {false, true}) {
        SCOPED_TRACE(controllerGone ? "controller gone first" : "controller alive");
        std::atomic<BaseEntryJob*> escaped{nullptr};
        Queue(std::make_unique<FcqEscapingJob>(fc_.get(), &escaped));
        ASSERT_TRUE(WaitUntil([&] { return escaped.load() != nullptr; }));
        {
            // The core lock stays taken: a release that needed it here would
            // never end.
            CoreLockGuard lock;
            EXPECT_EQ(fc_->JobQueue().InfoTree().GetRunningCount(), 1u);
            std::thread ender([&] { delete escaped.load(); });
            ender.join();
            // Still 1 after the destructor has returned: the release is waiting for the core
            // thread, which cannot take the lock held here.
            EXPECT_EQ(fc_->JobQueue().InfoTree().GetRunningCount(), 1u);
            EXPECT_EQ(fc_->GetQueueCounter(3), 0u);
            if (controllerGone) {
                // Dropped under the lock, so the posted release cannot slip in before the
                // controller is gone.
                fc_.reset();
            }
        }
        if (controllerGone) {
            // The posted release finds nothing and does nothing.
            Settle();
            // The next steps and TearDown dereference fc_, so a fresh controller takes its place.
            fc_ = std::make_shared<FcqController>();
            fc_->UsePools(diskIO_, drive_);
        } else {
            EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
        }
    }
}

TEST_F(FcqTest, FunctionJobsRunOnTheDiskPoolThenOnTheCoreThread) {
    std::atomic<int> order{0};
    std::atomic<int> performAt{-1};
    std::atomic<int> completeAt{-1};
    std::atomic<bool> completeOnMt{false};
    Locked([&] {
        // Both callbacks draw from one counter: perform takes 0 and complete takes 1, which proves
        // the order without comparing times.
        fc_->QueueJob([&] { performAt = order++; },
                      [&] {
                          completeAt = order++;
                          completeOnMt = IsMessageThread() && CoreLock::IsHeldByCurrentThread();
                      },
                      FCPriority::Normal, QueueJobParams(), nullptr);
        return 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return completeAt.load() >= 0; }));
    EXPECT_EQ(performAt.load(), 0);
    EXPECT_EQ(completeAt.load(), 1);
    EXPECT_TRUE(completeOnMt.load());
}

}  // namespace fcq_test

namespace fcq_test {

// A job that moves disk -> worker -> core thread, or keeps itself after its
// disk step until the test lets it go on.
class FcqTrident : public TridentJob {
public:
    FcqTrident(SyncFilesController* fc, bool keep, std::vector<std::string>* steps, std::atomic<TridentJob*>* kept)
        : TridentJob(fc, "t", FileEntryWeakPtr()), keep_(keep), steps_(steps), kept_(kept) {}
    const char* GetName() override { return "trident"; }
    bool Complete(SyncFilesController* /*fc*/) override {
        Add(IsMessageThread() ? "complete on mt" : "complete elsewhere");
        // Set after the last step is recorded, so a test that sees it can expect the full list.
        done = true;
        return true;
    }
    // Static, so the test can read it when the job is already destroyed. It has to be set back to
    // false before each run.
    static inline std::atomic<bool> done{false};

protected:
    int32_t Prepare(SyncFilesController* /*fc*/) override {
        Add(CoreLock::IsHeldByCurrentThread() ? "prepare under the core lock" : "prepare elsewhere");
        return static_cast<int32_t>(EntryJobState::PerformDisk);
    }
    int32_t PerformDisk(SyncFilesController* fc) override {
        // A current disk worker exists just on a disk pool thread, which tells that pool from the
        // worker pool and the core thread.
        Add(fc->GetDiskIO()->GetCurrentWorker() != nullptr ? "disk" : "disk elsewhere");
        if (keep_) {
            // kKeep parks the job: no pool moves it on until somebody calls Continue with the next
            // state.
            kept_->store(this);
            return kKeep;
        }
        return static_cast<int32_t>(EntryJobState::Perform);
    }
    int32_t PerformWorker(SyncFilesController* fc) override {
        Add(fc->GetDiskIO()->GetCurrentWorker() == nullptr && !IsMessageThread() ? "worker" : "worker elsewhere");
        return static_cast<int32_t>(EntryJobState::Complete);
    }
    bool WakesDiskWorker() const override { return true; }

private:
    void Add(const char* step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_->push_back(step);
    }
    // Guards the test's vector, which jobs write from three kinds of threads. The test reads it
    // without the lock once no job is running.
    static inline std::mutex mutex_;
    bool keep_;
    std::vector<std::string>* steps_;
    std::atomic<TridentJob*>* kept_;
};

TEST_F(FcqTest, ATridentJobMovesBetweenThePoolsStepByStep) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept after its disk step" : "straight through");
        std::vector<std::string> steps;
        std::atomic<TridentJob*> kept{nullptr};
        FcqTrident::done = false;
        Queue(std::make_unique<FcqTrident>(fc_.get(), keep, &steps, &kept));
        if (keep) {
            ASSERT_TRUE(WaitUntil([&] { return kept.load() != nullptr; }));
            Settle();
            EXPECT_FALSE(FcqTrident::done.load());
            Locked([&] {
                // Names the state to go on with, here the worker step. From then on the kept job
                // takes the same path as the other one, so both rows expect the same four steps.
                kept.load()->Continue(static_cast<int32_t>(EntryJobState::Perform));
                return 0;
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return FcqTrident::done.load(); }));
        EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
        EXPECT_EQ(steps, (std::vector<std::string>{"prepare under the core lock", "disk", "worker", "complete on mt"}));
    }
}

// What a trident job that keeps itself in its disk step records. Once it
// has handed itself on, the step reads only this, never the job.
struct FcqHandOnRecord {
    std::mutex mutex;
    std::vector<std::string> steps;
    // Set by the disk step when the test is to continue the job; stays null when the step does so
    // itself.
    std::atomic<TridentJob*> kept{nullptr};
    // The disk step returns once this opens.
    FcqGate stepMayReturn;
    std::atomic<bool> done{false};

    void Add(const char* step) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(step);
    }
    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    bool Has(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(steps.begin(), steps.end(), step) != steps.end();
    }
};

// Keeps itself in its disk step and is continued, by the step itself (as an
// indexer that finishes at once) or by the test on the core thread, while
// the step still runs; the step returns when the test lets it.
class FcqHandOnTrident final : public TridentJob {
public:
    FcqHandOnTrident(SyncFilesController* fc, FcqHandOnRecord* record, EntryJobState next, bool continuesItself)
        : TridentJob(fc, "handon", FileEntryWeakPtr()),
          record_(record),
          next_(static_cast<int32_t>(next)),
          continuesItself_(continuesItself) {}
    const char* GetName() override { return "handon"; }
    bool Complete(SyncFilesController* /*fc*/) override {
        record_->Add(IsMessageThread() ? "complete on mt" : "complete elsewhere");
        // Set after the line is recorded, so a test that sees done also finds the completion among
        // the steps.
        record_->done = true;
        return true;
    }

protected:
    int32_t Prepare(SyncFilesController* /*fc*/) override { return static_cast<int32_t>(EntryJobState::PerformDisk); }
    int32_t PerformDisk(SyncFilesController* /*fc*/) override {
        // Copied to a local first: after Continue the job belongs to whoever takes it next, so the
        // step must not read its members again.
        FcqHandOnRecord* record = record_;
        record->Add("disk step");
        if (continuesItself_) {
            Continue(next_);
            record->Add("continued");
        } else {
            record->kept.store(this);
        }
        // Keeps the disk step running after the job has been continued, which is the moment under
        // test.
        record->stepMayReturn.Wait();
        record->Add("step returned");
        // Returned although Continue was already called; the state given there is the one that
        // takes effect.
        return kKeep;
    }
    int32_t PerformWorker(SyncFilesController* /*fc*/) override {
        record_->Add("worker");
        return static_cast<int32_t>(EntryJobState::Complete);
    }
    bool WakesDiskWorker() const override { return true; }

private:
    FcqHandOnRecord* record_;
    int32_t next_;
    bool continuesItself_;
};

// A kept job continued while its step still runs goes on only after the
// step has returned: nobody completes it, deletes it or performs it
// elsewhere under the disk thread.
TEST_F(FcqTest, ATridentJobContinuedDuringItsStepGoesOnOnceTheStepReturned) {
    struct Case {
        const char* name;
        bool continuesItself;
        EntryJobState next;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the step completes it", true, EntryJobState::Complete,
         {"disk step", "continued", "step returned", "complete on mt"}},
        {"the step sends it to a worker", true, EntryJobState::Perform,
         {"disk step", "continued", "step returned", "worker", "complete on mt"}},
        {"the core thread completes it", false, EntryJobState::Complete,
         {"disk step", "continued", "step returned", "complete on mt"}},
        {"the core thread sends it to a worker", false, EntryJobState::Perform,
         {"disk step", "continued", "step returned", "worker", "complete on mt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives in the loop body and is used by the job through a raw pointer, so the waits at the
        // end of the case must pass before it goes.
        FcqHandOnRecord record;
        Queue(std::make_unique<FcqHandOnTrident>(fc_.get(), &record, c.next, c.continuesItself));
        if (c.continuesItself) {
            ASSERT_TRUE(WaitUntil([&] { return record.Has("continued"); }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return record.kept.load() != nullptr; }));
            Locked([&] {
                record.kept.load()->Continue(static_cast<int32_t>(c.next));
                // Recorded before the gate opens, so "continued" comes ahead of "step returned" in
                // these rows too.
                record.Add("continued");
                return 0;
            });
        }
        // Two core cycles: a job put on the completion queue would be
        // completed by now.
        Settle();
        // Had the job moved on early, "worker" or "complete on mt" would already stand before
        // "step returned" in the list compared below.
        record.stepMayReturn.Open();
        ASSERT_TRUE(WaitUntil([&] { return record.done.load(); }));
        EXPECT_TRUE(WaitUntil([this] { return RunningCount() == 0; }));
        EXPECT_EQ(record.Steps(), c.expected);
    }
}

// A folder database job that notes whether another one was on the
// connection while it ran.
class FcqDatabaseJob final : public FcqJob {
public:
    FcqDatabaseJob(SyncFilesController* fc, std::string name, FcqLog* log, std::shared_ptr<FcqGate> gate,
                   std::atomic<int>* onDb, std::atomic<bool>* overlap, std::atomic<int>* performed)
        : FcqJob(fc, "", std::move(name), log, std::move(gate)), onDb_(onDb), overlap_(overlap), performed_(performed) {}
    bool Perform(SyncFilesController* fc) override {
        // fetch_add returns the former value: 0 means the connection was free, anything else that
        // another job is inside at this moment.
        if (onDb_->fetch_add(1) != 0) overlap_->store(true);
        // Counted before the gate, so a job held there is already seen as performing.
        performed_->fetch_add(1);
        FcqJob::Perform(fc);
        onDb_->fetch_sub(1);
        return true;
    }

private:
    std::atomic<int>* onDb_;
    std::atomic<bool>* overlap_;
    std::atomic<int>* performed_;
};

// Saves of the tree, the caches and the archive share one connection: on a
// pool of four threads they still run one after another, in queue order,
// while other disk jobs go on.
TEST_F(FcqTest, FolderDatabaseJobsTakeTurns) {
    std::atomic<int> onDb{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> performed{0};
    auto gate = Gate();
    QueueJobParams params = Locked([this] { return fc_->GetDatabaseQueueParams(); });
    // Puts the jobs on the test's pool of four, where there are threads enough for them to overlap
    // if nothing kept them apart.
    params.driveId = drive_;
    // These jobs have the root path, and a tracked root job would hold back "other"; untracked
    // ones leave the paths free.
    params.untracked = true;
    for (const char* name : {"db1", "db2", "db3"})
        Queue(std::make_unique<FcqDatabaseJob>(fc_.get(), name, &log_, name == std::string("db1") ? gate : nullptr,
                                               &onDb, &overlap, &performed),
              params);
    QueueGated("other", "other", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return performed.load() >= 1; }));
    ASSERT_TRUE(WaitFinished(1));
    Settle();
    // db1 sits at its gate with three threads to spare, yet db2 and db3 have not entered Perform,
    // while "other" has come and gone.
    EXPECT_EQ(performed.load(), 1);
    EXPECT_EQ(log_.Copy(log_.finished), std::vector<std::string>{"other"});
    gate->Open();
    ASSERT_TRUE(WaitFinished(4));
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(log_.Copy(log_.finished), (std::vector<std::string>{"other", "db1", "db2", "db3"}));
    EXPECT_TRUE(WaitUntil([this] { return Locked([this] { return fc_->IsIdle(); }); }));
}

}  // namespace fcq_test
