#pragma once
// The jobs that look at the disk again before the controller acts: a
// suspected rename confirmed, a scan's missing children trusted only while
// the drive is there, and a locked or unreadable file checked again.
//
// Threads: constructed, started and completed on the core thread with the
// core lock held; the disk steps run on the folder's disk pool and touch
// only the job's own lookups and texts. RecheckLockedFilesJob's entry is
// dereferenced on the core thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScheduledTreeScanJob.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"

class SyncMutexFile;

class VerifyRenameJob final : public IndexingJob {
public:
    // Full paths on disk; newFileId: what the new path must carry.
    VerifyRenameJob(SyncFilesController* fc, const std::string& oldPath, const std::string& newPath,
                    const FileID& newFileId, const ScanContext& scan);
    ~VerifyRenameJob() override;

    const char* GetName() override { return "VerifyRenameJob"; }
    FCPriority GetPriority() const override { return static_cast<FCPriority>(scan_.FileJobClass()); }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsCancelled() const { return cancelled_; }

private:
    FSEvent oldEvent_;
    std::shared_ptr<SyncFileInfo> oldInfo_;
    std::shared_ptr<SyncFileInfo> newInfo_;
    ScanContext scan_;
    std::string oldPath_;
    std::string newPath_;
    FileEntryWeakPtr oldEntry_;
    FileEntryWeakPtr newEntry_;
    FileID expectedId_;
    bool cancelled_ = false;
};

class VerifyFilesRemovedJob final : public IndexingCoJob {
public:
    // The scan's pass over the folder's children with the removals verified;
    // the job awaits it on the core thread once the drive looks present.
    using VerifiedPass = std::function<CoTask::LazyTask(CoUtil::Scheduler&)>;

    VerifyFilesRemovedJob(SyncFilesController* fc, const ScanContext& scan, SyncFileEntry* folder,
                          VerifiedPass pass, std::shared_ptr<SyncMutexFile> mutexFile);
    ~VerifyFilesRemovedJob() override;

    const char* GetName() override { return "VerifyFilesRemovedJob"; }
    FCPriority GetPriority() const override { return static_cast<FCPriority>(scan_.FolderJobClass()); }
    bool ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) override;

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    ScanContext scan_;
    VerifiedPass pass_;
    std::shared_ptr<SyncMutexFile> mutexFile_;
};

class RecheckLockedFilesJob final : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
public:
    // Result code a busy (locked) file gets.
    static constexpr int32_t kLockedErrno = 300;

    RecheckLockedFilesJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~RecheckLockedFilesJob() override;

    // What the walk "RecheckLockedFiles" asks of its job type.
    static bool ShouldScan(SyncFileEntry* entry);
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController* fc);
    static QueueJobParams GetQueueParams(SyncFilesController*) { return QueueJobParams(); }

    const char* GetName() override { return "RecheckLockedFilesJob"; }
    FCPriority GetPriority() const override { return FCPriority::Normal; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    const ErrorInfo& GetResult() const { return result_; }

private:
    std::string fullPath_;
    ErrorInfo result_;
    // Weak: an entry that changed or went while the job ran is left to the
    // walk's next run.
    FileEntryWeakPtr entry_;
    bool oppLocks_ = false;
};
