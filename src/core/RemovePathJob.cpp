#include "core/RemovePathJob.h"

#include "core/SyncFilesController.h"

RemovePathJob::RemovePathJob(SyncFilesController* fc, SyncFileEntry* entry, bool markRemoved)
    : BaseEntryJob(fc, entry), markRemoved_(markRemoved) {}

RemovePathJob::~RemovePathJob() {
    if (copy_ != nullptr) copy_->Delete();
}

EntryJobState RemovePathJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool RemovePathJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool RemovePathJob::Complete(SyncFilesController* /*fc*/) { return true; }

RemoveUnknownPathJob::RemoveUnknownPathJob(SyncFilesController* fc, const std::string& diskPath, FileType kind)
    : BaseEntryCoJob(fc, diskPath), diskPath_(diskPath), kind_(kind) {}

RemoveUnknownPathJob::~RemoveUnknownPathJob() = default;

EntryJobState RemoveUnknownPathJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

CoTask::EagerTask RemoveUnknownPathJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

CoTask::EagerTask RemoveUnknownPathJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

RemovePrefsFolderJob::RemovePrefsFolderJob(const std::string& path) : path_(path) {}

RemovePrefsFolderJob::~RemovePrefsFolderJob() = default;

bool RemovePrefsFolderJob::Perform() { return true; }

bool RemovePrefsFolderJob::Complete() { return true; }
