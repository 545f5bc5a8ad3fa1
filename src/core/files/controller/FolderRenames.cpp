// A rename found on disk moves the entry branch (copies under the new path
// keep the identity, the old entries become deleted ones), so peers apply
// the move without a transfer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/FolderRenames.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kRenameLogMask = 2;
// Pre-order: each folder before its children.
void RenameCollectPreOrder(SyncFileEntry* entry, std::vector<SyncFileEntry*>& out) {
    out.push_back(entry);
    if (const FileEntryArray* children = entry->GetChildrenArray())
        for (auto it = children->begin(); !it.IsEnd(); ++it) RenameCollectPreOrder(*it, out);
}

void RenameWriteLE64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A remote file not downloaded yet is only content its owner holds: the
// moved copy records whose version it is (the owner's key and owner time),
// so the owner restores it from its own archive and knows to serve it. A
// record the entry already carries stays. The peer named, or none.
std::optional<PeerID> RenameOwnerRecord(const SyncFileEntry& e, SyncFileEntry& copy, const ShareContext& ctx) {
    if (e.GetType() != FT_FILE || e.ExistsOnDisk(false) || !e.HasNoHash() || !ctx.peerIds) return std::nullopt;
    const auto [key, otime] = e.GetRenameInfo();
    if (key != 0 || otime != 0) {
        const PeerID* recorded = ctx.peerIds->GetByShortKey(key);
        return recorded != nullptr ? std::optional<PeerID>(*recorded) : std::nullopt;
    }
    const PeerID* owner = e.GetOwner(ctx);
    if (owner == nullptr) return std::nullopt;
    uint8_t record[16];
    RenameWriteLE64(record, owner->GetShortKey());
    RenameWriteLE64(record + 8, e.GetOwnerTime());
    copy.SetRenameRecord(record);
    return *owner;
}

bool RenameSamePath(const PathVectorT<std::string>& a, const PathVectorT<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

// ---- Moving a branch

SyncFileEntry* FolderRenames::MoveBranch(const std::string& source, const std::string& destination,
                                         const std::string& newName, const ScanContext& scan,
                                         const EntryCallback& callback) {
    const ByteVector name = fc_.LogName();
    if (!fc_.tree || !fc_.shareContext) return nullptr;
    const ShareContext& ctx = *fc_.shareContext;
    const char delimiter = fc_.GetDelimiter();

    // 1. Destination.
    PathVectorT<std::string> destParent(fc_.GetRelativePath(destination), delimiter);
    if (destParent.empty()) return nullptr;
    const std::string destName(destParent.GetFileName());
    std::string usedName = newName.empty() ? destName : newName;
    destParent = destParent.GetParentPV();

    // 2. Parent, by its path on disk.
    bool makeAlwaysSelected = false;
    if (destParent.empty()) {
        makeAlwaysSelected = fc_.childrenSelectedForDownload;
    } else {
        SyncFileEntry* parent = fc_.FindEntryByPathVector(destParent);
        if (parent == nullptr || !parent->IsCreated(true)) {
            const std::string parentText = destParent.GetPath();
            LogPrintMasked(kRenameLogMask, "FC[%R]: unable to find parent entry \"%s\" for rename destination", &name,
                           parentText.c_str());
            // Both paths are checked again, the parent by its full path.
            fc_.PostPathChange(fc_.GetFullPath(parentText), false);
            fc_.PostPathChange(source, false);
            return nullptr;
        }
        makeAlwaysSelected = parent->IsAlwaysSelectedForDownload(true);
        destParent = parent->GetPathVector();
    }

    // 3. Source, by its path on disk: names held there under another
    // spelling are found too.
    const std::string sourceRelative = fc_.GetRelativePath(source);
    SyncFileEntry* sourceEntry = sourceRelative.empty() ? nullptr : fc_.FindEntryByRelativePath(sourceRelative);
    if (sourceEntry == nullptr) {
        LogPrintMasked(kRenameLogMask, "FC[%R]: unable to find rename source entry \"%s\"", &name, source.c_str());
        fc_.PostPathChange(destination, false);
        fc_.PostPathChange(source, false);
        return nullptr;
    }
    const PathVectorT<std::string> sourcePath = sourceEntry->GetPathVector();

    // 4. A rename within one folder keeps the selection as it is.
    if (RenameSamePath(sourcePath.GetParentPV(), destParent)) makeAlwaysSelected = false;

    // 5. The new root path.
    if (fc_.settings && fc_.settings->Get<bool>(tsid::normalize_unicode_paths)) {
        const std::string composed = NormalizeNfc(usedName);
        if (!composed.empty()) usedName = composed;
    }
    PathVectorT<std::string> newRootPath = destParent;
    newRootPath.push_back(usedName);
    // Renamed on disk to another spelling of the same name (another Unicode
    // form): the entry stays where it is and only its name on disk follows.
    // Moved onto itself, the branch would be marked deleted for good.
    if (RenameSamePath(newRootPath, sourcePath)) {
        std::vector<SyncFileEntry*> branch;
        RenameCollectPreOrder(sourceEntry, branch);
        for (SyncFileEntry* e : branch) e->UnregisterTorrents("file renamed");
        sourceEntry->RemoveNameOnDisk();
        if (usedName != destName) sourceEntry->SetNameOnDisk(destName);
        const auto text = sourceEntry->GetPathFmt();
        LogPrintMasked(kRenameLogMask, "FC[%R]: entry %O renamed on disk to \"%s\", its path stays", &name, text.get(),
                       destName.c_str());
        fc_.SaveFiles(false, true);
        // What was written into the folder just before came with the old
        // spelling of its path, under which no folder stands any more.
        if (sourceEntry->IsFolder() && sourceEntry->ExistsOnDisk(false)) {
            LogPrintMasked(kRenameLogMask, "FC[%R]: will scan renamed folder \"%s\"", &name, destination.c_str());
            fc_.QueueScanFolderForEntry(sourceEntry, destination, scan, QueueJobParams());
            // A peer's step below it that came before the new spelling was
            // known found no folder under the old one; the scan skips it.
            fc_.Errors().RetryStepsBelow(*sourceEntry, "folder respelled on disk");
        }
        return sourceEntry;
    }
    const size_t sourceDepth = sourcePath.size();
    const bool readWrite = ctx.folderKey && ctx.folderKey->secret && ctx.folderKey->secret->IsReadWrite();
    const int64_t now = CoreWallNow.load();

    // 6. First pass: copies under the new path.
    std::vector<SyncFileEntry*> branch;
    RenameCollectPreOrder(sourceEntry, branch);
    SyncFileEntry* newRoot = nullptr;
    for (SyncFileEntry* e : branch) {
        const std::vector<SyncFileEntry::ErrorStatus> codes = e->GetErrorStatusList();
        fc_.Errors().ClearAll(e);
        SyncFileEntry* m = nullptr;
        const bool created = e->IsCreated(false);
        bool copy = created;
        if (created && !e->ExistsOnDisk(false)) {
            if (e->GetType() == FT_STREAM) copy = false;
            else if (e->IsSelected() && !e->IsSystemPlaceholder()) copy = false;
        }
        if (copy) {
            PathVectorT<std::string> path = newRootPath;
            const PathVectorT<std::string> own = e->GetPathVector();
            for (size_t i = sourceDepth; i < own.size(); ++i) path.push_back(own[i]);
            SyncFileEntry n(*e);
            SyncFileEntry* existing = fc_.FindEntry(path);
            int64_t time = now;
            if (existing != nullptr) {
                n.SetInode(existing->GetInode());
                time = std::max<int64_t>(now, existing->GetTime() + 1);
            } else {
                n.SetInode(0);
            }
            // The source's name on disk is not the copy's: inserted under the
            // same folder it would take over the source's place in the
            // folder's index of names on disk, and the source, left there as
            // deleted, would no longer be found by the name it has on disk.
            if (e == sourceEntry) n.RemoveNameOnDisk();
            n.SetName(path.GetFileName());
            n.GetRootRecord()->relativePath = path;
            n.GetRootRecord()->diskPath.reset();
            const std::optional<PeerID> ownerPeer = RenameOwnerRecord(*e, n, ctx);
            m = fc_.InsertEntry(n);
            if (m == nullptr) {
                const auto text = n.GetPathFmt();
                LogPrintMasked(kRenameLogMask, "FC[%R]: unable to insert entry with path %O, type %s", &name,
                               text.get(), SyncFileEntry::GetTypeName(n.GetType()));
            } else {
                if (e == sourceEntry) {
                    newRoot = m;
                    if (usedName != destName) m->SetNameOnDisk(destName);
                }
                m->MarkCreatedLocally(ctx);
                m->SetTime(time);
                if (makeAlwaysSelected) m->SetAlwaysSelectedForDownload(true);
                if (!m->ExistsOnDisk(false) && m->IsSelected()) fc_.GetListener()->RequestEntryDownload(m);
                fc_.identity.AssignFileID(m, e->GetFileID());
                if (!m->IsInTree()) AssertFailed(QS_ASSERT_SOURCE("core/SyncFilesController"), __LINE__, kAssertCode);
                if (readWrite) fc_.MarkEntryChangedLocally(m);
                if (ownerPeer) {
                    if (const std::shared_ptr<SyncPeer>& holder = fc_.GetListener()->FindPeer(*ownerPeer))
                        if (FilesAvailability* availability = holder->GetAvailability())
                            availability->SetAvailability(*m, m->GetTotalPieces(), {}, 0);
                }
            }
        }
        // The error statuses follow the entry to its new path; an entry left
        // behind keeps its own.
        SyncFileEntry* target = m != nullptr ? m : e;
        for (const SyncFileEntry::ErrorStatus& status : codes)
            fc_.Errors().Add(target, status.code, status.detail);
        if (m != nullptr) {
            const auto from = e->GetPathFmt();
            const auto to = m->GetPathFmt();
            LogPrintMasked(kRenameLogMask, "FC[%R]: processing file renaming %O -> %O", &name, from.get(), to.get());
            if (callback) callback(e, m);
            if (m->IsFolder()) fc_.watch.NotifyScannerPath(fc_.GetFullPath(m->GetPath()));
            fc_.GetListener()->OnLocalFileRenamed(m, e);
        }
        if (e->IsFolder()) fc_.watch.NotifyScannerPath(fc_.GetFullPath(e->GetPath()));
        fc_.SaveFiles(false, true);
    }

    // 7. Second pass: the old branch becomes deleted entries, children first.
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
        SyncFileEntry* x = *it;
        if (!x->IsCreated(false)) continue;
        // Selected but not downloaded: not copied, the listener hears of its removal.
        const bool tell = !x->ExistsOnDisk(false) && x->IsSelected();
        // Its own record: the copies of the others took theirs over.
        if (tell) fc_.identity.EraseFileID(x);
        x->MarkDeletedLocally(ctx);
        // Its version went with the copy: kept here, an item made again
        // under the old name would look like it and never be indexed.
        x->ClearPVInfo(ctx);
        if (!x->IsInTree()) AssertFailed(QS_ASSERT_SOURCE("core/SyncFilesController"), __LINE__, kAssertCode);
        if (readWrite) fc_.MarkEntryChangedLocally(x);
        if (tell) fc_.GetListener()->OnLocalFileRemoved(x);
    }

    // 8. Finish.
    fc_.removals.OnItemGone(source, sourceEntry);
    sourceEntry->PropagateSubtreeChangeTime(ctx, now);
    fc_.conflicts.FixName(sourceEntry);
    if (newRoot == nullptr) {
        // Nothing took the new path in: it is checked as a path of its own.
        fc_.PostPathChange(destination, false);
    } else {
        newRoot->PropagateSubtreeChangeTime(ctx, now);
        // What arrived in the folder while it moved is found by a scan of it.
        if (newRoot->IsFolder() && newRoot->ExistsOnDisk(false)) {
            LogPrintMasked(kRenameLogMask, "FC[%R]: will scan renamed folder \"%s\"", &name, destination.c_str());
            fc_.QueueScanFolderForEntry(newRoot, destination, scan, QueueJobParams());
        }
    }
    return newRoot;
}

SyncFileEntry* FolderRenames::ProcessRename(const std::string& oldPath, const std::string& newPath) {
    return MoveBranch(oldPath, newPath, std::string(), ScanContext(), EntryCallback());
}

// ---- Renames found by events

namespace {

bool RenameLookupHasError(const SyncFileInfo& info) {
    return info.IsNull() || info.GetError().HasError();
}

}  // namespace

bool FolderRenames::IsRespelling(const std::string& from, const std::string& to) const {
    if (from == to || !fc_.settings || !fc_.settings->Get<bool>(tsid::normalize_unicode_paths)) return false;
    return NormalizeNfc(fc_.GetRelativePath(from)) == NormalizeNfc(fc_.GetRelativePath(to));
}

void FolderRenames::ProcessRenameByComplement(const FSEvent& event, const FSEvent& complement,
                                              const std::shared_ptr<SyncFileInfo>& second,
                                              const ScanContext& scan) {
    if (!second || !event.info) return;
    const ByteVector name = fc_.LogName();
    const SyncFileInfo& from = *event.info;
    const SyncFileInfo& to = *second;
    SyncFileEntry* entry = event.entry;
    SyncFileEntry* target = complement.entry;
    // 1. The entry at the new path no longer holds what the index knows of it.
    if (target != nullptr && target->IsInTree()) target->UnregisterTorrents("file changed");
    // 2. A locked new path is looked at again by a later event.
    if (RenameLookupHasError(to)) {
        LogPrintMasked(kRenameLogMask, "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but is locked, skipping",
                       &name, event.path.c_str(), to.GetPath().c_str());
        return;
    }
    // 3. Renamed into an ignored name: only the old path goes.
    const bool ignored =
        target != nullptr ? target->HasFlag(SyncFileEntry::ignored) : fc_.watch.IsFullPathIgnored(to.GetPath());
    if (ignored) {
        LogPrintMasked(kRenameLogMask,
                       "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but is in ignore list, considering as "
                       "remove",
                       &name, event.path.c_str(), to.GetPath().c_str());
        fc_.watch.ProcessPathRemoval(event);
        return;
    }
    // 4. Changed as well as renamed: a removal and a new file. Renamed to
    // another spelling of its own name it is the same entry, whose new bytes
    // are a change of it: a removal, newer than them, would win on the peers.
    // A change of mode made with it counts: the events the change sent are
    // taken by the rename.
    const std::shared_ptr<const ShareContext> ctx = fc_.GetShareContextShared();
    const bool modeChanged =
        entry != nullptr && ctx && entry->ExistsOnDisk(true) && to.Exists() && !entry->PermMatchesFileInfo(to, *ctx);
    const bool respelledAndChanged =
        entry != nullptr && IsRespelling(event.path, to.GetPath()) && (fc_.IsEntryUpdatedOnDisk(entry, to) || modeChanged);
    if (respelledAndChanged &&
        fc_.strategy && fc_.strategy->CheckCanProceedRename(from, to, entry, target)) {
        LogPrintMasked(kRenameLogMask, "FC[%R]: entry \"%s\" renamed to \"%s\", another spelling of its name, and changed",
                       &name, event.path.c_str(), to.GetPath().c_str());
        fc_.strategy->OnFileRenamed(from, to, entry, target, scan, FilesControllerStrategy::RenameCallback());
        fc_.watch.ProcessPathUpdate(FSEvent(second, fc_), scan);
        return;
    }
    if (entry != nullptr && fc_.IsEntryUpdatedOnDisk(entry, to)) {
        LogPrintMasked(kRenameLogMask,
                       "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but has been changed since last known "
                       "state, considering as remove and update",
                       &name, event.path.c_str(), to.GetPath().c_str());
        fc_.watch.ProcessPathRemoval(event);
        fc_.watch.ProcessPathUpdate(complement, scan);
        return;
    }
    // 5. The strategy applies the move; a mode changed with it is a change
    // of the moved entry.
    if (fc_.strategy && fc_.strategy->CheckCanProceedRename(from, to, entry, target)) {
        fc_.strategy->OnFileRenamed(from, to, entry, target, scan, FilesControllerStrategy::RenameCallback());
        if (modeChanged) fc_.watch.ProcessPathUpdate(FSEvent(second, fc_), scan);
        return;
    }
    LogPrintMasked(kRenameLogMask,
                   "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but strategy won't handle it. falling to "
                   "remove + create",
                   &name, event.path.c_str(), to.GetPath().c_str());
    fc_.watch.ProcessPathRemoval(event);
    fc_.watch.ProcessPathUpdate(complement, scan);
}

bool FolderRenames::ProcessPairedRename(const FSEvent& moved, const std::shared_ptr<SyncFileInfo>& oldLookup,
                                        const ScanContext& scan) {
    if (!moved.info || RenameLookupHasError(*moved.info) || !moved.info->Exists()) return false;
    if (!oldLookup || oldLookup->IsNull() || !oldLookup->GetError().IsNoSuchFile()) return false;
    if (fc_.scans.IsInitialPending() || fc_.GetListener()->IsDeletePending()) return false;
    const FSEvent old(oldLookup, fc_);
    SyncFileEntry* entry = old.entry;
    // An entry already taken as removed (its own check ran first) or never
    // on disk moves nothing: the new path is a new file.
    if (entry == nullptr || entry == moved.entry || entry == fc_.GetRootEntry() || !entry->IsInTree() ||
        !entry->ExistsOnDisk(true) || entry->HasFlag(SyncFileEntry::ignored))
        return false;
    const char delimiter = fc_.GetDelimiter();
    if (IsPathStrictlyInside(old.path, moved.path, delimiter) || IsPathStrictlyInside(moved.path, old.path, delimiter))
        return false;
    if (!fc_.IsEntryUpdatedOnDisk(entry, *oldLookup)) return false;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(kRenameLogMask, "FC[%R]: fs events paired \"%s\" with \"%s\", processing as rename", &name,
                   old.path.c_str(), moved.path.c_str());
    ProcessRenameByComplement(old, moved, moved.info, scan);
    return true;
}

void FolderRenames::QueueRenameCheckByFileID(const FSEvent& event, const std::string& complementPath,
                                             const ScanContext& scan) {
    const FileID id = event.info ? event.info->GetFileID() : FileID();
    if (!fc_.identity.IsFileIDTracked(id)) {
        FinishRenameCheckByFileID(event, complementPath, scan);
        return;
    }
    // The map is read on the disk pool; the decision is taken on the core
    // thread against the tree as it is then.
    // The controller outlives its queued jobs.
    auto oldPath = std::make_shared<std::string>();
    QueueJobParams params;
    params.driveId = fc_.ownDiskPool ? fc_.diskPoolId : -2;
    fc_.QueueJob([this, id, oldPath] { *oldPath = fc_.identity.LookupFileIDPath(id); },
                 [this, id, oldPath, event, complementPath, scan] {
                     OnRenameCheckByFileID(event, id, *oldPath, complementPath, scan);
                 },
                 FCPriority::Low, params, "CheckRenameByFileIDOnFSEvent");
}

void FolderRenames::OnRenameCheckByFileID(const FSEvent& event, const FileID& id, const std::string& oldPath,
                                          const std::string& complementPath, const ScanContext& scan) {
    const ByteVector name = fc_.LogName();
    SyncFileEntry* old =
        oldPath.empty() ? nullptr : fc_.FindEntry(PathVectorT<std::string>(oldPath, fc_.GetDelimiter()));
    SyncFileEntry* entry = event.path.empty() ? nullptr : fc_.FindEntryByFullPath(event.path);
    if (old != nullptr && old != entry) {
        // Where the entry is on disk: its name there may be another spelling.
        const std::string oldFull = old->GetFullPath();
        if (old->GetFileID() != id) {
            const auto text = old->GetFullPathFmt();
            const std::string mapped = id.ToString();
            const std::string actual = old->GetFileID().ToString();
            LogPrintMasked(kRenameLogMask,
                           "FC[%R]: Sanity assertion: entry %O has an outdated file_id reference %s in map, actual "
                           "value is %s",
                           &name, text.get(), mapped.c_str(), actual.c_str());
            fc_.identity.ResetFileIDPath(id);
        } else if (!old->HasFlag(SyncFileEntry::ignored)) {
            if (IsPathStrictlyInside(oldFull, event.path, fc_.GetDelimiter())) {
                LogPrintMasked(kRenameLogMask,
                               "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but first path is a subpath of "
                               "the second",
                               &name, oldFull.c_str(), event.path.c_str());
            } else {
                LogPrintMasked(kRenameLogMask,
                               "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", will repost fs event for src "
                               "to grab additional info",
                               &name, oldFull.c_str(), event.path.c_str());
                FSEventPostOptions options;
                options.check_on_worker = 1;
                options.from_scanner = 0;
                options.repost_self = 1;
                options.verify_removal = 1;
                options.scan = scan;
                fc_.QueueDefaultJob(
                    std::make_unique<CheckFileOnFSEventJob>(&fc_, FSEvent(oldFull, fc_), event.info, options),
                    QueueJobParams());
                return;
            }
        }
    }
    // The event was taken with the tree as it was: looked up again.
    FSEvent now = event;
    now.entry = entry;
    FinishRenameCheckByFileID(now, complementPath, scan);
}

void FolderRenames::FinishRenameCheckByFileID(const FSEvent& event, const std::string& complementPath,
                                              const ScanContext& scan) {
    fc_.watch.ProcessPathUpdate(event, scan);
    if (complementPath.empty()) return;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(kRenameLogMask, "FC[%R]: fs event for \"%s\" wasn't processed as rename, posting event for complement \"%s\"",
                   &name, event.path.c_str(), complementPath.c_str());
    fc_.watch.PostRenameSourceCheck(complementPath, event.info && !event.info->IsNull() && event.info->IsDirectory());
}
