#include "core/files/scan/CheckFileOnFSEventJob.h"

#include <string_view>
#include <utility>

#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/scan/VerifyJobs.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "util/print/LogPrint.h"

namespace {

// Lookups ask for the file id.
constexpr uint32_t kLookupFlags = 4;
// A path whose entry is outdated at every check is a lookup that disagrees
// with itself, not a change still settling: the checks stop there.
constexpr uint8_t kMaxOutdatedReposts = 8;

FSEventPostOptions WithSelfRepost(FSEventPostOptions options) {
    options.repost_self = 1;
    return options;
}

}  // namespace

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController* fc, const FSEvent& event,
                                             const FSEventPostOptions& options)
    : IndexingJob(fc, event.relPath, FileEntryWeakPtr(event.entry), true), event_(event), options_(options) {
    if (event_.entry == nullptr) return;
    previousFileId_ = event_.entry->GetFileID();
    markHeld_ = fc->JobQueue().InfoTree().Add(event_.relPath, JobInfoTree::kFileEventCheck);
    // Another check of the path waits already: the queue drops this one.
    if (!markHeld_) ClearWanted();
    if (options_.scan.from_fs_event != 0) {
        live_ = true;
        fc->Watch().OnCheckCreated();
    }
}

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController* fc, const FSEvent& event,
                                             std::shared_ptr<SyncFileInfo> second, const FSEventPostOptions& options)
    : IndexingJob(fc, event.relPath, FileEntryWeakPtr(event.entry), true),
      event_(event),
      options_(WithSelfRepost(options)),
      second_(std::move(second)) {
    if (event_.entry == nullptr) return;
    previousFileId_ = event_.entry->GetFileID();
    if (options_.scan.from_fs_event != 0) {
        live_ = true;
        fc->Watch().OnCheckCreated();
    }
}

CheckFileOnFSEventJob::~CheckFileOnFSEventJob() {
    const bool held = markHeld_;
    const bool live = live_;
    const bool tellScanner = options_.from_scanner != 0 && !HasJobFlag(kScannerTold);
    markHeld_ = false;
    if (!held && !live && !tellScanner) return;
    ReleaseOnCoreThread([held, live, tellScanner, path = event_.relPath, fullPath = event_.path](SyncFilesController& fc) {
        if (tellScanner) {
            if (const std::shared_ptr<SyncFolderScanner> scanner = fc.GetFolderScanner())
                scanner->OnFSEventProcessed(fullPath, false);
        }
        if (held) fc.JobQueue().InfoTree().Remove(path, JobInfoTree::kFileEventCheck);
        if (!live) return;
        if (SyncFileEntry* entry = fc.FindEntryByPathVector(path)) entry->SetPendingFSEvent(false);
        fc.Watch().OnCheckDestroyed();
    });
}

void CheckFileOnFSEventJob::SetJobFlag(JobFlag flag, bool on) {
    jobFlags_ = static_cast<uint8_t>(on ? (jobFlags_ | flag) : (jobFlags_ & ~flag));
}

FCPriority CheckFileOnFSEventJob::GetPriority() const {
    const uint32_t c = options_.scan.FileJobClass();
    return c < static_cast<uint32_t>(SyncFilesController::kQueueClasses) ? static_cast<FCPriority>(c)
                                                                          : FCPriority::Urgent;
}

void CheckFileOnFSEventJob::ReleasePendingMark() {
    if (!markHeld_) return;
    markHeld_ = false;
    if (SyncFilesController* fc = GetController())
        fc->JobQueue().InfoTree().Remove(event_.relPath, JobInfoTree::kFileEventCheck);
}

void CheckFileOnFSEventJob::RefreshEventEntries(SyncFilesController* fc) {
    if (event_.relPath.IsEmpty()) {
        event_.entry = fc->GetRootEntry();
        event_.parent = nullptr;
        return;
    }
    event_.entry = fc->FindEntryByPathVector(event_.relPath);
    const PathVectorT<std::string> parentPath = event_.relPath.GetParentPV();
    event_.parent = parentPath.IsEmpty() ? fc->GetRootEntry() : fc->FindEntryByPathVector(parentPath);
}

EntryJobState CheckFileOnFSEventJob::GetNextState(SyncFilesController* fc) {
    // From its start on a further event of the path must queue a check of
    // its own: this one may have looked the path up already.
    ReleasePendingMark();
    RefreshEventEntries(fc);
    heldOnDisk_.clear();
    lookForRespelling_ = false;
    respelledOnDisk_.clear();
    respelledInfo_.reset();
    const bool mayProcess =
        fc->Watch().CheckParentForFSEvent(event_, options_.scan, options_.repost_self != 0, &heldOnDisk_);
    const bool aborted = options_.scan.state && options_.scan.state->IsAborted();
    if (options_.from_scanner != 0) {
        if (const std::shared_ptr<SyncFolderScanner> scanner = fc->GetFolderScanner())
            complementPath_ = scanner->OnFSEventProcessed(event_.path, mayProcess && !aborted);
        SetJobFlag(kScannerTold, true);
    }
    if (aborted || !mayProcess) return EntryJobState::Skip;

    bridge_ = fc->GetFSBridge();
    context_ = fc->GetShareContext();
    logName_ = fc->LogName();
    mutexFile_ = fc->GetMutexFile();
    trackFileIds_ = fc->Watch().CanTrackFileIDs();
    if (SyncFileEntry* parent = event_.parent; parent != nullptr && parent != fc->GetRootEntry() && context_) {
        parentVersion_.emplace(*parent, *context_, false, false);
        parentPath_ = parent->GetFullPath();
        parentBlocked_ = parent->HasFlag(SyncFileEntry::invalidated) || parent->HasFlag(SyncFileEntry::ignored) ||
                         parent->HasFlag(SyncFileEntry::pendingDiskOperation);
        parentForceUpdate_ = parent->HasFlag(SyncFileEntry::forceUpdate);
        parentKept_ = parent->HasFlag(SyncFileEntry::invalidated) && !parent->HasFlag(SyncFileEntry::ignored) &&
                      !parent->HasFlag(SyncFileEntry::pendingDiskOperation) &&
                      fc->Removals().IsKeptOrBelow(fc->GetRelativePath(parentPath_));
    }
    if (event_.entry != nullptr && !event_.relPath.IsEmpty() && !event_.entry->HasAbsoluteNameOnDisk()) {
        const size_t cut = event_.path.rfind(fc->GetDelimiter());
        lookForRespelling_ =
            cut != std::string::npos && !fc->Watch().OtherSpellings(std::string_view(event_.path).substr(cut + 1)).empty();
        if (lookForRespelling_) entryPath_ = event_.entry->GetPathVector();
    }
    return bridge_ ? EntryJobState::PerformDisk : EntryJobState::Skip;
}

bool CheckFileOnFSEventJob::Perform(SyncFilesController* /*fc*/) {
    if (parentVersion_) {
        const SyncFileInfo parentInfo = bridge_->GetFileInfo(parentPath_, kLookupFlags);
        const PVInfo onDisk(parentInfo, *context_);
        if (parentForceUpdate_ || !parentVersion_->Equals(onDisk, *context_, true)) {
            if (parentBlocked_) {
                // A folder kept for its user's items where the peers removed
                // it differs from its record for good on a read-only agent,
                // which holds it as its user's change: the removal of an item
                // in it is still taken, as it may let the folder follow the
                // peers' removal.
                if (parentKept_ && (!event_.info || event_.info->IsNull()))
                    event_.info = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(event_.path, kLookupFlags));
                if (!parentKept_ || !event_.info->IsNotFound()) {
                    SetJobFlag(kProceed, false);
                    return true;
                }
            } else {
                const auto diskText = onDisk.GetFmt(*context_);
                const auto entryText = parentVersion_->GetFmt(*context_);
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: got fs event for path \"%s\", but its parent has been changed (%O != %O). "
                               "repost fs event for parent",
                               &logName_, event_.path.c_str(), diskText.get(), entryText.get());
                SetJobFlag(kRepostParent, true);
                return true;
            }
        }
    }
    if (!event_.info || event_.info->IsNull())
        event_.info = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(event_.path, kLookupFlags));
    const bool exists = event_.info->Exists();
    if (exists && !heldOnDisk_.empty()) {
        if (!bridge_->GetFileInfo(heldOnDisk_, 0).IsNotFound()) {
            SetJobFlag(kNameTaken, true);
            return true;
        }
        SetJobFlag(kHeldNameFree, true);
    }
    if (!exists && lookForRespelling_)
        if (SyncFileInfo found = bridge_->FindRespelled(event_.path, kLookupFlags); !found.IsNull()) {
            respelledOnDisk_ = found.GetPath();
            respelledInfo_ = std::make_shared<SyncFileInfo>(std::move(found));
        }
    if (options_.verify_removal != 0 && event_.parent == nullptr && options_.scan.from_fs_event == 0 && !exists &&
        !SyncFilesController::IsDriveAvailable(mutexFile_)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to check mutex file for removal for \"%s\"", &logName_,
                       event_.path.c_str());
        SetJobFlag(kProceed, false);
        return true;
    }
    if (exists && !trackFileIds_ && !complementPath_.empty())
        complementInfo_ = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(complementPath_, kLookupFlags));
    if (!exists && previousFileId_.IsValid() && trackFileIds_ && bridge_->SupportsPathByFileID()) {
        const std::string moved = bridge_->GetPathByFileID(previousFileId_);
        if (!moved.empty() && moved != event_.path)
            second_ = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(moved, kLookupFlags));
    }
    if (exists && second_ && !second_->IsNull() && second_->HasPath() && second_->Exists())
        SetJobFlag(kRenameCandidate, false);
    return true;
}

void CheckFileOnFSEventJob::ReleaseComplement(SyncFilesController* fc) {
    if (complementPath_.empty()) return;
    if (const std::shared_ptr<SyncFolderScanner> scanner = fc->GetFolderScanner())
        scanner->PostPathEvent(complementPath_, true);
    complementPath_.clear();
}

bool CheckFileOnFSEventJob::TakeOverRespelledHolder(SyncFilesController* fc) {
    SyncFileEntry* holder = fc->Watch().FindRespelledHolder(event_);
    if (holder == nullptr) return true;
    const bool onDisk = holder->ExistsOnDisk(true);
    // A removed holder of another kind is taken over as one of its kind is:
    // left, the job the event makes finds it at the path, counts itself
    // outdated and looks at the path again, for good.
    if (!onDisk && !holder->IsCreated(false)) {
        event_.entry = holder;
        return true;
    }
    if (holder->IsFolder() != event_.info->IsDirectory()) return true;
    // Still there under its own spelling: the name stays the holder's.
    if (onDisk && !HasJobFlag(kHeldNameFree)) return true;
    // The holder itself renamed to this spelling: the rename keeps it.
    if (onDisk && ((holder->GetFileID().IsValid() && holder->GetFileID() == event_.info->GetFileID()) ||
                   complementPath_ == holder->GetFullPath()))
        return true;
    // A folder's entries below it are the old folder's: the folder is not
    // taken over while it is recorded on disk, but once its own removal or
    // move, whose event is still to come, is recorded.
    if (onDisk && holder->IsFolder()) return false;
    event_.entry = holder;
    // A deleted holder keeps its name on disk until the new version takes
    // it: the jobs that finish its deletion remove what that name holds.
    if (!onDisk) return true;
    holder->UnregisterTorrents("file renamed");
    holder->RemoveNameOnDisk();
    const std::string_view spelled = event_.relPath.back();
    if (spelled != holder->GetName()) holder->SetNameOnDisk(spelled);
    const ByteVector name = fc->LogName();
    const auto text = holder->GetPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: entry %O is now the item at \"%.*s\", another spelling of its name", &name,
                   text.get(), static_cast<int>(spelled.size()), spelled.data());
    // Another item may have come with the record's size and times.
    fc->Watch().NoteForContentCheck(holder);
    fc->SaveFiles(false, true);
    return true;
}

bool CheckFileOnFSEventJob::TakeRespelledRename(SyncFilesController* fc) {
    SyncFileEntry* entry = event_.entry;
    if (!respelledInfo_ || !event_.info || !event_.info->GetError().IsNoSuchFile() || entry == nullptr ||
        !entry->IsInTree() || !entry->ExistsOnDisk(true) || entry->HasFlag(SyncFileEntry::ignored) ||
        entry->IsFolder() != respelledInfo_->IsDirectory() || entry->GetFullPath() != event_.path ||
        fc->GetListener()->IsDeletePending())
        return false;
    // A removal and the item again as new versions would be newer than the
    // same bytes every peer holds: the peers would archive their copies.
    fc->Renames().ProcessRenameByComplement(event_, FSEvent(respelledInfo_, *fc), respelledInfo_, options_.scan);
    return true;
}

bool CheckFileOnFSEventJob::Complete(SyncFilesController* fc) {
    if (fc->IsStopping()) return true;
    if (!HasJobFlag(kProceed) || (options_.scan.state && options_.scan.state->IsAborted())) {
        ReleaseComplement(fc);
        return true;
    }
    RefreshEventEntries(fc);
    const ByteVector name = fc->LogName();
    if (second_ && !second_->IsNull() && second_->HasPath()) {
        const bool samePath = event_.info && !event_.info->IsNull() && second_->GetPath() == event_.info->GetPath();
        if (samePath || second_->GetPath() == event_.path) {
            LogPrintMasked(LOG_FILES, "FC[%R]: Will ignore rename into the same path for file \"%s\"", &name,
                           event_.path.c_str());
            second_.reset();
        } else if (!IsPathStrictlyInside(second_->GetPath(), fc->GetPath(), fc->GetDelimiter())) {
            LogPrintMasked(LOG_FILES, "FC[%R]: Will ignore rename outside of shared folder for file \"%s\"", &name,
                           event_.path.c_str());
            second_.reset();
        }
    }
    if (second_ && event_.info && !event_.info->IsNull() && event_.info->GetFileID().IsValid() &&
        event_.info->GetFileID() == second_->GetFileID()) {
        const std::string id = second_->GetFileID().ToString();
        LogPrintMasked(LOG_FILES, "FC[%R]: Detected file_id collision: \"%s\" and \"%s\" both have file_id = %s",
                       &name, event_.info->GetPath().c_str(), second_->GetPath().c_str(), id.c_str());
    }
    if (HasJobFlag(kNameTaken)) {
        const SyncFileEntry* parent = event_.parent != nullptr ? event_.parent : fc->GetRootEntry();
        const FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr;
        const SyncFileEntry* holder = children != nullptr ? children->Find(event_.relPath.back()) : nullptr;
        if (holder == nullptr) holder = fc->Watch().FindRespelledHolder(event_);
        if (holder != nullptr) fc->Watch().ReportNameTaken(event_, *holder);
        ReleaseComplement(fc);
        return true;
    }
    if (HasJobFlag(kRepostParent)) {
        // This path's event ends here: the folder's check compares what the
        // tree holds below it with the disk, whatever stands there by then.
        fc->Watch().NoteFolderLeft(parentPath_);
        fc->PostPathChange(parentPath_, false);
        ReleaseComplement(fc);
        return true;
    }
    if (event_.entry == nullptr && event_.info && event_.info->Exists() && !TakeOverRespelledHolder(fc)) {
        ReleaseComplement(fc);
        fc->PostPathChange(event_.path, false);
        return true;
    }
    if (TakeRespelledRename(fc)) {
        ReleaseComplement(fc);
        return true;
    }
    Decide(fc);
    // Looked at once the entry's removal or move is recorded: the name is
    // free in the tree then. An entry still on disk was renamed to that
    // spelling, or its rename is still being checked.
    const SyncFileEntry* left = respelledOnDisk_.empty() ? nullptr : fc->FindEntry(entryPath_);
    if (!respelledOnDisk_.empty() && (left == nullptr || !left->ExistsOnDisk(true))) {
        LogPrintMasked(LOG_FILES, "FC[%R]: \"%s\" is gone, checking \"%s\", another spelling of its name", &name,
                       event_.path.c_str(), respelledOnDisk_.c_str());
        fc->PostPathChange(respelledOnDisk_, false);
    }
    return true;
}

void CheckFileOnFSEventJob::Decide(SyncFilesController* fc) {
    const SyncFileInfo none;
    if (HasJobFlag(kRenameCandidate)) {
        if (!event_.info) return;
        if (second_ && !second_->IsNull() && second_->HasPath() && second_->GetFileID().IsValid()) {
            ReleaseComplement(fc);
            fc->QueueDefaultJob(std::make_unique<VerifyRenameJob>(fc, event_.path, second_->GetPath(),
                                                                  second_->GetFileID(), options_.scan),
                                QueueJobParams());
            return;
        }
        if (complementInfo_ && fc->Renames().ProcessPairedRename(event_, complementInfo_, options_.scan)) return;
        fc->OnFileInfoForEntry(event_, second_ ? *second_ : none, true, complementPath_, options_.scan);
        return;
    }
    if (event_.info) fc->OnFileInfoForEntry(event_, none, false, complementPath_, options_.scan);
    if (second_ && !second_->IsNull() && second_->HasPath()) {
        const FSEvent moved(second_, *fc);
        fc->OnFileInfoForEntry(moved, none, false, std::string(), options_.scan);
    }
}

void CheckFileOnFSEventJob::OnEntryResolved(SyncFilesController* fc) {
    ReleasePendingMark();
    ReleaseComplement(fc);
    if (options_.scan.state && options_.scan.state->IsAborted()) return;
    if (options_.outdated_reposts >= kMaxOutdatedReposts) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: fs event for path \"%s\" found its entry outdated %d times in a row, dropped; "
                       "the next scan checks the path",
                       &name, event_.path.c_str(), int{kMaxOutdatedReposts});
        return;
    }
    // The entry changed or went since the event: the path is checked again.
    FSEventPostOptions again = options_;
    again.from_scanner = 0;
    again.verify_removal = 1;
    ++again.outdated_reposts;
    fc->Watch().PostFSEvent(FSEvent(event_.path, *fc), again);
    if (second_ && !second_->IsNull() && second_->HasPath()) {
        again.repost_self = 1;
        fc->Watch().PostFSEvent(FSEvent(second_->GetPath(), *fc), again);
    }
}
