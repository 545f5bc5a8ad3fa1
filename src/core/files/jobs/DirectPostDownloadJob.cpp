/*
 * Puts the bytes of a finished direct transfer on disk under the entry's name. Perform clears the
 * recorded old version away, creates the target exclusively and writes into it, or hands a cloud
 * folder to one handle write; the suffix variant fills the partial file first and moves it onto
 * the target afterwards. The steps return false when the job has to stop, while Perform itself
 * returns true on every path, so the outcome is read from success_ and the error status.
 * GetNextState must run before Perform, as it fills in continuousTransfer_ and partialPath_, and
 * Complete marks the entry when success_ was never set.
 */
#include "core/files/jobs/DirectPostDownloadJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/util/Handle.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "torrent/FinishedTorrent.h"
#include "util/print/LogPrint.h"

namespace direct_postdownload {

// Keeps a failure from being recorded as error 0: ErrnoOr(0) gives EIO, while ErrnoOr(ENOSPC)
// stays ENOSPC.
int ErrnoOr(int err) { return err != 0 ? err : EIO; }

}  // namespace direct_postdownload

DirectPostDownloadJob::DirectPostDownloadJob(SyncFilesController* fc, SyncFileEntry* entry)
    : FixSuffixOnFileJob(fc, entry, 0, false) {}

DirectPostDownloadJob::~DirectPostDownloadJob() = default;

// The base runs first and its state is returned unchanged; the rest only copies what Perform needs
// later. Without an entry or a context partialPath_ is not set here, and the suffix job refuses to
// run on an empty one.
EntryJobState DirectPostDownloadJob::GetNextState(SyncFilesController* fc) {
    const EntryJobState state = FixSuffixOnFileJob::GetNextState(fc);
    continuousTransfer_ = fc->IsContinuousTransfer();
    if (SyncFileEntry* entry = GetEntry(); entry != nullptr && context_)
        partialPath_ = entry->GetPartialFilePath(*context_, ".!sync");
    return state;
}

// Needs targetDirFd_ open. Anything already standing at the name, a link included, makes it fail
// with EEXIST, which Perform uses to tell an occupied target from other failures. A call broken
// off by a signal is repeated, so EINTR never reaches the caller.
int DirectPostDownloadJob::CreateExclusive() const {
    // Owner-only while the bytes go in; the placement sets the file's mode.
    int fd;
    do fd = ::openat(targetDirFd_, targetName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool DirectPostDownloadJob::OpenTargetFolderOrFail(int32_t failureCode) {
    if (OpenTargetFolder(targetPath_)) return true;
    // errno is taken right after the failed open, before SetError or the logging can change it.
    const ErrorInfo error(static_cast<int32_t>(direct_postdownload::ErrnoOr(errno)));
    SetError(failureCode, error);
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: refusing to place download, its folder is not reachable below the root: \"%s\", error %O",
                   &name, targetPath_.c_str(), &error);
    return false;
}

// True means the job may go on, not that the path is empty: without a recorded version nothing is
// looked up, and with a swap the old file still stands there. An unknown file is found later, by
// the exclusive create or by TargetOccupied.
bool DirectPostDownloadJob::DisposeOldVersion(bool replaced) {
    const PVInfo version = copy_->GetPVInfo();
    if (version.type == 0) return true;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    const SyncFileInfo current = bridge ? bridge->GetFileInfo(diskTarget_, 0) : SyncFileInfo();
    if (current.IsNull() || !current.Exists()) return true;
    // The target no longer holds the version the entry recorded: an edit
    // made here and not indexed yet is the newest version and stays.
    if (ownChangeTest_ && context_ && GetController()->IsEntryUpdatedOnDisk(copy_, current)) {
        const ByteVector name = GetController()->LogName();
        const PVInfo found(current, *context_);
        const auto text = found.GetFmt(*context_);
        // A changed file that the watcher would index is kept and ends the job. One it would not
        // index is only logged, and then goes the way of the old version below.
        if (GetController()->Watch().ShouldProcessNewFile(current)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O",
                           &name, targetPath_.c_str(), text.get());
            KeepLocalFile();
            return false;
        }
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O (unsuitable)",
                       &name, targetPath_.c_str(), text.get());
    }
    // The size limit is inclusive: with maxVersionedSize_ at 1000, a file of 1000 bytes is
    // archived and one of 1001 is deleted. The size is that of the recorded version, not of the
    // file found now.
    const bool archive = version.type == FT_FILE && version.size <= maxVersionedSize_ && archiveEnabled_;
    // An empty file trades places too: removed first, a kill before the new
    // one is placed leaves the path empty, read at the restart as its user's
    // removal.
    if (replaced && current.IsFile() && CanSwapIntoPlace()) {
        ReplaceAfterSwap(current, archive && !inPlace_);
        // Tells the suffix job's Perform to skip its check for an occupied target, which would
        // otherwise find this old version and treat it as a file the entry does not know.
        replacing_ = true;
        return true;
    }
    if (archive) return ArchiveOldVersion(current, !inPlace_);
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: removing old version of file \"%s\"", &name, targetPath_.c_str());
    ErrorInfo error;
    if (GetController()->Removals().DeleteFileByRename(targetPath_, &error)) return true;
    const int err = direct_postdownload::ErrnoOr(error.system_error);
    // A busy lock gets the collision status, so it can be told from a file that could not be moved
    // away.
    SetError(err == postdownload::kLockBusyErrno ? postdownload::kErrorFileUpdateCollision
                                                 : postdownload::kErrorMoveFileToArchive,
             ErrorInfo(static_cast<int32_t>(err)));
    LogPrintMasked(LOG_FILES, "FC[%R]: unable to move old version of file \"%s\" to trash - %O", &name,
                   targetPath_.c_str(), &error);
    return false;
}

bool DirectPostDownloadJob::MakeRoomForTarget(int32_t failureCode) {
    SyncFilesController* fc = GetController();
    const ByteVector name = fc->LogName();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const SyncFileInfo found = bridge ? bridge->GetFileInfo(diskTarget_, 1) : SyncFileInfo();
    // A failed lookup cannot show that the file is unsuitable, so it ends in the branch that keeps
    // what is there.
    const bool lookedUp = !found.IsNull() && !found.GetError().HasError();
    if (!context_) return false;
    const PVInfo version = lookedUp ? PVInfo(found, *context_) : PVInfo();
    const auto text = version.GetFmt(*context_);
    if (continuousTransfer_ && lookedUp && !fc->Watch().ShouldProcessNewFile(found)) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O (unsuitable)",
                       &name, targetPath_.c_str(), text.get());
        // Cleared so that an archive failure that sets no errno becomes EIO. A leftover ENOENT
        // would pass below for a target that is already free.
        errno = 0;
        if (fc->ArchiveFile(found, RelativeOf(targetPath_), SyncTrashFolderKey(), ~uint64_t{0}, true)) return true;
        const int err = direct_postdownload::ErrnoOr(errno);
        // The file vanished between the lookup and the move, so the room is there anyway.
        if (err == ENOENT) return true;
        SetError(failureCode, ErrorInfo(static_cast<int32_t>(err)));
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to move untracked version of file \"%s\" to trash, error: %d",
                       &name, targetPath_.c_str(), err);
        return false;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O", &name,
                   targetPath_.c_str(), text.get());
    KeepLocalFile();
    return false;
}

// The descriptor stays the caller's to close, on failure too; path serves the log only.
bool DirectPostDownloadJob::WriteContent(int fd, const std::string& path) {
    ErrorInfo error;
    const bool ok = torrent_ && torrent_->WriteData(fd, copy_->GetSize(), &error);
    if (ok) return true;
    // Covers a missing torrent_ and a write that failed without giving a reason.
    if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: unable to write data to file \"%s\", error: %d", &name, path.c_str(),
                   error.system_error);
    const int32_t code = SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, postdownload::kErrorWriteFile);
    SetError(code, error);
    return false;
}

bool DirectPostDownloadJob::PerformThroughHandle(SyncFilesController* fc) {
    // No target folder is opened on this route, so the disk paths are set here. DisposeOldVersion
    // looks the old version up through diskTarget_ and needs it first.
    diskTarget_ = targetPath_;
    diskPartial_ = partialPath_;
    if (!DisposeOldVersion()) return true;
    const ByteVector name = fc->LogName();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const std::shared_ptr<SyncHandle> handle = bridge ? bridge->OpenHandle(targetPath_, FT_FILE) : nullptr;
    if (!handle || !handle->Open(OpenMode::Overwrite)) {
        ErrorInfo error = handle ? handle->GetLastError() : ErrorInfo();
        if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
        SetError(postdownload::kErrorCreateFile, error);
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to create file \"%s\", error: %O", &name, targetPath_.c_str(),
                       &error);
        return true;
    }
    ErrorInfo error;
    const bool written =
        torrent_ && torrent_->WriteDataWithMeta(*handle, copy_->GetSize(), copy_->GetFSMeta(*context_, copy_->GetHash()), &error);
    // Closed on success and failure alike, and before the object's times are read back by its
    // path.
    handle->Close();
    if (!written) {
        if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to write data to file \"%s\", error: %O", &name,
                       targetPath_.c_str(), &error);
        SetError(SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, postdownload::kErrorWriteFile), error);
        return true;
    }
    // The write carried the times and modes: nothing is left to apply. The
    // storage gave the object a time of its own: kept beside the entry's, so
    // the next look at the object sees no change of its.
    if (context_) copy_->ReadDiskTimes(*context_, targetPath_);
    success_ = true;
    RefreshTargetInfo();
    return true;
}

bool DirectPostDownloadJob::Perform(SyncFilesController* fc) {
    const OwnChangesScope own(*this, postdownload::kErrorCreateFile);
    // Ends the job before anything on disk has changed.
    if (own.Unrecorded()) return true;
    const ByteVector name = fc->LogName();
    if (targetRefused_) {
        SetError(postdownload::kErrorCreateFile, ErrorInfo(static_cast<int32_t>(EINVAL)));
        return true;
    }
    if (cloud_) return PerformThroughHandle(fc);
    if (!OpenTargetFolderOrFail(postdownload::kErrorCreateFile)) return true;
    // The order matters: if another spelling of the name stands in the folder, the job stops
    // before the old version is touched.
    if (RespelledFileStands(fc) || !DisposeOldVersion()) return true;
    int fd = CreateExclusive();
    if (fd < 0 && errno == EEXIST) {
        if (!MakeRoomForTarget(postdownload::kErrorMoveFileToArchive)) return true;
        // Tried once more only. If something takes the name again after room was made, the job
        // fails instead of clearing the path over and over.
        fd = CreateExclusive();
        if (fd < 0) {
            const ErrorInfo error(static_cast<int32_t>(direct_postdownload::ErrnoOr(errno)));
            SetError(postdownload::kErrorCreateFile, error);
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to create file (2) \"%s\", error: %d", &name,
                           targetPath_.c_str(), error.system_error);
            return true;
        }
    } else if (fd < 0) {
        // Any error but EEXIST says nothing about an occupied target, so no room is made for it.
        const ErrorInfo error(static_cast<int32_t>(direct_postdownload::ErrnoOr(errno)));
        SetError(postdownload::kErrorCreateFile, error);
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to create file \"%s\", error: %d", &name, targetPath_.c_str(),
                       error.system_error);
        return true;
    }
    const bool written = WriteContent(fd, targetPath_);
    ::close(fd);
    // The file was created here: half its data must not stay to be taken
    // for a local change.
    if (!written) ::unlinkat(targetDirFd_, targetName_.c_str(), 0);
    // Called for both outcomes, and only after the unlink above, because it closes the
    // targetDirFd_ that the unlink works through.
    FinishPlacement(fc, written);
    return true;
}

void DirectPostDownloadJob::FinishPlacement(SyncFilesController* fc, bool placed) {
    if (placed) {
        // Attributes that could not be written are retried later; the file is live.
        WriteAttributesOrFlag();
        success_ = true;
        // Comes after the attributes are written, so that the refresh meets the file as they left
        // it.
        RefreshTargetInfo();
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!success_ && bridge && !bridge->IsCloud()) failureInfo_ = bridge->GetFileInfo(diskTarget_, 0);
    LocalFS::CloseFd(targetDirFd_);
}

bool DirectPostDownloadJob::Complete(SyncFilesController* fc) {
    // Any run that left success_ false counts, whatever the reason. The entry may be gone by now,
    // and the base completion still runs then.
    if (SyncFileEntry* entry = GetEntry(); entry != nullptr && !success_) entry->SetDirectTorrentDownloadAttemptFailed(true);
    return FixSuffixOnFileJob::Complete(fc);
}

// ---- DirectPostDownloadWithSuffixJob

DirectPostDownloadWithSuffixJob::DirectPostDownloadWithSuffixJob(SyncFilesController* fc, SyncFileEntry* entry)
    : DirectPostDownloadJob(fc, entry) {}

DirectPostDownloadWithSuffixJob::~DirectPostDownloadWithSuffixJob() = default;

// The bytes are written in full before the old version is touched, so a failed write costs only
// the partial file. The plain job has to clear the target before its first byte.
bool DirectPostDownloadWithSuffixJob::Perform(SyncFilesController* fc) {
    const OwnChangesScope own(*this, postdownload::kErrorCantMoveSuffix);
    if (own.Unrecorded()) return true;
    const ByteVector name = fc->LogName();
    if (targetRefused_ || partialPath_.empty()) {
        SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(EINVAL)));
        return true;
    }
    if (!OpenTargetFolderOrFail(postdownload::kErrorCantMoveSuffix) || RespelledFileStands(fc)) return true;
    // With the same flags as the target's create, a link at the partial name is not written
    // through: the open fails with EEXIST and the link itself is unlinked.
    constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(diskPartial_.c_str(), kCreateFlags, 0600);
    // A stale partial file of an earlier attempt is replaced; looking for
    // one first would cost every download a path walk.
    if (fd < 0 && errno == EEXIST) {
        ::unlink(diskPartial_.c_str());
        // A second failure is final and is reported with its own errno.
        fd = ::open(diskPartial_.c_str(), kCreateFlags, 0600);
    }
    if (fd < 0) {
        const ErrorInfo error(static_cast<int32_t>(direct_postdownload::ErrnoOr(errno)));
        SetError(SyncFileEntry::ErrorStatusCodeForErrno(error.system_error, 2), error);
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to create suffix file \"%s\" for file \"%s\", error: %O", &name,
                       partialPath_.c_str(), targetPath_.c_str(), &error);
        return true;
    }
    const bool written = WriteContent(fd, diskPartial_);
    ::close(fd);
    // The partial file is this job's own: it goes whenever it is not placed.
    if (!written || !DisposeOldVersion(true)) {
        ::unlink(diskPartial_.c_str());
        return true;
    }
    // Looked up in the folder already open, not along the whole path: every
    // download asks, and nearly always nothing is there.
    if (!replacing_ && TargetOccupied() && !MakeRoomForTarget(postdownload::kErrorCantMoveSuffix)) {
        ::unlink(diskPartial_.c_str());
        return true;
    }
    // Done while the file still bears its partial name, ahead of the move that makes it visible at
    // the target.
    WriteAttributesBeforePlacing();
    ErrorInfo error;
    // replacing_ says whether the old version still stands at the target and is to be replaced by
    // this move.
    moved_ = PutInPlace(&error, replacing_);
    if (!moved_ && archiveFailed_) {
        ::unlink(diskPartial_.c_str());
        // Nothing was placed, but the call is still needed to note what a local target holds now
        // and to close the folder.
        FinishPlacement(fc, false);
        return true;
    }
    if (!moved_) {
        SetError(postdownload::kErrorCantMoveSuffix, error);
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to move suffix \"%s\" to \"%s\", error: %O", &name,
                       partialPath_.c_str(), targetPath_.c_str(), &error);
    }
    FinishPlacement(fc, moved_);
    return true;
}
