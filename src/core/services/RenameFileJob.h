#pragma once
// Renames a file on disk for the entry browser and applies the rename to the
// tree; the browser hears the outcome through its RenameFileJobCallback.
// Both paths must lie inside the folder, and the rename never replaces an
// existing item.
//
// Threads: constructed, started and completed on the core thread with the
// core lock held; Perform on the folder's disk pool with the job's own path
// texts only.

#include <cstdint>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "util/path/PathVector.h"

class RenameFileJobCallback;

class RenameFileJob final : public BaseEntryJob {
public:
    // Full paths inside the folder, or paths relative to its root; a path
    // that would leave the folder is refused. transferKey is handed back to
    // the callback: its transfer lookup hears 0 for a rename not made, its
    // rename-finished operation the old and the new entry.
    RenameFileJob(SyncFilesController* fc, std::string transferKey, const std::string& oldPath,
                  const std::string& newPath, RenameFileJobCallback* callback);
    ~RenameFileJob() override;

    const char* GetName() override { return "RenameFileJob"; }
    FCPriority GetPriority() const override { return FCPriority::Normal; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsRenamed() const { return renamed_; }

private:
    void ReportNotRenamed();

    std::string transferKey_;
    std::string oldRelative_;
    std::string newRelative_;
    // Full paths on disk; empty when a path would leave the folder.
    std::string oldPath_;
    std::string newPath_;
    PathVectorT<std::string> from_;
    PathVectorT<std::string> to_;
    std::string root_;
    RenameFileJobCallback* callback_;
    SyncFileEntry* oldEntry_ = nullptr;
    bool renamed_ = false;
};
