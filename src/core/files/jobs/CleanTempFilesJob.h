#pragma once
// Removes leftover partial download files (names ending in ".!sync") and
// drive test files ("drive_test_<digits>_<digits>") from the folder's
// preferences folder, where both are written; sub-folders are never entered.
// Validated against the tree, the partial files of downloads still in
// progress stay. In a cloud folder a download writes into an upload of the
// object, which the registry records until it ends: validated, the job also
// ends the recorded uploads under the folder that no download in progress
// takes up again (an end the last run made was not saved before a kill, or
// never reached the store), which nothing else would ever end. Each end is
// a job of its own, queued in Prepare (FolderTorrents::QueueKeptUploadEnd):
// a slow store holds neither this job nor the folder's disk pool.
//
// Threads: Prepare and Complete on the core thread with the core lock held;
// PerformDisk on the folder's disk pool and PerformWorker on a pool worker,
// one step at a time. The steps after Prepare touch no tree entry: the
// names of the partial files to keep are formed in Prepare.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/TridentJob.h"

class CleanTempFilesJob final : public TridentJob {
public:
    // Throws std::bad_weak_ptr when the controller is being destroyed.
    CleanTempFilesJob(SyncFilesController& fc, bool validateWithTree);

    const char* GetName() override { return "CleanTempFilesJob"; }
    bool Complete(SyncFilesController* fc) override;

    // A leftover of the mutex check's drive test.
    static bool IsDriveTestName(const std::string& name);

    int32_t Prepare(SyncFilesController* fc) override;
    int32_t PerformDisk(SyncFilesController* fc) override;
    int32_t PerformWorker(SyncFilesController* fc) override;
    bool WakesDiskWorker() const override { return true; }

private:
    void DeleteFile(const std::string& name) const;

    std::shared_ptr<SyncFilesController> controller_;
    // The folder listed and cleaned, and the names of its partial files that
    // belong to downloads in progress (validated mode).
    std::string folder_;
    std::vector<std::string> keep_;
    // Partial file names found in the folder (validated mode).
    std::vector<std::string> names_;
    bool validateWithTree_;
    bool listed_ = false;
};
