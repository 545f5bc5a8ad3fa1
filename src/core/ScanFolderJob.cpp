#include "core/ScanFolderJob.h"

#include "core/SyncFilesController.h"

ScanFolderJob::ScanFolderJob(SyncFilesController* fc, SyncFileEntry* folder, const std::string& diskPath,
                             const ScanContext& scan)
    : IndexingCoJob(fc, diskPath), diskPath_(diskPath), scan_(scan), folder_(folder) {}

ScanFolderJob::ScanFolderJob(SyncFilesController* fc, ScanFolderJob& previous)
    : IndexingCoJob(fc, previous.GetTargetPath(), previous.GetEntryRef(), false),
      diskPath_(std::move(previous.diskPath_)),
      scan_(std::move(previous.scan_)) {}

ScanFolderJob::~ScanFolderJob() = default;

bool ScanFolderJob::CanStartNow() { return true; }

FCPriority ScanFolderJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

void ScanFolderJob::OnEntryResolved(SyncFilesController* /*fc*/) {}

EntryJobState ScanFolderJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

CoTask::EagerTask ScanFolderJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

CoTask::EagerTask ScanFolderJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}
