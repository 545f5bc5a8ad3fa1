/*
 * Turns what a scan finds on disk (new, changed, renamed or missing files) into changes of the
 * controller's entry tree, and picks the download selection for entries that come from peers.
 * OnFileUpdated inserts the new entry, saves it, records the change and tells the listener last.
 * Removals end either in RemoveBranch, which marks a subtree as deleted, or in
 * RemoveEntryKeepingState. Renames go through the controller's Renames() and are recorded by
 * RecordMove. The selective classes queue jobs for user requests and set the selection in
 * OnGotFileFromRemote.
 */
#include "core/files/strategy/ReadWriteStrategy.h"

#include <memory>
#include <string>
#include <vector>

#include "core/files/jobs/CancelDownloadingEntryMessage.h"
#include "core/files/strategy/FolderStrategyListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/jobs/SelectForDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

const char* const kReadWriteSource = QS_ASSERT_SOURCE("fs/strategy/ReadWriteStrategy");
constexpr int kLineOtherFamily = 56;

// Children before their folder.
void CollectPostOrder(SyncFileEntry* entry, std::vector<SyncFileEntry*>& out) {
    if (entry->IsFolder())
        for (SyncFileEntry* child : entry->GetChildren()) CollectPostOrder(child, out);
    // A folder a holding b, which holds c, gives c, b, a: the starting entry is the last element.
    // Only folders are descended, so a walk that starts at a file holds that file alone.
    out.push_back(entry);
}

// The tree entry at the parent path of a remote entry (the root for a top
// entry).
SyncFileEntry* ParentInTree(const SyncFilesController& fc, const SyncFileEntry& remote) {
    if (remote.IsInTree()) return remote.GetParent();
    const std::string path = remote.GetPath();
    const size_t cut = path.rfind(fc.GetDelimiter());
    // Without a delimiter the entry sits at the top. Otherwise "a/b/c" with delimiter "/" is cut
    // at 3 and "a/b" is looked up; callers must be ready for a null result.
    if (cut == std::string::npos) return fc.GetRootEntry();
    return fc.FindEntryByName(path.substr(0, cut));
}

}  // namespace

ReadWriteStrategy::ReadWriteStrategy(SyncFilesController* fc) : FilesControllerStrategy(fc) {
    // The virtual test comes first, so a controller that is both virtual and a mobile backup gets
    // kind 2.
    fc->SetKind(fc->IsVirtual() ? 2 : fc->IsMobileBackup() ? 4 : 0);
}

ReadWriteStrategy::~ReadWriteStrategy() = default;

void ReadWriteStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& /*old*/,
                                                  bool& rescan) {
    // A rescan is the default; the one case that withdraws it is below, where the uncheck task
    // could be scheduled. Without that task object the rescan stays on.
    rescan = true;
    // The read-only strategy still answers here: its overwrite mode.
    if (fc_->GetOverwriteMode() == 1) return;
    if (fc_->Errors().GetInvalidatedCount() > 0) {
        // Invalidated files are unchecked in place of a rescan.
        if (FilesControllerTasks* tasks = fc_->GetTasks(); tasks != nullptr && tasks->uncheckInvalidatedFiles) {
            tasks->uncheckInvalidatedFiles->Schedule("RO->RW strategy change");
            rescan = false;
        }
    }
    fc_->ClearAuxTree();
}

void ReadWriteStrategy::MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) {
    // The cast accepts the selective and no-deletions classes too, since they derive from this
    // one. A read-only strategy or a null pointer fails it.
    if (dynamic_cast<ReadWriteStrategy*>(old.get()) == nullptr)
        AssertFailed(kReadWriteSource, kLineOtherFamily, kAssertCode);
}

bool ReadWriteStrategy::CheckNeedCreateNewFileEntry(const SyncFileInfo& /*info*/, SyncFileEntry* /*existing*/) {
    return true;
}

void ReadWriteStrategy::UpdateChainChangeTime(SyncFileEntry* entry, int64_t time) {
    entry->PropagateSubtreeChangeTime(*fc_->GetShareContextShared(), time);
}

SyncFileEntry* ReadWriteStrategy::OnFileUpdated(NewEntryJobContext& context) {
    FolderStrategyListener* listener = fc_->GetListener();
    SyncFileEntry* existing = context.entry;
    SyncFileEntry* fresh = context.newEntry.get();
    if (fresh == nullptr) return nullptr;
    // 1 ends in OnLocalFileAdded, 3 in OnLocalFileChanged. An existing entry that is no longer
    // created keeps 1, so a file that comes back after its deletion is reported as added.
    int notify = 1;
    bool replacedFolder = false;
    if (existing != nullptr) {
        // Worked out before InsertEntry, while existing still describes what stood here; the loop
        // over the children needs it afterwards.
        replacedFolder = existing->IsFolder() && !fresh->IsFolder();
        if (existing->IsCreated(false)) {
            listener->OnLocalFileReplaced(existing);
            notify = 3;
        }
        fc_->Identity().EraseFileID(existing);
    }
    SyncFileEntry* entry = fc_->InsertEntry(*fresh);
    if (entry == nullptr) return nullptr;
    // A stream's lookup carries its file's id: streams get none of their own.
    if (entry->GetType() != FT_STREAM)
        fc_->Identity().AssignFileID(entry, context.fileInfo && !context.fileInfo->IsNull()
                                                ? context.fileInfo->GetFileID()
                                                : entry->GetFileID());
    UpdateChainChangeTime(entry, fc_->IsInitialScanPending() ? entry->GetMTime() : CoreWallNow.load());

    const ByteVector name = LogId();
    const ByteVector hash = entry->GetHash();
    LogPrintMasked(LOG_FILES, "FC[%R]: new entry: \"%s\" state: size:%Lu mt:%t t:%t ot:%Lu type:%s hash:%D", &name,
                   context.path.c_str(), entry->GetSize(), static_cast<uint64_t>(entry->GetMTime()),
                   static_cast<uint64_t>(entry->GetTime()), entry->GetOwnerTime(),
                   SyncFileEntry::GetTypeName(entry->GetType()), hash.data(), static_cast<int>(hash.size()));

    {
        // Streams are children of their file. Removal may change the
        // children array: walk a copy.
        std::vector<SyncFileEntry*> children;
        for (SyncFileEntry* child : entry->GetChildren()) children.push_back(child);
        for (SyncFileEntry* child : children) {
            if (child->GetType() == FT_STREAM && child->ExistsOnDisk(false)) {
                child->SetOwnerIDRaw(0);
                // The stream takes the time of its file's new version and is marked as changed
                // itself, so the two do not drift apart when only the file was rewritten.
                child->SetTime(fresh->GetTime());
                fc_->MarkEntryChangedLocally(child);
                const std::string stream = child->GetNameOnDiskOrName();
                const auto path = entry->GetFullPathFmt();
                LogPrintMasked(LOG_FILES, "FC[%R]: update time for stream \"%s\" of entry %O to %u", &name,
                               stream.c_str(), path.get(), static_cast<uint32_t>(fresh->GetTime()));
                fc_->SaveFilesNow();
            } else if (replacedFolder && child->ExistsOnDisk(false)) {
                // A file took the folder's place, so children still recorded on disk have to go.
                // The call is virtual: here it reaches RemoveBranch, in
                // NoDeletionsReadWriteStrategy it keeps the child's state.
                RemoveEntry(child, true);
            }
        }
    }
    fc_->SaveFilesNow();
    fc_->RecordLocalChange(*entry);
    // Told last, when the entry is already inserted, saved and recorded.
    if (notify == 1) listener->OnLocalFileAdded(entry);
    else listener->OnLocalFileChanged(entry);
    return entry;
}

void ReadWriteStrategy::OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: processing removal for %O, exists = %d", &name, path.get(),
                   entry->ExistsOnDisk(true) ? 1 : 0);
    // Without a context the removal counts as a local one seen now: no peer's removal is followed
    // and seen is 0.
    RemoveBranch(entry, context != nullptr && context->followsPeersRemoval,
                 context != nullptr ? context->seenAt : 0);
    // Recorded after the branch is processed, so that the record is made from the entry's state
    // after the removal.
    fc_->RecordLocalChange(*entry);
}

SyncFileEntry* ReadWriteStrategy::OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to,
                                                SyncFileEntry* /*fromEntry*/, SyncFileEntry* /*toEntry*/,
                                                const ScanContext& scan, const RenameCallback& callback) {
    // Works from the two paths alone; the entries passed in are not used. MoveBranch below takes
    // the same route with its caller's path argument.
    return RecordMove(fc_->Renames().MoveBranch(from.GetPath(), to.GetPath(), std::string(), scan, callback),
                      from.GetPath());
}

SyncFileEntry* ReadWriteStrategy::RecordMove(SyncFileEntry* moved, const std::string& from) {
    if (moved == nullptr) return nullptr;
    // Both ends: the new path's entries and what is left at the old one.
    fc_->RecordLocalChange(*moved);
    // The lookup wants a path relative to the folder, so from is converted first. When nothing is
    // left at the old path, only the new end is recorded.
    if (SyncFileEntry* left = fc_->FindEntryByName(fc_->GetRelativePath(from))) fc_->RecordLocalChange(*left);
    return moved;
}

void ReadWriteStrategy::OnStreamMissing(SyncFileEntry* stream) {
    const ByteVector name = LogId();
    const std::string streamName = stream->GetNameOnDiskOrName();
    SyncFileEntry* file = stream->GetParent();
    const auto path = (file != nullptr ? file : stream)->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: stream \"%s\" was not found in file %O, removing", &name, streamName.c_str(),
                   path.get());
    RemoveEntry(stream, true);
}

SyncFileEntry* ReadWriteStrategy::MoveBranch(const std::string& from, const std::string& to, const std::string& path,
                                             const ScanContext& scan, const RenameCallback& callback) {
    return RecordMove(fc_->Renames().MoveBranch(from, to, path, scan, callback), from);
}

void ReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool flag) {
    // The web-selective OnEntryRemovedLocally passes false: a file missing from disk there is not
    // a deletion to pass on, so the subtree is not marked as deleted.
    if (!flag) {
        RemoveEntryKeepingState(entry, false);
        UpdateChainChangeTime(entry, CoreWallNow.load());
        return;
    }
    // RemoveBranch updates the change time itself, so nothing follows here.
    RemoveBranch(entry, false);
}

void ReadWriteStrategy::RemoveBranch(SyncFileEntry* entry, bool followsPeersRemoval, int64_t seen) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    std::vector<SyncFileEntry*> walk;
    // The whole walk is collected before any entry changes, so the loop does not depend on the
    // children arrays staying as they are.
    CollectPostOrder(entry, walk);
    for (SyncFileEntry* e : walk) {
        fc_->Errors().ClearAll(e);
        // Kept from before MarkDeletedLocally: the piece and disk steps at the end of the loop
        // must know whether the entry was live when its turn came.
        const bool created = e->IsCreated(false);
        const auto path = e->GetFullPathFmt();
        // Made now, its removal would be newer than a version the peer made
        // again meanwhile, and take that from the peer; the peer's own
        // removal of it is on its way.
        if (followsPeersRemoval && e != entry && created && !e->ExistsOnDisk(false)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: %O went with a peer's removal, no removal of its own", &name,
                           path.get());
            continue;
        }
        // Found gone from disk: a disk step that waited for it (a peer's
        // version that found no folder to go to) has nothing left to do,
        // and would hold the entry until the periodic retry.
        e->SetPendingDiskOperation(false);
        // An entry that is already deleted still goes through the full removal when forceUpdate is
        // set; without the flag it would get no new deleted version.
        if (!created && !e->HasFlag(SyncFileEntry::forceUpdate)) {
            // Already deleted: the disk holds nothing of it any more.
            ForgetRemovedDiskRecord(e);
            continue;
        }
        LogPrintMasked(LOG_FILES, "FC[%R]: processing entry removal %O, type = %s", &name, path.get(),
                       SyncFileEntry::GetTypeName(e->GetType()));
        // The listener hears of the removal while the entry still has its live state;
        // MarkDeletedLocally comes after.
        fc_->GetListener()->OnLocalFileRemoved(e);
        // Read before the entry is unregistered and marked as deleted, since the decision below is
        // about what it held until now.
        const bool heldPieces = e->IsFileWithContent() && e->GetHavePieces() != 0;
        // UnregisterTorrents does work besides returning a result. As the last operand it runs
        // only for a live file with content that is in the tree; moving it forward would run it
        // for folders and deleted entries.
        const bool removedRecord = created && e->IsFileWithContent() && e->IsInTree() &&
                                   e->UnregisterTorrents("ReadWriteStrategy::RemoveEntry");
        e->MarkDeletedLocally(ctx, seen);
        e->SetSelected(false);
        // The file is gone: a record of it would make the next version
        // from a peer look like a local change and be deleted again.
        e->ClearPVInfo(ctx);
        fc_->MarkEntryChangedLocally(e);
        // Only a file that lost a torrent record or held pieces needs this. A live file with no
        // pieces and nothing unregistered is marked as deleted without a disk job.
        if (created && (removedRecord || heldPieces)) {
            fc_->UpdateEntryPieces(e);
            fc_->QueueFileEntryJobForDiskOperation(e);
        }
        fc_->SaveFilesNow();
    }
    // Once for the starting entry, after the whole walk, and also when every entry in it was
    // skipped.
    UpdateChainChangeTime(entry, CoreWallNow.load());
}

FilesControllerStrategy::EntryList ReadWriteStrategy::GetInvalidatedEntries(EntryList list, uint64_t /*visit*/) {
    // Nothing is filtered: the caller gets its own list back.
    return list;
}

void ReadWriteStrategy::RemovePath(SyncFileEntry* entry, bool flag) {
    if (entry == nullptr) return;
    fc_->QueueDefaultJob(std::make_unique<RemovePathJob>(fc_, entry, flag), QueueJobParams());
}

// ---- Web-selective

bool WebSelectiveStrategyBase::SelectForDownload(SyncFileEntry* entry, bool flag) {
    if (entry == nullptr || !selectiveFc_->IsSelectiveSync()) return false;
    // True tells the caller that the job was queued, not that the selection has already changed.
    selectiveFc_->QueueDefaultJob(std::make_unique<SelectForDownloadJob>(selectiveFc_, entry, flag, nullptr),
                                  QueueJobParams());
    return true;
}

void WebSelectiveStrategyBase::CancelDownload(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    selectiveFc_->QueueEntryMessage(std::make_unique<CancelDownloadingEntryMessage>(selectiveFc_, entry),
                                    QueueJobParams());
}

void WebSelectiveStrategyBase::RemovePath(SyncFileEntry* entry, bool flag) {
    if (entry == nullptr) return;
    QueueJobParams params;
    // The same job as in ReadWriteStrategy::RemovePath, which queues it with default parameters;
    // here it goes in deferred mode.
    params.mode = QueueJobParams::kModeDeferred;
    selectiveFc_->QueueDefaultJob(std::make_unique<RemovePathJob>(selectiveFc_, entry, flag), params);
}

void WebSelectiveStrategyBase::OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) {
    SyncFilesController* fc = selectiveFc_;
    const ByteVector name(fc->GetShareContextShared()->GetLogName());
    SyncFileEntry* parent = existing != nullptr ? existing->GetParent() : ParentInTree(*fc, *remote);
    const auto path = remote->GetFullPathFmt();
    if (parent != nullptr && parent->IsCreated(true) && remote->IsCreated(true)) {
        // The flag is copied to the new entry as well as the selection, so a new folder hands it
        // on to entries that arrive below it later.
        if (existing == nullptr && parent->IsAlwaysSelectedForDownload(true)) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: Mark remote entry %O as selected for dl - it's new and parent has "
                           "always_selected_for_download flag",
                           &name, path.get());
            fc->SetEntryState(remote, 1);
            remote->SetAlwaysSelectedForDownload(true);
            return;
        }
        // Applies whether or not the stream was known before: it follows its file's selection, but
        // does not get the always-selected flag.
        if (remote->GetType() == FT_STREAM && parent->IsSelected()) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: Mark remote entry %O as selected for dl - it's a stream and parent is selected "
                           "for dl",
                           &name, path.get());
            fc->SetEntryState(remote, 1);
            return;
        }
    }
    // The old selection counts only for the same type, and not when a live version replaces a
    // deleted entry. In that case the first test is false and the entry falls through to state 0.
    if (existing != nullptr && (!remote->IsCreated(true) || existing->IsCreated(true)) &&
        existing->GetType() == remote->GetType()) {
        if (existing->IsAlwaysSelectedForDownload(true) && remote->IsCreated(true)) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: Mark remote entry %O as selected for dl - has always_selected_for_download flag",
                           &name, path.get());
            fc->SetEntryState(remote, 1);
            remote->SetAlwaysSelectedForDownload(true);
            return;
        }
        // Same version, so nothing new has to be fetched and the old selection is carried over as
        // it was.
        if (fc->IsSameVersion(existing, remote)) {
            remote->SetSelected(existing->IsSelected());
            return;
        }
        // A new version of a folder keeps the folder's selection. A new version of a file does
        // not: without the always-selected flag it ends in state 0 below.
        if (remote->IsFolder() && remote->IsCreated(true)) {
            fc->SetEntryState(remote, existing->IsSelected() ? 1 : 0);
            return;
        }
    }
    fc->SetEntryState(remote, 0);
}

// ---- Without deletions

void NoDeletionsReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool /*flag*/) {
    // The flag is ignored, so OnFileUpdated, OnStreamMissing and OnEntryRemovedLocally all end
    // here through the virtual call, and none of them reaches RemoveBranch.
    RemoveEntryKeepingState(entry, true);
    UpdateChainChangeTime(entry, CoreWallNow.load());
}

void NoDeletionsReadWriteStrategy::OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) {
    // A known entry keeps its selection whatever its type, version or created state, unlike in the
    // web-selective base.
    if (existing != nullptr) {
        remote->SetSelected(existing->IsSelected());
        return;
    }
    SyncFileEntry* parent = ParentInTree(*noDeletionsFc_, *remote);
    if (parent != nullptr) {
        // A new entry inherits both settings from its parent, so everything arriving under a
        // deselected folder starts deselected.
        remote->SetSelected(parent->IsSelected());
        remote->SetAlwaysSelectedForDownload(parent->IsAlwaysSelectedForDownload(false));
        return;
    }
    // With no parent entry to inherit from, the entry is selected for download.
    remote->SetSelected(true);
    remote->SetAlwaysSelectedForDownload(true);
}
