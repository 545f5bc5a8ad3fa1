#include "core/VerifyJobs.h"

#include <utility>

#include "core/SyncFilesController.h"
#include "core/SyncMutexFile.h"

VerifyRenameJob::VerifyRenameJob(SyncFilesController* fc, const std::string& oldPath, const std::string& newPath,
                                 const FileID& newFileId, const ScanContext& scan)
    : IndexingJob(fc, oldPath),
      oldEvent_(oldPath, *fc),
      scan_(scan),
      oldPath_(oldPath),
      newPath_(newPath),
      expectedId_(newFileId) {}

VerifyRenameJob::~VerifyRenameJob() = default;

EntryJobState VerifyRenameJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool VerifyRenameJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool VerifyRenameJob::Complete(SyncFilesController* /*fc*/) { return true; }

VerifyFilesRemovedJob::VerifyFilesRemovedJob(SyncFilesController* fc, const ScanContext& scan, SyncFileEntry* folder,
                                             VerifiedPass pass, std::shared_ptr<SyncMutexFile> mutexFile)
    : IndexingCoJob(fc, folder), scan_(scan), pass_(std::move(pass)), mutexFile_(std::move(mutexFile)) {}

VerifyFilesRemovedJob::~VerifyFilesRemovedJob() = default;

EntryJobState VerifyFilesRemovedJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

CoTask::EagerTask VerifyFilesRemovedJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

CoTask::EagerTask VerifyFilesRemovedJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

RecheckLockedFilesJob::RecheckLockedFilesJob(SyncFilesController* fc, SyncFileEntry* entry)
    : BaseEntryJob(fc), entry_(entry) {}

RecheckLockedFilesJob::~RecheckLockedFilesJob() = default;

EntryJobState RecheckLockedFilesJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool RecheckLockedFilesJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool RecheckLockedFilesJob::Complete(SyncFilesController* /*fc*/) { return true; }
