/*
 * Checks a file's content against the hash its entry records, in two jobs. The first queries the
 * file on disk and, if that works, queues the second, which runs the hashing of NewEntryJob but
 * stops before an entry is built. Complete then compares the hashes and, on a difference, resets
 * the pieces and posts an event for the path. Both hold the entry weakly and try to keep a
 * kMetadata mark on its path while they live; an entry lost on the way leads to CompareAgain.
 */
#include "core/files/scan/CalcMetadataJob.h"

#include <algorithm>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/FSBridge.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int32_t kCalcPerform = static_cast<int32_t>(EntryJobState::Perform);
constexpr int32_t kCalcPerformDisk = static_cast<int32_t>(EntryJobState::PerformDisk);
constexpr int32_t kCalcComplete = static_cast<int32_t>(EntryJobState::Complete);

// The path on disk: a name held there under another spelling is the
// entry's name on disk, not its tree name.
std::string DiskPathOf(const SyncFileEntry& entry, const FSEvent& event) {
    return entry.HasNameOnDisk() ? entry.GetFullPath() : event.path;
}

// The base constructor takes a finished context, so it is put together here for use in the
// initializer list. The path may carry the name on disk, while pathVector stays the event's
// relative path.
NewEntryJobContext ContextOf(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo& info) {
    const FSEvent event(std::make_shared<SyncFileInfo>(info), entry, *fc);
    NewEntryJobContext context;
    context.path = DiskPathOf(*entry, event);
    context.pathVector = event.relPath;
    context.entry = event.entry;
    context.fileInfo = event.info;
    return context;
}

}  // namespace

// The entry must not be null here. The context gets no file info yet; PerformDisk fills it in.
CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry)
    : NewEntryJob(fc), queryFirst_(true), entryRef_(entry) {
    const FSEvent event(entry, *fc);
    context_.path = DiskPathOf(*entry, event);
    context_.pathVector = event.relPath;
    Mark(fc);
}

CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo& info)
    : NewEntryJob(fc, ContextOf(fc, entry, info), entry->GetType(), ScanContext(), kKindMetadata), entryRef_(entry) {
    Mark(fc);
}

// The base moves only its own part of other, so the members read after it are still intact.
// Exchanging marked_ leaves a single job to clear the mark.
CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, CalcMetadataJob&& other)
    : NewEntryJob(fc, std::move(other)),
      queryFirst_(other.queryFirst_),
      entryRef_(other.entryRef_),
      markedPath_(std::move(other.markedPath_)),
      marked_(std::exchange(other.marked_, false)) {}

CalcMetadataJob::~CalcMetadataJob() {
    if (!marked_) return;
    marked_ = false;
    // The path is moved into the callback because the job is gone by the time the callback may
    // run.
    ReleaseOnCoreThread([path = std::move(markedPath_)](SyncFilesController& fc) {
        fc.JobQueue().InfoTree().Remove(path, JobInfoTree::kMetadata);
    });
}

void CalcMetadataJob::Mark(SyncFilesController* fc) {
    SyncFileEntry* entry = entryRef_.Get();
    if (entry == nullptr) return;
    markedPath_ = entry->GetPathVector();
    // marked_ stays false when the path was marked already, so this job does not clear a mark that
    // another one set. markedPath_ is kept either way, for CompareAgain.
    marked_ = fc->JobQueue().InfoTree().Add(markedPath_, JobInfoTree::kMetadata);
}

void CalcMetadataJob::CompareAgain(SyncFilesController* fc) {
    if (markedPath_.IsEmpty()) return;
    if (marked_) {
        fc->JobQueue().InfoTree().Remove(markedPath_, JobInfoTree::kMetadata);
        marked_ = false;
    }
    // Such as a peer's version taken for the bytes on disk by the very hash
    // this job was to check: left at that, a rewrite it would have found
    // keeps that version's size, times and hash, and is never seen.
    fc->Watch().NoteForContentCheck(fc->FindEntryByPathVector(markedPath_));
}

void CalcMetadataJob::OnOutdated(SyncFilesController* fc) {
    NewEntryJob::OnOutdated(fc);
    CompareAgain(fc);
}

int32_t CalcMetadataJob::Prepare(SyncFilesController* fc) {
    // The look-up needs none of the base's preparation, which is left to the second job.
    if (queryFirst_) return kCalcPerformDisk;
    return NewEntryJob::Prepare(fc);
}

int32_t CalcMetadataJob::PerformDisk(SyncFilesController* fc) {
    if (queryFirst_) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        // Without a bridge the info stays unset, and Complete treats that like a failed query.
        if (bridge) context_.fileInfo = std::make_shared<SyncFileInfo>(bridge->GetFileInfo(context_.path, 0));
        return kCalcComplete;
    }
    const int32_t next = NewEntryJob::PerformDisk(fc);
    // Where the base would go on to its Perform step, the job is sent to Complete instead; other
    // results, such as an early end, pass through unchanged.
    return next == kCalcPerform ? FinishOnDisk(fc) : next;
}

int32_t CalcMetadataJob::FinishOnDisk(SyncFilesController* /*fc*/) {
    // Only the hash is wanted: no entry is built.
    if (!HasJobError()) Log("FC[%R]: calculated file \"%s\" metadata", context_.path);
    return kCalcComplete;
}

bool CalcMetadataJob::Complete(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    if (queryFirst_) {
        SyncFileEntry* entry = entryRef_.Get();
        if (entry == nullptr) {
            Log("FC[%R]: cancelling metadata calculation for file \"%s\", entry outdated", context_.path);
            CompareAgain(fc);
        } else if (!context_.fileInfo || context_.fileInfo->IsNull() || context_.fileInfo->GetError().HasError()) {
            // The info is asked for its error only if there is one to ask. The mark is left to the
            // destructor in this case.
            const ErrorInfo error = context_.fileInfo && !context_.fileInfo->IsNull() ? context_.fileInfo->GetError()
                                                                                      : ErrorInfo(int32_t{2});
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: cancelling metadata calculation for file \"%s\", failed to query file info, "
                           "error = %O",
                           &name, context_.path.c_str(), &error);
        } else {
            // The second form marks the path itself.
            if (marked_) {
                // Still set, the mark would keep the new job from setting its own, and this job's
                // destructor would then clear it while the new one waits.
                fc->JobQueue().InfoTree().Remove(markedPath_, JobInfoTree::kMetadata);
                marked_ = false;
            }
            QueueJobParams params;
            params.driveId = -1;
            fc->QueueDefaultJob(std::make_unique<CalcMetadataJob>(fc, entry, *context_.fileInfo), params);
        }
        return true;
    }
    // The base has unfinished business with the file, so there is no final hash to compare yet.
    if (resumeIndexing_ || refetch_ == Refetch::kAwaitsDecision) return NewEntryJob::Complete(fc);
    SyncFileEntry* entry = entryRef_.Get();
    if (entry == nullptr) {
        CompareAgain(fc);
        return true;
    }
    // A hash that could not be computed proves nothing about the content, so the entry is left as
    // it is.
    if (HasJobError() || !indexer_ || !indexer_->GetStatus().IsSuccess()) return true;
    const ByteVector computed = indexer_->GetFileHash();
    const ByteVector expected = entry->GetHash();
    // The sizes are compared first because std::equal reads as many bytes from expected as
    // computed has. An entry without a hash thus counts as different from a computed one.
    if (computed.size() == expected.size() && std::equal(computed.begin(), computed.end(), expected.begin()))
        return true;
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: calculated file \"%s\" metadata: file content differs from expected, %B != %B, reset "
                   "pieces",
                   &name, context_.path.c_str(), &computed, &expected);
    fc->UpdateEntryPieces(entry);
    // Set before the event is posted, so that the handling of the event finds the flag on the
    // entry.
    entry->SetFlag(SyncFileEntry::forceUpdate, true);
    PostPathEvent(*fc, context_.path);
    return true;
}

// The resumed job has to be of this class too: it keeps the weak entry and the mark, and still
// ends in the comparison instead of building an entry.
std::unique_ptr<NewEntryJob> CalcMetadataJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<CalcMetadataJob>(fc, std::move(*this));
}
