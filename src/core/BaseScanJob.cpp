/*
 * Carries a scan's path, context and listener from one job to the next, and does no scanning
 * itself: the state step answers Skip, and Perform and Complete just return true.
 */
#include "core/BaseScanJob.h"

#include "core/SyncFilesController.h"

BaseScanJob::BaseScanJob(SyncFilesController* fc, const std::string& diskPath, const ScanContext& scan,
                         std::shared_ptr<BaseScanJobListener> listener)
    : IndexingJob(fc, diskPath), diskPath_(diskPath), scan_(scan), listener_(std::move(listener)) {}

// The base is initialised before the members, so it reads diskPath_ before the move empties it.
BaseScanJob::BaseScanJob(SyncFilesController* fc, BaseScanJob&& previous)
    : IndexingJob(fc, previous.diskPath_),
      diskPath_(std::move(previous.diskPath_)),
      scan_(std::move(previous.scan_)),
      listener_(std::move(previous.listener_)) {}

BaseScanJob::~BaseScanJob() = default;

// The cast is direct, so job class and FCPriority values must agree.
FCPriority BaseScanJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

EntryJobState BaseScanJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool BaseScanJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool BaseScanJob::Complete(SyncFilesController* /*fc*/) { return true; }
