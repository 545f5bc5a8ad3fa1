/*
 * Takes a stream's downloaded partial file and places its content either in a "user." extended
 * attribute of the owning file or in a storage file. GetNextState gathers paths, the owner's copy
 * and the native_ choice, so that Perform can work without the live entries. Perform checks the
 * partial file, opens the owner's folder, then goes through WriteAttribute or StoreAsFile. The
 * outcome travels in success_ and storedAsFile_, which Complete turns into the entry's state.
 */
#include "core/files/jobs/FixSuffixOnStreamJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/posix/LocalFS.h"
#include "util/print/LogPrint.h"

namespace stream_postdownload {

// Keeps a failure from being reported as error 0: ErrnoOr(0) gives EIO, while ErrnoOr(ENOSPC)
// stays ENOSPC.
int ErrnoOr(int err) { return err != 0 ? err : EIO; }

}  // namespace stream_postdownload

FixSuffixOnStreamJob::FixSuffixOnStreamJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize,
                                           bool suffixSizePresent)
    : PostDownloadJob(fc, entry, suffixSize, suffixSizePresent) {}

FixSuffixOnStreamJob::~FixSuffixOnStreamJob() {
    if (ownerCopy_ != nullptr) {
        ownerCopy_->Delete();
        delete ownerCopy_;
    }
}

EntryJobState FixSuffixOnStreamJob::GetNextState(SyncFilesController* fc) {
    const EntryJobState state = PostDownloadJob::GetNextState(fc);
    SyncFileEntry* entry = GetEntry();
    SyncFileEntry* owner = entry != nullptr ? entry->GetParentFolder() : nullptr;
    // The base class decides first, and any state of its own other than PerformDisk ends as Skip
    // here. A stream without an owner or a context has nowhere to go, so it is skipped too.
    if (state != EntryJobState::PerformDisk || owner == nullptr || !context_) return EntryJobState::Skip;
    // Made once: if this method runs again, the copy still shows the owner as it was at the first
    // start, which is what Perform compares the disk with.
    if (ownerCopy_ == nullptr) ownerCopy_ = new SyncFileEntry(*owner);
    const std::string ownerDisk = fc->GetEntryDiskPath(*owner);
    // A refusal sticks once set. It is not reported here; Perform turns it into an EINVAL error
    // before touching the disk.
    targetRefused_ = targetRefused_ || !LocalFS::JoinUnderRoot(root_, RelativeOf(ownerDisk), &ownerPath_);
    streamName_ = std::string(entry->GetName());
    storagePath_ = entry->GetStreamFilePath(*context_);
    partialPath_ = entry->GetDownloadFilePath(*context_);
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    native_ = settings && settings->Get<bool>(tsid::sync_extended_attributes) && bridge && bridge->SupportsStreams();
    if (!native_) fc->Lists().InitStreamsStorage();
    return state;
}

void FixSuffixOnStreamJob::DeletePartial() {
    // A partial file that is already gone counts as deleted. Other failures are logged and do not
    // change the job's result.
    if (::unlink(partialPath_.c_str()) == 0 || errno == ENOENT) return;
    const ErrorInfo error(static_cast<int32_t>(errno));
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: failed to delete stream suffix file \"%s\", error = %O", &name,
                   partialPath_.c_str(), &error);
}

bool FixSuffixOnStreamJob::WriteAttribute(ErrorInfo* error) {
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: CopyFrom: \"%s\" \"%s\"", &name, partialPath_.c_str(), streamName_.c_str());
    if (suffixSize_ > kMaxAttributeSize) {
        // Too large for an attribute: an error, never a shortened value.
        *error = ErrorInfo(static_cast<int32_t>(E2BIG));
        return false;
    }
    size_t size = 0;
    // The size read must equal suffixSize_ exactly, so a file that was cut short or has grown
    // fails with EIO instead of being stored.
    char* data = LocalFS::ReadWholeFile(partialPath_.c_str(), &size, kMaxAttributeSize + 1);
    if (data == nullptr || size != suffixSize_) {
        *error = ErrorInfo(static_cast<int32_t>(stream_postdownload::ErrnoOr(data == nullptr ? errno : EIO)));
        std::free(data);
        return false;
    }
    // Opened relative to the folder descriptor, and O_NOFOLLOW makes the open fail if the last
    // name is a symbolic link. Read-only is enough for fsetxattr and also lets the owner be a
    // directory, which cannot be opened for writing.
    const int fd = ::openat(targetDirFd_, targetName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        const std::string attribute = "user." + streamName_;
        // Flags of 0 create the attribute or replace an existing one. A stream named tag is
        // written as user.tag.
        ok = ::fsetxattr(fd, attribute.c_str(), data, size, 0) == 0;
    }
    // errno is read before close and free, either of which may overwrite it.
    if (!ok) *error = ErrorInfo(static_cast<int32_t>(stream_postdownload::ErrnoOr(errno)));
    if (fd >= 0) ::close(fd);
    std::free(data);
    return ok;
}

bool FixSuffixOnStreamJob::StoreAsFile() {
    SyncFilesController* fc = GetController();
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: storing stream \"%s\" as file \"%s\"", &name, partialPath_.c_str(),
                   storagePath_.c_str());
    const size_t slash = storagePath_.rfind('/');
    // For /store/ab/cdef the folder is /store/ab. A path without a slash gives an empty folder,
    // which is refused below.
    const std::string folder = slash == std::string::npos ? std::string() : storagePath_.substr(0, slash);
    if (folder.empty() || (LocalFS::MakeDirectory(folder.c_str(), 0777, true) != 0)) {
        const ErrorInfo error(static_cast<int32_t>(stream_postdownload::ErrnoOr(errno)));
        LogPrintMasked(LOG_FILES, "FC[%R]: Unable to create folder \"%s\" in Streams storage, error = %O", &name,
                       folder.c_str(), &error);
        return false;
    }
    // Never replaces: the same content stored by another download stays.
    if (::link(partialPath_.c_str(), storagePath_.c_str()) == 0 || errno == EEXIST) {
        // After link both names point to the same file, so removing the partial name leaves the
        // content in place. With EEXIST the partial file is a spare copy and goes as well.
        storedAsFile_ = true;
        DeletePartial();
        return true;
    }
    const ErrorInfo error(static_cast<int32_t>(stream_postdownload::ErrnoOr(errno)));
    LogPrintMasked(LOG_FILES, "FC[%R]: failed to rename file \"%s\" into original %O", &name, storagePath_.c_str(),
                   &error);
    DeletePartial();
    return false;
}

// Returns true on each path, failures included: true means the job has finished, not that the
// stream was placed. That is told by success_, which is set at the very end.
bool FixSuffixOnStreamJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    if (targetRefused_) {
        SetError(postdownload::kErrorCantMoveSuffix, ErrorInfo(static_cast<int32_t>(EINVAL)));
        return true;
    }
    if (!CheckSuffixSize(partialPath_)) return true;
    // The file is reached through its folder opened below the root: a link
    // on the way is never followed.
    if (!OpenTargetFolder(ownerPath_)) {
        const ErrorInfo error(static_cast<int32_t>(stream_postdownload::ErrnoOr(errno)));
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing to apply stream \"%s\", its file is not reachable below the root: \"%s\", error %O",
                       &name, streamName_.c_str(), ownerPath_.c_str(), &error);
        SetError(postdownload::kErrorCantMoveSuffix, error);
        return true;
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const SyncFileInfo owner = bridge ? bridge->GetFileInfo(diskTarget_, 0) : SyncFileInfo();
    LogPrintMasked(LOG_FILES, "FC[%R]: applying stream \"%s\" to file \"%s\"", &name, partialPath_.c_str(),
                   ownerPath_.c_str());
    const bool ownerIsFolder = !owner.IsNull() && owner.IsDirectory();
    // The attribute is used only if the folder keeps streams natively and the entry is not already
    // marked as stored in a file. A marked entry goes to storage even when native_ is true.
    const bool intoOwner = native_ && !copy_->HasFlag(SyncFileEntry::streamInFile);
    // The comparison needs a regular owner whose disk info could be read. For a folder, or when
    // there is no info, the job goes straight on to the write.
    if (intoOwner && !ownerIsFolder && ownChangeTest_ && !owner.IsNull() &&
        fc->IsEntryUpdatedOnDisk(ownerCopy_, owner)) {
        // The file's own change brings its current streams when indexed.
        LogPrintMasked(LOG_FILES, "FC[%R]: file \"%s\" changed while downloading stream \"%s\", removing suffix file",
                       &name, ownerPath_.c_str(), partialPath_.c_str());
        DeletePartial();
        return true;
    }
    bool placed = false;
    if (intoOwner) {
        ErrorInfo error;
        placed = WriteAttribute(&error);
        if (!placed) {
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to write stream \"%s\" to file \"%s\", error = %O", &name,
                           streamName_.c_str(), ownerPath_.c_str(), &error);
            SetError(postdownload::kErrorCantMoveSuffix, error);
            return true;
        }
        // Writing the attribute moved the file's times: the synced ones go back.
        if (!ownerIsFolder) fc->Attributes().Write(ownerCopy_, nullptr, diskTarget_);
        // Deleted only after the attribute is written; the failing branch above returns with the
        // partial file still there.
        DeletePartial();
    } else {
        placed = StoreAsFile();
        if (!placed) return true;
    }
    success_ = true;
    RefreshTargetInfo();
    return true;
}

bool FixSuffixOnStreamJob::Complete(SyncFilesController* fc) {
    if (SyncFileEntry* entry = GetEntry(); entry != nullptr) {
        // An attribute clears the stream-in-file mark and a storage file sets it. If nothing was
        // placed, the entry's pieces go back to 0, so it no longer counts as downloaded; this
        // includes the case where the owner changed and Perform dropped the partial file without
        // an error.
        if (success_) entry->SetStreamInFile(storedAsFile_);
        else if (context_) entry->SetHavePieces(0, {}, *context_, true, false);
    }
    return PostDownloadJob::Complete(fc);
}
