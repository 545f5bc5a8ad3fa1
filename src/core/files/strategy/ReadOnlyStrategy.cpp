/*
 * Handles local changes in a folder that takes versions from its peers but does not send its own.
 * A local edit or removal of a known entry either marks it invalidated or, where overwriting is
 * allowed, has it made again from the folder's version. Items the folder does not have are
 * recorded in a separate local tree under a reserved owner time, by which later calls recognise
 * them. The overwrite mode and the selection of an entry decide between the two ways, and
 * RecreateEntry and SetInvalidated carry them out. Switching to mode 1 restores the marked
 * entries.
 */
#include "core/files/strategy/ReadOnlyStrategy.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/strategy/FolderStrategyListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/UsageCounters.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/WebSelectiveROStrategy.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

const char* const kReadOnlySource = QS_ASSERT_SOURCE("fs/strategy/ReadOnlyStrategy");
constexpr int kLineReadOnlyOtherFamily = 39;
constexpr int kLineLocalInsert = 174;
constexpr int kLineRename = 218;
constexpr int kLineMoveBranch = 229;
// The owner time of an entry that exists only on this device.
constexpr uint64_t kLocalOnlyOTime = ~uint64_t{0};

// Children come before their folder, an order RemoveEntryReadOnly depends on. The entries are
// collected first, so what a caller then does to one cannot disturb the iteration over its
// siblings.
void ReadOnlyPostOrder(SyncFileEntry* entry, std::vector<SyncFileEntry*>& out) {
    if (entry->IsFolder())
        for (SyncFileEntry* child : entry->GetChildren()) ReadOnlyPostOrder(child, out);
    out.push_back(entry);
}

// The root is a folder whatever its record's type.
void ReadOnlyPreOrder(SyncFileEntry* entry, std::vector<SyncFileEntry*>& out) {
    // Folders come before what lies in them, so jobs queued along this walk meet the folder first.
    out.push_back(entry);
    if (entry->IsFolder() || entry->GetParent() == nullptr)
        for (SyncFileEntry* child : entry->GetChildren()) ReadOnlyPreOrder(child, out);
}

// A message, a system error or a status outside 2xx.
bool ReadOnlyLookupFailed(const SyncFileInfo& info) {
    const ErrorInfo& error = info.GetError();
    // A status of 204 with no message and no system error passes, while 304 fails.
    return error.system_error != 0 || !error.message.empty() || error.http_status < 200 || error.http_status > 299;
}

// Looks at direct children only. Deeper items are covered because RemoveEntryReadOnly adds each
// folder it finds here to the set on its way up.
bool HoldsWaitingItem(const SyncFileEntry& folder, const std::unordered_set<const SyncFileEntry*>& waiting) {
    for (const SyncFileEntry* child : folder.GetChildren())
        if (waiting.contains(child)) return true;
    return false;
}

// The result holds views into the strings of path, which must outlive it.
PathVectorT<std::string_view> ReadOnlyView(const PathVectorT<std::string>& path) {
    PathVectorT<std::string_view> view(path.GetDelimiter());
    for (size_t i = 0; i < path.Size(); ++i) view.push_back(path[i]);
    return view;
}

}  // namespace

ReadOnlyStrategy::ReadOnlyStrategy(SyncFilesController* fc) : FilesControllerStrategy(fc) {
    fc->SetKind(fc->IsVirtual() ? 3 : 1);
}

ReadOnlyStrategy::~ReadOnlyStrategy() = default;

// Nothing is taken over from the old strategy; the requested rescan brings the disk's state in
// through this strategy's own rules.
void ReadOnlyStrategy::MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& /*old*/,
                                                 bool& rescan) {
    rescan = true;
}

// Only a change within the read-only family is accepted. A null old strategy fails the cast too
// and is just as fatal.
void ReadOnlyStrategy::MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) {
    if (dynamic_cast<ReadOnlyStrategy*>(old.get()) == nullptr)
        AssertFailed(kReadOnlySource, kLineReadOnlyOtherFamily, kAssertCode);
}

SyncFileEntry* ReadOnlyStrategy::GetLocalTreeRoot() {
    SyncFileEntryTree* aux = fc_->GetAuxTree();
    return aux != nullptr ? &aux->Root() : nullptr;
}

// Asks GetLocalTreeRoot rather than the auxiliary tree itself, so the two always speak of the same
// tree. The answer may be null, and callers have to test for it.
SyncFileEntryTree* ReadOnlyStrategy::LocalTree() const {
    // A tree begins with its root entry.
    SyncFileEntry* root = const_cast<ReadOnlyStrategy*>(this)->GetLocalTreeRoot();
    return root != nullptr ? SyncFileEntryTree::FromRoot(root) : nullptr;
}

// ---- Local changes

SyncFileEntry* ReadOnlyStrategy::OnFileUpdated(NewEntryJobContext& context) {
    // There are three outcomes: a path the folder does not have goes to the local tree, an allowed
    // overwrite has the entry made again, and anything else leaves it invalidated. Null is
    // returned each time, so no new entry is handed back.
    SyncFileEntry* fresh = context.newEntry.get();
    if (fresh == nullptr) return nullptr;
    SyncFileEntry* entry = fc_->FindEntry(context.pathVector);
    if (entry == nullptr) {
        RecordLocalOnlyEntry(context);
        return nullptr;
    }
    if (entry->IsFolder() && !fresh->IsFolder()) {
        // A file now lies where the folder has a directory, so nothing below it can still be on
        // disk. The children are copied out first so that removing them cannot disturb the
        // iteration.
        std::vector<SyncFileEntry*> children;
        for (SyncFileEntry* child : entry->GetChildren()) children.push_back(child);
        for (SyncFileEntry* child : children) RemoveEntry(child, true);
    }
    if (IsOverwriteAllowed(entry, fresh)) {
        // The hash of the bytes just found goes along, because RecreateEntry records it as the
        // hash of what the disk holds.
        RecreateEntry(context.fileInfo.get(), entry, fresh->GetHash());
        return nullptr;
    }
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    const auto path = fresh->GetFullPathFmt();
    const PVInfo found(*fresh, ctx, true, false);
    const PVInfo recorded = entry->GetPVInfo();
    const auto foundText = found.GetFmt(ctx);
    const auto recordedText = recorded.GetFmt(ctx);
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): Local file %O updated, will invalidate, %O != %O", &name, path.get(),
                   foundText.get(), recordedText.get());
    SetInvalidated(entry, true, true);
    return nullptr;
}

SyncFileEntry* ReadOnlyStrategy::FindParentForNewEntry(const PathVectorT<std::string>& parent) const {
    // An item inside a local-only folder has no parent in the main tree, so the local tree is
    // asked second. Its root is refused: it stands for the whole folder and not for a local-only
    // item.
    if (SyncFileEntry* found = FilesControllerStrategy::FindParentForNewEntry(parent)) return found;
    SyncFileEntryTree* aux = LocalTree();
    SyncFileEntry* local = aux != nullptr ? aux->FindByPath(ReadOnlyView(parent)) : nullptr;
    return local != nullptr && local != &aux->Root() ? local : nullptr;
}

// Records the item in the local tree or refreshes its record, marks a file invalidated and reports
// it, and queues a scan for a folder. Nothing happens without a local tree, a new entry or a path.
void ReadOnlyStrategy::RecordLocalOnlyEntry(NewEntryJobContext& context) {
    SyncFileEntryTree* aux = LocalTree();
    SyncFileEntry* fresh = context.newEntry.get();
    if (aux == nullptr || fresh == nullptr || context.pathVector.IsEmpty()) return;
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    const PathVectorT<std::string_view> view = ReadOnlyView(context.pathVector);
    SyncFileEntry* local = aux->FindByPath(view);
    if (local == &aux->Root()) local = nullptr;
    if (local != nullptr) {
        const PVInfo was(*local, ctx, true, false);
        const PVInfo now(*fresh, ctx, true, false);
        // An item whose state is unchanged keeps its record and only gets a new time further down.
        if (!was.Equals(now, ctx, true)) {
            const auto path = fresh->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R] (R/O): entry %O was found in local tree, but was changed (R/O)", &name,
                           path.get());
            local = aux->UpdateFromCopy(*fresh);
            if (local == nullptr) AssertFailed(kReadOnlySource, kLineLocalInsert, kAssertCode);
            // The copy came from the scanned entry, so the mark is set anew. Without it the record
            // would no longer be recognised as local-only, for instance when the file is removed.
            local->SetOwnerTimeRaw(kLocalOnlyOTime);
        }
    } else {
        const auto path = fresh->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): entry %O was not found in local/common tree (R/O)", &name,
                       path.get());
        local = aux->UpdateFromCopy(*fresh);
        // The first insertion can fail because a folder on the way has no record yet. The loop
        // records those folders and the insertion is tried again; a second failure is fatal.
        if (local == nullptr) {
            // Folders on the way are recorded from the main tree's copies.
            PathVectorT<std::string> prefix(context.pathVector.GetDelimiter());
            // For a/b/c.txt the prefixes are a and then a/b, each made before the one inside it;
            // the last name is left to the item itself. A stub counts as missing.
            for (size_t i = 0; i + 1 < context.pathVector.Size(); ++i) {
                prefix.push_back(context.pathVector[i]);
                SyncFileEntry* there = aux->FindByPath(ReadOnlyView(prefix));
                if (there != nullptr && !SyncFileEntryTree::IsStub(there)) continue;
                // A folder the main tree lacks too is local-only itself.
                SyncFileEntry* folder = fc_->FindEntry(prefix);
                SyncFileEntry copy = folder != nullptr ? SyncFileEntry(*folder) : SyncFileEntry(ctx, prefix, FT_DIRECTORY);
                // Owner time and flag are set on the copy and again on the entry made from it, so
                // the record has them whatever UpdateFromCopy carries over.
                copy.SetOwnerTimeRaw(kLocalOnlyOTime);
                copy.SetFlag(SyncFileEntry::pendingFolderScan, false);
                if (SyncFileEntry* made = aux->UpdateFromCopy(copy)) {
                    made->SetOwnerTimeRaw(kLocalOnlyOTime);
                    made->SetFlag(SyncFileEntry::pendingFolderScan, false);
                }
            }
            local = aux->UpdateFromCopy(*fresh);
            if (local == nullptr) AssertFailed(kReadOnlySource, kLineLocalInsert, kAssertCode);
        }
        local->SetOwnerTimeRaw(kLocalOnlyOTime);
    }
    local->SetTime(CoreWallNow.load());
    fc_->Scans().NoteLocalOnlyFound(*local);
    // A file the folder does not have is a local change that is never sent:
    // the folder's warning lists it beside the changed files.
    if (!local->IsFolder() && !local->HasFlag(SyncFileEntry::invalidated)) {
        // Set directly and not through SetInvalidated, so a local-only file does not enter the
        // invalidated count. While the flag stays set the listener is not told again.
        local->SetFlag(SyncFileEntry::invalidated, true);
        fc_->GetListener()->OnEntryInvalidated(local);
    }
    if (local->IsFolder() && context.fileInfo)
        fc_->QueueFolderScanThrottled(local, context.fileInfo->GetPath(), context.scan);
}

// Settles what happens when a peer's new file arrives at a path where a local-only file lies. If
// that file holds the same bytes or counts as an older leftover, its state is recorded in the
// folder's entry and the local record goes; otherwise it stays the user's own.
void ReadOnlyStrategy::OnInsertedFileFromRemote(SyncFileEntry* entry, bool wasNew, bool /*sameContent*/) {
    if (!wasNew || IsSelectiveSync() || entry->GetType() != FT_FILE || !entry->IsCreated(false) ||
        !entry->IsFileWithContent())
        return;
    SyncFileEntryTree* aux = LocalTree();
    SyncFileEntry* local = aux != nullptr ? aux->FindByPath(entry->GetPathView()) : nullptr;
    if (local == nullptr || local == &aux->Root() || SyncFileEntryTree::IsStub(local) ||
        local->GetType() != FT_FILE || local->GetOwnerTime() != kLocalOnlyOTime)
        return;
    // A file the first scan found with no record of it is its user's only
    // when written after the folder's version was made (a version moved into
    // place keeps an older mtime): else it is a copy of that version or of
    // an older one that outlived its records, and the folder's version
    // replaces it as it replaces any older version here.
    // Bytes that are the version's already (by their hash, or by size and
    // time where the scan hashed none) are taken as present where they lie,
    // whoever wrote them: the entry records them as the disk's, or the
    // version's next placement finds them unrecorded and takes them for its
    // user's change.
    const bool held = local->HasNoHash()
                          ? local->GetSize() == entry->GetSize() && local->GetMTime() == entry->GetMTime()
                          : local->GetHash() == entry->GetHash();
    // With different bytes and a version made at time 100, a local file written at 150 keeps its
    // record. One written at 80 gives way, but only if the first scan found it without a record.
    if (!held && (local->GetMTime() > entry->GetTime() || !fc_->Scans().FoundWithoutRecordInFirstScan(*local)))
        return;
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    if (held)
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): entry %O found without a record holds the version", &name, path.get());
    else
        LogPrintMasked(LOG_FILES,
                       "FC[%R] (R/O): entry %O found without a record holds an older version, will replace it", &name,
                       path.get());
    // What the disk holds, no version's: the local-only owner time stays out.
    PVInfo onDisk(*local, ctx, true, false);
    onDisk.otime = 0;
    entry->SetPVInfo(onDisk, ctx);
    // Comes last because the state above is read from local, which must not be used after this.
    fc_->RemoveAuxTreeEntry(local);
}

// Clears an invalidated mark that a version taken from a peer has made wrong. The mark goes only
// when the disk, looked up afresh, matches the entry; in overwrite mode 1 nothing is done here.
void ReadOnlyStrategy::OnProcessEntryCompleted(SyncFileEntry* entry, bool /*wasNew*/, bool fromPeer) {
    // A record older than the disk (its rows lost with a database's log)
    // takes a version placed here for its user's change: the peer's version
    // of the same size and time shows the bytes are the folder's.
    // A version without bytes (an emptied file, a link, a folder) is made
    // here again over its user's removal of the file, as for any such item
    // removed: kept, the mark would hold back every later version of the path.
    const bool withoutBytes =
        entry->GetType() == FT_EMPTY_FILE || entry->GetType() == FT_SYMLINK || entry->GetType() == FT_DIRECTORY;
    if (!fromPeer || !entry->HasFlag(SyncFileEntry::invalidated) || !entry->IsCreated(false) ||
        fc_->GetOverwriteMode() == 1)
        return;
    // A regular file needs a known hash, since that hash is recorded below as the one of the bytes
    // on disk. The three kinds without bytes need none.
    if (!withoutBytes && (entry->GetType() != FT_FILE || entry->HasNoHash())) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
    if (!bridge) return;
    const SyncFileInfo lookup = bridge->GetFileInfo(entry->GetFullPath(), 0);
    // If the item cannot be looked up, is gone or differs from the entry, the mark stays: only the
    // disk can show that no local change is left.
    if (lookup.IsNull() || !lookup.HasPath() || !lookup.Exists() || ReadOnlyLookupFailed(lookup) ||
        !fc_->EntryMatchesDiskState(entry, lookup))
        return;
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): entry %O holds the version taken, no local change", &name, path.get());
    // Must come before RecreateEntry, which may clear the flag directly. The flag would then
    // already be off here, and the count and the listener would miss the change.
    SetInvalidated(entry, false, true);
    // The step recorded what it made; only bytes need their state again.
    if (!withoutBytes) RecreateEntry(&lookup, entry, entry->GetHash());
}

// With the setting on and a continuous transfer, an item the folder lacks, or has only as a
// removed entry, is deleted by a queued job and gets no entry. Otherwise an entry is needed for an
// unknown path or for one whose disk state changed.
bool ReadOnlyStrategy::CheckNeedCreateNewFileEntry(const SyncFileInfo& info, SyncFileEntry* existing) {
    const std::shared_ptr<TransferSettings>& settings = fc_->GetSettings();
    if (settings && settings->Get<bool>(tsid::sync_ro_delete_unknown_files) && fc_->IsContinuousTransfer() &&
        (existing == nullptr || !existing->IsCreated(false))) {
        const ByteVector name = LogId();
        LogPrintMasked(LOG_FILES,
                       "FC[%R] (R/O): Will remove unknown entry \"%s\" (R/O) due to sync_ro_delete_unknown_files flag",
                       &name, info.GetPath().c_str());
        fc_->QueueDefaultJob(std::make_unique<RemoveUnknownPathJob>(fc_, info.GetPath(), info.GetFileType()),
                             QueueJobParams());
        return false;
    }
    return existing == nullptr || fc_->IsEntryUpdatedOnDisk(existing, info);
}

// Says whether the folder's version may replace what the user did. fresh is null for a removal;
// there is then no time to compare, and only mode 1 or a selected entry of a selective folder
// allows it.
bool ReadOnlyStrategy::IsOverwriteAllowed(SyncFileEntry* entry, SyncFileEntry* fresh) {
    const int mode = fc_->GetOverwriteMode();
    if (mode == 1) return true;
    if (fc_->IsSelectiveSync() && entry->IsSelected()) return true;
    // During the initial scan in mode 2 the newer side wins and a tie goes to the folder: a
    // version with mtime 100 replaces a file of 90 or 100, but not one of 110.
    if (fresh != nullptr && mode == 2 && fc_->IsInitialScanPending() && entry->IsCreated(false))
        return entry->GetMTime() >= fresh->GetMTime();
    return false;
}

// Sorts a removal by what the folder knows of the path: a local-only record is dropped, a created
// entry is made again or marked as removed here, and an entry the folder itself no longer has
// loses its marks. Either argument may be null.
void ReadOnlyStrategy::OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) {
    // A path the folder does not have may be a local-only one.
    if (entry == nullptr && context != nullptr && !context->pathVector.IsEmpty()) {
        if (SyncFileEntryTree* aux = LocalTree()) {
            SyncFileEntry* local = aux->FindByPath(ReadOnlyView(context->pathVector));
            if (local != &aux->Root() && local != nullptr && !SyncFileEntryTree::IsStub(local)) entry = local;
        }
    }
    if (entry == nullptr) return;
    const ByteVector name = LogId();
    const std::string path = context != nullptr && !context->path.empty() ? context->path : entry->GetFullPath();
    if (entry->GetOwnerTime() == kLocalOnlyOTime) {
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): Removing cached entry \"%s\" from local files tree, removed locally",
                       &name, path.c_str());
        // Only entries of the local files tree are released there.
        SyncFileEntry* top = entry;
        while (top->GetParent() != nullptr) top = top->GetParent();
        if (SyncFileEntryTree* local = LocalTree(); local != nullptr && top == &local->Root()) {
            if (local == fc_->GetAuxTree()) {
                fc_->RemoveAuxTreeEntry(entry);
            } else {
                // The files are taken off the list while their entries are still whole; the next
                // call turns them into stubs.
                fc_->UnlistLocalOnlyFiles(entry);
                local->ConvertToStubAndCleanup(entry);
            }
        }
        return;
    }
    if (entry->IsCreated(false)) {
        if (IsOverwriteAllowed(entry, nullptr)) RecreateSubtree(entry);
        else RemoveEntry(entry, true);
        return;
    }
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): reset invalidated flag for file \"%s\"", &name, path.c_str());
    // The folder has no created entry here, so the absence on disk is no local change and no mark
    // may remain on it or below it.
    std::vector<SyncFileEntry*> walk;
    ReadOnlyPreOrder(entry, walk);
    for (SyncFileEntry* e : walk) {
        if (e->HasFlag(SyncFileEntry::invalidated)) SetInvalidated(e, false, true);
        ForgetRemovedDiskRecord(e);
    }
}

// Brings back an entry and all below it after a local removal, folders before their contents. The
// file ids are erased first, as they belonged to items that are gone.
void ReadOnlyStrategy::RecreateSubtree(SyncFileEntry* entry) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    // Outside mode 1 a selective folder does not fetch the items again: they are set to state 0
    // instead.
    const bool deselect = fc_->GetOverwriteMode() != 1 && fc_->IsSelectiveSync();
    std::vector<SyncFileEntry*> walk;
    ReadOnlyPreOrder(entry, walk);
    for (SyncFileEntry* e : walk) {
        fc_->Identity().EraseFileID(e);
        if (deselect) {
            fc_->SetEntryState(e, 0);
        } else if (e->IsCreated(false)) {
            // Recorded here because RecreateEntry, given no lookup, leaves the disk state alone
            // and only flags a pending disk operation.
            e->SetPVInfo(PVInfo(*e, ctx, true, false), ctx);
            RecreateEntry(nullptr, e, ByteVector());
        } else {
            e->SetInvalidated(ctx, false);
        }
        fc_->SaveFilesNow();
    }
}

// Drops pieces the disk no longer holds, records the disk state found, takes the invalidated mark
// away and queues the job that makes the entry again. A null lookup stands for an item that is not
// there. hash belongs to the bytes on disk and is empty when they were not hashed.
void ReadOnlyStrategy::RecreateEntry(const SyncFileInfo* lookup, SyncFileEntry* entry, const ByteVector& hash) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    fc_->UpdateEntryPieces(entry);
    entry->SetFlag(SyncFileEntry::forceUpdate, false);
    const bool hasPath = lookup != nullptr && !lookup->IsNull() && lookup->HasPath();
    // An item that is there but could not be examined says nothing about its bytes. Returning now
    // leaves the pieces, the recorded state and the mark as they were.
    if (hasPath && lookup->Exists() && ReadOnlyLookupFailed(*lookup)) {
        const ErrorInfo& error = lookup->GetError();
        LogPrintMasked(LOG_FILES,
                       "FC[%R] (R/O): unable to obtain file info for entry \"%s\", error: %O. Won't recreate entry "
                       "right now (R/O)",
                       &name, lookup->GetPath().c_str(), &error);
        return;
    }
    // A removed file, or bytes other than the version's, hold none of its
    // pieces: only a download puts the version back.
    if (entry->IsFileWithContent() && !(hasPath && lookup->Exists() && fc_->EntryMatchesDiskState(entry, *lookup))) {
        // Read before the pieces are reset, because the listener is told the earlier count.
        const uint32_t before = entry->GetHavePieces();
        if (entry->SetHavePieces(0, {}, ctx, false, true)) fc_->GetListener()->OnEntryPiecesChanged(entry, before);
        if (entry->IsInTree()) entry->UnregisterTorrents("ReadOnlyStrategy::RecreateEntry");
    }
    const auto path = entry->GetFullPathFmt();
    const int type = static_cast<int>(entry->GetType());
    if (hasPath) {
        PVInfo state(*lookup, ctx);
        // The hash comes from the caller, so an empty one overwrites whatever the state was built
        // with.
        state.hash = hash;
        entry->SetPVInfo(state, ctx);
        entry->SetFileID(lookup->GetFileID());
    } else if (entry->GetType() != FT_STREAM) {
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): set fs error for entry %O, type %d, will be recreated (R/O)", &name,
                       path.get(), type);
        entry->SetPendingDiskOperation(true);
    }
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): will recreate entry %O, type %d", &name, path.get(), type);
    // In a selective folder outside mode 1, state 0 takes the place of clearing the mark.
    if (fc_->GetOverwriteMode() != 1 && fc_->IsSelectiveSync()) fc_->SetEntryState(entry, 0);
    else entry->SetFlag(SyncFileEntry::invalidated, false);
    // Queued after the state, the file id and the mark are settled, since the job works from the
    // entry as it is then.
    fc_->QueueFileEntryJob(entry);
    fc_->SaveFilesNow();
}

// Changes the mark together with the count and the listener calls that depend on it. With 3
// entries counted, clearing one reports (2, -1); clearing it again changes nothing, as the flag is
// compared first.
void ReadOnlyStrategy::SetInvalidated(SyncFileEntry* entry, bool value, bool notify) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): Set invalidate to %d for entry %O", &name, value ? 1 : 0, path.get());
    // The count follows the flag: setting it twice counts once.
    const bool changed = entry->HasFlag(SyncFileEntry::invalidated) != value;
    entry->SetInvalidated(ctx, value);
    // Only selected entries are counted and reported. With notify false the count still moves and
    // just the listener stays silent.
    if (changed && entry->IsSelected()) {
        fc_->Errors().AddInvalidatedCount(value ? 1 : -1, false);
        if (notify) {
            FolderStrategyListener* listener = fc_->GetListener();
            if (value) listener->OnEntryInvalidated(entry);
            else listener->OnEntryValidated(entry);
            listener->OnInvalidatedCountChanged(fc_->Errors().GetInvalidatedCount(), value ? 1 : -1);
        }
    }
    fc_->SaveFilesNow();
}

void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool flag) { RemoveEntryReadOnly(entry, flag, true); }

// With flag set, the entries stay in the tree and are taken as gone from this disk: files become
// invalidated, and folders and other items without content are made again only where something
// needs them. Without flag the base class does the removal.
void ReadOnlyStrategy::RemoveEntryReadOnly(SyncFileEntry* entry, bool flag, bool notify) {
    if (!flag) {
        FilesControllerStrategy::RemoveEntry(entry, flag);
        return;
    }
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const bool selective = IsSelectiveSync();
    std::vector<SyncFileEntry*> walk;
    ReadOnlyPostOrder(entry, walk);
    // A peer's item that came while its folder was gone here was never on
    // this disk: no removal of the user's took it away, and it waits for its
    // folder. Taken for removed, it would be listed as the user's change,
    // and the folder's version, missing here, recorded as the one on disk.
    std::unordered_set<const SyncFileEntry*> waiting;
    for (SyncFileEntry* e : walk)
        if (!selective && e->IsCreated(false) && e->GetPVInfo().type == 0 && !e->ExistsOnDisk(false))
            waiting.insert(e);
    // Children first is what lets the need for a folder travel upwards. For a/b/f where only f
    // waits, b finds f in the set and joins it, and then a finds b, so both folders are queued to
    // be made again.
    for (SyncFileEntry* e : walk) {
        fc_->Errors().ClearAll(e);
        fc_->Identity().EraseFileID(e);
        e->SetSystemPlaceholder(false);
        fc_->SetEntryExists(e, false, 0);
        // The errors, the file id and the existence on disk are reset for waiting items too; they
        // leave just before a disk state would be recorded for them.
        if (waiting.contains(e)) continue;
        // A recorded disk state is what keeps a missing item from being made again; the cases
        // below that want it back clear it.
        e->SetPVInfo(PVInfo(*e, ctx, true, false), ctx);
        if (selective) fc_->SetEntryState(e, 0);
        if (!e->IsCreated(false)) continue;
        if (!e->IsFileWithContent()) {
            // The user's change went with the item: with no disk state recorded
            // the folder's versions are made here again.
            if (e->HasFlag(SyncFileEntry::invalidated)) {
                SetInvalidated(e, false, notify);
                e->ClearPVInfo(ctx);
            } else if (!selective && e->IsFolder() && HoldsWaitingItem(*e, waiting)) {
                // Made again for what waits in it; what the user removed
                // from it stays away.
                e->ClearPVInfo(ctx);
                waiting.insert(e);
                fc_->QueueFileEntryJobForDiskOperation(e);
            }
            continue;
        }
        if (e->GetType() == FT_FILE) SetInvalidated(e, true, notify);
        // Both answers are taken before the pieces are counted anew. An entry that held no pieces
        // and had no torrent needs no job.
        const bool heldPieces = e->GetHavePieces() != 0;
        const bool removed = e->IsInTree() && e->UnregisterTorrents("ReadOnlyStrategy::RemoveEntry");
        if (removed || heldPieces) {
            fc_->UpdateEntryPieces(e);
            fc_->QueueFileEntryJobForDiskOperation(e);
        }
    }
}

// Without a context the path for the log is taken from the entry, and a null stream ends in an
// early return.
void ReadOnlyStrategy::OnStreamMissing(SyncFileEntry* stream) { OnEntryRemovedLocally(nullptr, stream); }

// Arriving here is fatal: a read-only folder does not move entries in its tree for a local rename.
SyncFileEntry* ReadOnlyStrategy::OnFileRenamed(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                                               SyncFileEntry* /*fromEntry*/, SyncFileEntry* /*toEntry*/,
                                               const ScanContext& /*scan*/, const RenameCallback& /*callback*/) {
    AssertFailed(kReadOnlySource, kLineRename, kAssertCode);
}

SyncFileEntry* ReadOnlyStrategy::MoveBranch(const std::string& /*from*/, const std::string& /*to*/,
                                            const std::string& /*path*/, const ScanContext& /*scan*/,
                                            const RenameCallback& /*callback*/) {
    AssertFailed(kReadOnlySource, kLineMoveBranch, kAssertCode);
}

// ---- Overwrite mode and invalidated entries

void ReadOnlyStrategy::SetOverwriteMode(int mode) {
    CoreLockGuard lock;
    const ByteVector name = LogId();
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): change overwrite mode to %d", &name, mode);
    // Only mode 1 has work to do at once. The mode is not stored here; the other methods ask the
    // controller for it each time.
    if (mode != 1) return;
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O): recreating entries (%d) in overwrite mode for sync folder \"%s\"", &name,
                   static_cast<int>(fc_->Errors().GetInvalidatedCount()), fc_->GetPath().c_str());
    OnOverwriteChangesChanged(nullptr);
}

bool ReadOnlyStrategy::RestoreEntry(SyncFileEntry* entry) {
    if (!entry->HasFlag(SyncFileEntry::invalidated)) return false;
    // Cleared directly, without touching the count: OnOverwriteChangesChanged subtracts all
    // restored entries in one step.
    entry->SetFlag(SyncFileEntry::invalidated, false);
    fc_->UpdateEntryPieces(entry);
    fc_->GetListener()->OnEntryValidated(entry);
    SyncFileInfo lookup;
    if (const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge())
        lookup = bridge->GetFileInfo(entry->GetFullPath(), 0);
    // The bytes on disk were not hashed here, so an empty hash is recorded for them.
    RecreateEntry(&lookup, entry, ByteVector());
    return true;
}

// Restores the marked entries at and below entry, or in the whole tree when it is null, and
// returns how many there were. Items without content carry no piece data to restore and are just
// queued, so that the folders exist for the files in them.
int ReadOnlyStrategy::OnOverwriteChangesChanged(SyncFileEntry* entry) {
    SyncFileEntry* root = fc_->GetRootEntry();
    if (root == nullptr) return 0;
    SyncFileEntry* start = entry != nullptr ? entry : root;
    int32_t restored = 0;
    // The folders on the way come first: an entry below is only made again
    // inside them.
    std::vector<SyncFileEntry*> chain;
    // For a/b/f the chain is f, b, a and is worked through backwards, so a is queued before b and
    // b before f. The root is left out.
    for (SyncFileEntry* e = start; e != nullptr && e != root; e = e->GetParent()) chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!(*it)->IsFileWithContent()) fc_->QueueFileEntryJob(*it);
        else if (RestoreEntry(*it)) ++restored;
    }
    std::vector<SyncFileEntry*> walk;
    ReadOnlyPreOrder(start, walk);
    for (SyncFileEntry* e : walk) {
        // The start was handled with the chain, or it is the root and needs nothing.
        if (e == start) continue;
        if (RestoreEntry(e)) {
            ++restored;
            continue;
        }
        if (!e->IsFileWithContent() && e->IsParentAvailable()) fc_->QueueFileEntryJob(e);
    }
    if (restored == 0) return 0;
    // With 5 entries counted and 3 restored, 2 remain. A count already at zero is left alone so
    // that it cannot drop below.
    if (fc_->Errors().GetInvalidatedCount() != 0) fc_->Errors().AddInvalidatedCount(-restored, true);
    fc_->AddPendingScanReason("Profile parameter change: overwrite_changes");
    // RestoreEntry has reported each entry already; the null entry stands for the change as a
    // whole.
    fc_->GetListener()->OnEntryValidated(nullptr);
    return restored;
}

// visit limits the entries looked at, not those found: with 100 the walk ends after 100 entries
// even if none is marked. The finds are added to the list passed in.
FilesControllerStrategy::EntryList ReadOnlyStrategy::GetInvalidatedEntries(EntryList list, uint64_t visit) {
    SyncFileEntry* root = fc_->GetRootEntry();
    if (root == nullptr) return list;
    for (SyncFileEntry::PostOrderIterator it(root), end(nullptr); it != end && visit != 0; ++it, --visit) {
        SyncFileEntry* e = *it;
        if (e->HasFlag(SyncFileEntry::invalidated)) list.push_back(e);
    }
    return list;
}

void ReadOnlyStrategy::RemovePath(SyncFileEntry* entry, bool flag) {
    if (entry == nullptr) return;
    if (flag) {
        // A read-only device removes nothing on the others.
        const ByteVector name = LogId();
        const auto path = entry->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): refused to remove %O from all devices", &name, path.get());
        return;
    }
    fc_->QueueDefaultJob(std::make_unique<RemovePathJob>(fc_, entry, false), QueueJobParams());
}

// Before the base class selects the entries, the state of what already lies on disk is recorded
// and the pieces are counted, so bytes present here are known. A null entry goes straight to the
// base class.
int ReadOnlyStrategy::OnEntrySelectedForDownload(SyncFileEntry* entry, bool flag) {
    if (entry != nullptr) {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        const ByteVector name = LogId();
        const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
        std::vector<SyncFileEntry*> walk;
        ReadOnlyPostOrder(entry, walk);
        for (SyncFileEntry* e : walk) {
            if (!e->IsCreated(false) || e->IsSelected()) continue;
            if (bridge) {
                const SyncFileInfo info = bridge->GetFileInfo(e->GetFullPath(), 0);
                // A missing item keeps the state recorded for it earlier.
                if (info.Exists()) {
                    e->SetPVInfo(PVInfo(info, ctx), ctx);
                    fc_->UpdateEntryPieces(e);
                }
            }
            // No count has to follow: SetInvalidated counts selected entries only, and this one is
            // not selected yet.
            e->SetFlag(SyncFileEntry::invalidated, false);
            const auto path = e->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R] (R/O): entry %O is now selected for download", &name, path.get());
            if (e->GetType() == FT_FILE) UsageCounters::Count(UsageCounters::Event::kReadOnlyFileSelected);
            fc_->SaveFilesNow();
        }
    }
    // Comes after the loop, which passes over entries that are already selected.
    return FilesControllerStrategy::OnEntrySelectedForDownload(entry, flag);
}

// When files may be modified, this takes the mode 1 path and so restores the marked entries.
void ReadOnlyStrategy::OnKeyAccessChecked() {
    if (CanModifyFiles()) SetOverwriteMode(1);
}

// ---- Questions of the jobs

bool ReadOnlyStrategy::ShouldProcessFileInfo(const NewEntryJobContext& context) const {
    // A path the base class turns down is still processed when the local tree has it; otherwise
    // changes to local-only items would go unnoticed.
    if (FilesControllerStrategy::ShouldProcessFileInfo(context)) return true;
    SyncFileEntryTree* aux = LocalTree();
    if (aux == nullptr || context.pathVector.IsEmpty()) return false;
    SyncFileEntry* local = aux->FindByPath(ReadOnlyView(context.pathVector));
    return local != nullptr && local != &aux->Root();
}

SyncFileEntry* ReadOnlyStrategy::GetExistingEntryForNewFile(const NewEntryJobContext& context) {
    if (SyncFileEntry* entry = FilesControllerStrategy::GetExistingEntryForNewFile(context)) return entry;
    // The local tree is asked only for items inside some folder: a/x has two parts and is
    // searched, while x at the top gives null.
    if (context.pathVector.Size() <= 1) return nullptr;
    SyncFileEntryTree* aux = LocalTree();
    if (aux == nullptr) return nullptr;
    SyncFileEntry* local = aux->FindByPath(ReadOnlyView(context.pathVector));
    return local != &aux->Root() ? local : nullptr;
}

bool ReadOnlyStrategy::CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known, const PVInfo& other,
                                                  bool force) {
    const bool base = FilesControllerStrategy::CanPerformJobForKnownState(entry, known, other, force);
    if (base || force) return base;
    // The base class refused, yet a disk state is recorded although the entry has no size on disk.
    // The job is then let through, except in mode 1.
    if (!entry->HasDiskSize() && known.type != 0) {
        if (fc_->GetOverwriteMode() == 1) return false;
        const ShareContext& ctx = *fc_->GetShareContextShared();
        const ByteVector name = LogId();
        const auto path = entry->GetFullPathFmt();
        const auto state = known.GetFmt(ctx);
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O): (R/O) force perform job for entry %O with known state %O", &name,
                       path.get(), state.get());
        return true;
    }
    return false;
}

// The order of the tests matters: forceUpdate answers 1 even where the sizes differ, while without
// it an entry of 10 bytes and a file of 12 give 2. The two network settings are looked at only in
// mode 1, once the hash and size tests have passed.
int ReadOnlyStrategy::GetFullHashStateForEntry(SyncFileEntry* entry, const SyncFileInfo& info, FileType type) {
    if (type != FT_FILE) return FilesControllerStrategy::GetFullHashStateForEntry(entry, info, type);
    if (entry == nullptr) return 2;
    if (entry->HasFlag(SyncFileEntry::forceUpdate)) return 1;
    if (entry->HasNoHash()) return 2;
    if (!info.IsNull() && info.GetSize() != entry->GetSize()) return 2;
    if (fc_->GetOverwriteMode() != 1) return 1;
    const std::shared_ptr<TransferSettings>& settings = fc_->GetSettings();
    if (settings && (settings->Get<bool>(tsid::prefer_net_over_disk_operations) ||
                     settings->Get<bool>(tsid::prefer_net_over_disk_operations_forced)))
        return 2;
    return 1;
}

// A local-only item is not one of the folder's, so losing it marks nothing there as removed. A
// null entry gets the check.
bool ReadOnlyStrategy::ShouldVerifyMountBeforeRemoval(SyncFileEntry* entry) const {
    return entry == nullptr || entry->GetOwnerTime() != kLocalOnlyOTime;
}

bool ReadOnlyStrategy::ShouldOverwriteFile(const PVInfo& local, const PVInfo& remote) {
    const int mode = fc_->GetOverwriteMode();
    if (mode == 1) return true;
    // In mode 2 a tie goes to the remote side: against a local mtime of 100, a remote 100
    // overwrites and 99 does not. With type 0 on either side there is no pair of times to compare,
    // and the answer is no.
    if (mode == 2 && local.type != 0 && remote.type != 0) return remote.mtime >= local.mtime;
    return false;
}

// Compares the local tree's record of one folder with the names the scan found there and posts an
// event for each recorded item that is missing. Nothing is removed here: the event asks for the
// removal to be verified first.
CoTask::LazyTask ReadOnlyStrategy::CoOnFolderScanned(const ScanContext* /*scan*/, std::string parentPath,
                                                    const ScannedNames& names, CoUtil::Scheduler& /*scheduler*/) {
    SyncFileEntryTree* aux = LocalTree();
    if (aux == nullptr) co_return;
    SyncFileEntry* folder = &aux->Root();
    // An empty parent path, or one that is the folder's own, leaves the local tree's root as the
    // place to compare.
    if (!parentPath.empty()) {
        const std::string relative = fc_->GetRelativePath(parentPath);
        if (!relative.empty()) folder = aux->FindByPath(std::string_view(relative));
    }
    if (folder == nullptr || !folder->IsFolder()) co_return;
    std::vector<std::string> gone;
    for (SyncFileEntry* child : folder->GetChildren()) {
        if (SyncFileEntryTree::IsStub(child)) continue;
        // The scan's names are those on disk, which may differ from the entry's own name;
        // comparing the latter would report a present file as gone.
        const std::string onDisk = child->GetNameOnDiskOrName();
        if (names.find(onDisk) == names.end()) gone.push_back(fc_->GetFullPath(child->GetPath()));
    }
    // Posted only after the walk over the children has ended, so that handling an event cannot
    // disturb it.
    for (const std::string& fullPath : gone) {
        FSEventPostOptions options;
        options.check_on_worker = 1;
        options.repost_self = 1;
        options.verify_removal = 1;
        options.scan = ScanContext();
        options.scan.recursive = 1;
        fc_->Watch().PostFSEvent(FSEvent(fullPath, *fc_), options);
    }
}

// ---- Web-selective

bool WebSelectiveROStrategy::OnAtomicEntry(SyncFileEntry* entry, const PeerID* /*peer*/) {
    // Below an unselected folder the answer is no, even if the entry itself is selected. With a
    // selected parent, or none, the entry's own selection decides.
    SyncFileEntry* parent = entry->GetParentFolder();
    if (parent == nullptr || parent->IsSelected()) return entry->IsSelected();
    return false;
}
