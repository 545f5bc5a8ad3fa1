#include "core/ScanIgnoredFolderRecJob.h"

#include "core/SyncFilesController.h"

ScanIgnoredFolderRecJob::ScanIgnoredFolderRecJob(SyncFilesController* fc, const std::string& diskPath,
                                                 const ScanContext& scan)
    : IndexingCoJob(fc, diskPath), diskPath_(diskPath), scan_(scan) {}

ScanIgnoredFolderRecJob::~ScanIgnoredFolderRecJob() = default;

FCPriority ScanIgnoredFolderRecJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

EntryJobState ScanIgnoredFolderRecJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

CoTask::EagerTask ScanIgnoredFolderRecJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

CoTask::EagerTask ScanIgnoredFolderRecJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

CoTask::EagerTask ScanIgnoredFolderRecJob::Walk(SyncFilesController* /*fc*/, std::string /*folder*/,
                                                CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

bool ScanIgnoredFolderRecJob::Interruptible() const { return false; }
