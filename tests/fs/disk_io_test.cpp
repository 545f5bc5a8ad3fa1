/*
 * Drives the disk thread pools with probe jobs that write each step to a shared journal, which the
 * tests wait on and then compare. A queued job runs Perform on a disk thread, then FinishPerform,
 * and comes back through completion queue 0, where Pump runs Complete on the test thread.
 * Asynchronous reads are imitated by beginning a keyed request in Perform and ending it from the
 * test. Gates and stop waits hold a thread inside a job so that queueing, stopping and waking
 * happen in a known order. The last tests check worker helpers and thread priority without the
 * fixture.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOWorker.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "LineCapture.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"

namespace {

using namespace std::chrono_literals;

// What happened to the jobs of one test, in order.
class DiskJournal {
public:
    // Called from disk threads and the test thread alike; the order of events is the order in
    // which the callers got the lock.
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Has(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    size_t CountOf(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    // Position of the event, or the end.
    size_t IndexOf(const std::string& event) {
        // An event that never happened yields the size of the list and so compares as later than
        // every recorded one.
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::find(events_.begin(), events_.end(), event) - events_.begin());
    }
    // pred may use the journal; pump runs between looks.
    template <class Pred>
    bool WaitFor(Pred pred, std::function<void()> pump = {}) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            // Both pump and pred run without mutex_ held: they end up in Add and Has, which lock
            // it themselves, and the mutex is not recursive.
            if (pump) pump();
            if (pred()) return true;
            // Checked after pred, so a condition that came true during the last wait still counts.
            if (std::chrono::steady_clock::now() > until) return false;
            std::unique_lock<std::mutex> lock(mutex_);
            // The short limit covers a notification sent between pred and this lock, and
            // conditions that change without a journal entry, such as GetJobsCount.
            cv_.wait_for(lock, 10ms);
        }
    }
    // Wakes WaitFor without adding an event, so that it runs its pump again.
    void Notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// The defaults describe a plain job: not repeatable, no preferred worker, weight 1. A requestKey
// of 0 means that Perform begins no request.
struct ProbeOptions {
    bool repeatable = false;
    // -1 leaves the job to the round robin. Other values that name no worker fall to the last one:
    // 5 and -5 in a pool of 3 both run on worker 2.
    int64_t preferred = -1;
    int32_t weight = 1;
    // Begins an asynchronous request keyed by this value in Perform.
    uint64_t requestKey = 0;
    // False makes FinishPerform keep the job from the worker, which then neither completes nor
    // deletes it; the test has to delete it.
    bool finishResult = true;
    // Runs inside Perform, before it returns.
    std::function<void()> during;
};

// A disk job that writes down what is done to it.
class ProbeJob : public Worker::Job {
public:
    using Options = ProbeOptions;

    ProbeJob(DiskJournal* journal, DiskIO* io, std::string name, Options options = {})
        : journal_(journal), io_(io), name_(std::move(name)), options_(std::move(options)) {
        // Queue 0 is the one the fixture registers; its SetUp asserts that number, since jobs
        // completed on another queue would never reach Pump.
        SetCompletionQueue(0);
    }
    // Recorded so that tests can tell when the pool gave a job up; the journal therefore has to
    // outlive every job.
    ~ProbeJob() override { journal_->Add("delete " + name_); }

    bool Perform() override {
        // Begun before it is written down: a test ends requests it has seen.
        if (options_.requestKey != 0) io_->BeginRequest(options_.requestKey);
        DiskIOWorker* worker = io_->GetCurrentWorker();
        // Stored per thread, so a during callback running on the same thread reads its own worker
        // and not that of another pool.
        performingOn_ = worker;
        journal_->Add("perform " + name_ + "@" + (worker ? std::to_string(worker->GetIndex()) : "none"));
        // Runs after the perform line is written, so a test that sees the line knows that the job
        // has started and may still be held here.
        if (options_.during) options_.during();
        return true;
    }
    // The worker Perform found before writing itself down: once the test has
    // seen that line it may destroy the pool, which unregisters the thread.
    static DiskIOWorker* PerformingOn() { return performingOn_; }
    bool FinishPerform() override {
        // Nothing of the job is touched once the test has seen this.
        const bool result = options_.finishResult;
        journal_->Add("finish " + name_);
        return result;
    }
    bool Complete() override {
        journal_->Add("complete " + name_);
        return true;
    }
    void OnAbort() override { journal_->Add("abort " + name_); }
    bool IsRepeatable() const override { return options_.repeatable; }
    int64_t GetPreferredWorker() const override { return options_.preferred; }
    int32_t GetIOWeight() const override { return options_.weight; }

private:
    DiskJournal* journal_;
    DiskIO* io_;
    std::string name_;
    Options options_;
    static inline thread_local DiskIOWorker* performingOn_ = nullptr;
};

// asyncRequests becomes the repeat capacity of the workers, that is, how many repeatable jobs may
// be in flight on one thread; workers clamp it to 1 to 1024.
std::shared_ptr<TransferSettings> Settings(int asyncRequests = 32) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    settings->Set<int>(tsid::async_io_max_requests, asyncRequests);
    return settings;
}

// Holds a disk thread inside a job until opened, or until its worker is
// asked to stop.
class Gate {
public:
    void Open() { open_ = true; }
    // Perform side: waits for Open.
    void Wait() {
        // Set before waiting, so that Entered tells the test that the thread is occupied and later
        // jobs are piling up behind it.
        entered_ = true;
        // The deadline lets the thread go even when a failed assertion skips Open; otherwise
        // joining the pool would hang the whole run.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!open_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    // Perform side: waits until the worker is stopping.
    static void WaitForStop(DiskIOWorker* worker) {
        // Bounded for the same reason: a worker that is never asked to stop must not block the run
        // for good.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (worker->IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    bool Entered() const { return entered_; }

private:
    std::atomic<bool> open_{false};
    std::atomic<bool> entered_{false};
};

class DiskIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback does no completing itself; it wakes WaitFor, whose pump then calls
        // ProcessQueue on the test thread.
        queue_ = io_->RegisterQueue([this] { journal_.Notify(); });
        ASSERT_EQ(queue_, 0u);
    }
    // Ends the pools while the journal is still there to take the abort and delete lines of
    // leftover jobs.
    void TearDown() override { io_.reset(); }

    // Waits for pred while completing on this thread.
    template <class Pred>
    bool Pump(Pred pred) {
        // Tests that must see a complete line need Pump; a bare WaitFor is enough for lines
        // written on disk threads, such as perform and finish.
        return journal_.WaitFor(pred, [this] { io_->ProcessQueue(queue_); });
    }
    // Builds a job without queueing it, for tests that need a pointer to it before the pool takes
    // ownership.
    std::unique_ptr<ProbeJob> Job(const std::string& name, ProbeJob::Options options = {}) {
        return std::make_unique<ProbeJob>(&journal_, io_.get(), name, std::move(options));
    }
    void Queue(int64_t drive, const std::string& name, ProbeJob::Options options = {}) {
        io_->QueueJob(Job(name, std::move(options)), drive, true);
    }

    // Before the pools and after them: their threads write to it.
    LineCapture log_;
    DiskJournal journal_;
    std::unique_ptr<DiskIO> io_ = std::make_unique<DiskIO>(Settings());
    uint32_t queue_ = 0;
};

TEST_F(DiskIOTest, JobsGoRoundRobinOrToTheirPreferredWorker) {
    const int64_t drive = io_->CreateAnonymousPool(3, false);
    ASSERT_EQ(io_->GetPoolSize(drive), 3u);
    // A fresh pool starts one past the first worker.
    for (int i = 0; i < 4; ++i) Queue(drive, "rr" + std::to_string(i));
    // An index inside the pool is taken as it is; 5 and -5 name no worker of the three and go to
    // the last, index 2.
    const struct {
        int64_t preferred;
        int worker;
    } pinned[] = {{0, 0}, {2, 2}, {5, 2}, {-5, 2}};
    for (const auto& p : pinned) {
        ProbeJob::Options options;
        options.preferred = p.preferred;
        Queue(drive, "pin" + std::to_string(p.preferred), options);
    }
    // Waiting for every completion first means that all perform lines are in the journal, so the
    // checks below need no waiting.
    for (const char* name : {"rr0", "rr1", "rr2", "rr3", "pin0", "pin2", "pin5", "pin-5"})
        ASSERT_TRUE(Pump([&] { return journal_.Has(std::string("complete ") + name); })) << name;
    for (const char* expected :
         {"perform rr0@1", "perform rr1@2", "perform rr2@0", "perform rr3@1", "perform pin0@0", "perform pin2@2",
          "perform pin5@2", "perform pin-5@2"})
        EXPECT_TRUE(journal_.Has(expected)) << expected;
}

TEST_F(DiskIOTest, FoldersOfOneDriveShareAGrowingPool) {
    // Two directories side by side in the temporary area, expected to lie on one volume and so to
    // map to one drive id.
    testsupport::TempDir a("disk_io_a."), b("disk_io_b.");
    const int64_t first = io_->CreatePool(StorageType::Posix, a.path(), 1, false);
    EXPECT_NE(first, DiskIO::kServicePoolId);
    EXPECT_LT(first, DiskIO::kAnonymousPoolBase);
    EXPECT_EQ(io_->GetPoolSize(first), 1u);
    // The second folder on the same drive asks for more workers.
    EXPECT_EQ(io_->CreatePool(StorageType::Posix, b.path(), 2, false), first);
    EXPECT_EQ(io_->GetPoolSize(first), 2u);
    // Pools never shrink; a new id with size 0 still gets a worker.
    EXPECT_EQ(io_->CreatePool(StorageType::Posix, a.path(), 1, false), first);
    EXPECT_EQ(io_->GetPoolSize(first), 2u);
    int64_t fresh = 77;
    // EnsurePool takes the id from the caller instead of deriving it from a path, which is why an
    // empty path will do here.
    io_->EnsurePool(StorageType::Posix, fresh, std::string(), 0, false);
    EXPECT_EQ(io_->GetPoolSize(fresh), 1u);

    Queue(first, "on-drive");
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete on-drive"); }));
    io_->DestroyPool(first);
    // A destroyed pool answers like an unknown id, with size 0.
    EXPECT_EQ(io_->GetPoolSize(first), 0u);
    io_->DestroyPool(first);  // unknown ids do nothing
}

TEST_F(DiskIOTest, AnonymousPoolsStayOutOfTheDriveLoads) {
    std::set<int64_t> ids;
    for (int i = 0; i < 16; ++i) {
        const int64_t id = io_->CreateAnonymousPool(1, false);
        EXPECT_GE(id, DiskIO::kAnonymousPoolBase);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    const std::map<int64_t, double> loads = io_->GetDrivesLoad();
    // The service pool is listed although no test code created it: it comes with the DiskIO
    // object.
    EXPECT_EQ(loads.count(DiskIO::kServicePoolId), 1u);
    for (const auto& [id, load] : loads) EXPECT_LT(id, DiskIO::kAnonymousPoolBase);
    // Unknown ids answer 0.
    EXPECT_EQ(io_->GetLoad(12345), 0.0);
    EXPECT_EQ(io_->GetJobsCount(12345), 0);
    EXPECT_EQ(io_->GetPoolType(12345), 0);
    EXPECT_FALSE(io_->WakePool(12345));
    // WakePool reports whether the pool exists, hence false for 12345 and true for an id created
    // above.
    EXPECT_TRUE(io_->WakePool(*ids.begin()));
}

TEST_F(DiskIOTest, ATaskDroppedWithItsPoolRunsOnceWithTrue) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    ProbeJob::Options hold;
    // Occupies the only worker until the pool is stopping, so the two tasks queued behind it
    // cannot have started when the pool is destroyed.
    hold.during = [] { Gate::WaitForStop(ProbeJob::PerformingOn()); };
    Queue(drive, "hold", hold);
    std::atomic<int> runs{0};
    // The task returns its own argument, so the future shows which way it was run: true when
    // dropped, false when run normally.
    std::future<bool> dropped = io_->RunAsync<bool>(drive, std::function<bool(bool)>([&](bool cancelled) {
                                                        ++runs;
                                                        return cancelled;
                                                    }));
    std::future<void> droppedVoid = io_->RunAsync<void>(drive, std::function<void(bool)>([&](bool cancelled) {
                                                            EXPECT_TRUE(cancelled);
                                                            ++runs;
                                                        }));
    // Only once hold is running is it certain that the tasks are still queued behind it when the
    // pool goes.
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform hold@0"); }));
    io_->DestroyPool(drive);
    ASSERT_EQ(dropped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(dropped.get());
    // Returns because a dropped void task is still run and its promise fulfilled; a task thrown
    // away would leave a broken promise, and get would throw.
    droppedVoid.get();
    // One run for each of the two tasks: neither lost nor run a second time during shutdown.
    EXPECT_EQ(runs.load(), 2);

    // One that runs learns it ran on the disk thread.
    const int64_t other = io_->CreateAnonymousPool(1, false);
    std::future<bool> ran = io_->RunAsync<bool>(other, std::function<bool(bool)>([&](bool cancelled) {
                                                    // GetCurrentWorker is null off the disk threads, so
                                                    // true here needs both a normal run and a disk
                                                    // thread.
                                                    return !cancelled && io_->GetCurrentWorker() != nullptr;
                                                }));
    ASSERT_EQ(ran.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(ran.get());
}

// A job still running while its pool is destroyed stays tied to its worker
// (its requests must reach it) until the thread has been joined.
TEST_F(DiskIOTest, AStoppingThreadKeepsItsWorkerUntilJoined) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    ProbeJob::Options hold;
    hold.during = [this] {
        // Looked up before and after the stop request; the two must match, because ends of
        // asynchronous requests are delivered through this worker.
        DiskIOWorker* self = io_->GetCurrentWorker();
        if (self != nullptr) Gate::WaitForStop(self);
        journal_.Add(self != nullptr && io_->GetCurrentWorker() == self ? "still own worker" : "lost worker");
    };
    Queue(drive, "hold", hold);
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform hold@0"); }));
    io_->DestroyPool(drive);
    // No waiting needed: DestroyPool has joined the thread, so the job has already written its
    // line.
    EXPECT_TRUE(journal_.Has("still own worker"));
}

TEST_F(DiskIOTest, AJobForADriveWithoutAPoolRunsOnTheServicePool) {
    log_.Take();
    std::atomic<int64_t> ranOn{0};
    std::future<void> done = io_->RunAsync<void>(4242, std::function<void(bool cancelled)>([&](bool cancelled) {
                                                     EXPECT_FALSE(cancelled);
                                                     DiskIOWorker* worker = io_->GetCurrentWorker();
                                                     // 0 stands for no worker at all, so a task run off
                                                     // the disk threads would fail the comparison below.
                                                     ranOn = worker ? worker->GetDriveId() : 0;
                                                 }));
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(ranOn.load(), DiskIO::kServicePoolId);
    EXPECT_TRUE(log_.Saw("no pool for drive 4242"));
}

// A job of a pool being destroyed queues work on another pool: destroying
// must not hold the pools lock while it joins.
TEST_F(DiskIOTest, DestroyingAPoolLetsItsJobsQueueElsewhere) {
    const int64_t doomed = io_->CreateAnonymousPool(1, false);
    const int64_t other = io_->CreateAnonymousPool(1, false);
    ProbeJob::Options requeue;
    requeue.during = [&] {
        // Waiting for the stop puts the Queue call inside DestroyPool. Were the pools lock held
        // there, this thread would wait for the lock and the destroyer for this thread.
        Gate::WaitForStop(ProbeJob::PerformingOn());
        Queue(other, "follow-up");
    };
    Queue(doomed, "requeue", requeue);
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform requeue@0"); }));
    io_->DestroyPool(doomed);
    // The follow-up job refers to nothing of the destroyed pool and completes as usual on the
    // other one.
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete follow-up"); }));
}

TEST_F(DiskIOTest, ServiceThreadsDrainOnStopAndTakeNothingAfter) {
    Gate gate;
    ProbeJob::Options held;
    held.during = [&] { gate.Wait(); };
    // Holds the service thread so that the three jobs behind it are still waiting when the stop
    // arrives.
    Queue(DiskIO::kServicePoolId, "first", held);
    for (int i = 0; i < 3; ++i) Queue(DiskIO::kServicePoolId, "queued" + std::to_string(i));
    ASSERT_TRUE(journal_.WaitFor([&] { return gate.Entered(); }));
    // Stopping waits for the queue to drain, which needs the gate opened; called on the test
    // thread it would sit there until the gate's deadline.
    std::thread stopper([&] { io_->StopServiceThreads(); });
    gate.Open();
    stopper.join();
    // Unlike DestroyPool, which drops waiting tasks, stopping the service threads runs what was
    // queued before the stop.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(journal_.Has("perform queued" + std::to_string(i) + "@0"));

    std::future<bool> late = io_->RunAsync<bool>(DiskIO::kServicePoolId,
                                                 std::function<bool(bool)>([](bool cancelled) { return cancelled; }));
    ASSERT_EQ(late.wait_for(kDeadline), std::future_status::ready);
    // Work that arrives after the stop is not left hanging: the task is run at once as cancelled,
    // so its future becomes ready.
    EXPECT_TRUE(late.get());
}

TEST_F(DiskIOTest, RequestEndsTheOtherSideCannotTieToAJobAreIgnored) {
    log_.Take();
    io_->EndRequest(99);     // never begun
    // A request is tied to the job its disk thread is running. The test thread has none, so key
    // 100 is never entered and its end below is as unknown as that of 99.
    io_->BeginRequest(100);  // not on a disk thread
    io_->EndRequest(100);
    const std::vector<std::string> lines = log_.Take();
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("request 100 begun off a disk job, ignored"));
    EXPECT_TRUE(has("end of request 99 that was never begun, ignored"));
    EXPECT_TRUE(has("end of request 100 that was never begun, ignored"));
}

// A sleeping disk thread waits 5 s for a wake; jobs queued under a batch
// wait for the batch's end, for kMaxHeld of their own thread's, or, when the
// caller may wait for the result, for nothing.
TEST_F(DiskIOTest, ABatchWakesItsThreadsAtItsEndOrWhenFull) {
    const int64_t drive = io_->CreateAnonymousPool(2, false);
    // Each thread takes a job and goes back to sleep.
    auto settle = [&](const std::string& name) {
        Queue(drive, name + "-a");
        Queue(drive, name + "-b");
        ASSERT_TRUE(Pump([&] { return journal_.Has("complete " + name + "-a") && journal_.Has("complete " + name + "-b"); }));
        // Time for both threads to fall asleep. One still awake would find the next job without
        // being woken, and the checks that a job is held would fail.
        std::this_thread::sleep_for(50ms);
    };
    auto performed = [&](const std::string& name) {
        const std::vector<std::string> events = journal_.Events();
        // The worker's index does not matter here, so the prefix is matched; the @ keeps full1
        // from matching full10.
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind("perform " + name + "@", 0) == 0; });
    };
    settle("warm");
    std::chrono::steady_clock::time_point ended;
    {
        Worker::WakeBatch batch;
        Queue(drive, "held0");
        Queue(drive, "held1");
        std::this_thread::sleep_for(300ms);
        // Checked before the task below is queued, since the thread woken for that task may pick
        // up held jobs as well.
        EXPECT_FALSE(performed("held0"));
        EXPECT_FALSE(performed("held1"));
        // A task's result may be waited for here: its thread is woken at once.
        std::future<bool> task = io_->RunAsync<bool>(drive, std::function<bool(bool)>([](bool cancelled) {
                                                         return !cancelled;
                                                     }));
        // The batch is still open, so 2 s tells an immediate wake from the thread waking by itself
        // after 5 s.
        ASSERT_EQ(task.wait_for(2s), std::future_status::ready);
        EXPECT_TRUE(task.get());
        // Taken just before the batch ends; finishing within 2 s of it shows that the end of the
        // batch woke the threads and not their own timeout.
        ended = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete held0") && journal_.Has("complete held1"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);

    // Jobs go to the two threads in turn: kMaxHeld in all is half a count
    // for each thread and stays held; twice as many fill both.
    constexpr size_t kHeld = Worker::WakeBatch::kMaxHeld;
    auto all = [&](const std::string& name, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (!performed(name + std::to_string(i))) return false;
        return true;
    };
    settle("spread");
    {
        Worker::WakeBatch batch;
        // The limit is counted per thread: kHeld jobs over two threads are kHeld / 2 for each, so
        // neither is woken while the batch is open.
        for (size_t i = 0; i < kHeld; ++i) Queue(drive, "half" + std::to_string(i));
        std::this_thread::sleep_for(300ms);
        for (size_t i = 0; i < kHeld; ++i) EXPECT_FALSE(performed("half" + std::to_string(i))) << i;
    }
    for (size_t i = 0; i < kHeld; ++i)
        ASSERT_TRUE(Pump([&] { return journal_.Has("complete half" + std::to_string(i)); })) << i;

    settle("again");
    {
        Worker::WakeBatch batch;
        // Now each thread gets kHeld jobs and reaches the limit.
        for (size_t i = 0; i < 2 * kHeld; ++i) Queue(drive, "full" + std::to_string(i));
        const auto start = std::chrono::steady_clock::now();
        // Still inside the batch, so the wakes can only come from the full counts; nothing is
        // completed yet, as perform lines are enough.
        EXPECT_TRUE(journal_.WaitFor([&] { return all("full", 2 * kHeld); }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    for (size_t i = 0; i < 2 * kHeld; ++i)
        ASSERT_TRUE(Pump([&] { return journal_.Has("complete full" + std::to_string(i)); })) << i;
}

// The core thread's cycles hold their wakes from one cycle to the next for
// kHoldMicros after the first, and give them all up before the loop sleeps.
TEST_F(DiskIOTest, CycleWakesHoldAcrossCyclesUntilTheHoldEndsOrTheLoopSleeps) {
    const int64_t drive = io_->CreateAnonymousPool(2, false);
    auto settle = [&](const std::string& name) {
        Queue(drive, name + "-a");
        Queue(drive, name + "-b");
        ASSERT_TRUE(Pump([&] { return journal_.Has("complete " + name + "-a") && journal_.Has("complete " + name + "-b"); }));
        // As in the batch test, the threads must be asleep before jobs are queued, or they would
        // run them without a wake.
        std::this_thread::sleep_for(50ms);
    };
    auto performed = [&](const std::string& name) {
        const std::vector<std::string> events = journal_.Events();
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind("perform " + name + "@", 0) == 0; });
    };
    constexpr uint64_t kHold = DiskIO::CycleWakes::kHoldMicros;
    DiskIO::CycleWakes wakes;

    settle("warm");
    // Cycle times are plain microsecond values handed in by the caller, so the hold is tested
    // without depending on the real clock.
    const uint64_t first = 1000000;
    wakes.BeginCycle(first);
    Queue(drive, "cycle0");
    // One microsecond short of the hold, the last moment at which the wakes are still kept.
    wakes.EndCycle(first + kHold - 1);
    // The next cycle starts later than the hold allows, yet counts from the first.
    wakes.BeginCycle(first + 10 * kHold);
    Queue(drive, "cycle1");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(performed("cycle0"));
    EXPECT_FALSE(performed("cycle1"));
    // Exactly kHold after the first cycle began, so the wakes go out. Counted from the second
    // cycle's start, first + 10 * kHold, the hold would not be over.
    wakes.EndCycle(first + kHold);
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete cycle0") && journal_.Has("complete cycle1"); }));

    settle("again");
    // The same start time serves again because the release above ended the earlier hold; a new one
    // begins with this cycle.
    wakes.BeginCycle(first);
    Queue(drive, "before-sleep");
    wakes.EndCycle(first);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(performed("before-sleep"));
    // Stands for the loop going to sleep. Without it no further EndCycle would come, and the job
    // would wait for the thread's own timeout.
    wakes.Release();
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete before-sleep"); }));

    // A batch of one cycle's own still wakes at its end; held wakes stay held.
    settle("nested");
    wakes.BeginCycle(first);
    Queue(drive, "held");
    {
        // An inner batch gives up its own wakes when its scope ends and does not hand them to the
        // cycle's hold.
        Worker::WakeBatch inner;
        Queue(drive, "inner");
    }
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete inner"); }));
    EXPECT_FALSE(performed("held"));
    wakes.Release();
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete held"); }));
}

class RepeatRingTest : public DiskIOTest {
protected:
    void SetUp() override {
        // The object is replaced before the base SetUp runs, because that registers the completion
        // queue on io_; the other way round the queue would vanish with the old object.
        io_ = std::make_unique<DiskIO>(Settings(2));
        DiskIOTest::SetUp();
    }
    // A repeatable job that stays in flight after Perform until the test calls EndRequest with the
    // same key.
    static ProbeJob::Options Read(uint64_t key) {
        ProbeJob::Options options;
        options.repeatable = true;
        options.requestKey = key;
        return options;
    }
};

TEST_F(RepeatRingTest, AFullRingHoldsRepeatableJobsButNotOthers) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    // With room for two, reads 1 and 2 are issued and read 3 waits. The plain job queued behind it
    // needs no room and overtakes it.
    for (uint64_t key = 1; key <= 3; ++key) Queue(drive, "read" + std::to_string(key), Read(key));
    Queue(drive, "plain");
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete plain"); }));
    EXPECT_TRUE(journal_.Has("perform read1@0"));
    EXPECT_TRUE(journal_.Has("perform read2@0"));
    EXPECT_FALSE(journal_.Has("perform read3@0"));

    // Ends the second read before the first: requests may end in any order, and whichever does
    // makes room for the next.
    io_->EndRequest(2);
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete read2") && journal_.Has("perform read3@0"); }));
    // The third read was issued only once the second left the ring.
    EXPECT_LT(journal_.IndexOf("finish read2"), journal_.IndexOf("perform read3@0"));
    EXPECT_FALSE(journal_.Has("finish read1"));
    io_->EndRequest(1);
    // Allowed because the wait above saw read3 perform, and a job begins its request before it
    // writes that line.
    io_->EndRequest(3);
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete read1") && journal_.Has("complete read3"); }));
    // Once per job, although the worker goes over its ring several times while other reads are in
    // flight.
    EXPECT_EQ(journal_.CountOf("finish read1"), 1u);
    // The thread lowers its count after the pass that handed the jobs over.
    EXPECT_TRUE(journal_.WaitFor([&] { return io_->GetJobsCount(drive) == 0; }));
}

TEST_F(RepeatRingTest, FinishPerformMayPassTheJobOn) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    ProbeJob::Options options = Read(5);
    options.finishResult = false;
    auto job = Job("handed-on", options);
    // Taken before the move, since the unique_ptr is empty afterwards and the test has to delete
    // the job.
    ProbeJob* raw = job.get();
    io_->QueueJob(std::move(job), drive, true);
    // The request must have begun before it is ended, or the end would be ignored and the job
    // would stay in the ring.
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform handed-on@0"); }));
    io_->EndRequest(5);
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("finish handed-on"); }));
    // A count of 0 means that the worker has let go of the job, so a deletion by the worker would
    // already be in the journal.
    ASSERT_TRUE(journal_.WaitFor([&] { return io_->GetJobsCount(drive) == 0; }));
    EXPECT_FALSE(journal_.Has("complete handed-on"));
    EXPECT_FALSE(journal_.Has("delete handed-on"));
    // The test owns the job now, because FinishPerform returned false; nobody else deletes it.
    delete raw;
}

TEST_F(RepeatRingTest, StopWithoutDrainAbortsReadsInFlightAndWaitsForTheirEnds) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    Queue(drive, "a", Read(11));
    Queue(drive, "b", Read(12));
    // One thread runs the jobs in queue order, so a has been issued as well once b has.
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform b@0"); }));
    std::atomic<bool> destroyed{false};
    // DestroyPool does not return while a read is in flight, so it runs on a thread of its own and
    // the test thread stays free to end the reads.
    std::thread destroyer([&] {
        io_->DestroyPool(drive);
        destroyed = true;
    });
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("abort a") && journal_.Has("abort b"); }));
    io_->EndRequest(11);
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("delete a"); }));
    // One of the two reads is still open, and the pool must not go while its end can still arrive.
    EXPECT_FALSE(destroyed.load());
    io_->EndRequest(12);
    destroyer.join();
    EXPECT_EQ(journal_.CountOf("abort a"), 1u);
    EXPECT_EQ(journal_.CountOf("abort b"), 1u);
    EXPECT_TRUE(journal_.Has("delete b"));
    // Aborted reads are deleted when their requests end, without being finished or completed.
    EXPECT_FALSE(journal_.Has("finish a"));
    EXPECT_FALSE(journal_.Has("complete b"));
}

// With a read in flight and nothing else to do the thread sleeps until the
// read ends instead of polling its ring.
TEST_F(RepeatRingTest, AThreadWaitingForReadsUsesNoProcessorTime) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    std::atomic<pthread_t> thread{};
    ProbeJob::Options read = Read(21);
    // Runs on the disk thread and so records the id of the thread whose processor time is
    // measured.
    read.during = [&] { thread = pthread_self(); };
    Queue(drive, "slow", read);
    // These wait for room in the ring (of 2), signalled and in the batch.
    for (uint64_t key = 22; key <= 24; ++key) Queue(drive, "more" + std::to_string(key), Read(key));
    // Read 21 and read 22 now fill the ring, leaving 23 and 24 waiting for room.
    ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform more22@0"); }));
    ASSERT_TRUE(journal_.WaitFor([&] { return thread.load() != pthread_t{}; }));
    clockid_t clock;
    // The clock belongs to a live thread, so it is used only while the pool exists.
    ASSERT_EQ(pthread_getcpuclockid(thread.load(), &clock), 0);
    auto cpu = [&] {
        timespec ts{};
        clock_gettime(clock, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto before = cpu();
    // A polling thread would use up to 500 ms of processor time here; a sleeping one stays far
    // below the 100 ms allowed.
    std::this_thread::sleep_for(500ms);
    const auto used = cpu() - before;
    EXPECT_LT(used, 100ms) << std::chrono::duration_cast<std::chrono::microseconds>(used).count() << " us";
    // Ending 21 makes room for 23, and ending 22 for 24, so each pass first waits until the job
    // has been issued before it ends the request.
    for (uint64_t key = 21; key <= 24; ++key) {
        const std::string name = key == 21 ? "slow" : "more" + std::to_string(key);
        ASSERT_TRUE(journal_.WaitFor([&] { return journal_.Has("perform " + name + "@0"); }));
        io_->EndRequest(key);
        ASSERT_TRUE(Pump([&] { return journal_.Has("complete " + name); }));
    }
}

// Reads through the asynchronous handles end on the I/O threads and finish
// on the disk thread that issued them.
TEST_F(DiskIOTest, AsynchronousReadsFinishOnTheirDiskThread) {
    testsupport::TempDir dir("disk_io_read.");
    const std::string path = dir / "data";
    ASSERT_TRUE(testsupport::WriteFile(path, std::string(8192, 'r')));
    const int64_t drive = io_->CreatePool(StorageType::Posix, dir.path(), 1, false);

    class ReadJob : public Worker::Job {
    public:
        ReadJob(DiskIO* io, std::string path, DiskJournal* journal) : io_(io), path_(std::move(path)), j_(journal) {
            SetCompletionQueue(0);
        }
        // Repeatable, so the job stays with its disk thread after Perform and is finished there
        // once the read has ended.
        bool IsRepeatable() const override { return true; }
        bool Perform() override {
            handle_ = std::make_unique<AsyncFileHandle>(path_, io_);
            // Started on the disk thread inside the job, which is what ties the request to it. If
            // Open fails nothing is read and the expected line never appears.
            if (handle_->Open(OpenMode::Read)) handle_->ReadAt(buffer_, sizeof buffer_, 0, &result_);
            return true;
        }
        bool FinishPerform() override {
            // Noted here because Complete runs on the test thread, where the current worker is
            // null.
            finishedOn_ = io_->GetCurrentWorker();
            handle_.reset();
            return true;
        }
        bool Complete() override {
            j_->Add(std::string("read ") + std::to_string(result_.count) + " " +
                    (finishedOn_ != nullptr ? "on disk thread" : "elsewhere") + " " +
                    (buffer_[0] == 'r' && buffer_[sizeof buffer_ - 1] == 'r' ? "data ok" : "data wrong"));
            return true;
        }

    private:
        DiskIO* io_;
        std::string path_;
        DiskJournal* j_;
        std::unique_ptr<AsyncFileHandle> handle_;
        // A member and not a local of Perform, since the read writes to it after Perform has
        // returned. The zeros make bytes that were not read show up as wrong data.
        char buffer_[8192] = {};
        IOResult result_;
        DiskIOWorker* finishedOn_ = nullptr;
    };
    io_->QueueJob(std::make_unique<ReadJob>(io_.get(), path, &journal_), drive, true);
    ASSERT_TRUE(Pump([&] { return journal_.Has("read 8192 on disk thread data ok"); }));
}

TEST_F(DiskIOTest, DiskThreadsCountTheirTrafficAndWeights) {
    const int64_t drive = io_->CreateAnonymousPool(1, false);
    std::atomic<bool> ownCounter{false};
    Gate gate;
    // These three finish before the gated job starts, as the pool has one thread.
    for (int32_t weight : {1, 1, 4}) {
        ProbeJob::Options options;
        options.weight = weight;
        options.during = [&] {
            DiskIOWorker* worker = io_->GetCurrentWorker();
            // Compares addresses and not values: traffic on a disk thread has to go to the counter
            // inside its own worker's statistics.
            ownCounter = worker != nullptr && &CurrentDiskTraffic() == &worker->GetStats().traffic;
        };
        Queue(drive, "w" + std::to_string(weight), options);
    }
    ProbeJob::Options running;
    running.weight = 2;
    // Keeps the fourth job inside Perform so that its weight counts as in progress while the load
    // is read.
    running.during = [&] { gate.Wait(); };
    Queue(drive, "running", running);
    ASSERT_TRUE(journal_.WaitFor([&] { return gate.Entered(); }));
    EXPECT_TRUE(ownCounter.load());
    io_->LogLoad();
    // Finished 1 + 1 + 4 and 2 in progress.
    EXPECT_EQ(io_->GetIOLoad(drive), 8);
    gate.Open();
    // Waits until the job no longer uses gate, a local that is gone before TearDown ends the pool.
    ASSERT_TRUE(Pump([&] { return journal_.Has("complete running"); }));
}

TEST(DiskIOWorkerTest, ThreadNamesCarryDriveAndIndex) {
    // Never dereferenced: only the digits of the address go into the name, so any value will do.
    const void* worker = reinterpret_cast<const void*>(uintptr_t{0x12345abc});
    // The name holds the low 16 bits of the address and of the drive id and the low 8 bits of the
    // index: 0x12345abc gives 5abc, 0x1000f3 gives 00f3, 0x1ff gives ff.
    const struct {
        int64_t drive;
        uint64_t index;
        const char* name;
    } cases[] = {
        {-2, 0, "dw 5abc:serv:00"},
        {0x1000f3, 0, "dw 5abc:00f3:00"},
        {DiskIO::kAnonymousPoolBase + 0x2a, 0x1ff, "dw 5abc:002a:ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskIOWorker::ThreadName(worker, c.drive, c.index), c.name);
        // Linux limits a thread name to 15 characters and a terminating zero, which these names
        // fill exactly.
        EXPECT_LT(DiskIOWorker::ThreadName(worker, c.drive, c.index).size(), 16u);
    }
}

TEST(DiskIOWorkerTest, RepeatCapacityIsClamped) {
    const struct {
        int requested;
        // The least is 1, since a ring without room could never issue a repeatable job; the most
        // is 1024.
        uint64_t capacity;
    } cases[] = {{-7, 1}, {0, 1}, {1, 1}, {32, 32}, {1024, 1024}, {5000, 1024}};
    for (const auto& c : cases) {
        EXPECT_EQ(DiskIOWorker::ClampRepeatCapacity(c.requested), c.capacity) << c.requested;
        // The same value is also sent through the settings, to check that a worker created by a
        // pool applies the clamp.
        DiskIO io(Settings(c.requested));
        int64_t drive = 5;
        DiskIO::Pool& pool = io.EnsurePool(StorageType::Posix, drive, std::string(), 1, false);
        EXPECT_EQ(pool.workers[0]->GetRepeatCapacity(), c.capacity) << c.requested;
    }
}

// Jobs whose own ordering is no strict order still leave a batch with every
// entry once; a consistent order is kept stably.
TEST(DiskIOWorkerTest, BatchOrderIsDefinedForAnyAnswer) {
    struct OrderJob : Worker::Job {
        OrderJob(int id, int rank, std::function<bool(const OrderJob&, const OrderJob&)>* rule)
            : id(id), rank(rank), rule(rule) {}
        bool Perform() override { return true; }
        bool Complete() override { return true; }
        // The cast holds because the batches below contain nothing but OrderJobs.
        bool ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const override {
            return (*rule)(*this, static_cast<const OrderJob&>(*other));
        }
        int id;
        int rank;
        std::function<bool(const OrderJob&, const OrderJob&)>* rule;
    };
    using Rule = std::function<bool(const OrderJob&, const OrderJob&)>;
    // By rank, id 4 (rank 0) comes first, then 1 and 3, then 0 and 2, equal ranks in queue order.
    // If every job wants to go first, each later one passes all before it. In the cyclic rule 0
    // precedes 1, 1 precedes 2 and 2 precedes 0, so no order satisfies it.
    const struct {
        const char* name;
        Rule rule;
        std::vector<int> ranks;
        std::vector<int> expected;  // ids in order; empty: any permutation
    } cases[] = {
        {"never", [](const OrderJob&, const OrderJob&) { return false; }, {3, 1, 2}, {0, 1, 2}},
        {"by rank, stable", [](const OrderJob& a, const OrderJob& b) { return a.rank < b.rank; }, {2, 1, 2, 1, 0},
         {4, 1, 3, 0, 2}},
        {"always", [](const OrderJob&, const OrderJob&) { return true; }, {0, 0, 0, 0}, {3, 2, 1, 0}},
        {"cyclic", [](const OrderJob& a, const OrderJob& b) { return (a.rank + 1) % 3 == b.rank; },
         {0, 1, 2, 0, 1, 2, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The jobs keep a pointer to this copy, so it has to live until the batch is gone.
        Rule rule = c.rule;
        std::vector<DiskIOWorker::BatchEntry> batch(c.ranks.size());
        for (size_t i = 0; i < c.ranks.size(); ++i)
            batch[i].job = std::make_unique<OrderJob>(static_cast<int>(i), c.ranks[i], &rule);
        // std::sort is undefined for a comparison that is no strict weak order, so answers like
        // always and cyclic must not reach it unguarded.
        DiskIOWorker::SortBatch(batch.data(), batch.size());
        std::vector<int> ids;
        for (auto& e : batch) ids.push_back(static_cast<OrderJob&>(*e.job).id);
        if (!c.expected.empty()) {
            EXPECT_EQ(ids, c.expected);
        } else {
            std::sort(ids.begin(), ids.end());
            // Sorted, the ids must be exactly 0, 1, 2 and so on: a lost or doubled entry would
            // break the sequence.
            for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i));
        }
    }
}

TEST(DiskIOWorkerTest, LowPriorityThreadsRunInTheIdleClass) {
    for (bool low : {false, true}) {
        SCOPED_TRACE(low);
        // Declared before io, so it is destroyed after it and can still take lines from the pool's
        // threads.
        LineCapture log;
        DiskIO io(nullptr, low);
        std::promise<long> seen;
        std::future<long> value = seen.get_future();
        io.RunAsync<void>(DiskIO::kServicePoolId, std::function<void(bool)>([&](bool) {
                              // Asked on the disk thread itself: the first argument selects a
                              // single thread, and 0 means the calling one.
                              seen.set_value(::syscall(SYS_ioprio_get, 1, 0));
                          }));
        ASSERT_EQ(value.wait_for(kDeadline), std::future_status::ready);
        const long prio = value.get();
        ASSERT_GE(prio, 0) << std::strerror(errno);
        // The class sits above the low 13 bits of the value, and class 3 is idle, so a low
        // priority thread reports at least 3 << 13 = 24576.
        EXPECT_EQ((prio >> 13) == 3, low) << prio;
        EXPECT_TRUE(log.Saw(low ? "priority = low" : "priority = normal"));
    }
}

}  // namespace
