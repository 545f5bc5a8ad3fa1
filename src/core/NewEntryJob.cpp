#include "core/NewEntryJob.h"

#include "core/BaseTransfer.h"
#include "core/SyncFilesController.h"
#include "fs/FullFileIndexer.h"
#include "fs/tree/SyncFileEntryTree.h"

NewEntryJob::NewEntryJob(SyncFilesController* fc, const NewEntryJobContext& context, FileType entryKind,
                         const ScanContext& scan, int32_t kind)
    : TridentJob(fc), BaseIndexingJob(fc), kind_(kind), context_(context) {
    context_.entryKind = entryKind;
    context_.scan = scan;
}
NewEntryJob::NewEntryJob(SyncFilesController* fc) : TridentJob(fc), BaseIndexingJob(fc) {}
NewEntryJob::NewEntryJob(SyncFilesController* fc, NewEntryJob&& other)
    : TridentJob(fc), BaseIndexingJob(fc), context_(std::move(other.context_)) {}
NewEntryJob::~NewEntryJob() = default;
bool NewEntryJob::ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) { return TridentJob::ResolveEntry(fc); }
void NewEntryJob::OnEntryResolved(SyncFilesController* fc) { OnOutdated(fc); }
FCPriority NewEntryJob::GetPriority() const { return static_cast<FCPriority>(context_.scan.FileJobClass()); }
bool NewEntryJob::Complete(SyncFilesController*) { return true; }
bool NewEntryJob::HasUsableMetaHash() const { return false; }
bool NewEntryJob::IsTooNewToIndex() { return false; }
void NewEntryJob::UpdateNameOnDisk(SyncFileEntry&) {}
int32_t NewEntryJob::Prepare(SyncFilesController*) { return static_cast<int32_t>(EntryJobState::Skip); }
int32_t NewEntryJob::PerformDisk(SyncFilesController*) { return static_cast<int32_t>(EntryJobState::Complete); }
int32_t NewEntryJob::PerformWorker(SyncFilesController*) { return static_cast<int32_t>(EntryJobState::Complete); }
void NewEntryJob::OnOutdated(SyncFilesController*) {}
std::unique_ptr<NewEntryJob> NewEntryJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<NewEntryJob>(fc, std::move(*this));
}

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController* fc, const SyncFileInfo&,
                                                         const PathVectorT<std::string>& treePath,
                                                         const ScanContext& scan, bool skipLockedFiles,
                                                         bool keepDiskName)
    : NewEntryJob(fc, NewEntryJobContext{}, FT_FILE, scan), keepDiskName_(keepDiskName) {
    treePath_ = treePath;
    skipLockedFiles_ = skipLockedFiles;
}
NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController* fc, NewEntryWithAbsolutePathJob&& other)
    : NewEntryJob(fc, std::move(other)), keepDiskName_(other.keepDiskName_) {}
NewEntryWithAbsolutePathJob::~NewEntryWithAbsolutePathJob() = default;
void NewEntryWithAbsolutePathJob::UpdateNameOnDisk(SyncFileEntry& entry) { NewEntryJob::UpdateNameOnDisk(entry); }
std::unique_ptr<NewEntryJob> NewEntryWithAbsolutePathJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<NewEntryWithAbsolutePathJob>(fc, std::move(*this));
}

void SyncFilesController::QueueCalcMetadata(const FSEvent&, FileType, const ScanContext&) {}
void SyncFilesController::SetPreviousRunContext(std::shared_ptr<PreviousJobRunContext> context) {
    previousRunContext = std::move(context);
}
bool SyncFilesController::SyncsFileMetadata() const { return false; }
