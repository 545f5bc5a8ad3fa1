#include "core/files/jobs/FileEntryJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/jobs/ApplyRootACLJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/SelectForDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/ErrorInfo.h"
#include "events/EventIdGenerator.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/notifier/OwnChanges.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "core/scale/ClusterTransferT.h"
#include "torrent/BaseTorrent.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// The wall-clock second an owner time (an event id) was drawn in; -1 for a
// stub's or an unset one.
int64_t RecordedSecond(const SyncFileEntry& e) {
    const uint64_t otime = e.GetOwnerTime();
    return otime == ~uint64_t{0} ? -1 : static_cast<int64_t>(otime >> 32);
}

constexpr uint32_t kEntryJobLogMask = 2;
constexpr int32_t kErrorLockPermissions = 2;
constexpr int32_t kErrorInvalidFilename = 6;
constexpr int32_t kErrorFileNameTooLong = 8;
constexpr int32_t kErrorUnsupportSymlink = 9;
constexpr int32_t kErrorInvalidMTime = 10;
constexpr int32_t kErrorExcessiveFutureModifyTime = static_cast<int32_t>(0x80000002u);
constexpr uint32_t kLineIgnoredNotInserted = 86;
// Seconds a peer's clock may run ahead before its ids are not followed.
constexpr int32_t kDefaultMaxTimeDiff = 600;

int32_t MaxTimeDiff() {
    return g_coreSettings.sync_max_time_diff > 0 ? g_coreSettings.sync_max_time_diff : kDefaultMaxTimeDiff;
}

// The kind of a folder, link or empty file the tree holds as made and on
// disk here with no disk step due (the tree records no disk version of
// these but their kind); FT_NONE for anything else.
int32_t KindOnDiskHere(const SyncFileEntry& local) {
    if (!local.IsCreated(false) || !local.ExistsOnDisk(true) || local.HasFlag(SyncFileEntry::pendingDiskOperation))
        return FT_NONE;
    const FileType kind = local.GetType();
    return kind == FT_DIRECTORY || kind == FT_SYMLINK || kind == FT_EMPTY_FILE ? kind : FT_NONE;
}

// What the tree holds on disk at the entry's path: the kind of item, FT_NONE
// for nothing, -1 while the entry's own step waits (the tree's record may
// be the version still to apply).
int32_t HeldOnDisk(const SyncFileEntry* local) {
    if (local == nullptr) return FT_NONE;
    if (local->HasFlag(SyncFileEntry::pendingDiskOperation)) return -1;
    return local->IsCreated(false) && local->ExistsOnDisk(true) ? local->GetType() : FT_NONE;
}

// The kind a lookup shows, FT_NONE for nothing, -1 when it failed.
int32_t KindFound(const SyncFileInfo& info) {
    if (info.IsNull()) return -1;
    if (info.IsNotFound()) return FT_NONE;
    return info.Exists() && !info.GetError().HasError() ? info.GetFileType() : -1;
}

// A folder or an empty file: a mode of its own is all a new version of it
// may bring to the disk.
bool HoldsNoBytes(const SyncFileEntry& entry) { return entry.IsFolder() || entry.GetType() == FT_EMPTY_FILE; }

// A local disk keeps each file's own mode; a cloud object's is made up of
// its executable bit.
bool KeepsModes(const ShareContext& ctx) { return ctx.bridge && !ctx.bridge->IsCloud(); }

// The hash of the bytes this side holds: its version's, else the one they
// were checked against at their placement.
ByteVector HeldHash(const SyncFileEntry& local) { return local.HasNoHash() ? local.GetPVInfoHash() : local.GetHash(); }

// The whole file this side holds on a local disk is the peer's version but
// for its mode: the same size and time, and the bytes this side hashed or
// checked at their placement, which the version's hash names or, from an
// owner that has not hashed its change of mode yet, does not name at all.
bool DiffersByModeAlone(const SyncFileEntry& local, const SyncFileEntry& remote, const ShareContext& ctx) {
    if (!KeepsModes(ctx)) return false;
    if (local.GetType() != FT_FILE || remote.GetType() != FT_FILE || local.GetPerm() == remote.GetPerm())
        return false;
    if (!local.IsCreated(false) || local.GetStateRaw() != remote.GetStateRaw() || local.GetSize() != remote.GetSize() ||
        local.GetMTimeRaw() != remote.GetMTimeRaw() || local.GetAclIds() != remote.GetAclIds())
        return false;
    if (local.HasFlag(SyncFileEntry::pendingDiskOperation) || !local.ExistsOnDisk(true)) return false;
    const ByteVector held = HeldHash(local);
    return !held.empty() && (remote.HasNoHash() || remote.GetHash() == held);
}

// The peer's copy is the version of the folder, link or empty file the tree
// holds on disk here: such an item's own fields are all of its version, and
// the tree hashes that break a tie of equal ones cover what lies below it.
bool IsHeldVersionWithoutBytes(const SyncFileEntry& local, const SyncFileEntry& remote) {
    const int32_t kind = KindOnDiskHere(local);
    return kind != FT_NONE && remote.GetType() == kind && remote.IsCreated(false) &&
           local.GetOwnerID() == remote.GetOwnerID() && local.GetTimeRaw() == remote.GetTimeRaw() &&
           local.GetOwnerTime() == remote.GetOwnerTime() && local.GetMTimeRaw() == remote.GetMTimeRaw() &&
           local.GetPerm() == remote.GetPerm() && (kind != FT_SYMLINK || local.GetLink() == remote.GetLink());
}

// The peer's removal names the very version the tree records here: its size
// and modification time, and its bytes where both sides know their hash (a
// peer may remove a version it got before its owner hashed it). Such a
// removal came after the peer held that version, whatever the second this
// agent recorded it in; an edit here since has another modification time.
bool RemovesRecordedVersion(const SyncFileEntry& local, const SyncFileEntry& removal) {
    return local.GetSize() == removal.GetSize() && local.GetMTimeRaw() == removal.GetMTimeRaw() &&
           (local.HasNoHash() || removal.HasNoHash() || local.GetHash() == removal.GetHash());
}

// A hashless entry's file may hold the owner's hashed version: unless the
// bytes placed here were checked against another hash.
bool PlacedBytesMayHold(const SyncFileEntry& local, const ByteVector& hash) {
    const ByteVector placed = local.GetPVInfoHash();
    return placed.empty() || placed == hash;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

bool IsPresentOnDisk(const SyncFileEntry* e) {
    return e->ExistsOnDisk(true) || e->IsSystemPlaceholder() || e->HasDiskSize();
}

// An entry of the tree below a folder just made that is not on disk and
// that only its own disk step makes there: no download brings it.
bool MadeByItsOwnStep(const SyncFileEntry& e) {
    return !IsPresentOnDisk(&e) && e.IsSelected() && !e.HasFlag(SyncFileEntry::ignored) &&
           !e.HasFlag(SyncFileEntry::invalidated) && e.GetType() != FT_STREAM && !e.IsFileWithContent();
}

// Such an entry whose step was not tried while the folder it is in was
// missing: no error of its own, and that folder in place now. Only the
// retry of failed steps tries it again.
bool ParkedBelowItsFolder(const SyncFileEntry& e) {
    const SyncFileEntry* parent = e.GetParentFolder();
    return e.HasFlag(SyncFileEntry::pendingDiskOperation) && !e.HasErrorStatus() && parent != nullptr &&
           !parent->HasFlag(SyncFileEntry::pendingDiskOperation);
}

// A folder above the entry, other than the root, that is not selected or
// not yet made here.
bool HasUnsetFolderAbove(const SyncFileEntry& entry) {
    const SyncFileEntry* parent = entry.GetParentFolder();
    return parent != nullptr && parent->GetParent() != nullptr &&
           (!parent->IsSelected() || parent->HasFlag(SyncFileEntry::pendingDiskOperation));
}

// An item below root removed itself, a link never followed; a cloud object
// through its bridge's handle, the confined path its key. 0 or the errno.
int RemoveBelowRoot(SyncFilesController* fc, const std::string& root, const std::string& relativePath,
                    const std::string& fullPath, FileType type) {
    const PathVectorT<std::string> relative(relativePath, '/');
    if (CloudPathT<std::string_view>::IsCloudPath(root)) {
        // There is no local tree to remove it from.
        if (relative.empty() || !relative.IsConfinedRelative()) return EINVAL;
        const std::shared_ptr<FSBridgeImplBase> bridge = fc != nullptr ? fc->GetFSBridge() : nullptr;
        if (!bridge) return EINVAL;
        const std::shared_ptr<SyncHandle> handle =
            bridge->OpenHandle(fullPath, type == FT_SYMLINK ? FT_SYMLINK : FT_FILE);
        if (handle->Delete(false)) return 0;
        const int err = handle->GetLastError().system_error;
        return err != 0 ? err : EIO;
    }
    return confined_removal::RemoveUnder(root, relative);
}

}  // namespace

FileEntryJob::FileEntryJob(SyncFilesController* fc, const SyncFileEntry& source, std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(fc, source, std::move(peer)) {}

FileEntryJob::~FileEntryJob() = default;

const char* FileEntryJob::CheckPeerEntry(const SyncFileEntry& entry, char delimiter) {
    if (const char* why = CheckPeerNames(entry, delimiter)) return why;
    return CheckPeerLink(entry);
}

const char* FileEntryJob::CheckPeerNames(const SyncFileEntry& entry, char delimiter) {
    const PathVectorT<std::string> names = entry.GetPathVector();
    if (names.empty()) return "empty path";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (name.empty()) return "empty name";
        if (name == "." || name == "..") return "dot name";
        if (name.find('/') != std::string_view::npos || name.find(delimiter) != std::string_view::npos)
            return "name holds a path delimiter";
        if (name.find('\0') != std::string_view::npos) return "name holds a NUL";
    }
    return nullptr;
}

const char* FileEntryJob::CheckPeerLink(const SyncFileEntry& entry, bool* loop) {
    if (loop != nullptr) *loop = false;
    if (entry.GetType() != FT_SYMLINK || entry.IsRootAclEntry() || !entry.IsCreated(false)) return nullptr;
    const PathVectorT<std::string> names = entry.GetPathVector();
    const std::string target = entry.GetLink();
    if (target.empty()) return "empty link target";
    if (target.front() == '/') return "absolute link target";
    if (target.find('\0') != std::string::npos) return "link target holds a NUL";
    // Read from the link's own folder.
    const size_t parentDepth = names.empty() ? 0 : names.size() - 1;
    std::vector<std::string_view> at;
    for (size_t i = 0; i < parentDepth; ++i) at.push_back(names[i]);
    for (size_t start = 0; start <= target.size();) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string_view piece(target.data() + start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (at.empty()) return "link target leads out of the folder";
            at.pop_back();
        } else {
            at.push_back(piece);
        }
    }
    // A folder that holds the link: whatever follows it walks in a circle.
    if (at.size() > parentDepth) return nullptr;
    for (size_t i = 0; i < at.size(); ++i)
        if (at[i] != names[i]) return nullptr;
    if (loop != nullptr) *loop = true;
    return at.size() == parentDepth ? "a link to its own folder: a loop" : "a link to a folder above it: a loop";
}

bool FileEntryJob::ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) {
    if (peer_) {
        const ShareContext& ctx = *fc->GetShareContextShared();
        const ByteVector name = fc->LogName();
        const FileEntryWeakPtr& ref = GetEntryRef();
        if (!ref.IsNull() && ref.Get() == nullptr) {
            SyncFileEntry* changed = local_ != nullptr && local_->IsInTree() ? local_ : nullptr;
            if (changed != nullptr && copy_->IsNewerThan(*changed, ctx, fc->IsContinuousTransfer())) {
                LogPrintMasked(kEntryJobLogMask, "FC[%R]: local entry updated, but still older than remote, will continue",
                               &name);
                SetEntry(changed);
            }
        } else if (ref.IsNull()) {
            SyncFileEntry* found = fc->FindEntry(copy_->GetPathVector());
            if (found != nullptr && copy_->IsNewerThan(*found, ctx, fc->IsContinuousTransfer())) {
                LogPrintMasked(kEntryJobLogMask, "FC[%R]: local entry created, but still older than remote, will continue",
                               &name);
                RetargetToEntry(found);
                local_ = found;
            }
        }
    }
    return BaseFileEntryJob::ResolveEntry(fc);
}

// ---- Core thread: insertion and the checks before the disk

void FileEntryJob::FollowPeerEventId(SyncFilesController* fc) {
    if (!copy_->HasNoOwner()) return;
    const uint64_t otime = copy_->GetOwnerTime();
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (static_cast<int64_t>(otime >> 32) > now + MaxTimeDiff()) {
        const ByteVector name = fc->LogName();
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O from remote %04X has owner time %Lu ahead of this clock, not followed",
                       &name, dump.get(), PeerShortId(), otime);
        return;
    }
    CoreEventIds().VerifyMax(otime, now);
}

bool FileEntryJob::IsRemovedHere(const SyncFileEntry& entry) {
    return !entry.IsCreated(false) && entry.GetPVInfo().type == 0;
}

// A stream's removal goes by the size it records: that record is no stale one.
bool FileEntryJob::RecordsRemovedItem(const SyncFileEntry& entry) {
    return !entry.IsCreated(false) && entry.GetType() != FT_STREAM && entry.GetPVInfo().type != 0;
}

void FileEntryJob::CopyLocal() {
    *copy_ = *local_;
    alwaysSelectedAtCopy_ = local_->IsAlwaysSelectedForDownload(false);
}

EntryJobState FileEntryJob::Insert(SyncFilesController* fc) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const ByteVector name = fc->LogName();
    FilesControllerListener* listener = fc->GetListener();
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (IsLogMaskEnabled(kEntryJobLogMask)) {
        const auto dump = copy_->GetAllFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: got file from remote %04X: %O", &name, PeerShortId(), dump.get());
    }
    if (local_ != nullptr && local_->GetParent() == nullptr) local_ = nullptr;
    wasNew_ = local_ == nullptr;
    const bool sameContent = local_ != nullptr && !copy_->HasNoHash() && local_->IsCreated(false) &&
                             (local_->HasNoHash() || local_->GetHash() == copy_->GetHash()) &&
                             local_->GetTimeRaw() == copy_->GetTimeRaw() &&
                             local_->GetOwnerID() == copy_->GetOwnerID() && local_->GetSize() == copy_->GetSize() &&
                             local_->GetMTimeRaw() == copy_->GetMTimeRaw() && local_->GetType() == copy_->GetType() &&
                             local_->GetStateRaw() == copy_->GetStateRaw() &&
                             (local_->GetPerm() == copy_->GetPerm() || !KeepsModes(ctx)) &&
                             (!local_->HasNoHash() || PlacedBytesMayHold(*local_, copy_->GetHash()));
    FollowPeerEventId(fc);

    if (fc->IsRemoteEntryIgnored(local_, *copy_)) {
        // Kept in the tree as ignored, so the peer is not asked for it again
        // and nothing of it reaches the disk.
        if (local_ != nullptr) fc->SetEntryIgnored(local_, true);
        fc->SetEntryIgnored(copy_.get(), true);
        SyncFileEntry* inserted = fc->InsertEntry(*copy_);
        if (inserted == nullptr) {
            const auto dump = copy_->GetFullPathFmt();
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to insert ignored file %O", &name, dump.get());
            ReportAssertFailure(QS_ASSERT_SOURCE("fs/jobs/FileEntryJob"), kLineIgnoredNotInserted, kAssertCode);
            return EntryJobState::Skip;
        }
        local_ = inserted;
        if (wasNew_) listener->OnRemoteFileAdded(local_);
        if (strategy != nullptr) strategy->OnInsertedFileFromRemote(local_, wasNew_, sameContent);
        listener->OnRemoteEntryInserted(local_, wasNew_ ? 1 : 0);
        SetEntry(local_);
        return EntryJobState::Complete;
    }
    // Nothing to apply, such as the peer's echo of this side's own new
    // folder or empty file: its disk step would make the item again where
    // the user has just renamed or removed it, before the scan told the tree.
    if (local_ != nullptr && local_->GetParent() != nullptr && IsHeldVersionWithoutBytes(*local_, *copy_)) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for %O, the version held here", &name, dump.get());
        return EntryJobState::Skip;
    }
    if (!InsertRemoteEntry(fc)) return EntryJobState::Skip;

    if (local_ != nullptr && sameContent && !copy_->HasNoOwner() && !local_->HasFlag(SyncFileEntry::pendingDiskOperation) &&
        local_->ExistsOnDisk(true)) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry %O, same entry with calculated file hash (2)",
                       &name, dump.get());
        // The local entry takes the owner's version and keeps its own record
        // of the file on disk; the pieces hashed for it stay known, so it
        // serves the metadata without reading the file again.
        fc->CopyVersionFrom(local_, copy_.get(), true);
        if (SyncFileEntryTree* tree = fc->GetTree()) tree->MoveToChangeListTail(local_);
        // The owner's time is part of the tree hash: left stale until the
        // next periodic save, every merge with this side is skipped as "not
        // yet calculated" meanwhile.
        fc->Saving().ScheduleTreeHashForNewFiles();
        // The file's stored metadata lacks the hash it now has.
        fc->Attributes().CheckFSMetaHash(local_, nullptr);
        // The file on disk is now the owner's version: a gateway cluster
        // hears that it is complete here.
        fc->NotifyFileAvailable(local_);
        return EntryJobState::Skip;
    }

    // The bytes on disk already are the remote version's, such as a copy
    // indexed here anew, the owner's version of them with new times only, or
    // a change of mode alone: the entry takes that version and keeps its
    // pieces, and only the version's times and mode go to the file.
    modeAlone_ = local_ != nullptr && !sameContent && DiffersByModeAlone(*local_, *copy_, ctx);
    permHere_ = modeAlone_ ? local_->GetPerm() : 0;
    heldHash_ = modeAlone_ && copy_->HasNoHash() ? HeldHash(*local_) : ByteVector();
    takesDiskContent_ = modeAlone_ || (local_ != nullptr && !sameContent &&
                                       !local_->HasFlag(SyncFileEntry::pendingDiskOperation) &&
                                       local_->ExistsOnDisk(true) && local_->HoldsSameContent(*copy_));

    removedHere_ = local_ != nullptr && IsRemovedHere(*local_);
    removalRecorded_ = local_ != nullptr && RecordsRemovedItem(*local_);
    // The same rule as a folder's removal keeps for the files below it (see
    // ArchiveFolder), with what this run's first scan found judged by the
    // version the removal names, which the folder's removal lacks. The folder
    // that removal kept for the file is held as removed until its scan, so
    // the folders above are not asked.
    if (local_ != nullptr && !copy_->IsCreated(false) && local_->IsCreated(false) &&
        local_->GetType() == FT_FILE && local_->CheckOwner(ctx) && local_->ExistsOnDisk(false)) {
        const int64_t recorded = RecordedSecond(*local_);
        const int64_t end = fc->Scans().GetInitialScanEnd();
        // Changed on disk after the first scan: an owner time moves when a
        // file is hashed later, the modification time does not. That move,
        // and ids drawn here a second ahead of the peer's clock, give the
        // record the second of a removal of the version itself, or a later one.
        const bool changedSinceFirstScan = local_->GetOwnerTime() > fc->Scans().GetInitialScanEndId() &&
                                           end >= 0 && local_->GetMTime() > end;
        // What the first scan found counts only when written after the
        // version the peer removed: an edit made while this agent was down.
        // A copy that outlived its lost records, or a placement a killed run
        // left, is that version or an older one. Such a copy's modification
        // time is no measure when the peer's user moved an older file onto
        // the name before the removal; after lost records, a file found
        // whose status changed in a later second than its modification time
        // holds the older times a placement gives, not its user's writing.
        const bool placedBeforeLostRecords = fc->Database().LostRecords() &&
                                             local_->GetOwnerTime() <= fc->Scans().GetInitialScanEndId() &&
                                             local_->GetCTime() > local_->GetMTime();
        const bool writtenAfterRemovedVersion =
            copy_->GetMTime() > 0 && local_->GetMTime() > copy_->GetMTime() && !placedBeforeLostRecords;
        ownRecordedSinceRemoval_ = recorded >= copy_->GetTime() && (changedSinceFirstScan || writtenAfterRemovedVersion) &&
                                   !RemovesRecordedVersion(*local_, *copy_);
    }
    // A file whose bytes are the version's but whose hash is not held here
    // (found whole by a scan after a kill) is no mode alone, yet its mode is
    // still the version's to take: its size and times alone would pass it.
    modeToApply_ = local_ != nullptr && local_->GetPerm() != copy_->GetPerm() &&
                   (HoldsNoBytes(*copy_) || modeAlone_ || (copy_->GetType() == FT_FILE && KeepsModes(ctx)));
    if (modeToApply_ && copy_->GetType() == FT_FILE) permHere_ = local_->GetPerm();
    kindOnDiskHere_ = local_ != nullptr ? KindOnDiskHere(*local_) : FT_NONE;
    heldBeforeStep_ = HeldOnDisk(local_);
    const bool localWasCreated = local_ != nullptr && local_->IsCreated(true);
    const bool localWasSelected = local_ != nullptr && local_->IsSelected();
    const uint32_t remoteHavePieces = copy_->GetHavePieces();
    if (!copy_->IsCreated(false) && (local_ == nullptr || local_->IsCreated(false)))
        listener->OnRemoteFileRemoved(copy_.get(), local_);
    if (local_ != nullptr) {
        copy_->CopyLocalState(*local_, ctx);
        // A file indexed here keeps no record of its version on disk; the
        // entry that replaces it must, or the post-download work cannot tell
        // the local version from a newer edit and either refuses the
        // download or loses the local version.
        if (copy_->GetPVInfo().type == 0 && local_->GetType() == FT_FILE && local_->ExistsOnDisk(true))
            copy_->SetPVInfo(PVInfo(*local_, ctx, true, false), ctx);
        // A removal records the item it takes away, also one the tree holds
        // no disk version of (a folder, link or empty file, a file indexed
        // here below a folder whose removal came first). A removal whose
        // step failed or waited (the folder blocked by its database) and
        // that records nothing reads as done on the retry, and the item
        // still on disk as this side's user's new one, newer than the removal.
        else if (copy_->GetPVInfo().type == 0 && !copy_->IsCreated(false) && local_->GetType() != FT_STREAM &&
                 local_->ExistsOnDisk(false))
            copy_->SetPVInfo(PVInfo(*local_, ctx, true, false), ctx);
    }

    bool clusterSelected = false;
    if (strategy != nullptr && strategy->IsSelectiveSync()) {
        strategy->OnGotFileFromRemote(local_, copy_.get());
        if (auto* coordinator = fc->GetClusterCoordinator())
            clusterSelected = coordinator->OnGotFileFromRemote(local_, *copy_);
    } else {
        copy_->SetSelected(true);
    }

    if (copy_->IsCreated(false)) {
        if (!localWasCreated) listener->OnRemoteFileAdded(copy_.get());
        else listener->OnRemoteFileChanged(local_, copy_.get(), 0);
    } else {
        listener->OnLocalTreeChanged();
    }

    // A file new here holds none of the pieces its sender holds (they are
    // set to none below in any case). Taken into the tree with the sender's
    // count, its copy looked held and kept no room for the disk version its
    // download records: the grown blob left its block free for good.
    if (wasNew_ && copy_->IsFileWithContent()) copy_->SetHavePiecesRaw(0);
    SyncFileEntry* inserted = fc->InsertEntry(*copy_);
    if (inserted == nullptr) {
        const auto path = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to insert entry from remote %O", &name, path.get());
        return EntryJobState::Skip;
    }
    local_ = inserted;
    keptByDownload_ = !wasNew_ && HandEntryToLoadedDownload(fc);
    if ((wasNew_ && local_->IsSelected()) || (!wasNew_ && localWasSelected != local_->IsSelected()))
        listener->OnEntrySelectionChanged(local_);
    if (strategy != nullptr) strategy->OnInsertedFileFromRemote(local_, wasNew_, sameContent);
    listener->OnRemoteEntryInserted(local_, wasNew_ ? 1 : 0);
    if (local_->IsFileWithContent()) {
        if (!takesDiskContent_ && !keptByDownload_) local_->SetHavePieces(0, {}, ctx, true, false);
        if (local_->IsCreated(false)) UpdatePeersAvailability(listener, remoteHavePieces, ctx);
    }

    // A file another member holds is fetched into its folder, and an
    // unselected folder above it is not on disk here: the folders are
    // selected and made first, then the file's own job runs.
    if (clusterSelected && HasUnsetFolderAbove(*local_)) {
        // Not yet applied, as an entry this job would take to the disk.
        local_->SetFlag(SyncFileEntry::remoteNotInserted, true);
        local_->SetModified(true, false);
        SelectForDownloadJob::SelectWithFolders(fc, local_);
        return EntryJobState::Skip;
    }
    const PeerID peerId = peer_ ? peer_->GetPeerID() : PeerID();
    if (strategy != nullptr && !strategy->ShouldPerformFileEntryJobForInsertedEntry(local_, peer_ ? &peerId : nullptr))
        return EntryJobState::Skip;
    SyncFileEntry* parent = local_->GetParentFolder();
    if (!local_->HasFlag(SyncFileEntry::modificationIgnored) && parent != nullptr && parent->GetParent() != nullptr &&
        parent->HasFlag(SyncFileEntry::modificationIgnored)) {
        fc->IgnoreModifiedFile(local_, true);
        local_->SetPendingDiskOperation(false);
        return EntryJobState::Skip;
    }
    local_->SetFlag(SyncFileEntry::remoteNotInserted, true);
    local_->SetModified(true, false);
    CopyLocal();
    SetEntry(local_);
    return EntryJobState::PerformDisk;
}

void FileEntryJob::UpdatePeersAvailability(FilesControllerListener* listener, uint32_t remoteHavePieces,
                                           const ShareContext& ctx) {
    // What any peer was known to hold was another version of the file.
    for (const std::shared_ptr<SyncPeer>& peer : listener->GetPeers())
        if (FilesAvailability* availability = peer ? peer->GetAvailability() : nullptr) availability->Clear(*local_);
    if (peer_) {
        if (FilesAvailability* availability = peer_->GetAvailability())
            availability->SetAvailability(*local_, remoteHavePieces, {}, 0);
    }
    const PeerID* owner = local_->GetOwner(ctx);
    if (owner == nullptr || (peer_ && *owner == peer_->GetPeerID())) return;
    if (const std::shared_ptr<SyncPeer>& ownerPeer = listener->FindPeer(*owner)) {
        if (FilesAvailability* availability = ownerPeer->GetAvailability())
            availability->SetAvailability(*local_, local_->GetTotalPieces(), {}, 0);
    }
}

bool FileEntryJob::HandEntryToLoadedDownload(SyncFilesController* fc) {
    if (!local_->IsFileWithContent() || !local_->IsCreated(false) || local_->ExistsOnDisk(false)) return false;
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    auto* torrent = torrents != nullptr ? dynamic_cast<BaseTorrentFile*>(torrents->FindTorrentForFile(local_)) : nullptr;
    if (torrent == nullptr || torrent->IsDeleted() || !torrent->UpdateEntry(peer_, local_)) return false;
    const ByteVector name = fc->LogName();
    const auto dump = local_->GetFullPathFmt();
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O from remote %04X is the version being downloaded, download goes on",
                   &name, dump.get(), PeerShortId());
    return true;
}

void FileEntryJob::StopLoadedDownload(SyncFilesController* fc) {
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    Torrent* torrent = torrents != nullptr && local_ != nullptr ? torrents->FindTorrentForFile(local_) : nullptr;
    if (torrent == nullptr || torrent->IsDeleted()) {
        fc->Torrents().AbandonDownloads(*local_, "file changed");
        return;
    }
    const ByteVector name = fc->LogName();
    const auto dump = local_->GetFullPathFmt();
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: stopping download of entry %O, its temp files go", &name, dump.get());
    torrent->Abandon("file changed");
}

bool FileEntryJob::ShouldDeleteTempFiles(SyncFilesController* fc) const {
    if (keptByDownload_) return false;
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (strategy == nullptr || !strategy->CanDeleteTempFiles()) return false;
    if (discardTempFiles_) return true;
    return !wasNew_ && !(copy_->IsFileWithContent() && copy_->IsParentAvailable());
}

bool FileEntryJob::HasDesiredStateOnDisk(SyncFilesController* fc, const PVInfo& known, bool modeAside) const {
    const ShareContext& ctx = *fc->GetShareContextShared();
    if (!copy_->IsCreated(false)) return known.type == 0;
    const PVInfo desired(*copy_, ctx, true, false);
    if (desired.type == 0 || known.type == 0) return false;
    if (desired.type != known.type) return false;
    // Folders and links carry no content: the kind (and a link's target,
    // a folder's mode) is the state.
    if (desired.type == FT_DIRECTORY) return !modeToApply_;
    if (desired.type == FT_EMPTY_FILE && !fc->SyncsFileMetadata()) return !modeToApply_;
    // The lookup of a file's version reads no mode.
    if (desired.type == FT_FILE && modeToApply_ && !modeAside) return false;
    return desired.Equals(known, ctx, PVInfo::MakeOptions(ctx, false));
}

bool FileEntryJob::NeedsDiskWork(SyncFilesController* fc) {
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (strategy != nullptr && strategy->ForceNeedFileEntryJobPerformOnDisk(copy_.get(), ShouldDeleteTempFiles(fc)))
        return true;
    const ShareContext& ctx = *fc->GetShareContextShared();
    const PVInfo known = copy_->GetPVInfo();
    if (known.type != 0) fileId_ = copy_->GetFileID();
    // The record says what the file held when it was hashed, not that it
    // holds it still: bytes taken for a version are looked at on disk first.
    if (takesDiskContent_) return true;
    if (known.type != 0 && HasDesiredStateOnDisk(fc, known)) {
        const ByteVector name = fc->LogName();
        const auto dump = copy_->GetFullPathFmt();
        const auto knownText = known.GetFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: looks like entry %O has desired state on disk, %O == %O, won't perform job",
                       &name, dump.get(), knownText.get(), knownText.get());
        return false;
    }
    return true;
}

EntryJobState FileEntryJob::CoPrepare(SyncFilesController* fc) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const ByteVector name = fc->LogName();

    if ((peer_ && copy_->IsRootAclEntry()) || (!peer_ && local_ != nullptr && local_->IsRootAclEntry())) {
        auto job = std::make_unique<ApplyRootACLJob>(fc, peer_ ? *copy_ : *local_, peer_);
        QueueJobParams params;
        fc->QueueDefaultJob(std::move(job), params);
        return EntryJobState::Skip;
    }

    previousHavePieces_ = local_ != nullptr && local_->IsFileWithContent() ? local_->GetHavePieces() : 0;
    if (!discardTempFiles_ && previousHavePieces_ != 0 && !local_->ExistsOnDisk(false) && fc->GetSettings() &&
        fc->GetSettings()->Get<bool>(tsid::prefer_net_over_disk_operations))
        discardTempFiles_ = true;

    if (peer_) {
        // A peer names entries, never places on disk. What cannot enter the
        // tree is asked for again at every merge: told once.
        bool loop = false;
        const char* refusal = CheckPeerNames(*copy_, fc->GetDelimiter());
        const bool badName = refusal != nullptr;
        if (!badName) refusal = CheckPeerLink(*copy_, &loop);
        if (refusal != nullptr && !loop) {
            const SYNC_ERROR code = badName ? SE_FS_INVALID_FILENAME : SE_FS_INVALID_SYMLINK;
            if (fc->GetListener()->OnPeerEntryRefused(copy_->GetPathVector(), !badName, ErrorInfo(code, refusal))) {
                const std::string path = copy_->GetPathVector().GetPathWithDelimiter('/');
                LogPrintMasked(kEntryJobLogMask, "FC[%R]: refused entry \"%s\" from remote %04X: %s", &name, path.c_str(),
                               PeerShortId(), refusal);
            }
            return EntryJobState::Skip;
        }
        if (copy_->HasNameOnDisk()) copy_->RemoveNameOnDisk();
        const EntryJobState inserted = Insert(fc);
        if (inserted != EntryJobState::PerformDisk) return inserted;
        // A loop is kept in the tree with its reason, as any link whose
        // making fails, but nothing on disk changes for it.
        if (const char* why = loop ? refusal : nullptr) {
            const std::string path = copy_->GetPathVector().GetPathWithDelimiter('/');
            const std::string target = copy_->GetLink();
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: refused link \"%s\" to \"%s\" from remote %04X: %s", &name,
                           path.c_str(), target.c_str(), PeerShortId(), why);
            error_ = SyncFileEntry::ErrorStatus::Make(ctx, FilesControllerStrategy::kErrorInvalidSymlink,
                                                      ErrorInfo(SE_FS_INVALID_SYMLINK, why));
            cancelled_ = true;
            return EntryJobState::Complete;
        }
    } else {
        if (local_ == nullptr) return EntryJobState::Skip;
        local_->UnregisterTorrents("FileEntryJob");
        CopyLocal();
        // The disk step of a removal made here can come after the user made
        // the path again: what it finds there then is the new item.
        removedHere_ = IsRemovedHere(*local_);
        removalRecorded_ = RecordsRemovedItem(*local_);
        foundAtFailure_ = local_->HasFlag(SyncFileEntry::pendingDiskOperation)
                              ? fc->Errors().FoundAtFailedStep(local_->GetPathVector())
                              : -1;
    }

    if (copy_->GetType() == FT_SYMLINK && (!fc->AreSymlinksSupported() || fc->FollowsSymlinks())) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for symlink %O", &name, dump.get());
        error_ = SyncFileEntry::ErrorStatus(kErrorUnsupportSymlink);
        local_->SetPendingDiskOperation(true);
        return EntryJobState::Complete;
    }
    if (copy_->GetType() != FT_STREAM && copy_->GetMTime() == -1 && copy_->IsCreated(true)) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry with invalid mtime %O", &name, dump.get());
        error_ = SyncFileEntry::ErrorStatus(kErrorInvalidMTime);
        cancelled_ = true;
        return EntryJobState::Complete;
    }
    if (copy_->IsCreated(false) && !local_->IsCreated(true)) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry %O - parent should not exist", &name, dump.get());
        cancelled_ = true;
        return EntryJobState::Complete;
    }
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (strategy != nullptr && strategy->IsSelectiveSync() && !local_->IsSelected()) return EntryJobState::Complete;
    if (const int32_t status = fc->GetSupportedNameForEntry(*copy_).status; status != 0) {
        // The storage cannot hold the path: tried again only when it changes.
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry %O: its path is too long for the folder's storage",
                       &name, dump.get());
        if (local_->IsCreated(false) && error_.code == 0)
            error_ = SyncFileEntry::ErrorStatus::Make(ctx, status, ErrorInfo(static_cast<int32_t>(ENAMETOOLONG)));
        cancelled_ = true;
        return EntryJobState::Complete;
    }
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (copy_->IsCreated(false) && copy_->GetMTime() > now + MaxTimeDiff() && !fc->SyncsFileMetadata() &&
        !fc->IsContinuousTransfer()) {
        const std::string full = local_->GetFullPath();
        LogPrint(kEntryJobLogMask,
                 "FC[%R]: File \"%s\" will be re-downloaded to the destination Agent, because its modification "
                 "timestamp has a future date",
                 &name, full.c_str());
        error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorExcessiveFutureModifyTime, ErrorInfo());
    }
    if (!NeedsDiskWork(fc)) {
        succeeded_ = true;
        return EntryJobState::Complete;
    }
    local_->SetPendingDiskOperation(true);
    SyncFileEntry* parent = local_->GetParentFolder();
    if (parent != nullptr && parent->GetParent() != nullptr && parent->HasFlag(SyncFileEntry::pendingDiskOperation)) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry %O - parent has fs error", &name, dump.get());
        return EntryJobState::Complete;
    }
    if (peer_ && ShouldDeleteTempFiles(fc)) StopLoadedDownload(fc);
    copy_->SetPendingDiskOperation(true);
    fullPath_ = fc->GetEntryDiskPath(*copy_);
    rootPath_ = fc->GetRootPath();
    relativePath_ = fc->GetRelativePath(fullPath_);
    lookForRespelling_ = false;
    if (copy_->IsCreated(false) && copy_->GetPVInfo().type == 0 && !copy_->HasAbsoluteNameOnDisk()) {
        const size_t cut = fullPath_.rfind(fc->GetDelimiter());
        const std::vector<std::string> spellings =
            cut != std::string::npos ? fc->Watch().OtherSpellings(std::string_view(fullPath_).substr(cut + 1))
                                     : std::vector<std::string>();
        // A name on disk that only spells the name otherwise is the spelling
        // of an item no longer here (removed, by a peer or its user): the
        // user's new item may stand under any spelling of the name now.
        const bool respelled = !copy_->HasNameOnDisk() ||
                               std::find(spellings.begin(), spellings.end(), copy_->GetName()) != spellings.end();
        lookForRespelling_ = respelled && !spellings.empty();
        const SyncFileEntry* parent = local_ != nullptr ? local_->GetParentFolder() : nullptr;
        const FileEntryArray* siblings = parent != nullptr ? parent->GetChildrenArray() : nullptr;
        listsForRespelling_ = siblings == nullptr || siblings->Size() <= FSBridgeImplBase::kRespelledListingMost;
    }
    // One folder's entries that make or remove something there go to one
    // disk worker: creating in one folder is serial in the file system
    // anyway, and workers that share its lock mostly wait for one another.
    // A file whose bytes a download brings is only looked at here, which
    // any number of workers do at once in one folder.
    const bool onlyLooks = copy_->IsCreated(false) && copy_->IsFileWithContent() && !takesDiskContent_;
    if (const std::shared_ptr<DiskIO>& io = fc->GetDiskIO(); io && !onlyLooks) {
        const size_t workers = io->GetPoolSize(fc->GetDiskPoolId());
        const size_t cut = relativePath_.rfind('/');
        const std::string_view parentPath(relativePath_.data(), cut == std::string::npos ? 0 : cut);
        if (workers > 1) preferredWorker_ = static_cast<int64_t>(std::hash<std::string_view>()(parentPath) % workers);
    }
    folderErrorAtStart_ = fc->GetFolderError(false) != 0;
    // A removal or a new folder is recorded first; a file whose bytes come
    // from a download is recorded when they are placed.
    const bool folder = copy_->IsCreated(false) && copy_->IsFolder();
    unrecordedStep_ = 0;
    if ((!copy_->IsCreated(false) || folder) && !CloudPathT<std::string_view>::IsCloudPath(rootPath_)) {
        AppliedJournal::Expect expect;
        expect.kind = folder ? AppliedJournal::Expect::kFolder : AppliedJournal::Expect::kAbsent;
        expect.diskPath = fullPath_;
        unrecordedStep_ = fc->Saving().RecordBeforeDiskStep(*local_, expect);
        recordedBeforeStep_ = unrecordedStep_ == 0;
    }
    journal_ = nullptr;
    takenRecorded_ = false;
    takenUnrecorded_ = false;
    wayJournal_ = nullptr;
    if (onlyLooks && copy_->GetType() == FT_FILE && !CloudPathT<std::string_view>::IsCloudPath(rootPath_) &&
        !fc->IsFolderDataRemoved())
        wayJournal_ = fc->Database().Journal();
    // What the disk step sets on a file here without a download: the content
    // the disk already holds, an empty file or a link made or given a mode.
    const bool setsWhole = takesDiskContent_ || copy_->GetType() == FT_EMPTY_FILE || copy_->GetType() == FT_SYMLINK;
    if (setsWhole && copy_->IsCreated(false) && !CloudPathT<std::string_view>::IsCloudPath(rootPath_) &&
        !fc->IsFolderDataRemoved())
        journal_ = fc->Database().Journal();
    return EntryJobState::PerformDisk;
}

// ---- Disk worker

int FileEntryJob::CheckParentsOnDisk(SyncFilesController* /*fc*/) const {
    const PathVectorT<std::string> relative(relativePath_, '/');
    if (relative.empty() || !relative.IsConfinedRelative()) return EINVAL;
    std::string joined;
    if (!LocalFS::JoinUnderRoot(rootPath_, relativePath_, &joined)) return EINVAL;
    if (relative.size() < 2) return 0;
    // A cloud folder is no local tree: its keys hold no links to follow,
    // and the confined relative path is all there is to check.
    if (CloudPathT<std::string_view>::IsCloudPath(rootPath_)) return 0;
    const Fd root(::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) return errno;
    const Fd parent(LocalFS::OpenUnderRoot(root.Get(), relative.GetParentPath(), O_RDONLY | O_DIRECTORY));
    return parent.Get() >= 0 ? 0 : errno;
}

SyncFileInfo FileEntryJob::Lookup(SyncFilesController* fc) const {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return SyncFileInfo();
    return bridge->GetFileInfo(fullPath_, 0);
}

void FileEntryJob::RemoveStream(SyncFilesController* fc) {
    succeeded_ = true;
    if (copy_->IsCreated(true)) return;
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const PVInfo version = copy_->GetPVInfo();
    if (version.type == 0) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't try to remove stream %O, no pvi", &name, dump.get());
        return;
    }
    // The holder is reached below the root without following a link, and
    // the attribute is read and removed through that one descriptor.
    const PathVectorT<std::string> relative(relativePath_, '/');
    if (relative.size() < 2 || !relative.IsConfinedRelative()) {
        succeeded_ = false;
        return;
    }
    const std::string streamName(relative.GetFileName());
    const std::string holderPath = relative.GetParentPath();
    const std::string holderFull = rootPath_ + "/" + holderPath;
    const Fd root(::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int holderFd = -1;
    if (root.Get() >= 0) {
        const PathVectorT<std::string> holderRelative(holderPath, '/');
        if (holderRelative.size() < 2) {
            holderFd = ::openat(root.Get(), holderPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            const Fd parent(LocalFS::OpenUnderRoot(root.Get(), holderRelative.GetParentPath(), O_RDONLY | O_DIRECTORY));
            if (parent.Get() >= 0) {
                const std::string holderName(holderRelative.GetFileName());
                holderFd = ::openat(parent.Get(), holderName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
    }
    const Fd holder(holderFd);
    const std::string attribute = "user." + streamName;
    const ssize_t size = holder.Get() >= 0 ? ::fgetxattr(holder.Get(), attribute.c_str(), nullptr, 0) : -1;
    if (size < 0) {
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't try to remove stream \"%s\", was not found in entry \"%s\"", &name,
                       streamName.c_str(), holderFull.c_str());
        return;
    }
    if (static_cast<uint64_t>(size) != static_cast<uint64_t>(version.size)) {
        const auto dump = copy_->GetAllFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't remove stream %O, it was resized on disk, %Lu != %Lu", &name, dump.get(),
                       static_cast<uint64_t>(size), static_cast<uint64_t>(version.size));
        succeeded_ = false;
        return;
    }
    struct stat before {};
    const bool timesKnown = ::fstat(holder.Get(), &before) == 0;
    if (::fremovexattr(holder.Get(), attribute.c_str()) != 0) {
        const int err = errno;
        const auto dump = copy_->GetAllFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to delete entry %O, type: %d, error: %d", &name, dump.get(),
                       static_cast<int>(FT_STREAM), err);
        succeeded_ = false;
        return;
    }
    // Removing a stream must not change its file's time.
    if (timesKnown && !S_ISDIR(before.st_mode)) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(holder.Get(), times);
    }
}

int FileEntryJob::DeleteOnDisk(SyncFilesController* fc) const {
    return RemoveBelowRoot(fc, rootPath_, relativePath_, fullPath_, copy_->GetType());
}

bool FileEntryJob::ArchiveDiskFile(SyncFilesController* fc, const SyncFileInfo& info) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const SyncTrashFolderKey key(*copy_, ctx);
    const uint64_t size = copy_->HasDiskSize() ? copy_->GetDiskSize() : info.GetSize();
    return fc->ArchiveFile(info, relativePath_, key, size, true);
}

CoTask::EagerTask FileEntryJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    if (folderErrorAtStart_) {
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform entry job for \"%s\", due to an error on FC", &name,
                       fullPath_.c_str());
        co_return;
    }
    // A step whose record did not reach the journal (its volume full) waits:
    // killed before the next save, the restart would find the old row against
    // the disk and take the step for its user's change, newer than the
    // peers' versions since.
    if (unrecordedStep_ != 0) {
        const ErrorInfo error(static_cast<int32_t>(unrecordedStep_));
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform entry job for \"%s\": its record could not be written first, error: %O",
                       &name, fullPath_.c_str(), &error);
        error_ = SyncFileEntry::ErrorStatus::Make(
            ctx, SyncFileEntry::ErrorStatusCodeForErrno(unrecordedStep_, FilesControllerStrategy::kErrorCreateFile), error);
        co_return;
    }
    if (IsLogMaskEnabled(kEntryJobLogMask)) {
        const auto dump = copy_->GetAllFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: file entry job for entry \"%O\"", &name, dump.get());
    }
    if (copy_->GetType() == FT_STREAM) {
        RemoveStream(fc);
        co_return;
    }
    const bool created = copy_->IsCreated(true);
    // No link on the way to the entry is followed, whatever the tree says.
    if (const int err = CheckParentsOnDisk(fc); err != 0) {
        if (err == ENOENT && !created) {
            succeeded_ = true;
            co_return;
        }
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry \"%s\": its folder is not reachable below the root, error: %O",
                       &name, fullPath_.c_str(), &error);
        if (err == ENOENT) postParentEvent_ = true;
        else error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorInvalidFilename, error);
        co_return;
    }
    diskInfo_ = std::make_shared<SyncFileInfo>(Lookup(fc));
    if (!diskInfo_->IsNull() && diskInfo_->Exists()) fileId_ = diskInfo_->GetFileID();
    // The user's own item under another spelling of the name, not indexed
    // yet: the name's version here, not a place for a second item beside it.
    if (created && lookForRespelling_ && diskInfo_->IsNotFound())
        if (const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge()) {
            if (const SyncFileInfo found = bridge->FindRespelled(fullPath_, 0, {}, listsForRespelling_); !found.IsNull()) {
                cancelled_ = true;
                postEvent_ = true;
                LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path \"%s\" - \"%s\", another spelling of its name, is on disk",
                               &name, fullPath_.c_str(), found.GetPath().c_str());
                co_return;
            }
        }

    if (ShouldDeleteTempFiles(fc)) {
        fc->Removals().DeleteTempFile(copy_->GetDownloadFilePath(ctx));
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: deleted temp files for entry \"%s\"", &name, fullPath_.c_str());
        tempFilesDeleted_ = true;
    }

    // A file that already holds the copy's bytes still takes the copy's times.
    if (!takesDiskContent_ && copy_->HasFlag(SyncFileEntry::remoteNotInserted) && !diskInfo_->IsNull()) {
        PVInfo known(*diskInfo_, ctx);
        // A lookup reads no bytes: while the disk still shows the recorded
        // version, its hash is what the file holds, and a file of the same
        // size and time with other bytes is not the desired one.
        const PVInfo recorded = copy_->GetPVInfo();
        const bool updatedOnDisk = recorded.type != 0 && fc->IsEntryUpdatedOnDisk(copy_.get(), *diskInfo_);
        if (recorded.type != 0 && !recorded.hash.empty() && !updatedOnDisk) known.hash = recorded.hash;
        // A local change not indexed yet shows only its size and time: the
        // user's own version written in the same second as the remote one,
        // of the same size, would pass for it and never be sent. So would a
        // file new here that the tree holds no version of on this disk.
        // This side's own version that it never hashed, its record lost with
        // its database: no hash was ever taken that a download could prove
        // it by, and the bytes on this disk are the ones it was made from.
        // The owner takes its file as it is; its hash follows from here.
        const bool ownUnhashed = recorded.type == 0 && copy_->HasNoHash() && copy_->CheckOwner(ctx);
        // Nor is it anywhere else, when this agent made it (not a member of
        // its cluster): a peer serves no version its owner has not hashed,
        // and a download would wait for good, and every peer with it. The
        // version is taken as it stood here, and the check of the path that
        // follows records what the disk holds instead.
        const bool servedByNone = created && fc->Torrents().IsOwnUnhashedVersion(*copy_);
        // Without the file, the user removed or renamed it while the record
        // was lost: the check records its removal.
        if (servedByNone && ownUnhashed && diskInfo_->IsNotFound()) {
            GiveUpUnserved(name, ctx, "taken as removed here");
            co_return;
        }
        const bool unproven = !ownUnhashed && (updatedOnDisk || recorded.type == 0) && known.type == FT_FILE &&
                              known.hash.empty();
        if (HoldsNoBytes(*copy_) || (modeToApply_ && copy_->GetType() == FT_FILE))
            modeToApply_ = !copy_->PermMatchesFileInfo(*diskInfo_, ctx);
        // A failed step's retry holds no earlier version to tell the mode to
        // apply: while the disk shows what was recorded there, a mode other
        // than the version's is the one the failure left, not the user's.
        // Taken without it, the next check sent the old mode as a change.
        if (!peer_ && copy_->GetType() == FT_FILE && KeepsModes(ctx) && recorded.type != 0 && !updatedOnDisk &&
            !copy_->PermMatchesFileInfo(*diskInfo_, ctx)) {
            modeToApply_ = true;
            permHere_ = diskInfo_->GetPermissions();
        }
        if (created && !unproven && HasDesiredStateOnDisk(fc, known)) {
            const auto dump = copy_->GetFullPathFmt();
            const auto knownText = known.GetFmt(ctx);
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: looks like entry %O has desired state on disk %O", &name, dump.get(),
                           knownText.get());
            // An empty file passes by its kind alone, and is recorded with
            // the version's times: without them on disk, the next look at it
            // reads as this side's user's change, newer than the peer's.
            const bool timesWritten = copy_->GetType() == FT_EMPTY_FILE && recorded.type != 0 && !updatedOnDisk;
            if (timesWritten && !TakeTimes(fc, *diskInfo_)) co_return;
            copy_->SetExists(true, 0, ctx);
            succeeded_ = true;
            if (timesWritten) RecordTakenContent(ctx);
            co_return;
        }
        // The version's bytes and times with another mode: the file takes the
        // mode, as for a change of mode alone.
        if (created && !unproven && modeToApply_ && copy_->GetType() == FT_FILE &&
            HasDesiredStateOnDisk(fc, known, true)) {
            if (!TakeMode(fc, *diskInfo_)) co_return;
            const auto dump = copy_->GetFullPathFmt();
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O has the version's bytes on disk, took its mode", &name,
                           dump.get());
            copy_->SetExists(true, 0, ctx);
            succeeded_ = true;
            RecordTakenContent(ctx);
            co_return;
        }
        // Another file at the path, as when the lost version's bytes went to
        // the archive for a peer's version before it came back: the version
        // is given up for that file, which the check records as this side's
        // change, newer. The record of the file's version goes, or the check
        // would find the disk as recorded and this version held here.
        if (servedByNone && diskInfo_->Exists()) {
            copy_->ClearPVInfo(ctx);
            GiveUpUnserved(name, ctx, "given up for the file on disk");
            co_return;
        }
    }

    if (ctx.clusterRole == ClusterRole::kFollower) {
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: won't perform job for entry %O, follower wont update file", &name, dump.get());
        copy_->SetPVInfo(PVInfo(*copy_, ctx, true, false), ctx);
        succeeded_ = false;
        co_return;
    }
    // A removal recorded here with the item it takes away, and nothing at the
    // path: the removal is done, by this agent (killed before its completion
    // was saved) or anyone, and the empty path is no change of this side's
    // user. Taken for one, a read-only folder would mark the path changed
    // for good, and a read-write one remove the peer's new item everywhere.
    if (removalRecorded_ && !diskInfo_->IsNull() && diskInfo_->IsNotFound()) copy_->ClearPVInfo(ctx);
    // A change on disk the tree has not seen yet is never overwritten unless
    // the strategy says the folder's version wins. Without a recorded
    // version there is nothing the disk could have changed from.
    if (!diskInfo_->IsNull() && copy_->GetPVInfo().type != 0 && fc->IsEntryUpdatedOnDisk(copy_.get(), *diskInfo_)) {
        // The bytes the version was to be taken for are not the file's any
        // more: they come by download, as for any other version.
        if (takesDiskContent_) {
            takesDiskContent_ = false;
            diskChanged_ = true;
            journal_ = nullptr;
        }
        const PVInfo known(*diskInfo_, ctx);
        const PVInfo desired = copy_->IsCreated(false) ? PVInfo(*copy_, ctx, true, false) : PVInfo();
        FilesControllerStrategy* strategy = fc->GetStrategy().get();
        const auto dump = copy_->GetFullPathFmt();
        if (strategy != nullptr && strategy->ShouldOverwriteFile(known, desired)) {
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O has local copy, setup pvinfo due to overwrite mode", &name,
                           dump.get());
            copy_->SetPVInfo(known, ctx);
        } else {
            cancelled_ = true;
            postEvent_ = true;
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - entry was updated", &name, dump.get());
            co_return;
        }
    }

    // Another kind on disk than the folder, link or empty file the tree held
    // there is the user's item, not indexed yet (a folder replaced by a
    // file): it is never cleared away for a peer's version, the scan tells
    // what it is.
    if (kindOnDiskHere_ != FT_NONE && !diskInfo_->IsNull() && diskInfo_->Exists() &&
        !diskInfo_->GetError().HasError() && diskInfo_->GetFileType() != kindOnDiskHere_) {
        cancelled_ = true;
        postEvent_ = true;
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - another kind of item is on disk", &name,
                       dump.get());
        co_return;
    }

    // The same for a failed step applied again: an item of another kind than
    // the one its try left at the path, and not the one to come, was made
    // there since, by the user (a folder removed and written again as a
    // file while the folder was blocked, its events dropped). The scan tells
    // what it is, as the watcher would have before the retry.
    if (created && foundAtFailure_ >= 0) {
        const int32_t now = KindFound(*diskInfo_);
        if (now > FT_NONE && now != foundAtFailure_ && now != copy_->GetType()) {
            cancelled_ = true;
            postEvent_ = true;
            const auto dump = copy_->GetFullPathFmt();
            LogPrintMasked(kEntryJobLogMask,
                           "FC[%R]: cancelled job for path %O - an item of kind %d was made there since its step failed (found %d then)",
                           &name, dump.get(), now, foundAtFailure_);
            co_return;
        }
    }

    // A file its user's change holds back here (a read-only folder's mark)
    // is never downloaded while the mark stands: the folder or link the
    // user left at its path, such as a folder kept for the user's files
    // after a peer's removal, stays as it is instead of going to the archive
    // for bytes that would not come.
    if (created && copy_->GetType() == FT_FILE && copy_->HasFlag(SyncFileEntry::invalidated) && !diskInfo_->IsNull() &&
        diskInfo_->Exists() && !diskInfo_->GetError().HasError() &&
        (diskInfo_->GetFileType() == FT_DIRECTORY || diskInfo_->GetFileType() == FT_SYMLINK)) {
        cancelled_ = true;
        postEvent_ = true;
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - the user's change here holds it back",
                       &name, dump.get());
        co_return;
    }

    // This agent's own file recorded no earlier than a peer's removal of it
    // (an edit made while the agent was frozen, its time the older mtime):
    // the removal goes to the tree, the file stays, and its check makes it a
    // version newer than the removal.
    if (!created && ownRecordedSinceRemoval_ && !diskInfo_->IsNull() && diskInfo_->Exists()) {
        cancelled_ = true;
        postEvent_ = true;
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - this agent recorded its version after the removal",
                       &name, dump.get());
        co_return;
    }

    // A path removed here holds only what the user put there since: neither
    // a removal nor a peer's version clears it away (a folder the user
    // deleted and wrote again as a file, then a peer's folder); the scan
    // indexes it as a new version.
    if (removedHere_ && !diskInfo_->IsNull() && diskInfo_->Exists()) {
        cancelled_ = true;
        postEvent_ = true;
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - entry was created on disk", &name, dump.get());
        co_return;
    }

    // A folder, link or empty file the tree holds on disk here and the disk
    // no longer shows was removed or renamed by the user before the scan
    // told the tree. Made again for a peer's version, a folder stands empty
    // at the old path while the tree takes the files below it for present,
    // and a link or empty file is taken for the one recorded: the removal
    // never reaches the peers. The scan records it, later than the peer's.
    if (created && kindOnDiskHere_ != FT_NONE && copy_->GetType() == kindOnDiskHere_ && !diskInfo_->IsNull() &&
        diskInfo_->IsNotFound()) {
        cancelled_ = true;
        postEvent_ = true;
        const auto dump = copy_->GetFullPathFmt();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for %s %O - removed from disk here", &name,
                       copy_->IsFolder() ? "folder" : "path", dump.get());
        co_return;
    }

    if (created && takesDiskContent_) TakeDiskContent(fc);
    else if (created) co_await ApplyCreated(fc, scheduler);
    else co_await ApplyDeleted(fc, scheduler);

    // What the completion step records of a failure is the disk as it is now.
    if (!succeeded_ && diskInfo_ && !diskInfo_->IsNull()) *diskInfo_ = Lookup(fc);
    // A way cleared before the failure left the path empty, unless the user
    // filled it since: looked at again.
    if (!succeeded_ && !cancelled_ && diskInfo_) leftByFailure_ = KindFound(diskInfo_->IsNull() ? Lookup(fc) : *diskInfo_);
}

void FileEntryJob::TakeDiskContent(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const SyncFileInfo& info = *diskInfo_;
    const auto dump = copy_->GetFullPathFmt();
    const int32_t kind = info.IsNull() ? FT_NONE : info.GetFileType();
    if (info.IsNull() || !info.Exists() || info.GetError().HasError() || info.GetSize() != copy_->GetSize() ||
        (kind != FT_FILE && kind != FT_EMPTY_FILE)) {
        // Gone or changed since the tree saw it: the scan tells what it is.
        cancelled_ = true;
        postEvent_ = true;
        diskChanged_ = true;
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - entry was updated", &name, dump.get());
        return;
    }
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O has the remote version's content on disk, taking it without download",
                   &name, dump.get());
    if (modeAlone_ && !TakeMode(fc, info)) return;
    if (!TakeTimes(fc, info)) return;
    succeeded_ = true;
    RecordTakenContent(ctx);
}

bool FileEntryJob::TakeTimes(SyncFilesController* fc, const SyncFileInfo& info) {
    // A copy that already has the version's times keeps them as they are:
    // the version knows them in whole seconds only, and a write would drop
    // the file's fraction of a second. A local disk is given no creation time.
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const bool mtimeHeld =
        copy_->GetMTime() >= 0 && info.GetModificationTime() == static_cast<uint64_t>(copy_->GetMTime());
    const bool ctimeHeld = (bridge && bridge->IsLocalStorage()) || copy_->GetCTime() < 0 ||
                           info.GetCreationTime() == static_cast<uint64_t>(copy_->GetCTime());
    if (mtimeHeld && ctimeHeld) return true;
    const ErrorInfo error = fc->Attributes().Write(copy_.get(), nullptr, fullPath_);
    if (!error.HasError()) return true;
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const auto dump = copy_->GetFullPathFmt();
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to write attributes of entry %O, error: %O", &name, dump.get(), &error);
    const int32_t code = SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, FilesControllerStrategy::kErrorCreateFile);
    error_ = SyncFileEntry::ErrorStatus::Make(ctx, code, error);
    return false;
}

void FileEntryJob::GiveUpUnserved(const ByteVector& name, const ShareContext& ctx, const char* instead) {
    const auto dump = copy_->GetFullPathFmt();
    LogPrintMasked(kEntryJobLogMask,
                   "FC[%R]: entry %O is this agent's version that it never hashed and no longer holds, %s", &name,
                   dump.get(), instead);
    copy_->SetExists(true, 0, ctx);
    succeeded_ = true;
    postEvent_ = true;
}

void FileEntryJob::RecordTakenContent(const ShareContext& ctx) {
    if (journal_ == nullptr) return;
    // Killed before the next save, the restart would find the mode or times
    // just set against the old row and take them for its user's change, a
    // version newer than anything the peers made meanwhile.
    SyncFileEntry taken(*copy_);
    taken.SetFlag(SyncFileEntry::remoteNotInserted, false);
    taken.SetPendingDiskOperation(false);
    PVInfo placed(taken, ctx, true, false);
    if (placed.hash.empty()) placed.hash = heldHash_;
    taken.SetPVInfo(placed, ctx, false);
    if (taken.HasFlag(SyncFileEntry::needTreeHash)) taken.UpdateEntryHash(ctx);
    thread_local ByteVector row;
    taken.WriteBinary(row);
    AppliedJournal::Expect seen;
    seen.kind = AppliedJournal::Expect::kSeen;
    // Held until the completion puts this state into the tree: a row saved
    // before that is the entry before the step.
    takenRecorded_ = journal_->Append(copy_->GetPath(), seen, row, true);
    takenUnrecorded_ = !takenRecorded_;
}

int FileEntryJob::RecordClearedWay(const ShareContext& ctx) {
    if (wayJournal_ == nullptr) return 0;
    // The peer's file as the completion puts it in the tree: no version on
    // disk, its bytes still to come.
    SyncFileEntry cleared(*copy_);
    cleared.SetFlag(SyncFileEntry::remoteNotInserted, false);
    cleared.SetPendingDiskOperation(false);
    cleared.SetPVInfo(PVInfo(), ctx, false);
    if (cleared.HasFlag(SyncFileEntry::needTreeHash)) cleared.UpdateEntryHash(ctx);
    thread_local ByteVector row;
    cleared.WriteBinary(row);
    AppliedJournal::Expect absent;
    absent.kind = AppliedJournal::Expect::kAbsent;
    absent.diskPath = fullPath_;
    if (!wayJournal_->Append(copy_->GetPath(), absent, row)) return errno != 0 ? errno : EIO;
    recordedBeforeStep_ = true;
    return 0;
}

bool FileEntryJob::TakeMode(SyncFilesController* fc, const SyncFileInfo& info) {
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const auto dump = copy_->GetFullPathFmt();
    if (info.GetStat() == nullptr || copy_->PermMatchesFileInfo(info, ctx)) return true;
    // A mode the tree has not seen here is the user's own change: the scan
    // tells it, and it is never overwritten.
    if (info.GetPermissions() != permHere_) {
        cancelled_ = true;
        postEvent_ = true;
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: cancelled job for path %O - its mode was changed here", &name, dump.get());
        return false;
    }
    // Set in the file's folder as opened below the root: no link on the way
    // is followed.
    const Fd root(::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string leaf;
    const Fd parent(root.Get() >= 0 ? LocalFS::OpenParentUnderRoot(root.Get(), relativePath_, &leaf) : -1);
    SyncFileEntry::ErrorStatus status;
    if (parent.Get() < 0) {
        const ErrorInfo error(static_cast<int32_t>(errno != 0 ? errno : EIO));
        status = SyncFileEntry::ErrorStatus::Make(ctx, FilesControllerStrategy::kErrorCreateFile, error);
    } else {
        OwnChanges::Shared().Begin(fullPath_);
        status = copy_->ApplyPermissions(nullptr, LocalFS::PathInFolderFd(parent.Get(), leaf), ctx);
        if (status.code == 0) SettleOwnChange(fc, info);
        else OwnChanges::Shared().Forget(fullPath_);
    }
    if (status.code != 0) {
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to set the mode of entry %O", &name, dump.get());
        error_ = status;
        return false;
    }
    return true;
}

void FileEntryJob::SettleOwnChange(SyncFilesController* fc, const SyncFileInfo& before) {
    OwnChanges::Shared().Settle(fullPath_);
    // An item made here, or one whose mode a strategy leaves as it was, has
    // no mode of its user's to tell apart.
    if (before.IsNull() || !before.Exists() || before.GetError().HasError()) return;
    // Looked at after the settle: a mode set later changes the item's ctime,
    // and its events are not taken for the job's.
    const SyncFileInfo now = Lookup(fc);
    const ShareContext& ctx = *fc->GetShareContextShared();
    if (now.IsNull() || !now.Exists() || now.GetError().HasError() || copy_->PermMatchesFileInfo(now, ctx) ||
        (now.GetPermissions() & 07777) == (before.GetPermissions() & 07777))
        return;
    OwnChanges::Shared().Forget(fullPath_);
    postEvent_ = true;
    const ByteVector name = fc->LogName();
    const auto dump = copy_->GetFullPathFmt();
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry %O was given mode %o here as the job set its own, it is looked at again",
                   &name, dump.get(), static_cast<unsigned>(now.GetPermissions()));
}

CoTask::EagerTask FileEntryJob::ApplyCreated(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const SyncFileInfo old = *diskInfo_;
    const SyncFileInfo& info = *diskInfo_;
    if (!info.IsNull() && info.Exists() && !info.GetError().HasError()) {
        const int32_t disk = info.GetFileType();
        const int32_t desired = copy_->GetType();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry \"%s\" has state CREATED, current/desired entry type: %d/%d", &name,
                       info.GetPath().c_str(), disk, desired);
        ClearWay way = ClearWay::kKeep;
        if (desired == FT_SYMLINK || desired == FT_EMPTY_FILE) {
            if (disk == FT_FILE) way = ClearWay::kArchiveFile;
            else if (disk == FT_DIRECTORY) way = ClearWay::kArchiveFolder;
            else if (disk != desired) way = ClearWay::kDelete;
        } else if (desired == FT_FILE) {
            if (disk == FT_DIRECTORY) way = ClearWay::kArchiveFolder;
            else if (disk == FT_SYMLINK) way = ClearWay::kDelete;
            else if (disk == FT_EMPTY_FILE) way = ClearWay::kTakeDisk;
        } else if (desired == FT_DIRECTORY) {
            if (disk == FT_SYMLINK || disk == FT_EMPTY_FILE) way = ClearWay::kDelete;
            else if (disk == FT_FILE) way = ClearWay::kArchiveFile;
        } else {
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: entry \"%s\" has a kind %d that cannot be applied", &name,
                           info.GetPath().c_str(), desired);
            co_return;
        }
        // A folder or link where a file's bytes are to come goes out of the
        // way first and leaves the path empty until the download: killed
        // meanwhile, the restart must find the file still to download there,
        // not a folder the user removed, newer than the file.
        // Without that record (its volume full) the way stays as it is until
        // the room is back, as a removal whose record was refused does.
        if (desired == FT_FILE && (way == ClearWay::kArchiveFolder || way == ClearWay::kDelete))
            if (const int refused = RecordClearedWay(ctx); refused != 0) {
                const ErrorInfo error(static_cast<int32_t>(refused));
                LogPrintMasked(kEntryJobLogMask,
                               "FC[%R]: won't clear the way for entry \"%s\": its record could not be written first, error: %O",
                               &name, info.GetPath().c_str(), &error);
                error_ = SyncFileEntry::ErrorStatus::Make(
                    ctx, SyncFileEntry::ErrorStatusCodeForErrno(refused, FilesControllerStrategy::kErrorCreateFile), error);
                co_return;
            }
        bool clear = false;
        switch (way) {
            case ClearWay::kKeep:
                break;
            case ClearWay::kTakeDisk:
                copy_->SetPVInfo(PVInfo(info, ctx), ctx);
                break;
            case ClearWay::kArchiveFile:
                if (!ArchiveDiskFile(fc, info)) {
                    LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to move file \"%s\" to trash, error: %d", &name,
                                   info.GetPath().c_str(), errno);
                    co_return;
                }
                clear = true;
                break;
            case ClearWay::kArchiveFolder: {
                bool archived = false;
                co_await fc->Removals().ArchiveFolder(relativePath_, &archived, &scheduler);
                if (!archived) {
                    LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to move folder \"%s\" to trash", &name,
                                   info.GetPath().c_str());
                    co_return;
                }
                clear = true;
                break;
            }
            case ClearWay::kDelete:
                if (const int err = DeleteOnDisk(fc); err != 0) {
                    LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to delete entry \"%s\", type: %d, error: %d", &name,
                                   info.GetPath().c_str(), disk, err);
                    co_return;
                }
                clear = true;
                break;
        }
        if (clear) {
            // A file's bytes come with its download: until they are placed
            // the path holds nothing, as for a file new here. A record of
            // the file's version would make the empty path read as the
            // user's removal of it, and that removal would reach every peer.
            if (desired == FT_FILE) copy_->ClearPVInfo(ctx);
            else if (desired == FT_DIRECTORY && disk == FT_FILE) copy_->SetPVInfo(PVInfo(*copy_, ctx, true, false), ctx);
            *diskInfo_ = SyncFileInfo();
        }
    } else if (!info.IsNull() && info.GetError().HasError() && !info.IsNotFound()) {
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to obtain file info for entry \"%s\", error: %O", &name,
                       info.GetPath().c_str(), &info.GetError());
        error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorLockPermissions, info.GetError());
        co_return;
    }
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    if (strategy == nullptr || old.IsNull()) co_return;
    // What the state makes on a local disk is this job's own change: the
    // watcher hides its events while the item stays as the job left it. A
    // file whose bytes are still to come is made by its download, not here;
    // here it only takes new attributes when it is already there.
    const bool makes = copy_->GetType() != FT_FILE || (!info.IsNull() && info.Exists());
    const bool local = makes && !CloudPathT<std::string_view>::IsCloudPath(rootPath_);
    if (local) OwnChanges::Shared().Begin(fullPath_);
    error_ = strategy->ApplyEntryState(copy_.get(), *diskInfo_, old, fileId_);
    if (local) {
        // A file's bytes and mode come with its download.
        if (error_.code != 0) OwnChanges::Shared().Forget(fullPath_);
        else if (copy_->GetType() == FT_FILE) OwnChanges::Shared().Settle(fullPath_);
        else SettleOwnChange(fc, old);
    }
    if (error_.code != 0) {
        const ErrorInfo failure = fc->GetErrorInfoForEntry(error_.detail);
        // The system cannot hold the path: a verdict until the entry changes.
        if (failure.system_error == ENAMETOOLONG) {
            error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorFileNameTooLong, failure);
            cancelled_ = true;
            co_return;
        }
        if (failure.IsNoSuchFile()) postParentEvent_ = true;
        co_return;
    }
    succeeded_ = true;
    RecordTakenContent(ctx);
}

CoTask::EagerTask FileEntryJob::ApplyDeleted(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc->LogName();
    const SyncFileInfo& info = *diskInfo_;
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: remote entry job for path \"%s\" has state DELETED, removing local files", &name,
                   fullPath_.c_str());
    const bool exists = !info.IsNull() && info.Exists();
    const bool failed = !info.IsNull() && info.GetError().HasError() && !info.IsNotFound();
    if (!exists || failed || copy_->HasFlag(SyncFileEntry::invalidated)) {
        if (failed) {
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to obtain info for entry \"%s\", error: %O", &name,
                           fullPath_.c_str(), &info.GetError());
            co_return;
        }
        succeeded_ = true;
        co_return;
    }
    const int32_t disk = info.GetFileType();
    if (disk == FT_FILE) {
        if (!ArchiveDiskFile(fc, info)) {
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to move file \"%s\" to trash, error: %d", &name,
                           fullPath_.c_str(), errno);
            co_return;
        }
        succeeded_ = true;
    } else if (disk == FT_DIRECTORY) {
        bool result = false;
        co_await ArchiveFolder(fc, result, scheduler);
        succeeded_ = result;
        if (const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge(); result && bridge) {
            SyncFileInfo kept = bridge->GetFileInfo(fullPath_, 0);
            if (kept.Exists() && !kept.GetError().HasError() && kept.GetFileType() == FT_DIRECTORY)
                keptFolder_ = std::move(kept);
        }
    } else {
        if (const int err = DeleteOnDisk(fc); err != 0) {
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to delete entry \"%s\", type: %d, error: %d", &name,
                           fullPath_.c_str(), disk, err);
            co_return;
        }
        succeeded_ = true;
    }
    // Removed: nothing is left at the path.
    if (succeeded_) *diskInfo_ = SyncFileInfo();
}

bool FileEntryJob::MoveFileToArchive(SyncFilesController* fc, const ArchiveRecord& record) {
    const ByteVector name = fc->LogName();
    const SyncTrashFolderKey key(record.key);
    const ByteVector hash = key.IsOtime() ? ByteVector() : ByteVector(record.key);
    const uint64_t otime = key.IsOtime() ? key.GetOtime() : 0;
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: moving file \"%s\" with hash/ot %O/%Lu and size %Lu to trash", &name,
                   record.relativePath.c_str(), &hash, otime, record.size);
    if (fc->ArchiveFile(SyncFileInfo(), record.relativePath, key, record.size, true)) return true;
    LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to move file \"%s\" to trash, error: %d", &name,
                   record.relativePath.c_str(), errno);
    return false;
}

// The job's worker takes files as the helpers do and then waits only for
// helpers that took work: a helper that starts after the chunk is closed
// leaves at once, so no worker ever waits for a job still queued.
struct FileEntryJob::ArchiveChunk {
    SyncFilesController* fc = nullptr;
    std::vector<ArchiveRecord> records;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    size_t active = 0;
    bool closed = false;
    // A file the archive refused, still in the folder: the walk of the
    // folder that follows would take it for its user's new item. One gone
    // since it was recorded (moved by an earlier try) is no refusal.
    std::atomic<bool> refused{false};

    void Drain() {
        for (size_t i = next.fetch_add(1); i < records.size(); i = next.fetch_add(1))
            if (!MoveFileToArchive(fc, records[i]) && StillThere(records[i])) refused.store(true);
    }
    bool StillThere(const ArchiveRecord& record) const {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        return !bridge || !bridge->GetFileInfo(fc->GetFullPath(record.relativePath), 0).IsNotFound();
    }
    void Help() {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            if (closed) return;
            ++active;
        }
        Drain();
        const std::lock_guard<std::mutex> hold(mutex);
        if (--active == 0) idle.notify_all();
    }
    void Finish() {
        Drain();
        std::unique_lock<std::mutex> hold(mutex);
        closed = true;
        idle.wait(hold, [this] { return active == 0; });
    }
};

struct FileEntryJob::ItemWithoutBytes {
    PathVectorT<std::string> path;
    std::string relativePath;
    std::string fullPath;
    FileType type = FT_NONE;
    PVInfo recorded;
};

std::map<std::string, const SyncFileEntry*> FileEntryJob::QueuedRemovals(SyncFilesController* fc) const {
    std::map<std::string, const SyncFileEntry*> removals;
    fc->JobQueue().ForEachQueued([&](const BaseEntryJob& job) {
        const auto* entryJob = dynamic_cast<const FileEntryJob*>(&job);
        if (entryJob != nullptr && entryJob->peer_ && !entryJob->copy_->IsCreated(false))
            removals.insert_or_assign(entryJob->copy_->GetPathVector().GetPath(), entryJob->copy_.get());
    });
    return removals;
}

CoTask::EagerTask FileEntryJob::ArchiveFolder(SyncFilesController* fc, bool& result, CoUtil::Scheduler& scheduler) {
    result = false;
    const ShareContext& ctx = *fc->GetShareContextShared();
    const PathVectorT<std::string> top = copy_->GetPathVector();
    // Folders still to list, by path: an entry is looked up again in each
    // step, never kept while the core thread runs other work.
    std::vector<PathVectorT<std::string>> folders{top};
    std::vector<std::string> names;
    PathVectorT<std::string> listed = top;
    size_t nextName = 0;
    std::deque<ArchiveRecord> queue;
    std::shared_ptr<DiskIO> io;
    int64_t drive = 0;
    size_t helpers = 0;
    bool first = true;
    bool exhausted = false;
    bool refused = false;
    uint64_t firstScanEndId = ~uint64_t{0};
    std::vector<PathVectorT<std::string>> archived;
    std::vector<ItemWithoutBytes> withoutBytes;
    // This agent's own folders not gone into, by path on disk: the walk
    // keeps them, as it keeps a file written here.
    std::vector<std::string> ownFolders;
    bool makesVersions = true;
    // The next batch from the tree, read on the core thread.
    const std::function<void()> collect = [&] {
        std::optional<std::map<std::string, const SyncFileEntry*>> removals;
        // A peer's removal of the item, queued behind this one, names the
        // version recorded here: the peer held it.
        const auto removedThere = [&](const PathVectorT<std::string>& path, const SyncFileEntry& e) {
            if (!removals) removals = QueuedRemovals(fc);
            const auto it = removals->find(path.GetPath());
            return it != removals->end() && RemovesRecordedVersion(e, *it->second);
        };
        if (first) {
            io = fc->GetDiskIO();
            drive = fc->GetDriveId();
            firstScanEndId = fc->Scans().GetInitialScanEndId();
            // A read-only agent makes no versions: one under its id came from
            // a peer, and is no more its user's work than any peer's.
            const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
            makesVersions = strategy && strategy->CanModifyFiles();
        }
        while (queue.size() < kArchiveBatch) {
            if (nextName == names.size()) {
                if (folders.empty()) {
                    exhausted = true;
                    return;
                }
                listed = std::move(folders.back());
                folders.pop_back();
                names.clear();
                nextName = 0;
                SyncFileEntry* folder = fc->FindEntry(listed);
                const FileEntryArray* children = folder != nullptr ? folder->GetChildrenArray() : nullptr;
                if (children == nullptr) continue;
                for (auto it = children->begin(); !it.IsEnd(); ++it) names.emplace_back((*it)->GetName());
                continue;
            }
            PathVectorT<std::string> path = listed;
            path.push_back(names[nextName++]);
            SyncFileEntry* e = fc->FindEntry(path);
            if (e == nullptr || !e->IsCreated(false)) continue;
            // This agent's own version, made or recorded here no earlier
            // than the peer's removal (times are seconds), is not the peer's
            // to remove: the peer cannot have seen it. A file written while
            // the agent was stopped has its older mtime as its version time,
            // but the second its owner time was drawn in. What this run's
            // first scan found counts only where it was written after the
            // version recorded here before the start, or is new in a folder
            // recorded then: a folder with no records records again what the
            // peers knew, and a start finds what a killed run left half done.
            // The seconds do not tell a version the peer got just before its
            // user removed the folder: the peer's removal of the item itself
            // does.
            const int64_t recorded = RecordedSecond(*e);
            const bool recordedSinceRemoval =
                recorded >= copy_->GetTime() &&
                (e->GetOwnerTime() > firstScanEndId || fc->Scans().FoundChangedWhileDown(path.GetPath()));
            if (makesVersions && e->CheckOwner(ctx) && (e->GetTime() >= copy_->GetTime() || recordedSinceRemoval) &&
                !removedThere(path, *e)) {
                if (e->IsFolder()) ownFolders.push_back(fc->GetRelativePath(fc->GetEntryDiskPath(*e)));
                continue;
            }
            if (e->IsFolder()) {
                folders.push_back(std::move(path));
                continue;
            }
            // The walk would take this agent's own version of a link or an
            // empty file, live in the tree, for its user's work and keep the
            // folder for it: it goes here, as the tree recorded it. A peer's
            // goes with the walk.
            if ((e->GetType() == FT_SYMLINK || e->GetType() == FT_EMPTY_FILE) && e->CheckOwner(ctx) &&
                e->ExistsOnDisk(false) && !e->HasFlag(SyncFileEntry::pendingDiskOperation)) {
                const std::string fullPath = fc->GetEntryDiskPath(*e);
                // Its disk record, else (indexed here) the entry's own
                // version: below the folder now removed it is on disk no more.
                const bool indexedHere = e->GetPVInfo().type == FT_NONE;
                withoutBytes.push_back(ItemWithoutBytes{path, fc->GetRelativePath(fullPath), fullPath, e->GetType(),
                                                        PVInfo(*e, ctx, indexedHere, false)});
                continue;
            }
            if (e->GetType() != FT_FILE) continue;
            if (!e->ExistsOnDisk(false) && e->GetPVInfo().type != FT_FILE) continue;
            archived.push_back(path);
            ArchiveRecord record;
            record.relativePath = fc->GetRelativePath(fc->GetEntryDiskPath(*e));
            record.key = SyncTrashFolderKey(*e, ctx);
            record.size = e->ExistsOnDisk(false) ? e->GetSize() : e->GetDiskSize();
            queue.push_back(std::move(record));
        }
    };
    while (!exhausted) {
        // This worker does not wait for the core thread: the job goes there.
        co_await HopToCoreThread(collect);
        if (!queue.empty()) archiveBatches_.push_back(queue.size());
        // Each worker of the drive takes a share of the moves; a folder
        // smaller than the pool goes one by one.
        if (std::exchange(first, false)) {
            const size_t pool = io ? io->GetPoolSize(drive) : 0;
            helpers = queue.size() >= pool && pool > 1 ? pool : 0;
        }
        while (!queue.empty()) {
            // A chunk ends where the scheduler wants its next yield.
            const uint64_t beforeYield = scheduler.mask - (scheduler.counter & scheduler.mask);
            const size_t count = beforeYield >= queue.size() ? queue.size() : static_cast<size_t>(beforeYield + 1);
            const auto chunk = std::make_shared<ArchiveChunk>();
            chunk->fc = fc;
            chunk->records.assign(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(count)));
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
            if (count > 1)
                for (size_t i = 0; i < helpers; ++i)
                    io->RunAsync<void>(drive, [chunk](bool dropped) {
                        if (!dropped) chunk->Help();
                    });
            // Every move of the chunk ends here: the folder itself goes only
            // after the last one.
            chunk->Finish();
            refused = refused || chunk->refused.load();
            for (size_t i = 0; i < count; ++i) co_await scheduler.Yield();
        }
    }
    // No bytes to keep: each is removed, as the job removes a single one.
    // Changed since the tree recorded it, it is its user's: the walk keeps it.
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    for (const ItemWithoutBytes& item : withoutBytes) {
        if (refused || !bridge) break;
        const SyncFileInfo info = bridge->GetFileInfo(item.fullPath, 0);
        if (info.IsNotFound()) {
            archived.push_back(item.path);
            continue;
        }
        if (info.GetError().HasError() || !item.recorded.Equals(PVInfo(info, ctx), ctx, true)) continue;
        if (const int err = RemoveBelowRoot(fc, rootPath_, item.relativePath, item.fullPath, item.type); err != 0) {
            const ByteVector name = fc->LogName();
            LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to delete entry \"%s\", type: %d, error: %d", &name,
                           item.fullPath.c_str(), static_cast<int>(item.type), err);
            refused = true;
            break;
        }
        archived.push_back(item.path);
        co_await scheduler.Yield();
    }
    // With a refused file left, the walk would keep the folder as this
    // agent's own and bring it back on every peer: the step fails and its
    // retry moves what is left.
    if (!refused) co_await fc->Removals().ArchiveFolder(relativePath_, &result, &scheduler, std::move(ownFolders));
    // Kept, the folder is made this agent's own again, and with it what the
    // tree holds live below it: a file gone to the archive would stay a
    // version that no agent holds the bytes of.
    if (result && bridge && bridge->GetFileInfo(fullPath_, 0).Exists()) archivedFromKept_ = std::move(archived);
    if (!result) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: unable to move folder \"%s\" to trash", &name, fullPath_.c_str());
    } else {
        const ByteVector name = fc->LogName();
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: moved folder \"%s\" to trash in %zu batches", &name, fullPath_.c_str(),
                       archiveBatches_.size());
    }
}

// ---- Core thread: completion

CoTask::EagerTask FileEntryJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    // The taken version's record holds the entry as it is from now on: only
    // a row taken after this replaces it.
    if (takenRecorded_) journal_->Renew(copy_->GetPath());
    SyncFileEntry* local = local_;
    if (local == nullptr || !local->IsInTree()) co_return;
    const ShareContext& ctx = *fc->GetShareContextShared();
    const ByteVector name = fc->LogName();
    FilesControllerListener* listener = fc->GetListener();
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    const bool ignored = local->HasFlag(SyncFileEntry::ignored);
    // The pieces kept for bytes the file no longer holds: the tree must not
    // take what the user made of it for the version.
    if (diskChanged_ && local->IsFileWithContent()) {
        local->SetHavePieces(0, {}, ctx, true, false);
        copy_->SetHavePieces(0, {}, ctx, true, false);
    }

    if (cancelled_ || ignored) {
        local->SetFlag(SyncFileEntry::remoteNotInserted, false);
        local->SetModified(true, false);
        local->SetPendingDiskOperation(false);
        // The removal holds no record of the kept file: its check takes the
        // file for a new version, newer than the removal.
        if (cancelled_ && ownRecordedSinceRemoval_ && !local->IsCreated(false)) local->ClearPVInfo(ctx);
        fc->Errors().ForgetFailedStep(local->GetPathVector());
    } else if (succeeded_) {
        fc->Errors().ForgetFailedStep(local->GetPathVector());
        const bool wasSelected = local->IsSelected();
        const bool alwaysSelected = local->IsAlwaysSelectedForDownload(false);
        copy_->SetFlag(SyncFileEntry::remoteNotInserted, false);
        copy_->SetPendingDiskOperation(false);
        if (alwaysSelected != alwaysSelectedAtCopy_) copy_->SetAlwaysSelectedForDownload(alwaysSelected);
        if (fc->InsertEntry(*copy_) != local) {
            local->SetFlag(SyncFileEntry::remoteNotInserted, false);
            local->SetPendingDiskOperation(false);
        }
        local->SetModified(true, false);
        if (wasSelected != local->IsSelected()) listener->OnEntrySelectionChanged(local);
        // A deletion records what it left on disk, normally nothing: a
        // record of the removed file would make the next version from a peer
        // look like a local change and be deleted again. A stream keeps its
        // record: its removal goes by the size recorded. A read-only folder
        // whose version wins over its user's changes records a folder the
        // walk kept for the user's items as the disk holds it: recorded as
        // nothing, the next look would take it for a change to take back,
        // walk it and keep it again, round after round (where changes are
        // kept, that look marks it changed and takes nothing back).
        const bool keptUnowned = !keptFolder_.IsNull() && fc->GetOverwriteMode() == 1;
        if (!local->IsCreated(true) && local->GetType() != FT_STREAM)
            local->SetPVInfo(keptUnowned ? PVInfo(keptFolder_, ctx) : diskInfo_ ? PVInfo(*diskInfo_, ctx) : PVInfo(),
                             ctx);
        else if (!local->IsCreated(true) || local->ExistsOnDisk(true)) {
            PVInfo placed(*local, ctx, true, false);
            // A version its owner has not hashed yet keeps the hash of the
            // bytes it was taken for: the hash the owner sends later is
            // checked against them.
            if (placed.hash.empty()) placed.hash = heldHash_;
            local->SetPVInfo(placed, ctx);
        }
        // What went from disk with a removed folder is no longer there.
        // What a peer sent for below a folder while it was none here (a
        // file, a removed folder) waited in the tree with the peer's
        // version: it is made now, as no peer sends that version again. So
        // is what came while the folder's own step waited, a file with
        // content too: its step was not tried.
        const bool madeFolder = local->IsFolder() && local->IsCreated(true);
        bool outOfOrder = false;
        std::vector<SyncFileEntry*> walk{local};
        while (!walk.empty()) {
            SyncFileEntry* e = walk.back();
            walk.pop_back();
            if (const FileEntryArray* children = e->GetChildrenArray())
                for (auto it = children->begin(); !it.IsEnd(); ++it) walk.push_back(*it);
            if (e->IsCreated(true)) {
                if (madeFolder && e != local && MadeByItsOwnStep(*e)) {
                    if (!e->HasFlag(SyncFileEntry::pendingDiskOperation)) {
                        e->SetPendingDiskOperation(true);
                        outOfOrder = true;
                    } else if (ParkedBelowItsFolder(*e)) {
                        outOfOrder = true;
                    }
                } else if (madeFolder && e != local && e->IsFileWithContent() && e->IsSelected() &&
                           ParkedBelowItsFolder(*e)) {
                    // Its download is refused while its step waits.
                    outOfOrder = true;
                }
                continue;
            }
            fc->Identity().EraseFileID(e);
            e->SetSystemPlaceholder(false);
            fc->SetEntryExists(e, false, 0);
            if (e == local) fc->SetEntryState(e, 0);
            // Nor is its record, at once: the folder made again before the
            // watcher tells of the item gone would take the record for the
            // item in place and make nothing, and the watcher's word would
            // then read as this side's removal of it.
            else if (!local->IsCreated(false) && e->GetPVInfo().type != FT_NONE) e->ClearPVInfo(ctx);
        }
        // The peer's removal took them, at its second: a version a peer made
        // since stays newer.
        for (const PathVectorT<std::string>& path : archivedFromKept_) {
            SyncFileEntry* e = fc->FindEntry(path);
            if (e == nullptr || !e->IsCreated(false) || e->IsFolder()) continue;
            e->MarkDeletedLocally(ctx, copy_->GetTime());
            e->SetSelected(false);
            e->ClearPVInfo(ctx);
            fc->MarkEntryChangedLocally(e);
        }
        // The periodic retry may be minutes away.
        if (outOfOrder) fc->ScheduleFixFSErrors("out of order parent creation", true);
        if (IsPresentOnDisk(local) && fc->Identity().IsFileIDTracked(fileId_))
            fc->Identity().AssignFileID(local, fileId_);
        // Partial pieces went with the temp files: none are held any more.
        if (tempFilesDeleted_ && local->IsFileWithContent() && local->GetHavePieces() != 0 &&
            local->GetHavePieces() != local->GetTotalPieces())
            local->SetHavePieces(0, {}, ctx, true, false);
        // The entry is in place: the transfer decides whether and from whom
        // its content comes.
        if (local->IsCreated(true)) listener->RequestEntryDownload(local);
        if (!local->IsCreated(false) && local->GetType() != FT_STREAM) fc->FixConflictName(local);
        listener->OnEntryPiecesChanged(local, static_cast<uint32_t>(previousHavePieces_));
        if (strategy != nullptr) strategy->OnProcessEntryCompleted(local, wasNew_, peer_ != nullptr);
    } else {
        local->SetPendingDiskOperation(true);
        local->SetPVInfo(copy_->GetPVInfo(), ctx);
        // A step that did not look (the folder blocked, its record refused)
        // leaves what the tree held; a retry that did not look, what its
        // failed try found.
        const int32_t left = leftByFailure_ >= 0 ? leftByFailure_ : heldBeforeStep_;
        if (left >= 0) fc->Errors().NoteFailedStep(local->GetPathVector(), left);
        const std::string reason = "file operation failed for entry \"" + local->GetFullPath() + "\"";
        // A step the folder's error held back is owed to the end of the
        // block (a database full for want of room, often seconds long), not
        // to the interval: the run now finds the folder blocked and waits
        // for the first tick that finds it working.
        fc->ScheduleFixFSErrors(reason.c_str(), folderErrorAtStart_);
        // One that found no room on the folder's volume is owed to the
        // measurement that finds room there again.
        if (error_.code != 0 && fc->GetErrorInfoForEntry(error_.detail).IsOutOfSpace()) fc->Errors().HoldFixForRoom();
    }

    fc->SaveFilesNow();
    // What was put on disk is recorded before a crash can part the two: at
    // once where the journal refused the taken version's row (its volume
    // full), or the restart would take the mode or times just set for its
    // user's change.
    if (takenUnrecorded_ && succeeded_) {
        const bool turnTaken = fc->Database().IsTurnTaken();
        fc->SaveFiles(turnTaken, turnTaken);
    } else {
        fc->SaveAppliedEntriesSoon();
    }
    if (error_.code == 0 || ignored) {
        if (succeeded_ || cancelled_ || ignored || !local->IsCreated(false)) fc->Errors().ClearAll(local);
    } else {
        fc->Errors().Add(local, error_.code, error_.detail);
    }
    // A save that took the row while the step ran stored the step as still
    // to be done: killed before the next save, the restart would do it again
    // over whatever the user made of the path since. The row as it is now
    // is recorded over it.
    if (recordedBeforeStep_ && !local->HasFlag(SyncFileEntry::pendingDiskOperation)) {
        const AppliedJournal* journal = fc->Database().Journal();
        if (journal != nullptr && journal->RowsTakenSince(local->GetPath())) {
            AppliedJournal::Expect done;
            done.kind = AppliedJournal::Expect::kSeen;
            fc->Saving().RecordBeforeDiskStep(*local, done);
        }
    }
    if (IsLogMaskEnabled(kEntryJobLogMask)) {
        const auto dump = local->GetAllFmt(ctx);
        LogPrintMasked(kEntryJobLogMask, "FC[%R]: remote entry job complete for entry (result = %d) \"%O\"", &name,
                       succeeded_ ? 1 : 0, dump.get());
    }
    if (postEvent_) fc->Watch().PostFSEvent(FSEvent(local, *fc), FSEventPostOptions());
    if (postParentEvent_) {
        SyncFileEntry* parent = local->GetParentFolder();
        if (parent != nullptr && parent->GetParent() != nullptr)
            fc->Watch().PostFSEvent(FSEvent(parent, *fc), FSEventPostOptions());
    }
}
