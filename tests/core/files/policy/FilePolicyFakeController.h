/*
 * Stands in for the real files controller over a fixture tree, so that the test and not a thread
 * decides when a queued job runs. Jobs handed to QueueJob wait in a deque until RunOneTurn takes
 * the front one through its steps, and RunAll repeats that until the deque is empty. The other
 * calls leave their trace in public containers and counters, which tests read and reset directly,
 * while most getters answer from public fields a test sets beforehand. Once MakePool has been
 * called, a turn begins by draining the completion queue registered there, which is how results
 * from workers get back to the test's thread.
 */
#pragma once
// A files controller for the file-policy tests: a fixture tree, a job queue
// the test runs turn by turn, and a record of every call the policy makes.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "fs/tree/TreeFixture.h"

namespace file_policy_fake {

class PolicyFilesController : public SyncFilesController {
public:
    explicit PolicyFilesController(tree_fixture::Tree& t) : t_(t) {}
    // Members die in reverse order of declaration, so without this the records declared after jobs
    // would be gone before the queued jobs' destructors ran.
    ~PolicyFilesController() override { jobs.clear(); }

    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return folderPath; }
    std::string GetFolderPath() const override { return folderPath; }
    SyncFileEntry* GetRootEntry() const override { return &t_.root(); }
    char GetDelimiter() const override { return delimiter; }
    bool AreFilesLoaded() const override { return true; }
    std::string GetLogTag() const override { return "f"; }
    const SyncIgnoreList* GetIgnoreList() const override { return ignoreList.get(); }
    bool HasAvailableDiskSpace(uint64_t) const override { return hasSpace; }
    std::shared_ptr<WorkerPool> GetWorkerPool() const override { return pool; }
    size_t GetQueueCounter(int32_t index) const override {
        auto it = queueCounters.find(index);
        return it == queueCounters.end() ? 0 : it->second;
    }

    void QueueJob(int32_t /*activity*/, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        // The mode is noted even when the job is refused, so modes can grow longer than jobs. A
        // refused job is destroyed with the parameter, as part of this call.
        modes.push_back(params.mode);
        if (refuseJobs) return;
        jobs.push_back(std::move(job));
    }
    void SetEntryState(SyncFileEntry* entry, int32_t state) override {
        states.emplace_back(entry->GetName());
        // Only state 1 touches the entry; for other values just the name is kept, without the
        // value.
        if (state == 1) entry->SetSelected(true);
    }
    void SetEntryFlag(SyncFileEntry* entry, uint32_t code) override {
        flagCodes.emplace_back(std::string(entry->GetName()), code);
    }
    void SetEntryIgnored(SyncFileEntry* entry, bool ignored) override {
        if (entry->HasFlag(SyncFileEntry::ignored) != ignored) entry->SetFlag(SyncFileEntry::ignored, ignored);
    }
    void QueueFileEntryJob(SyncFileEntry* entry) override {
        // Nothing in this class clears the mark again, so tests can check it after the call.
        entry->SetPendingDiskOperation(true);
        fileEntryJobs.emplace_back(entry->GetName());
    }
    void SaveFilesNow() override { ++saves; }
    void ScheduleFixFSErrors(const char* reason, bool now) override {
        // A request with now unset leaves no trace.
        if (now) tasks.push_back(reason);
    }
    void ForceNextPeriodicScan(const char* reason) override { scans.push_back(reason); }
    void CheckCacheCleanup() override { ++cleanupChecks; }
    void ForceDownloadQueueSorting(std::shared_ptr<const DownloadQueueSorting> s, const char* label) override {
        sorting = std::move(s);
        sortingLabel = label;
        ++sortingCalls;
    }
    void SetUnusedFilesWatermarks(int32_t when, int32_t until) override { watermarks = {when, until}; }

    // A pool whose finished jobs this controller drains on its turns.
    void MakePool(uint32_t threads) {
        pool = std::make_shared<WorkerPool>("workers", threads, false);
        // The empty callback wakes nobody: completions stay in the queue until RunOneTurn
        // processes it.
        poolQueue = pool->RegisterQueue([] {});
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(poolQueue));
    }

    // One turn of the first queued job, as the controller gives it: the
    // state step, a worker step when asked, then the completion.
    bool RunOneTurn() {
        // Draining comes before the check for an empty deque, so a job queued by a completion
        // still gets this turn.
        if (pool)
            while (pool->ProcessQueue(poolQueue)) {
            }
        if (jobs.empty()) return false;
        // The job leaves the deque before its steps run, so they may queue more jobs, or the job
        // itself, without disturbing the front.
        std::unique_ptr<BaseEntryJob> job = std::move(jobs.front());
        jobs.pop_front();
        ++turns;
        const EntryJobState state = job->GetNextState(this);
        // A skipped job is destroyed here without Complete, yet the turn counts.
        if (state == EntryJobState::Skip) return true;
        if (state == EntryJobState::Perform || state == EntryJobState::PerformDisk) job->Perform();
        // false: the job queued itself again.
        if (!job->Complete()) job.release();
        return true;
    }
    // Turns until the queue is empty; false when it never empties.
    bool RunAll(size_t maxTurns = 1000000) {
        // The check after the loop covers a last permitted turn that emptied the queue: with
        // maxTurns 1 and a single job that finishes, no call returns false, but the result is
        // still true.
        for (size_t i = 0; i < maxTurns; ++i)
            if (!RunOneTurn()) return true;
        return jobs.empty();
    }

    std::string folderPath = "/nonexistent/policy-folder";
    char delimiter = '/';
    bool hasSpace = true;
    bool refuseJobs = false;
    std::shared_ptr<SyncIgnoreList> ignoreList;
    std::shared_ptr<WorkerPool> pool;
    // Means something only after MakePool; RunOneTurn checks pool before using it.
    uint32_t poolQueue = 0;
    std::map<int32_t, size_t> queueCounters;

    std::deque<std::unique_ptr<BaseEntryJob>> jobs;
    std::vector<uint8_t> modes;
    std::vector<std::string> states;
    std::vector<std::pair<std::string, uint32_t>> flagCodes;
    std::vector<std::string> fileEntryJobs;
    std::vector<std::string> tasks;
    std::vector<std::string> scans;
    std::shared_ptr<const DownloadQueueSorting> sorting;
    std::string sortingLabel;
    // The starting pair tells "never called" from a call with zeros.
    std::pair<int32_t, int32_t> watermarks{-1, -1};
    int sortingCalls = 0;
    int saves = 0;
    int cleanupChecks = 0;
    size_t turns = 0;

private:
    // Held by reference, so the tree has to outlive the controller; the fixtures declare it first
    // for that.
    tree_fixture::Tree& t_;
};

}  // namespace file_policy_fake
