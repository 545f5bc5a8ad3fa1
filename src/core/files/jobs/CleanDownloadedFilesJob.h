#pragma once
// Clears what a selective-sync folder downloaded: every file and stream
// with content is deleted from disk with its partial download file, then
// its entry goes through the folder's strategy.
//
// Threads: GetNextState and Complete on the core thread with the core lock
// held; Perform on the folder's disk pool. No tree entry is touched off the
// core thread nor kept across the steps: the disk step works on the paths
// taken in GetNextState, and Complete finds the entries again by path.

#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "util/path/PathVector.h"

class CleanDownloadedFilesJob final : public BaseEntryJob {
public:
    explicit CleanDownloadedFilesJob(SyncFilesController* fc);
    ~CleanDownloadedFilesJob() override;

    const char* GetName() override { return "CleanDownloadedFilesJob"; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

private:
    struct Collected {
        // Relative to the folder root; confined (no "..", not absolute).
        PathVectorT<std::string> path;
        // The tree's own form of the path, for finding the entry again.
        std::string treePath;
        // The partial download file's full path.
        std::string partialPath;
    };
    std::vector<Collected> collected_;
    std::string root_;
};
