#include "core/RenameFileJob.h"

#include <utility>

#include "core/EntryController.h"
#include "core/SyncFilesController.h"

RenameFileJob::RenameFileJob(SyncFilesController* fc, std::string transferKey, const std::string& oldPath,
                             const std::string& newPath, RenameFileJobCallback* callback)
    : BaseEntryJob(fc),
      transferKey_(std::move(transferKey)),
      oldRelative_(oldPath),
      newRelative_(newPath),
      callback_(callback) {}

RenameFileJob::~RenameFileJob() = default;

void RenameFileJob::ReportNotRenamed() {}

EntryJobState RenameFileJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool RenameFileJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool RenameFileJob::Complete(SyncFilesController* /*fc*/) { return true; }
