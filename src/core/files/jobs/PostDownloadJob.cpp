#include "core/files/jobs/PostDownloadJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/util/Handle.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/posix/LocalFS.h"
#include "fs/notifier/OwnChanges.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/util/osfile/FileMove.h"
#include "torrent/FinishedTorrent.h"
#include "util/print/LogPrint.h"

namespace postdownload_job {

// Any error number, so a failure is never read as success.
int ErrnoOr(int err) { return err != 0 ? err : EIO; }

// A free name beside the target (a name in its folder) for its previous version.
std::string AsideName(const std::string& name) {
    static std::atomic<uint32_t> counter{0};
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%d.%u.!sync.old", static_cast<int>(::getpid()), counter.fetch_add(1));
    return "." + name + tail;
}

}  // namespace postdownload_job

bool postdownload::IsPassingError(int32_t systemError) {
    switch (systemError) {
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:
        case EINTR:
        case ENOENT:
        case ENOTDIR:
        case EEXIST:
        case ENOTEMPTY:
        case ESTALE:
        case kLockBusyErrno:
        // A handle closed under the job: the next try opens it anew.
        case EBADF:
            return true;
        default:
            return false;
    }
}

// ---- PostDownloadJob

PostDownloadJob::PostDownloadJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize,
                                 bool suffixSizePresent)
    : BaseEntryJob(fc, entry), suffixSize_(suffixSize), suffixSizePresent_(suffixSizePresent) {
    if (entry == nullptr) return;
    // The base took the entry's path just now: no second walk up the tree.
    placingPath_ = GetTargetPath();
    placing_ = fc->JobQueue().InfoTree().Add(placingPath_, JobInfoTree::kPlacing);
}

PostDownloadJob::~PostDownloadJob() {
    // A job dropped before its completion (a folder stopping).
    if (placing_) {
        placing_ = false;
        ReleaseOnCoreThread([path = std::move(placingPath_)](SyncFilesController& fc) {
            fc.JobQueue().InfoTree().Remove(path, JobInfoTree::kPlacing);
        });
    }
    LocalFS::CloseFd(targetDirFd_);
    if (copy_ != nullptr) {
        copy_->Delete();
        delete copy_;
    }
}

EntryJobState PostDownloadJob::GetNextState(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr) return EntryJobState::Skip;
    if (copy_ == nullptr) copy_ = new SyncFileEntry(*entry);
    context_ = fc->GetShareContextShared();
    root_ = fc->GetRootPath();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    cloud_ = bridge && bridge->IsCloud();
    // The target comes from the entry: it must lie strictly inside the
    // folder, by whole components, with no "." or ".." among them.
    const std::string diskPath = fc->GetEntryDiskPath(*entry);
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root_, diskPath);
    targetRefused_ = relative.empty() || !entry->GetPathVector().IsConfinedRelative() ||
                     !LocalFS::JoinUnderRoot(root_, relative.GetPath(), &targetPath_);
    if (torrent_) {
        partialPath_ = torrent_->GetFilePath();
        inPlace_ = torrent_->IsInTargetDirectory();
        archiveRestore_ = torrent_->IsArchiveRestore();
        checkedHash_ = torrent_->GetCheckedContentHash();
    } else if (context_) {
        partialPath_ = entry->GetDownloadFilePath(*context_);
    }
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    const int64_t limit = settings ? settings->Get<int>(tsid::max_file_size_for_versioning) : 1000;
    maxVersionedSize_ = limit < 0 ? 0 : static_cast<uint64_t>(limit) * postdownload::kVersioningUnit;
    SyncTrashFolder* trash = fc->GetTrashFolder();
    archiveEnabled_ = trash != nullptr && trash->IsEnabled();
    trackFileIds_ = fc->Watch().CanTrackFileIDs();
    ownChangeTest_ = fc->GetOverwriteMode() != 1;
    // The disk step records the placement before it changes the target.
    if (!cloud_ && !targetRefused_ && context_ && entry->GetType() == FT_FILE && !fc->IsFolderDataRemoved())
        journal_ = fc->Database().Journal();
    placeholders_ = fc->UsesPlaceholders();
    if (placedFrom_ < 0) placedFrom_ = ::time(nullptr);
    return EntryJobState::PerformDisk;
}

std::string PostDownloadJob::RelativeOf(const std::string& fullPath) const {
    return confined_removal::RelativeUnder(root_, fullPath).GetPath();
}

bool PostDownloadJob::OpenTargetFolder(const std::string& fullPath) {
    LocalFS::CloseFd(targetDirFd_);
    diskTarget_.clear();
    diskPartial_ = partialPath_;
    const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return false;
    targetDirFd_ = LocalFS::OpenParentUnderRoot(rootFd, RelativeOf(fullPath), &targetName_);
    const int err = errno;
    ::close(rootFd);
    if (targetDirFd_ < 0) {
        errno = err;
        return false;
    }
    diskTarget_ = LocalFS::PathInFolderFd(targetDirFd_, targetName_);
    const size_t cut = partialPath_.rfind('/');
    const size_t targetCut = fullPath.rfind('/');
    const bool beside = cut != std::string::npos && targetCut != std::string::npos &&
                        partialPath_.compare(0, cut, fullPath, 0, targetCut) == 0 && cut == targetCut;
    diskPartial_ = beside ? LocalFS::PathInFolderFd(targetDirFd_, partialPath_.substr(cut + 1)) : partialPath_;
    return true;
}

void PostDownloadJob::SetError(int32_t code, const ErrorInfo& error) {
    errorStatus_ = context_ ? SyncFileEntry::ErrorStatus::Make(*context_, code, error) : SyncFileEntry::ErrorStatus(code);
    success_ = false;
}

bool PostDownloadJob::CheckSuffixSize(const std::string& path, int fd) {
    SyncFilesController* fc = GetController();
    const ByteVector name = fc->LogName();
    if (!suffixSizePresent_) {
        int64_t size = -1;
        bool known = false;
        ErrorInfo error;
        if (cloud_ && fd < 0) {
            // Only the storage's bridge reaches a cloud folder's partial file.
            const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
            const SyncFileInfo info = bridge ? bridge->GetFileInfo(path, 0) : SyncFileInfo();
            known = !info.IsNull() && !info.GetError().HasError() && info.Exists();
            if (known) size = static_cast<int64_t>(info.GetSize());
            else error = info.IsNull() || !info.GetError().HasError() ? ErrorInfo(static_cast<int32_t>(ENOENT))
                                                                      : info.GetError();
        } else {
            known = fd >= 0 ? LocalFS::GetFdSize(fd, &size) : (size = LocalFS::GetFileSize(path.c_str())) >= 0;
            if (!known) error = ErrorInfo(static_cast<int32_t>(postdownload_job::ErrnoOr(errno)));
        }
        if (!known) {
            LogPrintMasked(LOG_FILES,
                           fd >= 0 ? "FC[%R]: failed to query suffix %s handle size, error %O"
                                   : "FC[%R]: failed to query suffix %s size, error %O",
                           &name, path.c_str(), &error);
            SetError(postdownload::kErrorCantMoveSuffix, error);
            return false;
        }
        suffixSize_ = static_cast<uint64_t>(size);
        suffixSizePresent_ = true;
    }
    const uint64_t expected = copy_->GetSize();
    if (suffixSize_ == expected) return true;
    if (suffixSize_ < expected) {
        // Missing data is never made up with zeros: the file is fetched again.
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: suffix %s is shorter than expected, size=%" PRIu64 ", expected=%" PRIu64
                       " for file \"%s\", will download again",
                       &name, path.c_str(), suffixSize_, expected, targetPath_.c_str());
        SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(EIO)));
        return false;
    }
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: unexpected suffix %s size=%" PRId64 ", expected=%" PRId64
                   " for file \"%s\", will truncate before move",
                   &name, path.c_str(), static_cast<int64_t>(suffixSize_), static_cast<int64_t>(expected),
                   targetPath_.c_str());
    int err = 0;
    ErrorInfo cut;
    if (cloud_ && fd < 0) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        const std::shared_ptr<SyncHandle> handle = bridge ? bridge->OpenHandle(path, FT_FILE) : nullptr;
        const bool opened = handle && handle->Open(OpenMode::ReadWriteExisting);
        bool truncated = opened && handle->Truncate(expected, &cut);
        if (opened) {
            // A fresh handle: an error after the close is the close's.
            handle->Close();
            truncated = truncated && !handle->GetLastError().HasError();
        }
        if (!truncated) {
            if (!cut.HasError() && handle) cut = handle->GetLastError();
            if (!cut.HasError()) cut = ErrorInfo(static_cast<int32_t>(EIO));
        }
    } else if (fd >= 0) {
        err = LocalFS::Truncate(fd, static_cast<int64_t>(expected));
    } else {
        const int own = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (own < 0) {
            err = postdownload_job::ErrnoOr(errno);
        } else {
            err = LocalFS::Truncate(own, static_cast<int64_t>(expected));
            if (err == 0) err = LocalFS::FullFsync(own);
            ::close(own);
        }
    }
    if (err != 0 || cut.HasError()) {
        const ErrorInfo error = cut.HasError() ? cut : ErrorInfo(static_cast<int32_t>(err));
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to truncate suffix %s, error %O", &name, path.c_str(), &error);
        SetError(postdownload::kErrorCantMoveSuffix, error);
        return false;
    }
    suffixSize_ = expected;
    return true;
}

void PostDownloadJob::PlacedRow(ByteVector& row, int64_t diskTime) const {
    SyncFileEntry placed(*copy_);
    placed.MarkDownloaded();
    PVInfo version(placed, *context_, true, placeholders_);
    if (version.hash.empty() && placed.IsFileWithContent()) version.hash = checkedHash_;
    placed.SetPVInfo(version, *context_, false);
    if (diskTime != -1) placed.SetRMTime(diskTime);
    if (placed.HasFlag(SyncFileEntry::needTreeHash)) placed.UpdateEntryHash(*context_);
    placed.WriteBinary(row);
}

int PostDownloadJob::RecordPlacement() const {
    if (journal_ == nullptr || !context_ || copy_ == nullptr || copy_->GetType() != FT_FILE) return 0;
    AppliedJournal::Expect expect;
    expect.kind = AppliedJournal::Expect::kFile;
    expect.size = copy_->GetSize();
    expect.mtime = copy_->GetMTime();
    expect.diskPath = targetPath_;
    thread_local ByteVector row;
    PlacedRow(row, -1);
    // Held until the completion puts this state into the tree: a row saved
    // before that is the entry before the placement.
    if (journal_->Append(copy_->GetPath(), expect, row, true)) return 0;
    return postdownload_job::ErrnoOr(errno);
}

void PostDownloadJob::RecordPlacementDone() const {
    if (journal_ == nullptr || !context_ || copy_ == nullptr || copy_->GetType() != FT_FILE) return;
    // The storage's own time where the entry's could not be set, as the
    // completion keeps it.
    const int64_t local = copy_->GetRMTime();
    const int64_t diskTime = local >= 0 && local != copy_->GetMTime() ? local : -1;
    // Only a file exactly as the job left it, times included: the bytes
    // before their times are set would read as an edit made here.
    AppliedJournal::Expect expect;
    expect.kind = AppliedJournal::Expect::kFile;
    expect.size = copy_->GetSize();
    expect.mtime = diskTime != -1 ? diskTime : copy_->GetMTime();
    expect.diskPath = targetPath_;
    if (!expect.HoldsNow()) return;
    // Put back whatever the disk holds by the next start: a deletion or an
    // edit made while the agent was down is then a change of this version,
    // not a file still to fetch.
    expect.kind = AppliedJournal::Expect::kSeen;
    thread_local ByteVector row;
    PlacedRow(row, diskTime);
    journal_->Append(copy_->GetPath(), expect, row, true);
}

PostDownloadJob::OwnChangesScope::OwnChangesScope(PostDownloadJob& job, int32_t failureCode)
    : job_(job), active_(!job.cloud_ && !job.targetRefused_) {
    if (!active_) return;
    // Placed without its record, killed before the next save, the restart
    // would take the peer's bytes for its user's change, newer than the
    // peers' versions since: the placement waits as one without room does,
    // its bytes kept in the partial file.
    if (const int unrecorded = job_.RecordPlacement(); unrecorded != 0) {
        active_ = false;
        unrecorded_ = true;
        const ErrorInfo error(static_cast<int32_t>(unrecorded));
        const ByteVector name = job_.GetController()->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: won't place download \"%s\": its record could not be written first, error: %O",
                       &name, job_.targetPath_.c_str(), &error);
        job_.SetError(SyncFileEntry::ErrorStatusCodeForErrno(unrecorded, failureCode), error);
        return;
    }
    OwnChanges& own = OwnChanges::Shared();
    own.Begin(job_.targetPath_);
    if (!job_.partialPath_.empty()) own.Begin(job_.partialPath_);
}

PostDownloadJob::OwnChangesScope::~OwnChangesScope() {
    if (!active_) return;
    OwnChanges& own = OwnChanges::Shared();
    // A target left as it was found (a local file kept, a failed step) may
    // hold somebody else's change: its events go the ordinary way.
    if (job_.success_ && job_.copy_ != nullptr && job_.copy_->GetType() == FT_FILE) {
        // The job knows the size it wrote and the time it set: a file found
        // otherwise was written by somebody else after the job placed it.
        OwnChanges::Left left;
        left.size = job_.copy_->GetSize();
        left.mtimeSec = job_.copy_->GetRMTime() >= 0 ? job_.copy_->GetRMTime() : job_.copy_->GetMTime();
        job_.changedWhilePlaced_ = !own.Settle(job_.targetPath_, &left);
        if (!job_.changedWhilePlaced_ && job_.errorStatus_.code == 0) job_.RecordPlacementDone();
    } else if (job_.success_) {
        own.Settle(job_.targetPath_);
    } else {
        own.Forget(job_.targetPath_);
    }
    if (job_.partialPath_.empty()) return;
    if (job_.partialRenamed_) own.SettleAbsent(job_.partialPath_);
    else own.Settle(job_.partialPath_);
}

void PostDownloadJob::RefreshTargetInfo() {
    if (!success_ || copy_->GetType() == FT_STREAM || !trackFileIds_) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    if (bridge) targetInfo_ = bridge->GetFileInfo(targetDirFd_ >= 0 ? diskTarget_ : targetPath_, 0);
}

bool PostDownloadJob::Perform(SyncFilesController* /*fc*/) {
    RefreshTargetInfo();
    return true;
}

bool PostDownloadJob::Archives(const SyncFileInfo& info, bool allowArchive) const {
    return archiveEnabled_ && allowArchive && (info.IsNull() ? 0 : info.GetSize()) <= maxVersionedSize_;
}

bool PostDownloadJob::ArchiveOldVersion(const SyncFileInfo& info, bool allowArchive, const std::string& from) {
    SyncFilesController* fc = GetController();
    const ByteVector name = fc->LogName();
    // Without an archive, or for a version too large to keep, the new file
    // replaces the old one in one rename: the old one stays until then.
    if (!Archives(info, allowArchive)) {
        if (archiveEnabled_ && !info.IsNull() && info.GetSize() > maxVersionedSize_)
            LogPrintMasked(LOG_FILES, "FC[%R]: removing old version of file \"%s\"", &name, targetPath_.c_str());
        return true;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: moving old version of file \"%s\" to trash", &name, targetPath_.c_str());
    const SyncTrashFolderKey key = context_ ? SyncTrashFolderKey(*copy_, *context_) : SyncTrashFolderKey();
    errno = 0;
    if (fc->ArchiveFile(info, RelativeOf(targetPath_), key, copy_->GetPVInfo().size, false, from)) return true;
    const int err = postdownload_job::ErrnoOr(errno);
    SetError(err == postdownload::kLockBusyErrno ? postdownload::kErrorFileUpdateCollision
                                                 : postdownload::kErrorMoveFileToArchive,
             ErrorInfo(static_cast<int32_t>(err)));
    const ErrorInfo error(static_cast<int32_t>(err));
    LogPrintMasked(LOG_FILES, "FC[%R]: unable to move old version of file \"%s\" to trash - %O", &name,
                   targetPath_.c_str(), &error);
    errno = err;
    return false;
}

SyncFileEntry::ErrorStatus PostDownloadJob::WriteAttributes(const std::string& path) {
    SyncFilesController* fc = GetController();
    if (cloud_) {
        // The storage keeps times and modes as the object's metadata, written
        // just after this job's upload of the object: nothing to guard.
        EntryAttributesRequest request;
        request.writeMeta = true;
        request.guardMeta = false;
        request.hashGiven = true;
        request.hash = copy_->GetHash();
        std::shared_ptr<SyncHandle> handle;
        const EntryAttributesStatus status = fc->Attributes().Write(handle, path, copy_, request);
        return SyncFileEntry::ErrorStatus(status.code, status.detail);
    }
    // Permission bits only: ownership is never changed here. A mode of 0 is
    // a file nobody may read, not a mode to leave out.
    if (context_) {
        const SyncFileEntry::ErrorStatus perm = copy_->ApplyPermissions(nullptr, path, *context_);
        if (perm.code != 0) return perm;
    }
    const ErrorInfo timesError = fc->Attributes().Write(copy_, nullptr, path);
    if (!timesError.HasError()) return {};
    const ErrorInfo error(static_cast<int32_t>(postdownload_job::ErrnoOr(timesError.system_error)));
    const int32_t code = SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, postdownload::kErrorWriteFile);
    return context_ ? SyncFileEntry::ErrorStatus::Make(*context_, code, error) : SyncFileEntry::ErrorStatus(code);
}

std::string PostDownloadJob::GetActivityInfo() const { return torrent_ ? torrent_->GetFilePath() : partialPath_; }

void PostDownloadJob::ReleasePlacingMark(SyncFilesController* fc) {
    if (!std::exchange(placing_, false)) return;
    fc->JobQueue().InfoTree().Remove(placingPath_, JobInfoTree::kPlacing);
}

bool PostDownloadJob::Complete(SyncFilesController* fc) {
    // Before anything here asks for the file again.
    ReleasePlacingMark(fc);
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr) return true;
    const ByteVector name = fc->LogName();
    if (success_) {
        if (context_) fc->SetEntryExists(entry, true, 1);
        if (!targetInfo_.IsNull() && targetInfo_.Exists()) {
            fc->Identity().EraseFileID(entry);
            fc->Identity().AssignFileID(entry, targetInfo_.GetFileID());
        }
        if (copy_->GetType() == FT_FILE) {
            const int64_t local = copy_->GetRMTime();
            if (local >= 0 && local != copy_->GetMTime()) {
                const auto text = entry->GetFullPathFmt();
                LogPrintMasked(LOG_FILES, "FC[%R]: will use mt: %u for file %O - wasn't able to set remote mtime",
                               &name, static_cast<unsigned>(local), text.get());
                entry->SetRMTime(local);
            } else {
                // The file now has the version's time: a storage's own time
                // kept for the version it replaced no longer holds.
                entry->SetRMTime(-1);
            }
        }
        entry->SetTriedToDownload(false);
        if (changedWhilePlaced_) {
            LogPrintMasked(LOG_FILES, "FC[%R]: file \"%s\" changed while it was placed, looking at it again", &name,
                           targetPath_.c_str());
            fc->PostPathChange(targetPath_, false);
        }
        // Placed with the peer's mtime: a rewrite here in that second would
        // leave size and times as recorded.
        fc->Watch().NoteIfRacilyClean(entry, placedFrom_);
    } else if (errorStatus_.code != 0 && torrent_) {
        torrent_->SetErrorStatus(errorStatus_);
    }
    fc->OnPostDownloadFinished(entry, success_, checkedHash_, askAgain_);
    return true;
}

// ---- FixSuffixOnFileJob

FixSuffixOnFileJob::FixSuffixOnFileJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize,
                                       bool suffixSizePresent)
    : PostDownloadJob(fc, entry, suffixSize, suffixSizePresent) {}

FixSuffixOnFileJob::~FixSuffixOnFileJob() = default;

EntryJobState FixSuffixOnFileJob::GetNextState(SyncFilesController* fc) {
    const EntryJobState state = PostDownloadJob::GetNextState(fc);
    lookForRespelling_ = false;
    heldSpellings_.clear();
    respelledOnDisk_.clear();
    askAgain_ = true;
    // Only a file of which nothing of its own stands here yet: one with a
    // recorded version or a name on disk goes where the disk holds it.
    const SyncFileEntry* entry = GetEntry();
    if (state != EntryJobState::PerformDisk || entry == nullptr || cloud_ || targetRefused_ ||
        entry->GetType() != FT_FILE || entry->HasNameOnDisk() || entry->GetPVInfo().type != 0)
        return state;
    const size_t cut = targetPath_.rfind('/');
    if (cut == std::string::npos) return state;
    const SyncFileEntry* parent = entry->GetParent();
    const FileEntryArray* siblings = parent != nullptr ? parent->GetChildrenArray() : nullptr;
    listsForRespelling_ = siblings == nullptr || siblings->Size() <= FSBridgeImplBase::kRespelledListingMost;
    for (std::string& spelled : fc->Watch().OtherSpellings(std::string_view(targetPath_).substr(cut + 1))) {
        lookForRespelling_ = true;
        if (siblings != nullptr && siblings->Find(spelled) != nullptr) heldSpellings_.push_back(std::move(spelled));
    }
    return state;
}

bool FixSuffixOnFileJob::RespelledFileStands(SyncFilesController* fc) {
    if (!lookForRespelling_ || targetDirFd_ < 0) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return false;
    const size_t cut = targetPath_.rfind('/');
    const SyncFileInfo found =
        bridge->FindRespelled(LocalFS::PathInFolderFd(targetDirFd_, targetPath_.substr(cut + 1)), 0, heldSpellings_,
                               listsForRespelling_);
    if (found.IsNull() || found.GetError().HasError() || !found.IsFile()) return false;
    if (TargetOccupied()) return false;
    const std::string& foundPath = found.GetPath();
    respelledOnDisk_ = targetPath_.substr(0, cut + 1) + foundPath.substr(foundPath.rfind('/') + 1);
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: found original file while trying to fix suffix on file \"%s\": \"%s\", another spelling of its name",
                   &name, targetPath_.c_str(), respelledOnDisk_.c_str());
    KeepLocalFile();
    return true;
}

void FixSuffixOnFileJob::KeepLocalFile() {
    keptLocalFile_ = true;
    SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(EEXIST)));
    askAgain_ = false;
}

bool FixSuffixOnFileJob::TargetOccupied() const {
    struct stat st;
    if (::fstatat(targetDirFd_, targetName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

bool FixSuffixOnFileJob::Perform(SyncFilesController* fc) {
    const OwnChangesScope own(*this, postdownload::kErrorCantMoveSuffix);
    if (own.Unrecorded()) return true;
    if (targetRefused_) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing to place download outside the folder: \"%s\"", &name,
                       targetPath_.c_str());
        SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(EINVAL)));
        return true;
    }
    if (cloud_) {
        diskTarget_ = targetPath_;
        diskPartial_ = partialPath_;
        MoveSuffixIntoPlace(fc, false);
        return true;
    }
    // Everything after acts in the target's folder as opened here: a link on
    // the way, there now or swapped in later, is never followed.
    if (!OpenTargetFolder(targetPath_)) {
        const ErrorInfo error(static_cast<int32_t>(postdownload_job::ErrnoOr(errno)));
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing to place download, its folder is not reachable below the root: \"%s\", error %O",
                       &name, targetPath_.c_str(), &error);
        SetError(postdownload::kErrorCantMoveSuffix, error);
        return true;
    }
    MoveSuffixIntoPlace(fc, false);
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!success_ && bridge && !bridge->IsCloud()) failureInfo_ = bridge->GetFileInfo(diskTarget_, 0);
    LocalFS::CloseFd(targetDirFd_);
    return true;
}

bool FixSuffixOnFileJob::PutInPlace(ErrorInfo* error, bool replaceable) {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    if (!bridge) {
        *error = ErrorInfo(static_cast<int32_t>(EINVAL));
        return false;
    }
    if (targetDirFd_ < 0) return PutInPlaceThroughBridge(*bridge, error, replaceable);
    // A file at the target that was not looked at may be a version no one
    // else holds: it is never replaced; the caller looks it up and archives
    // or keeps it.
    const std::string& leaf = targetName_;
    struct stat st;
    bool occupied = ::fstatat(targetDirFd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (occupied && !replaceable) {
        *error = ErrorInfo(static_cast<int32_t>(EEXIST));
        return false;
    }
    if (occupied && swapOld_ && bridge->SupportsRename()) {
        bool unsupported = false;
        if (SwapIntoPlace(error, &unsupported)) return true;
        if (!unsupported) return false;
        // This file system cannot trade names: the old version leaves first.
        swapOld_ = false;
        if (archiveSwapped_ && !ArchiveOldVersion(swappedVersion_, true)) {
            archiveFailed_ = true;
            *error = ErrorInfo(static_cast<int32_t>(EIO));
            return false;
        }
        // An archived version left the target free; a file there now is
        // somebody else's and is never replaced.
        if (archiveSwapped_ && Archives(swappedVersion_, true)) {
            occupied = ::fstatat(targetDirFd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (occupied) {
                *error = ErrorInfo(static_cast<int32_t>(EEXIST));
                return false;
            }
        }
    }
    if (bridge->SupportsRename()) {
        // The storage's rename never replaces: a version let go steps aside
        // first and comes back when the rename fails.
        const std::string aside = occupied ? postdownload_job::AsideName(leaf) : std::string();
        if (occupied &&
            ::renameat2(targetDirFd_, leaf.c_str(), targetDirFd_, aside.c_str(), RENAME_NOREPLACE) != 0) {
            *error = ErrorInfo(static_cast<int32_t>(postdownload_job::ErrnoOr(errno)));
            return false;
        }
        const bool renamed = bridge->Rename(diskPartial_, diskTarget_, error);
        if (occupied) {
            if (renamed) ::unlinkat(targetDirFd_, aside.c_str(), 0);
            else ::renameat(targetDirFd_, aside.c_str(), targetDirFd_, leaf.c_str());
        }
        partialRenamed_ = renamed;
        if (renamed) return true;
        if (error->system_error != EXDEV) return false;
    }
    // Copied beside the target first: the old file and the partial file stay
    // whole until the new content is durable and renamed over the target.
    // The copy is given the entry's attributes once it is in place.
    attributesPlaced_ = false;
    const std::string stagedName = "." + leaf + ".!sync.copy";
    if (!LocalFS::CopyFile(diskPartial_, LocalFS::PathInFolderFd(targetDirFd_, stagedName))) {
        *error = ErrorInfo(static_cast<int32_t>(postdownload_job::ErrnoOr(errno)));
        ::unlinkat(targetDirFd_, stagedName.c_str(), 0);
        return false;
    }
    int err = 0;
    const int fd = ::openat(targetDirFd_, stagedName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) err = postdownload_job::ErrnoOr(errno);
    else {
        err = LocalFS::FullFsync(fd);
        ::close(fd);
    }
    if (err == 0 && ::renameat(targetDirFd_, stagedName.c_str(), targetDirFd_, leaf.c_str()) != 0)
        err = postdownload_job::ErrnoOr(errno);
    if (err != 0) {
        ::unlinkat(targetDirFd_, stagedName.c_str(), 0);
        *error = ErrorInfo(static_cast<int32_t>(err));
        return false;
    }
    GetController()->Removals().DeleteTempFile(partialPath_);
    return true;
}

bool FixSuffixOnFileJob::CanSwapIntoPlace() const {
    if (cloud_ || targetDirFd_ < 0 || diskPartial_.empty()) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    return bridge && !bridge->IsCloud() && bridge->SupportsRename();
}

void FixSuffixOnFileJob::ReplaceAfterSwap(const SyncFileInfo& version, bool archive) {
    swapOld_ = true;
    archiveSwapped_ = archive;
    swappedVersion_ = version;
}

bool FixSuffixOnFileJob::SwapIntoPlace(ErrorInfo* error, bool* unsupported) {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    if (!bridge) return false;
    const auto cannotTrade = [](int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EXDEV; };
    if (archiveSwapped_ && Archives(swappedVersion_, true)) {
        // The archive takes the old version as the two trade places: it is
        // never only at the partial file's name, which the next start clears.
        if (!ArchiveOldVersion(swappedVersion_, true, diskPartial_)) {
            *unsupported = cannotTrade(errno);
            // Nothing traded: the old version stays live, archived before
            // the move where the file system cannot trade.
            if (*unsupported) errorStatus_ = {};
            else archiveFailed_ = true;
            *error = ErrorInfo(static_cast<int32_t>(EIO));
            return false;
        }
    } else {
        ErrorInfo swapped;
        if (!bridge->Exchange(diskPartial_, diskTarget_, &swapped)) {
            const int err = swapped.system_error;
            *unsupported = cannotTrade(err);
            *error = ErrorInfo(static_cast<int32_t>(postdownload_job::ErrnoOr(err)));
            return false;
        }
    }
    // The new version is live; the partial file's name holds the old one,
    // or a second name of the archived copy.
    const ByteVector name = GetController()->LogName();
    // What the archive did not take (archiving off, too large) goes.
    if (::unlink(diskPartial_.c_str()) != 0 && errno != ENOENT) {
        const ErrorInfo left(static_cast<int32_t>(errno));
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to delete old version of file \"%s\" at \"%s\", error = %O", &name,
                       targetPath_.c_str(), partialPath_.c_str(), &left);
    }
    return true;
}

bool FixSuffixOnFileJob::PutInPlaceThroughBridge(FSBridgeImplBase& bridge, ErrorInfo* error, bool replaceable) {
    // As on a local disk: a file at the target that was not looked at is never replaced.
    if (!replaceable) {
        const SyncFileInfo there = bridge.GetFileInfo(diskTarget_, 0);
        if (!there.IsNull() && there.Exists()) {
            *error = ErrorInfo(static_cast<int32_t>(EEXIST));
            return false;
        }
    }
    if (bridge.SupportsRename()) return bridge.Rename(diskPartial_, diskTarget_, error);
    const std::shared_ptr<SyncHandle> target = bridge.OpenHandle(diskTarget_, FT_FILE);
    if (!target || !target->CopyFromWithMeta(diskPartial_, FT_FILE, FSMeta())) {
        *error = target ? target->GetLastError() : ErrorInfo();
        if (!error->HasError()) *error = ErrorInfo(static_cast<int32_t>(EIO));
        return false;
    }
    const std::shared_ptr<SyncHandle> partial = bridge.OpenHandle(diskPartial_, FT_FILE);
    ErrorInfo deleteError;
    if (!partial || !partial->Delete(false, &deleteError)) {
        // The target is whole; the partial file left over is only space.
        const ByteVector name = GetController()->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to delete suffix file \"%s\", error = %O", &name,
                       diskPartial_.c_str(), &deleteError);
    }
    return true;
}

void FixSuffixOnFileJob::WriteAttributesBeforePlacing() {
    attributesPlaced_ = !cloud_ && targetDirFd_ >= 0 && WriteAttributes(diskPartial_).code == 0;
}

bool FixSuffixOnFileJob::WriteAttributesOrFlag() {
    if (attributesPlaced_) return true;
    const SyncFileEntry::ErrorStatus status = WriteAttributes(diskTarget_);
    if (status.code == 0) return true;
    errorStatus_ = status;
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: unable to write attrs to file \"%s\", error: %d", &name, targetPath_.c_str(),
                   status.code);
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    if (bridge) targetInfo_ = bridge->GetFileInfo(diskTarget_, 0);
    attributesFailed_ = true;
    return false;
}

void FixSuffixOnFileJob::FinishInPlaceThroughHandle() {
    const ByteVector name = GetController()->LogName();
    ErrorInfo error;
    const std::shared_ptr<SyncHandle> handle = torrent_ ? torrent_->OpenWrittenHandle(&error) : nullptr;
    if (!handle || !handle->IsOpen()) {
        if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EBADF));
        SetError(postdownload::kErrorCantMoveSuffix, error);
        return;
    }
    if (!handle->Flush(&error)) {
        if (!error.HasError()) error = handle->GetLastError();
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to flush buffers for file \"%s\", error: %O", &name,
                       targetPath_.c_str(), &error);
        success_ = false;
        return;
    }
    IOResult sized;
    const uint64_t size = handle->GetSize(&sized);
    torrent_->CloseWrittenHandles();
    if (sized.HasError() || size != copy_->GetSize()) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: unexpected size of file \"%s\" after its upload: %" PRIu64 ", expected=%" PRIu64 " %O",
                       &name, targetPath_.c_str(), size, copy_->GetSize(), static_cast<const ErrorInfo*>(&sized));
        SetError(postdownload::kErrorCantMoveSuffix,
                 sized.HasError() ? static_cast<const ErrorInfo&>(sized) : ErrorInfo(static_cast<int32_t>(EIO)));
        return;
    }
    success_ = WriteAttributesOrFlag();
    RefreshTargetInfo();
}

void FixSuffixOnFileJob::FinishInPlace() {
    if (cloud_) {
        FinishInPlaceThroughHandle();
        return;
    }
    const ByteVector name = GetController()->LogName();
    const int fd = ::open(diskTarget_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(postdownload_job::ErrnoOr(errno))));
        return;
    }
    const int err = LocalFS::FullFsync(fd);
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to flush buffers for file \"%s\", error: %O", &name,
                       targetPath_.c_str(), &error);
        ::close(fd);
        success_ = false;
        return;
    }
    const bool sized = CheckSuffixSize(diskTarget_, fd);
    ::close(fd);
    if (!sized) return;
    success_ = WriteAttributesOrFlag();
    RefreshTargetInfo();
}

bool FixSuffixOnFileJob::PartialStillThere(SyncFilesController* fc) {
    // A cloud folder's partial data is the storage's to keep.
    if (cloud_ || LocalFS::GetFileSize(diskPartial_.c_str()) >= 0) return true;
    const ErrorInfo error(static_cast<int32_t>(postdownload_job::ErrnoOr(errno)));
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: partial file \"%s\" of \"%s\" is gone, the file in place stays, error %O", &name,
                   partialPath_.c_str(), targetPath_.c_str(), &error);
    SetError(postdownload::kErrorCantMoveSuffix, error);
    return false;
}

void FixSuffixOnFileJob::MoveSuffixIntoPlace(SyncFilesController* fc, bool refresh) {
    const ByteVector name = fc->LogName();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge || RespelledFileStands(fc)) return;
    const bool lookedUp = refresh || copy_->HasDiskSize();
    bool replaceable = false;
    SyncFileInfo current;
    if (lookedUp) current = bridge->GetFileInfo(diskTarget_, 0);
    if (lookedUp && !current.IsNull() && current.Exists()) {
        // An object the torrent wrote in place and measured at the hand-over
        // holds the download already (a small one goes up in one request as
        // its last range is written): it differs from the entry's old version
        // by this job's own write, no change made in the storage.
        const bool writtenHere = cloud_ && inPlace_ && suffixSizePresent_;
        if (ownChangeTest_ && !writtenHere && fc->IsEntryUpdatedOnDisk(copy_, current)) {
            const PVInfo version(current, *context_);
            const auto text = version.GetFmt(*context_);
            if (fc->Watch().ShouldProcessNewFile(current)) {
                // Written here while the download ran: the local file wins
                // and is indexed as a change.
                LogPrintMasked(LOG_FILES, "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O",
                               &name, targetPath_.c_str(), text.get());
                // The object stays as found: the download's upload into it ends.
                if (cloud_ && inPlace_ && torrent_) torrent_->EndWrittenUpload();
                KeepLocalFile();
                return;
            }
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O (unsuitable)",
                           &name, targetPath_.c_str(), text.get());
        }
        // The old version steps aside only for a download that is there to
        // take its place: a partial file gone meanwhile (a newer version's
        // job discards it) would leave the folder without the file.
        if (!(inPlace_ && partialPath_.empty()) && !PartialStillThere(fc)) return;
        // An empty file as well: archived first, it would leave the path
        // empty until the move.
        if (!(inPlace_ && partialPath_.empty()) && CanSwapIntoPlace() && current.IsFile())
            ReplaceAfterSwap(current, !inPlace_);
        else if (!ArchiveOldVersion(current, !inPlace_))
            return;
        replaceable = true;
    }
    if (inPlace_ && partialPath_.empty()) {
        FinishInPlace();
        return;
    }
    if (!CheckSuffixSize(diskPartial_)) return;
    WriteAttributesBeforePlacing();
    ErrorInfo error;
    moved_ = PutInPlace(&error, replaceable);
    if (!moved_ && archiveFailed_) return;
    if (!moved_) {
        SetError(postdownload::kErrorCantMoveSuffix, error);
        if (!lookedUp) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d, will fetch current "
                           "state and retry",
                           &name, partialPath_.c_str(), targetPath_.c_str(), error.system_error);
            errorStatus_ = {};
            MoveSuffixIntoPlace(fc, true);
            return;
        }
        LogPrintMasked(LOG_FILES, "FC[%R]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %O", &name,
                       partialPath_.c_str(), targetPath_.c_str(), &error);
        if (!current.IsNull() && current.Exists()) {
            targetRefreshed_ = true;
            targetInfo_ = SyncFileInfo();
        }
        return;
    }
    if (torrent_) torrent_->OnFileMoved(targetPath_);
    if (WriteAttributesOrFlag()) {
        if (archiveRestore_) fc->Removals().DeleteTempFile(partialPath_);
    }
    success_ = true;
    RefreshTargetInfo();
}

bool FixSuffixOnFileJob::Complete(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (entry != nullptr) {
        fc->Errors().Update(entry, errorStatus_.code, errorStatus_.detail, true);
        if (torrent_ && errorStatus_.code != 0) torrent_->SetErrorStatus(errorStatus_);
        if ((attributesFailed_ || targetRefreshed_) && context_) {
            const SyncFileInfo& seen = !targetInfo_.IsNull() ? targetInfo_ : failureInfo_;
            entry->SetPVInfo(seen.IsNull() ? PVInfo() : PVInfo(seen, *context_), *context_);
        }
        if (attributesFailed_) {
            entry->SetPendingDiskOperation(true);
            fc->ScheduleFixFSErrors("Can't set attributes", false);
        }
        if (keptLocalFile_) fc->PostPathChange(respelledOnDisk_.empty() ? targetPath_ : respelledOnDisk_, false);
    }
    return PostDownloadJob::Complete(fc);
}
