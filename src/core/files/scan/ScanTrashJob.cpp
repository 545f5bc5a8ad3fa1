/*
 * Carries one trash pass from the core thread to a disk worker and back. GetNextState captures the
 * trash folder, root path and names that Perform works from. Perform scans the trash, walks the
 * stream directory and collects the hashes of dropped files in droppedHashes_, which Complete
 * hands to the listener. Both Complete and the destructor pass startTime_ to OnTrashFinished, and
 * finished_ keeps them from doing so twice.
 */
#include "core/files/scan/ScanTrashJob.h"

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

ScanTrashJob::ScanTrashJob(SyncFilesController* fc, std::set<std::string>* knownNames, SyncDb* db)
    : BaseEntryJob(fc), startTime_(CoreNow.load(std::memory_order_relaxed)), knownNames_(knownNames), db_(db) {}

ScanTrashJob::~ScanTrashJob() {
    if (finished_) return;
    // Dropped before it completed: the controller's running flag still goes.
    const int64_t start = startTime_;
    // Captures the start time by value, because the job is gone by the time the lambda may run.
    ReleaseOnCoreThread([start](SyncFilesController& fc) { fc.Scans().OnTrashFinished(start); });
}

std::string ScanTrashJob::GetActivityInfo() const {
    // Empty until GetNextState has set the folder.
    if (trash_ == nullptr) return {};
    const SyncTrashFolder::ScanState& scan = trash_->GetScanState();
    char text[128];
    std::snprintf(text, sizeof text, "Scanning and cleaning Archive: found files %lld, removed files %lld",
                  static_cast<long long>(scan.seenCount.load(std::memory_order_relaxed)),
                  static_cast<long long>(scan.deletedFromCache.load(std::memory_order_relaxed)));
    return text;
}

std::string ScanTrashJob::StreamsPath(const std::string& root) {
    // A root such as \\srv\data gives \\srv\data\Streams; any other root, an empty one included,
    // is joined with a slash.
    const char separator = !root.empty() && root.front() == '\\' ? '\\' : '/';
    std::string path = root;
    path += separator;
    path += "Streams";
    return path;
}

EntryJobState ScanTrashJob::GetNextState(SyncFilesController* fc) {
    trash_ = fc->GetTrashFolder();
    rootPath_ = fc->GetRootPath();
    logName_ = fc->LogName();
    // The disk pass reads a copy: the scans add to the controller's set meanwhile.
    if (knownNames_ != nullptr) knownNamesCopy_ = *knownNames_;
    return EntryJobState::PerformDisk;
}

bool ScanTrashJob::Perform(SyncFilesController* /*fc*/) {
    const std::string streams = StreamsPath(rootPath_);
    LogPrintMasked(LOG_FILES, "FC[%R]: scan trash job for path \"%s\"", &logName_, streams.c_str());
    if (trash_ == nullptr) return true;
    std::vector<SyncTrashFolder::DroppedFile> dropped;
    trash_->Scan(dropped);
    trash_->WalkFolder(streams, knownNamesCopy_);
    if (dropped.empty()) return true;
    // Opened only after both disk passes, so the transaction spans just the row deletions. Without
    // a database the hashes are still collected.
    SqliteTransaction transaction(db_ != nullptr ? &db_->GetMainDb() : nullptr);
    for (const SyncTrashFolder::DroppedFile& file : dropped) {
        if (db_ != nullptr) db_->RemoveDeletedFile(file.trashPath);
        droppedHashes_.push_back(file.key.GetHash());
    }
    return true;
}

bool ScanTrashJob::Complete(SyncFilesController* fc) {
    finished_ = true;
    // The listener belongs to the core thread: it hears of the dropped
    // copies here, not from the disk pass.
    for (const ByteVector& hash : droppedHashes_) fc->GetListener()->OnArchivedCopyDropped(hash);
    droppedHashes_.clear();
    if (knownNames_ != nullptr) knownNames_->clear();
    fc->Scans().OnTrashFinished(startTime_);
    return true;
}
