// Files-controller jobs: what they are bound to, unregistering when they
// end, and a coroutine completion that goes back to its controller after
// each suspension until it has run to its end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/BaseEntryJob.h"
#include "core/SyncFilesController.h"
#include "fs/tree/TreeFixture.h"

namespace base_entry_job_test {

// Keeps the jobs it is given instead of running them, so the test decides when a job goes on. The
// lookups give empty answers, as the tests hand entries to their jobs directly.
class JobController : public SyncFilesController {
public:
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<ScanHistoryRecord> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv/f"; }
    void QueueJob(std::unique_ptr<BaseEntryJob>& job, const QueueJobParams& params) override {
        // Refusing means leaving `job` as it is: it is passed by reference, so the caller still
        // owns it and can tell from the pointer that nobody took it.
        if (!accept) return;
        queued.push_back(std::move(job));
        lastParams = params;
    }
    void UnregisterJob(BaseEntryJob* job) override { unregistered.push_back(job); }

    bool accept = true;
    std::vector<std::unique_ptr<BaseEntryJob>> queued;
    QueueJobParams lastParams;
    // Kept for counting. The jobs are being destroyed when they are recorded, so these pointers
    // must not be followed.
    std::vector<BaseEntryJob*> unregistered;
};

class CountingCoJob : public BaseEntryCoJob {
public:
    CountingCoJob(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* entry, int steps, int* done)
        : BaseEntryCoJob(std::move(controller), entry), steps_(steps), done_(done) {}

protected:
    // The step is counted before the yield, so `done` includes the step at which a slice ends.
    // Yield is called at every step, but the coroutine is suspended once per kSliceMask + 1 of
    // them.
    CoTask::EagerTask CoComplete(CoUtil::Scheduler& scheduler) override {
        for (int i = 0; i < steps_; ++i) {
            ++*done_;
            co_await scheduler.Yield();
        }
    }

private:
    int steps_;
    int* done_;
};

TEST(BaseEntryJobTest, JobsKnowWhatTheyAreBoundToAndUnregisterWhenTheyEnd) {
    tree_fixture::Tree t;
    SyncFileEntry* folder = t.Add(&t.root(), "docs");
    SyncFileEntry* file = t.Add(folder, "a.txt", FT_FILE);
    auto controller = std::make_shared<JobController>();
    {
        // A null counter is allowed here because with zero steps the loop body, its one user, is
        // not entered.
        CountingCoJob forEntry(controller, file, 0, nullptr);
        EXPECT_EQ(forEntry.GetEntry(), file);
        EXPECT_EQ(forEntry.GetTargetPath().GetPathWithDelimiter('/'), "docs/a.txt");
        EXPECT_FALSE(forEntry.IsForRoot());
        EXPECT_EQ(forEntry.StepState(), BaseEntryJob::kCompleteNow);
        forEntry.SetTargetPath(PathVectorT<std::string>("docs/b.txt", '/'));
        EXPECT_EQ(forEntry.GetTargetPath().GetPathWithDelimiter('/'), "docs/b.txt");
        // A changed entry no longer resolves.
        file->SetTimeRaw(file->GetTimeRaw() + 1);
        // The entry still exists in the tree, so a job that held a bare pointer would go on
        // returning it; the job has to notice the changed time.
        EXPECT_EQ(forEntry.GetEntry(), nullptr);
        EXPECT_TRUE(controller->unregistered.empty());
    }
    // Complete was not called, so it is the end of the job's life, at the close of the block, that
    // unregisters it.
    EXPECT_EQ(controller->unregistered.size(), 1u);
}

TEST(BaseEntryJobTest, ACoroutineCompletionIsRequeuedAfterEachSliceUntilItEnds) {
    tree_fixture::Tree t;
    SyncFileEntry* file = t.Add(&t.root(), "a.txt", FT_FILE);
    auto controller = std::make_shared<JobController>();
    int done = 0;
    // Two whole slices and a part.
    const int steps = 2 * static_cast<int>(BaseEntryCoJob::kSliceMask + 1) + 5;
    std::unique_ptr<BaseEntryJob> job = std::make_unique<CountingCoJob>(controller, file, steps, &done);
    int passes = 0;
    while (job) {
        ++passes;
        // Ownership goes into Complete. On false the job has already moved into the controller's
        // queue, so `raw` must not be deleted here; on true it is still the caller's to delete.
        BaseEntryJob* raw = job.release();
        if (raw->Complete()) {
            delete raw;
            break;
        }
        ASSERT_EQ(controller->queued.size(), 1u);
        job = std::move(controller->queued.back());
        controller->queued.clear();
        EXPECT_EQ(controller->lastParams.driveId, -1);
        EXPECT_EQ(controller->lastParams.flags[0], 1);
        EXPECT_EQ(controller->lastParams.flags[2], QueueJobParams::kModeDeferred);
    }
    // Two full slices end in a suspension each, and the third pass runs the remaining 5 steps to
    // the end.
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(done, steps);
    // Going back to the queue twice does not unregister the job; its end does, once.
    EXPECT_EQ(controller->unregistered.size(), 1u);
}

TEST(BaseEntryJobTest, ACompletionNobodyTakesBackEndsWithItsJob) {
    tree_fixture::Tree t;
    SyncFileEntry* file = t.Add(&t.root(), "a.txt", FT_FILE);
    auto controller = std::make_shared<JobController>();
    controller->accept = false;
    int done = 0;
    auto* job = new CountingCoJob(controller, file, 3 * static_cast<int>(BaseEntryCoJob::kSliceMask + 1), &done);
    // The first slice suspends with two thirds of the steps open. As the controller leaves the job
    // with its caller, Complete reports true, and deleting the job drops the suspended coroutine,
    // so `done` stays at one slice.
    EXPECT_TRUE(job->Complete());
    delete job;
    EXPECT_EQ(done, static_cast<int>(BaseEntryCoJob::kSliceMask + 1));
    EXPECT_EQ(controller->unregistered.size(), 1u);
}

}  // namespace base_entry_job_test
