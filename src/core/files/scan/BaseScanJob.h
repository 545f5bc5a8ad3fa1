#pragma once
// A custom scan: lists a folder tree depth first, a bounded pass per job, and
// hands the listed items to its listener without touching the entry tree.
//
// Threads: GetNextState and Complete on the core thread with the core lock
// held; Perform on one disk worker at a time, touching only the job's own
// data and the scan state's atomic fields. The listener is called on the
// core thread.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"

class FSBridgeImplBase;

class BaseScanJob final : public IndexingJob {
public:
    // listener is required.
    BaseScanJob(SyncFilesController* fc, const std::string& diskPath, const ScanContext& scan,
                std::shared_ptr<BaseScanJobListener> listener);
    // The next pass of previous's folder: takes its listing and what is left.
    BaseScanJob(SyncFilesController* fc, BaseScanJob&& previous);
    ~BaseScanJob() override;

    std::string GetActivityInfo() const override { return diskPath_; }
    const char* GetName() override { return "BaseScanJob"; }
    FCPriority GetPriority() const override;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

private:
    std::string diskPath_;
    ScanContext scan_;
    bool listingDone_ = false;
    int64_t timeBudget_ = 3;
    ErrorInfo error_;
    SyncDirectoryEnum listing_;
    std::vector<SyncFileInfo> listed_;
    std::deque<std::string> subFolders_;
    std::shared_ptr<BaseScanJobListener> listener_;
    // Fixed on the core thread for the disk pass.
    bool criticalError_ = false;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    ByteVector logName_;
};
