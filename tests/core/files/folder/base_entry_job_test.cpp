// Files-controller jobs on their own: what they are bound to, the path they
// hold, messages' own paths, the counters they keep with their controller,
// and coroutine jobs that go back to their controller after each suspension.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/jobs/CancelDownloadingEntryMessage.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/tree/TreeFixture.h"
#include "torrent/CoreTorrentRegistry.h"

namespace base_entry_job_test {

// Runs jobs step by step on the test's own thread against a controller double that stores queued
// jobs, their parameters, file jobs and save requests in public fields instead of acting on them.
// A test builds the controller, makes a job with its raw pointer, calls the job's steps itself and
// then reads those fields. Lookups by path go through `root`, which a test has to point at its
// tree before a job can find an entry. The cancel test also installs a torrent registry through a
// static setter and takes it out again at the end.
class JobController : public SyncFilesController {
public:
    // This is the same root that GetRootPath returns, so a job made from "/srv/f/docs/a.txt" can
    // be cut down to the target "docs/a.txt".
    JobController() { path = "/srv/f"; }
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override {
        // With `root` unset every lookup misses, which suits the tests that need no tree.
        return root != nullptr ? root->FindByPath(path.GetPath()) : nullptr;
    }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override;
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv/f"; }
    void QueueJob(int32_t /*activity*/, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        // The job and its parameters are pushed together, so the last element of `params_` belongs
        // to the last job queued, even after a test has cleared `queued` alone.
        queued.push_back(std::move(job));
        params_.push_back(params);
    }

    // The name is copied into a string of its own, so the record does not depend on the entry
    // living on.
    void QueueFileEntryJob(SyncFileEntry* entry) override { fileJobs.push_back(std::string(entry->GetName())); }
    void SaveFilesNow() override { ++saves; }

    SyncFileEntry* root = nullptr;
    std::vector<std::string> fileJobs;
    int saves = 0;
    std::vector<std::unique_ptr<BaseEntryJob>> queued;
    std::vector<QueueJobParams> params_;
};

ErrorInfo JobController::GetErrorInfoForEntry(int32_t) const {
    return ErrorInfo();
}

// The using-declarations bring back the base class's Perform and Complete overloads, which the
// overrides taking a controller would otherwise hide.
class PlainJob : public BaseEntryJob {
public:
    using BaseEntryJob::BaseEntryJob;
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    EntryJobState GetNextState(SyncFilesController*) override { return EntryJobState::Complete; }
    bool Perform(SyncFilesController*) override { return true; }
    bool Complete(SyncFilesController*) override { return true; }
};

TEST(BaseEntryJobTest, WhatAJobIsBoundTo) {
    tree_fixture::Tree t;
    SyncFileEntry* folder = t.Add(&t.root(), "docs");
    SyncFileEntry* file = t.Add(folder, "a.txt", FT_FILE);
    auto fc = std::make_shared<JobController>();
    fc->root = &t.root();
    // The copy has the path of the file but does not hang in the tree: a job made from it knows
    // its target, yet GetEntry gives null.
    const auto copy = std::make_unique<SyncFileEntry>(*file);

    struct Row {
        const char* name;
        std::unique_ptr<BaseEntryJob> job;
        std::string target;
        SyncFileEntry* entry;
        bool fromPath;
    };
    // The rows own their jobs and are declared after the tree, the controller and the copy, so the
    // jobs are destroyed before the things they were made from.
    Row rows[] = {
        {"root", std::make_unique<PlainJob>(fc.get()), "", nullptr, true},
        {"path on disk", std::make_unique<PlainJob>(fc.get(), std::string("/srv/f/docs/a.txt")), "docs/a.txt", file,
         true},
        {"tree entry", std::make_unique<PlainJob>(fc.get(), file), "docs/a.txt", file, false},
        {"standalone copy", std::make_unique<PlainJob>(fc.get(), copy.get()), "docs/a.txt", nullptr, false},
        {"relative path and reference",
         std::make_unique<PlainJob>(fc.get(), std::string("docs"), FileEntryWeakPtr(folder)), "docs", folder, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.job->GetTargetPath().GetPath(), r.target);
        EXPECT_EQ(r.job->GetEntry(), r.entry);
        EXPECT_EQ(r.job->IsFromPath(), r.fromPath);
        EXPECT_TRUE(r.job->IsWanted());
        EXPECT_FALSE(r.job->IsRegistered());
        EXPECT_EQ(r.job->GetCountedClass(), BaseEntryJob::kNotCounted);
    }
    // A changed entry no longer resolves.
    file->SetTimeRaw(file->GetTimeRaw() + 1);
    // Row 2 was made from the tree entry itself. The entry still stands at docs/a.txt, but its
    // time moved by 1 after the job was made, and that alone makes the job's reference miss.
    EXPECT_EQ(rows[2].job->GetEntry(), nullptr);
}

TEST(BaseEntryJobTest, EffectivePathAndPathText) {
    tree_fixture::Tree t;
    SyncFileEntry* folder = t.Add(&t.root(), "docs");
    auto fc = std::make_shared<JobController>();
    // The target path is empty but the reference names "docs", so the effective path falls back to
    // the entry's own path. Once SetTargetPath gives a path, that one wins over the entry.
    PlainJob rootWithEntry(fc.get(), PathVectorT<std::string>('/'), FileEntryWeakPtr(folder), false);
    EXPECT_EQ(rootWithEntry.GetEffectivePath().GetPath(), "docs");
    EXPECT_EQ(rootWithEntry.GetPathText(), "docs");
    rootWithEntry.SetTargetPath(PathVectorT<std::string>("lock/here", '/'));
    EXPECT_EQ(rootWithEntry.GetEffectivePath().GetPath(), "lock/here");
    EXPECT_EQ(rootWithEntry.GetPathText(), "lock/here");
    PlainJob root(fc.get());
    EXPECT_TRUE(root.GetEffectivePath().IsEmpty());
    EXPECT_EQ(root.GetPathText(), "");
}

// The message only borrows the counter, so the integer has to outlive it.
class CountingMessage : public BaseEntryMessage {
public:
    CountingMessage(SyncFilesController* fc, int* runs) : BaseEntryMessage(fc), runs_(runs) {}
    void Process(SyncFilesController*) override { ++*runs_; }

private:
    int* runs_;
};

class RootMessage : public UniqueBaseEntryMessage {
public:
    using UniqueBaseEntryMessage::UniqueBaseEntryMessage;
    void Process(SyncFilesController*) override {}
};

TEST(BaseEntryJobTest, MessagesRunTheirBodyAtTheirStepOnAPathOfTheirOwn) {
    auto fc = std::make_shared<JobController>();
    int runs = 0;
    CountingMessage m1(fc.get(), &runs);
    CountingMessage m2(fc.get(), &runs);
    const PathVectorT<std::string> p1 = m1.GetEffectivePath();
    // A message's path has a fixed first part and one more part. The paths of m1 and m2 differ as
    // a whole, so two messages of one controller do not meet on the same path.
    ASSERT_EQ(p1.Size(), 2u);
    EXPECT_EQ(p1[0], "messages_BFS@x!&js@J");
    EXPECT_NE(p1.GetPath(), m2.GetEffectivePath().GetPath());
    EXPECT_EQ(m1.GetPriority(), FCPriority::Urgent);
    EXPECT_FALSE(m1.CountsInQueue());
    // Asking for the next state is what runs Process. Skip then tells the caller that no disk or
    // completion step follows, and `runs` is 1 because m2 is never asked.
    EXPECT_EQ(m1.GetNextState(fc.get()), EntryJobState::Skip);
    EXPECT_EQ(runs, 1);
    RootMessage unique(fc.get());
    EXPECT_TRUE(unique.GetEffectivePath().IsEmpty());
}

TEST(BaseEntryJobTest, CountersFollowTheJobUntilItEnds) {
    auto fc = std::make_shared<JobController>();
    // The core lock is held for the whole test, which includes the destruction of the jobs at the
    // end of the inner blocks.
    CoreLockGuard lock;
    {
        PlainJob job(fc.get(), PathVectorT<std::string>("a", '/'), FileEntryWeakPtr(), true);
        job.CountOnQueue();
        // The class reported by the job is also the index under which the controller's queue
        // counts it, as the next check shows.
        EXPECT_EQ(job.GetCountedClass(), 3);
        EXPECT_EQ(fc->JobQueue().GetLiveJobCount(3), 1);
        EXPECT_EQ(fc->GetBusyCount(), 1);
        // A job queued again releases first and is counted anew.
        job.Unregister();
        EXPECT_EQ(fc->GetBusyCount(), 0);
        job.CountOnQueue();
    }
    // The block ended with the job counted and without a call to Unregister, so it is the job's
    // destruction that gave the count back.
    EXPECT_EQ(fc->JobQueue().GetLiveJobCount(3), 0);
    EXPECT_EQ(fc->GetBusyCount(), 0);
    {
        int runs = 0;
        CountingMessage m(fc.get(), &runs);
        m.CountOnQueue();
        // CountsInQueue is false for messages, so CountOnQueue leaves the message without a class
        // and there is nothing to release later.
        EXPECT_EQ(m.GetCountedClass(), BaseEntryJob::kNotCounted);
    }
}

// A completion that yields `steps` times, one slice per turn.
class CountingCoJob : public BaseEntryCoJob {
public:
    CountingCoJob(SyncFilesController* fc, EntryJobState first, int diskSteps, int steps, std::vector<std::string>* log)
        : BaseEntryCoJob(fc), first_(first), diskSteps_(diskSteps), steps_(steps), log_(log) {}

protected:
    EntryJobState CoPrepare(SyncFilesController*) override { return first_; }
    // With diskSteps_ = 1 the first run logs "disk" and suspends, and the resumed run logs "disk
    // end" and finishes. With 0 it would log "disk end" without suspending.
    CoTask::EagerTask CoPerform(SyncFilesController*, CoUtil::Scheduler&) override {
        for (int i = 0; i < diskSteps_; ++i) {
            log_->push_back("disk");
            co_await std::suspend_always{};
        }
        log_->push_back("disk end");
    }
    CoTask::EagerTask CoComplete(SyncFilesController*, CoUtil::Scheduler&) override {
        for (int i = 0; i < steps_; ++i) {
            log_->push_back("complete");
            co_await std::suspend_always{};
        }
        log_->push_back("complete end");
    }

private:
    EntryJobState first_;
    int diskSteps_;
    int steps_;
    std::vector<std::string>* log_;
};

TEST(BaseEntryJobTest, ACoroutineJobGoesBackToTheFrontOfItsQueueWhileItSuspends) {
    auto fc = std::make_shared<JobController>();
    std::vector<std::string> log;
    CoreLockGuard lock;
    std::unique_ptr<BaseEntryJob> job = std::make_unique<CountingCoJob>(fc.get(), EntryJobState::PerformDisk, 1, 1, &log);
    std::vector<std::pair<EntryJobState, uint8_t>> turns;
    // The turn limit keeps a job that queues itself forever from hanging the test; the run
    // expected here ends in the third turn.
    for (int turn = 0; turn < 10 && job; ++turn) {
        const EntryJobState state = job->GetNextState(fc.get());
        if (state == EntryJobState::PerformDisk) job->Perform();
        // Complete may hand the job to the controller's queue, which then owns it, so the test has
        // to let go first or the job would be deleted twice. When Complete returns true nobody has
        // taken it and the test deletes it.
        BaseEntryJob* raw = job.release();
        if (raw->Complete()) {
            delete raw;
            break;
        }
        // The job queued itself again.
        ASSERT_EQ(fc->queued.size(), 1u);
        const QueueJobParams p = fc->params_.back();
        EXPECT_TRUE(p.front);
        turns.emplace_back(state, p.mode);
        job = std::move(fc->queued.back());
        // Emptying the queue lets the size check of the next turn expect exactly one job again.
        fc->queued.clear();
    }
    // Turn 1 logs "disk" and suspends. Turn 2 logs "disk end", then starts the completion, which
    // logs "complete" and suspends. Turn 3 logs "complete end" and finishes, so only two turns are
    // recorded below.
    EXPECT_EQ(log, (std::vector<std::string>{"disk", "disk end", "complete", "complete end"}));
    // The disk part comes back for the disk pool at once, the completion
    // through the intake.
    EXPECT_EQ(turns, (std::vector<std::pair<EntryJobState, uint8_t>>{
                         {EntryJobState::PerformDisk, QueueJobParams::kModeNormal},
                         {EntryJobState::PerformDisk, QueueJobParams::kModeDeferred}}));
}

TEST(BaseEntryJobTest, ACoroutineJobThatSkipsEndsAtOnce) {
    auto fc = std::make_shared<JobController>();
    std::vector<std::string> log;
    // Even with 0 steps each coroutine body would log its end line, so the empty log shows that
    // neither body was started.
    CountingCoJob job(fc.get(), EntryJobState::Skip, 0, 0, &log);
    EXPECT_EQ(job.GetNextState(fc.get()), EntryJobState::Skip);
    EXPECT_TRUE(log.empty());
}

class CancelTorrents : public CoreTorrentRegistry {
public:
    Torrent* FindTorrentForFile(const SyncFileEntry*) const override { return nullptr; }
    // The path and the reason are joined into one string, and the removal is reported as
    // successful whatever the path.
    bool RemoveTorrentsWithPath(const std::string& fullPath, const char* reason) override {
        removed.push_back(fullPath + " " + reason);
        return true;
    }
    std::vector<std::string> removed;
};

TEST(BaseEntryJobTest, CancellingADownloadDeselectsOnlyAWantedFileNotOnDisk) {
    struct Row {
        const char* name;
        FileType type;
        bool selected, onDisk, indexed;
        bool cancelled;
    } rows[] = {
        {"selected file still downloading", FT_FILE, true, false, true, true},
        {"not indexed yet: no transfer to unload", FT_FILE, true, false, false, true},
        {"not selected", FT_FILE, false, false, true, false},
        {"already on disk", FT_FILE, true, true, true, false},
        {"a folder", FT_DIRECTORY, true, false, false, false},
    };
    CancelTorrents torrents;
    // The registry keeps no claim on `torrents`, a local object, so it is set back to null before
    // the test returns.
    CoreTorrentRegistry::SetCore(&torrents);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tree_fixture::Tree t;
        SyncFileEntry* e = t.Add(&t.root(), "f", r.type);
        e->SetSizeRaw(10);
        e->SetTotalPiecesRaw(2);
        // The file has 2 pieces: holding 2 puts it on disk, holding 1 leaves it downloading.
        e->SetHavePiecesRaw(r.onDisk ? 2 : 1);
        e->SetFlag(SyncFileEntry::selected, r.selected);
        // Set in all rows, also for files that are not selected, so that losing the flag can only
        // come from a cancellation.
        e->SetFlag(SyncFileEntry::alwaysSelected, true);
        e->SetFlag(SyncFileEntry::indexed, r.indexed);
        auto fc = std::make_shared<JobController>();
        torrents.removed.clear();
        // The count is static and keeps growing from row to row, so each row compares the
        // difference.
        const uint64_t before = CancelDownloadingEntryMessage::GetCancelledCount();
        CancelDownloadingEntryMessage m(fc.get(), e);
        EXPECT_EQ(m.GetNextState(fc.get()), EntryJobState::Skip);
        EXPECT_EQ(CancelDownloadingEntryMessage::GetCancelledCount() - before, r.cancelled ? 1u : 0u);
        EXPECT_EQ(e->IsSelected(), r.selected && !r.cancelled);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::alwaysSelected), !r.cancelled);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::pendingDiskOperation), r.cancelled);
        EXPECT_EQ(fc->fileJobs.size(), r.cancelled ? 1u : 0u);
        EXPECT_EQ(fc->saves, r.cancelled ? 1 : 0);
        // A file that is not indexed is still cancelled, but no torrent is removed for it.
        EXPECT_EQ(torrents.removed.size(), r.cancelled && r.indexed ? 1u : 0u);
    }
    CoreTorrentRegistry::SetCore(nullptr);
}

}  // namespace base_entry_job_test
