/*
 * Checks a single Worker, the order rules of its jobs, and the completion queues that bring
 * finished jobs back to their owner. Jobs write into a Journal when they are performed, completed
 * and destroyed, and the tests wait on it and compare the lists. In the Worker tests a Completer
 * stands at the end of the path: InlineCompleter finishes a job on the worker thread or refuses
 * it, while WorkCompleter holds it until the owner calls ProcessQueue. Ownership moves with a
 * unique_ptr passed by reference: null afterwards means taken, non-null means refused. The Journal
 * has to outlive its jobs, since even their destructors write to it.
 */
#include "fs/Worker.h"

#include "fs/CompletionQueue.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "jobs-monitor/JobTestSupport.h"
#include "support/Deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Shared record of what happened to the jobs of one test.
struct Journal {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> performed;
    std::vector<int> completed;
    std::vector<int> destroyed;

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        // pred runs with m held, so it may read the lists directly but must not call Add. False
        // means the deadline passed.
        return cv.wait_for(lock, kDeadline, [&] { return pred(); });
    }
    // list has to be one of this Journal's own vectors, since m guards just those. Notifying on
    // each entry lets WaitFor look at its condition again.
    void Add(std::vector<int>& list, int id) {
        std::lock_guard<std::mutex> lock(m);
        list.push_back(id);
        cv.notify_all();
    }
};

class RecordingJob : public Worker::Job {
public:
    RecordingJob(Journal* j, int id, bool performResult = true)
        : j_(j), id_(id), result_(performResult) {
        // A worker treats a job without a completion queue as a fatal error. InlineCompleter
        // ignores the number, so 0 serves.
        SetCompletionQueue(0);
    }
    // Recording the deletion lets tests tell a dropped job, which is destroyed without being
    // completed, from a finished one.
    ~RecordingJob() override { j_->Add(j_->destroyed, id_); }
    bool Perform() override {
        j_->Add(j_->performed, id_);
        return result_;
    }
    bool Complete() override {
        j_->Add(j_->completed, id_);
        return true;
    }

private:
    Journal* j_;
    int id_;
    bool result_;
};

// Blocks its worker until released.
class RecordingGateJob : public RecordingJob {
public:
    RecordingGateJob(Journal* j, int id) : RecordingJob(j, id) {}
    bool Perform() override {
        {
            std::unique_lock<std::mutex> lock(m_);
            running_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, kDeadline, [&] { return open_; });
        }
        // Recorded after the gate has opened, so performed stays empty while the worker is held;
        // use WaitRunning to learn that the pass has begun.
        return RecordingJob::Perform();
    }
    // Shares the condition variable with the wait in Perform. Both sides use notify_all and check
    // their own flag, so neither can swallow the other's signal.
    bool WaitRunning() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kDeadline, [&] { return running_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    bool open_ = false;
};

// Completes on the worker thread, or refuses every job like a closed queue.
class InlineCompleter : public Worker::Completer {
public:
    explicit InlineCompleter(bool accept = true) : accept_(accept) {}
    void Complete(std::unique_ptr<Worker::Job>& job) override {
        // Leaving the pointer set is how a completer refuses; deleting the job is then up to the
        // worker.
        if (!accept_) return;
        if (job->Complete()) job.reset();
        else job.release();
    }

private:
    bool accept_;
};

// Takes ownership of raw and expects the worker to accept it. For a worker that refuses jobs, call
// Queue directly; here the job would be deleted and the check would fail.
void QueueNew(Worker& w, Worker::Job* raw, bool signal = true) {
    std::unique_ptr<Worker::Job> job(raw);
    w.Queue(job, signal);
    EXPECT_EQ(job, nullptr);
}

TEST(WorkerTest, JobsFromSeveralThreadsAllRunAndComplete) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    w.Start();
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) QueueNew(w, new RecordingJob(&j, t * kPerThread + i));
        });
    for (auto& t : threads) t.join();
    // Deletion is the last thing to happen to a job, so once all 800 are destroyed the other two
    // lists are final as well.
    ASSERT_TRUE(j.WaitFor([&] { return j.destroyed.size() == kThreads * kPerThread; }));
    w.Stop();
    EXPECT_EQ(j.performed.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(j.completed.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(w.GetJobsCount(), 0);
}

TEST(WorkerTest, OverflowKeepsQueueOrder) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    // Fifty more than the ring holds, queued before a thread can take any, so the surplus has to
    // go somewhere else.
    constexpr int kJobs = Worker::kRingSize + 50;  // queued before the thread exists
    for (int i = 0; i < kJobs; ++i) QueueNew(w, new RecordingJob(&j, i));
    // The count includes the jobs that did not fit into the ring.
    EXPECT_EQ(w.GetJobsCount(), kJobs);
    w.Start();
    ASSERT_TRUE(j.WaitFor([&] { return j.completed.size() == size_t{kJobs}; }));
    w.Stop();
    // Jobs from the overflow must not overtake those in the ring: number kRingSize has to run
    // right after number kRingSize - 1.
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(j.performed[i], i);
}

TEST(WorkerTest, UnsignalledJobRunsWithTheNextSignalledOneOrTick) {
    enum class Wake { kSignalledJob, kTick };
    for (Wake wake : {Wake::kSignalledJob, Wake::kTick}) {
        Journal j;
        InlineCompleter completer;
        Worker w("workers", &completer, false);
        w.Start();
        // Queued without a signal, so nothing tells a sleeping worker about it until the next line
        // does.
        QueueNew(w, new RecordingJob(&j, 1), false);
        if (wake == Wake::kSignalledJob) QueueNew(w, new RecordingJob(&j, 2), true);
        else w.Tick();
        const size_t expected = wake == Wake::kSignalledJob ? 2 : 1;
        ASSERT_TRUE(j.WaitFor([&] { return j.completed.size() == expected; }));
        w.Stop();
        // The unsignalled job was queued first and therefore runs first, whichever way the worker
        // was woken.
        EXPECT_EQ(j.performed.front(), 1);
    }
}

TEST(WorkerTest, PerformFalseLeavesJobAlone) {
    Journal j;
    InlineCompleter completer;
    auto* job = new RecordingJob(&j, 7, false);
    {
        Worker w("workers", &completer, false);
        w.Start();
        QueueNew(w, job);
        // A second job makes the wait possible: number 7 never completes, but once 8 has, the
        // worker is past 7.
        QueueNew(w, new RecordingJob(&j, 8));
        ASSERT_TRUE(j.WaitFor([&] { return j.completed.size() == 1; }));
        w.Stop();
        // The job left alone no longer counts as the worker's, even though it still exists.
        EXPECT_EQ(w.GetJobsCount(), 0);
    }
    EXPECT_EQ(j.performed, (std::vector<int>{7, 8}));
    EXPECT_EQ(j.destroyed, (std::vector<int>{8}));
    // After Perform returned false the job belongs to the test again. It is deleted after the
    // check of destroyed, because its destructor adds a 7 there.
    delete job;
}

TEST(WorkerTest, RefusedJobIsDeletedWithoutComplete) {
    Journal j;
    InlineCompleter completer(false);
    Worker w("workers", &completer, false);
    w.Start();
    QueueNew(w, new RecordingJob(&j, 1));
    ASSERT_TRUE(j.WaitFor([&] { return j.destroyed.size() == 1; }));
    w.Stop();
    // Refusal comes after the work: the job was performed, and just its Complete was skipped.
    EXPECT_EQ(j.performed.size(), 1u);
    EXPECT_TRUE(j.completed.empty());
}

TEST(WorkerTest, TrackedJobDeletedWithoutCompletionLeavesTheRunningTable) {
    Journal j;
    jobtest::TestClock clock;
    auto monitor = std::make_shared<JobActivityMonitor>(300, false, &clock);
    monitor->AddViewer();
    InlineCompleter refusing(false);
    Worker w("workers", &refusing, false);
    w.Start();
    auto* job = new RecordingJob(&j, 1);
    // Set before queueing, because afterwards the worker may run and delete the job at any moment.
    job->SetActivity(6, monitor);
    QueueNew(w, job);
    ASSERT_TRUE(j.WaitFor([&] { return j.destroyed.size() == 1; }));
    w.Stop();
    // Complete never ran, so the path that deletes a refused job has to take it out of the running
    // count itself.
    EXPECT_EQ(monitor->GetRunning(6), 0);
    EXPECT_TRUE(jobtest::Collected(*monitor).empty()) << "no dangling running entry";
}

struct StopCase {
    bool drain;
};

class WorkerStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(WorkerStopTest, PendingJobsAreDeletedOrDrained) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    w.SetDrainOnStop(GetParam().drain);
    w.Start();
    auto* gate = new RecordingGateJob(&j, 0);
    QueueNew(w, gate);
    // The worker must be inside the gate before the others are queued, or the stop could come
    // before the gate's pass and the counts would differ.
    ASSERT_TRUE(gate->WaitRunning());
    constexpr int kQueued = 40;
    for (int i = 1; i <= kQueued; ++i) QueueNew(w, new RecordingJob(&j, i));
    // Stop runs on its own thread so that this one can watch IsRunning and then open the gate.
    std::thread stopper([&] { w.Stop(); });
    // Let the gate's pass end only once the stop is under way.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (w.IsRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    gate->Open();
    stopper.join();
    std::lock_guard<std::mutex> lock(j.m);
    EXPECT_EQ(j.destroyed.size(), size_t{kQueued + 1});
    // Completion happens inline on the one worker thread, so both lists grow in step: each
    // performed job was completed, in the same order.
    EXPECT_EQ(j.completed, j.performed);
    if (GetParam().drain) {
        // The gate and the 40 behind it make 41.
        EXPECT_EQ(j.performed.size(), size_t{kQueued + 1});
    } else {
        // Only the pass that was running when the stop came is performed.
        EXPECT_EQ(j.performed, (std::vector<int>{0}));
    }
    EXPECT_EQ(w.GetJobsCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drain, WorkerStopTest, ::testing::Values(StopCase{false}, StopCase{true}));

TEST(WorkerTest, StopWithoutStartDeletesQueuedJobs) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    for (int i = 0; i < 3; ++i) QueueNew(w, new RecordingJob(&j, i));
    // No thread was ever started, so the stop itself has to delete what is queued.
    w.Stop();
    EXPECT_EQ(j.destroyed.size(), 3u);
    EXPECT_TRUE(j.performed.empty());
}

// A job queued after the stop would otherwise wait in the queue until the
// worker is destroyed, and whoever waits for it with it.
TEST(WorkerTest, StoppedWorkerRefusesJobs) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    w.Start();
    w.Stop();
    std::unique_ptr<Worker::Job> job(new RecordingJob(&j, 1));
    job->SetCompletionQueue(0);
    // Called directly and not through QueueNew, which would treat the refusal as a failure.
    w.Queue(job, true);
    ASSERT_NE(job, nullptr) << "the caller keeps a refused job";
    EXPECT_EQ(w.GetJobsCount(), 0);
    job.reset();
    EXPECT_EQ(j.destroyed.size(), 1u);
    EXPECT_TRUE(j.performed.empty());
    // Started again, it takes jobs.
    w.Start();
    QueueNew(w, new RecordingJob(&j, 2));
    ASSERT_TRUE(j.WaitFor([&] { return j.performed.size() == 1; }));
    w.Stop();
}

struct ActivityCase {
    int32_t first;
    int32_t second;
    int32_t expected;
};

class JobActivityTest : public ::testing::TestWithParam<ActivityCase> {};

TEST_P(JobActivityTest, SetActivityRules) {
    Journal j;
    RecordingJob job(&j, 0);
    job.SetActivity(GetParam().first, nullptr);
    job.SetActivity(GetParam().second, nullptr);
    // The first real activity sticks: 5 followed by 3 stays 5. The catch-all 15 and the value 0
    // count as not yet chosen, so a later real one replaces them, and neither displaces a real
    // one.
    EXPECT_EQ(job.GetActivity(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobActivityTest,
                         ::testing::Values(ActivityCase{15, 3, 3},  // catch-all is replaced
                                           ActivityCase{5, 3, 5},   // refused change
                                           ActivityCase{5, 15, 5},  // catch-all ignored
                                           ActivityCase{5, 0, 5},   // zero ignored
                                           ActivityCase{0, 6, 6}));

namespace ns {
// Sits in a nested namespace so that the expected name shows the full qualification.
struct NamedJob : RecordingJob {
    using RecordingJob::RecordingJob;
};
}  // namespace ns

TEST(WorkerJobTest, GetNameIsDemangledAndCached) {
    Journal j;
    ns::NamedJob job(&j, 0);
    const char* first = job.GetName();
    EXPECT_STREQ(first, "(anonymous namespace)::ns::NamedJob");
    // Compares the pointers, not the text: the second call has to return the stored string.
    EXPECT_EQ(job.GetName(), first);
}

class SeqJob : public Worker::OrderedJob {
public:
    using OrderedJob::OrderedJob;
    bool Perform() override { return true; }
    bool Complete() override { return true; }
};

TEST(WorkerJobTest, OrderedJobsCompleteInNumberOrder) {
    // The first value is the next number to hand out, the second the number whose turn it is to
    // complete.
    Worker::OrderCounters counters{7, 7};
    // An ordered job takes its number when it is constructed, so the order of these two lines
    // makes them 7 and 8.
    std::unique_ptr<Worker::Job> seven = std::make_unique<SeqJob>(&counters, nullptr);
    std::unique_ptr<Worker::Job> eight = std::make_unique<SeqJob>(&counters, nullptr);
    Journal j;
    std::unique_ptr<Worker::Job> plain = std::make_unique<RecordingJob>(&j, 0);
    EXPECT_TRUE(seven->IsBefore(eight));
    EXPECT_FALSE(eight->IsBefore(seven));
    // A job without a number has no order against a sequence, so it counts as neither earlier nor
    // later.
    EXPECT_FALSE(seven->IsBefore(plain));
    // CanComplete is more than a question: when it answers true it also moves nextToComplete on.
    // Job 8 is refused while 7 is due; then 7 passes and makes 8 due, and 8 passes and leaves 9.
    // Ask it once per completion.
    EXPECT_FALSE(eight->CanComplete());
    EXPECT_TRUE(seven->CanComplete());
    EXPECT_TRUE(eight->CanComplete());
    EXPECT_EQ(counters.nextToComplete, 9);
}

TEST(WorkerJobTest, SequencesCreatedOnSeveralThreadsGetDistinctNumbers) {
    Worker::OrderCounters counters;
    constexpr int kThreads = 4, kPerThread = 250;
    // Each thread fills its own inner vector, and the outer one is sized beforehand, so only the
    // counters are shared.
    std::vector<std::vector<std::unique_ptr<SeqJob>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(std::make_unique<SeqJob>(&counters, nullptr));
        });
    for (auto& t : threads) t.join();
    std::vector<SeqJob*> bySequence(kThreads * kPerThread, nullptr);
    for (auto& list : made)
        for (auto& job : list) {
            // The range is checked before the number is used as an index below. 1000 distinct
            // numbers in 0..999 also leave no gap.
            ASSERT_GE(job->GetSequence(), 0);
            ASSERT_LT(job->GetSequence(), kThreads * kPerThread);
            ASSERT_EQ(bySequence[job->GetSequence()], nullptr) << "number given twice";
            bySequence[job->GetSequence()] = job.get();
        }
    // Walking the table in number order gives each job its turn, so every call must succeed and
    // the counter ends at 1000.
    for (SeqJob* job : bySequence) ASSERT_TRUE(job->CanComplete());
    EXPECT_EQ(counters.nextToComplete.load(), kThreads * kPerThread);
}

TEST(WorkerJobTest, InstantCompleteRunsBothHalvesOnWorker) {
    Journal j;
    InlineCompleter completer;
    Worker w("workers", &completer, false);
    w.Start();
    auto* job = new Worker::InstantCompleteJob(std::make_unique<RecordingJob>(&j, 3));
    // The wrapper is what gets queued, so it needs a completion queue of its own besides the one
    // set in the wrapped job.
    job->SetCompletionQueue(0);
    QueueNew(w, job);
    ASSERT_TRUE(j.WaitFor([&] { return j.destroyed.size() == 1; }));
    w.Stop();
    // A single 3 shows that the wrapped job is completed once, not again when the wrapper itself
    // is completed.
    EXPECT_EQ(j.completed, (std::vector<int>{3}));
}

TEST(WorkerJobTest, RefCountingJobTracksLiveWrappers) {
    Journal j;
    std::atomic<int64_t> live{0};
    {
        RefCountingJob wrapper(std::make_unique<RecordingJob>(&j, 1), &live);
        EXPECT_EQ(live.load(), 1);
        EXPECT_TRUE(wrapper.Perform());
        EXPECT_TRUE(wrapper.Complete());
    }
    // The count falls when the wrapper is destroyed, not when it completes, so a job dropped
    // without completion is no longer counted either.
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(j.destroyed, (std::vector<int>{1}));
}

TEST(WorkerDeathTest, QueueWithoutCompletionQueueIsFatal) {
    // This style runs the test binary anew for the death check instead of continuing in a bare
    // fork, which matters because the tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Derives from Job directly because RecordingJob would set a completion queue in its
    // constructor.
    struct Bare : Worker::Job {
        bool Perform() override { return true; }
        bool Complete() override { return true; }
    };
    InlineCompleter completer;
    EXPECT_DEATH(
        {
            Worker w("workers", &completer, false);
            std::unique_ptr<Worker::Job> job = std::make_unique<Bare>();
            w.Queue(job, true);
        },
        "");
}

}  // namespace


namespace {

// Records the thread Complete ran on and may keep the job alive.
class CqJob : public RecordingJob {
public:
    // completeResult is separate from the base's performResult, which keeps its default of true,
    // so a worker always passes this job on.
    CqJob(Journal* j, int id, uint32_t queue, bool completeResult = true)
        : RecordingJob(j, id), result_(completeResult) {
        SetCompletionQueue(static_cast<int32_t>(queue));
    }
    // thread_ is a plain field: read it when the completion is known to be over, and only if
    // completeResult was false, since the job is deleted otherwise.
    bool Complete() override {
        RecordingJob::Complete();
        thread_ = std::this_thread::get_id();
        return result_;
    }
    std::thread::id thread_;

private:
    bool result_;
};

// Hands a job to the completer as a worker would after Perform, which leaves the order of arrival
// entirely to the test.
void Deliver(WorkCompleter& wc, Worker::Job* raw) {
    std::unique_ptr<Worker::Job> job(raw);
    wc.Complete(job);
    EXPECT_EQ(job, nullptr);
}

TEST(CompletionQueueTest, BurstIsDrainedInArrivalOrderInSlices) {
    Journal j;
    WorkCompleter wc;
    int wakes = 0;
    uint32_t id = wc.RegisterQueue([&] { ++wakes; });
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(wc.RegisterQueue([] {}), 1u);
    for (int i = 0; i < 600; ++i) Deliver(wc, new CqJob(&j, i, id));
    // One wake-up per delivery, although nothing was drained in between; merging them is left to
    // the owner.
    EXPECT_EQ(wakes, 600);
    // A pass that leaves jobs behind wakes its owner again: the burst's
    // wake-ups may have coalesced into one.
    const struct {
        size_t completed;
        int wakes;
    } passes[] = {{256, 601}, {512, 602}, {600, 602}};
    for (const auto& pass : passes) {
        // A pass completes at most 256 jobs: 600 go as 256, 256 and 88. The first two leave jobs
        // behind and add a wake-up each, giving 601 and 602; the third empties the queue and adds
        // none.
        EXPECT_TRUE(wc.ProcessQueue(id));
        EXPECT_EQ(j.completed.size(), pass.completed);
        EXPECT_EQ(wakes, pass.wakes);
    }
    EXPECT_FALSE(wc.ProcessQueue(id));
    for (int i = 0; i < 600; ++i) ASSERT_EQ(j.completed[i], i);
    EXPECT_EQ(j.destroyed.size(), 600u);
}

TEST(CompletionQueueTest, CompleteFalseKeepsJobAlive) {
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    auto* kept = new CqJob(&j, 1, id, false);
    Deliver(wc, kept);
    // The pass counts as having done work even though the job was kept; after it, the queue no
    // longer owns the job.
    EXPECT_TRUE(wc.ProcessQueue(id));
    EXPECT_EQ(j.completed, (std::vector<int>{1}));
    EXPECT_TRUE(j.destroyed.empty());
    delete kept;
}

TEST(CompletionQueueTest, ClosedQueueRefusesAndDropsPending) {
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    Deliver(wc, new CqJob(&j, 1, id));
    // Closing the queue deletes what is pending without completing it.
    wc.UnregisterQueue(id);
    EXPECT_EQ(j.destroyed, (std::vector<int>{1}));
    std::unique_ptr<Worker::Job> late = std::make_unique<CqJob>(&j, 2, id);
    wc.Complete(late);
    EXPECT_NE(late, nullptr);  // left to the caller
    // Processing a closed queue is permitted and reports that there was nothing to do.
    EXPECT_FALSE(wc.ProcessQueue(id));
    EXPECT_TRUE(j.completed.empty());
}

// Leaves its worker unfinished: the owner hands it to its completion later.
class PassedOnJob : public CqJob {
public:
    PassedOnJob(Journal* j, int id, uint32_t queue) : CqJob(j, id, queue), journal_(j), id_(id) {}
    bool Perform() override {
        // Its owner may take it on as soon as this is recorded: nothing of
        // the job is touched after.
        Journal* journal = journal_;
        const int id = id_;
        journal->Add(journal->performed, id);
        // False makes the worker let go of the job, neither completing nor deleting it, so the
        // test can deliver it by hand.
        return false;
    }

private:
    // The base keeps its own journal pointer and id private, so this class holds copies for
    // Perform.
    Journal* journal_;
    int id_;
};

// A watched job that left its worker unfinished keeps the worker's
// stuck-job watch until its completion; dropped by a closed queue instead
// (an agent stopping), it must end the watch before it goes, or the process
// aborts on a job destroyed while watched.
TEST(CompletionQueueTest, AWatchedJobDroppedWithoutCompletionEndsItsWatch) {
    for (const bool lateDelivery : {false, true}) {
        SCOPED_TRACE(lateDelivery ? "delivered after the queue closed" : "pending when the queue closed");
        Journal j;
        jobtest::TestClock clock;
        auto monitor = std::make_shared<JobActivityMonitor>(300, false, &clock);
        WorkCompleter wc;
        const uint32_t id = wc.RegisterQueue([] {});
        InlineCompleter completer;
        Worker w("workers", &completer, false);
        w.Start();
        auto* job = new PassedOnJob(&j, 1, id);
        job->SetActivity(6, monitor);
        QueueNew(w, job);
        // From this point the worker is done with the job and the test owns it through the raw
        // pointer.
        ASSERT_TRUE(j.WaitFor([&] { return j.performed.size() == 1; }));
        if (lateDelivery) {
            wc.UnregisterQueue(id);
            // The refused job is deleted when late goes out of scope at the end of this branch,
            // before destroyed is checked.
            std::unique_ptr<Worker::Job> late(job);
            wc.Complete(late);
            EXPECT_NE(late, nullptr);  // refused: deleted here
        } else {
            Deliver(wc, job);
            wc.UnregisterQueue(id);
        }
        EXPECT_EQ(j.destroyed, (std::vector<int>{1}));
        EXPECT_TRUE(j.completed.empty());
        w.Stop();
        // Either way of dropping the job has to bring the running count back to 0, although
        // Complete never ran.
        EXPECT_EQ(monitor->GetRunning(6), 0);
    }
}

// The owner of a queue may go as soon as UnregisterQueue returns: a worker
// that is still waking it must have finished first.
TEST(CompletionQueueTest, UnregisterWaitsForAWakeUpInProgress) {
    Journal j;
    WorkCompleter wc;
    std::mutex lock;
    std::condition_variable changed;
    bool inWake = false;
    bool release = false;
    bool wakeDone = false;
    const uint32_t id = wc.RegisterQueue([&] {
        std::unique_lock<std::mutex> hold(lock);
        inWake = true;
        changed.notify_all();
        // Waiting gives up the lock, so the test can see inWake and later set release while the
        // callback is still in progress.
        changed.wait(hold, [&] { return release; });
        wakeDone = true;
    });
    // Deliver returns only after the wake-up callback has, so this thread stays inside the
    // completer until release is set.
    std::thread worker([&] { Deliver(wc, new CqJob(&j, 1, id)); });
    {
        std::unique_lock<std::mutex> hold(lock);
        // The owner may start to unregister only when the callback has been entered; otherwise
        // there would be no wake-up to wait for.
        ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return inWake; }));
    }
    std::atomic<bool> unregistered{false};
    std::thread owner([&] {
        wc.UnregisterQueue(id);
        unregistered = true;
    });
    // Without the wait the owner is through at once.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(unregistered.load());
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    // UnregisterQueue can return once the callback is over, and the callback sets wakeDone as its
    // last step.
    owner.join();
    worker.join();
    EXPECT_TRUE(unregistered.load());
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(wakeDone);
}

class SeqCqJob : public Worker::OrderedJob {
public:
    SeqCqJob(Journal* j, Worker::OrderCounters* c, uint32_t queue)
        : OrderedJob(c, nullptr), j_(j) {
        SetCompletionQueue(static_cast<int32_t>(queue));
    }
    bool Perform() override { return true; }
    bool Complete() override {
        // Records the sequence number instead of a test id, so completed shows directly in which
        // order the numbers came through.
        j_->Add(j_->completed, GetSequence());
        return true;
    }

private:
    Journal* j_;
};

TEST(CompletionQueueTest, OrderedJobsWaitForTheirPredecessor) {
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    Worker::OrderCounters counters{7, 7};
    // The numbers follow the order of construction, 7, 8, 9; the order of arrival is set by the
    // Deliver calls below.
    auto* seven = new SeqCqJob(&j, &counters, id);
    auto* eight = new SeqCqJob(&j, &counters, id);
    auto* nine = new SeqCqJob(&j, &counters, id);
    Deliver(wc, eight);
    // True, although nothing completes: taking job 8 in and holding it already counts as work.
    EXPECT_TRUE(wc.ProcessQueue(id));
    EXPECT_TRUE(j.completed.empty());  // 8 is held
    EXPECT_FALSE(wc.ProcessQueue(id));  // nothing pending: held jobs wait
    Deliver(wc, nine);
    Deliver(wc, seven);
    // Job 7 makes 8 due and 8 makes 9 due, so one pass has to go on through the held jobs and not
    // stop after the new arrival.
    EXPECT_TRUE(wc.ProcessQueue(id));
    EXPECT_EQ(j.completed, (std::vector<int>{7, 8, 9}));
}

TEST(CompletionQueueTest, ReversedSequenceLongerThanOnePassCompletesInOrder) {
    // More waiting jobs than one pass takes in: the first of the sequence
    // arrives last and must still be taken in and release the rest.
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    Worker::OrderCounters counters;
    constexpr int kJobs = 1000;
    std::vector<SeqCqJob*> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(new SeqCqJob(&j, &counters, id));
    // Delivered from 999 down to 0, so nothing can complete until the very last arrival has been
    // taken in.
    for (int i = kJobs - 1; i >= 0; --i) Deliver(wc, jobs[static_cast<size_t>(i)]);
    while (wc.ProcessQueue(id)) {
    }
    ASSERT_EQ(j.completed.size(), size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(j.completed[static_cast<size_t>(i)], i);
}

TEST(CompletionQueueTest, PredecessorOfAFullHeldArrayIsStillTaken) {
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    Worker::OrderCounters counters;
    // Constructed first and therefore number 0, but delivered last; the jobs made in the loop are
    // 1 to kTakePerPass.
    auto* first = new SeqCqJob(&j, &counters, id);
    for (size_t i = 0; i < CompletionQueue::kTakePerPass; ++i) Deliver(wc, new SeqCqJob(&j, &counters, id));
    EXPECT_TRUE(wc.ProcessQueue(id));
    EXPECT_TRUE(j.completed.empty()) << "every held job waits for the first";
    Deliver(wc, first);
    // The held jobs already amount to a full pass, yet the newcomer must be taken in, and it then
    // releases all of them within this same pass.
    EXPECT_TRUE(wc.ProcessQueue(id));
    ASSERT_EQ(j.completed.size(), CompletionQueue::kTakePerPass + 1);
    for (size_t i = 0; i < j.completed.size(); ++i) ASSERT_EQ(j.completed[i], static_cast<int>(i));
}

TEST(CompletionQueueTest, SequenceMixedWithPlainJobsIsNotStranded) {
    Journal j;
    WorkCompleter wc;
    uint32_t id = wc.RegisterQueue([] {});
    Worker::OrderCounters counters;
    auto* zero = new SeqCqJob(&j, &counters, id);
    auto* one = new SeqCqJob(&j, &counters, id);
    Deliver(wc, one);
    Deliver(wc, new CqJob(&j, 100, id));  // no order against the sequence
    Deliver(wc, zero);
    EXPECT_TRUE(wc.ProcessQueue(id));
    ASSERT_EQ(j.completed.size(), 3u);
    // Finds where a value was completed. The plain job may land anywhere, so the checks ask just
    // that 0 comes before 1 and that 100 is there at all.
    auto pos = [&](int v) { return std::find(j.completed.begin(), j.completed.end(), v); };
    EXPECT_LT(pos(0), pos(1));
    EXPECT_NE(pos(100), j.completed.end());
}

TEST(CompletionQueueTest, WorkerCompletionsDrainOnOwnerThread) {
    Journal j;
    WorkCompleter wc;
    std::mutex m;
    std::condition_variable cv;
    uint64_t wakes = 0;
    uint32_t id = wc.RegisterQueue([&] {
        std::lock_guard<std::mutex> lock(m);
        ++wakes;
        cv.notify_all();
    });
    Worker w("workers", &wc, false);
    w.Start();
    constexpr int kJobs = 1000;
    std::vector<CqJob*> jobs;
    // Fills jobs on its own thread; the test thread touches that vector after the join.
    std::thread producer([&] {
        for (int i = 0; i < kJobs; ++i) {
            auto* job = new CqJob(&j, i, id, false);  // kept to check the thread
            jobs.push_back(job);
            QueueNew(w, job);
        }
    });
    producer.join();
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // completed grows inside ProcessQueue, which runs on this thread, so its size can be read here
    // without the Journal's lock.
    while (j.completed.size() < size_t{kJobs} && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> lock(m);
            // wakes is raised under m, so a completion delivered before this wait is noticed at
            // once. It is cleared before the drain, so one that arrives during the drain ends the
            // next wait.
            cv.wait_until(lock, deadline, [&] { return wakes > 0; });
            wakes = 0;
        }
        while (wc.ProcessQueue(id)) {
        }
    }
    w.Stop();
    ASSERT_EQ(j.completed.size(), size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) {
        // One producer, one worker and one queue: arrival order is queueing order, so position i
        // holds job i.
        ASSERT_EQ(j.completed[i], i);
        ASSERT_EQ(jobs[i]->thread_, std::this_thread::get_id());
        // Complete returned false for these jobs, so they survived their completion and the test
        // has to delete them.
        delete jobs[i];
    }
}

}  // namespace
