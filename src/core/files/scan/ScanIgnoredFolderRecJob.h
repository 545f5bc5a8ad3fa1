#pragma once
// Walks an ignored folder recursively, never through a link, and adds its
// files, folders and bytes to the figures of the scan that found it. Nothing
// of the ignored content becomes an entry.
//
// Threads: constructed, prepared and completed on the core thread with the
// core lock held; the walk runs on one disk worker at a time and touches only
// the job's own data, the controller's atomic busy counter and the scan
// state's atomic counters.

#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"
#include "errors/ErrorInfo.h"
#include "util/memory/ByteVector.h"

class FSBridgeImplBase;

class ScanIgnoredFolderRecJob final : public IndexingCoJob {
public:
    ScanIgnoredFolderRecJob(SyncFilesController* fc, const std::string& diskPath, const ScanContext& scan);
    ~ScanIgnoredFolderRecJob() override;

    std::string GetActivityInfo() const override { return diskPath_; }
    const char* GetName() override { return "ScanIgnoredFolderRecJob"; }
    FCPriority GetPriority() const override;
    // The last listing error; clear when every folder was listed.
    const ErrorInfo& GetError() const { return error_; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    CoTask::EagerTask Walk(SyncFilesController* fc, std::string folder, CoUtil::Scheduler& scheduler);
    bool Interruptible() const;

    std::string diskPath_;
    ScanContext scan_;
    ErrorInfo error_;
    // Fixed on the core thread for the walk.
    bool criticalError_ = false;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    ByteVector logName_;
};
