#include "core/ScanTrashJob.h"

#include "core/SyncFilesController.h"
#include "util/time/CoreClock.h"

ScanTrashJob::ScanTrashJob(SyncFilesController* fc, std::set<std::string>* knownNames, SyncDb* db)
    : BaseEntryJob(fc), startTime_(0), knownNames_(knownNames), db_(db) {}

ScanTrashJob::~ScanTrashJob() = default;

std::string ScanTrashJob::GetActivityInfo() const { return {}; }

EntryJobState ScanTrashJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::Skip; }

bool ScanTrashJob::Perform(SyncFilesController* /*fc*/) { return true; }

bool ScanTrashJob::Complete(SyncFilesController* /*fc*/) { return true; }

std::string ScanTrashJob::StreamsPath(const std::string& root) { return root; }
