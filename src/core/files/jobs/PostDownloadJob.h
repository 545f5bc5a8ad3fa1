#pragma once
// The jobs that make a finished download the live file: the common base
// (entry copy, partial-file size check, completion on the controller) and
// the job for files downloaded through a partial file.
//
// Threads: constructed, started (GetNextState) and completed on the core
// thread with the core lock held; Perform runs on one disk worker of the
// folder's drive and reads only the job's own copies (entry copy, paths,
// settings taken at start), the storage bridge and the torrent.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/FileInfo.h"

class AppliedJournal;
class FSBridgeImplBase;
class FinishedTorrent;

// Entry error statuses the post-download jobs record.
namespace postdownload {
constexpr int32_t kErrorWriteFile = 13;
constexpr int32_t kErrorMoveFileToArchive = 16;
constexpr int32_t kErrorCantMoveSuffix = 18;
constexpr int32_t kErrorCreateFile = 19;
constexpr int32_t kErrorFileUpdateCollision = 22;
// The private "lock busy" system error number.
constexpr int32_t kLockBusyErrno = 300;
constexpr uint64_t kVersioningUnit = 1048576;
// Whether a placement that failed with this system error may succeed in a few
// seconds: the path was busy, or it or the job's handle changed under the
// job while it worked.
// Full disks, permissions and read-only volumes stay as they are.
bool IsPassingError(int32_t systemError);
}  // namespace postdownload

class PostDownloadJob : public BaseEntryJob {
public:
    PostDownloadJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize, bool suffixSizePresent);
    ~PostDownloadJob() override;

    // Holds the torrent until the job is gone.
    void AttachTorrent(std::shared_ptr<FinishedTorrent> torrent) { torrent_ = std::move(torrent); }

    FCPriority GetPriority() const override { return FCPriority::High; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    // Refreshes the target information.
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    std::string GetActivityInfo() const override;

    bool Succeeded() const { return success_; }
    const SyncFileEntry::ErrorStatus& GetErrorStatus() const { return errorStatus_; }

protected:
    // Disk worker, before the target changes: the entry as it is once the
    // placement is done, with the file it leaves, is recorded. 0, or the
    // error that kept the record from the journal (its volume full, say).
    int RecordPlacement() const;
    // Disk worker, once the file is in place with its times: the same entry
    // is recorded as done, whatever becomes of the file before the save.
    void RecordPlacementDone() const;
    // The entry's row as the completion of a placement leaves it, with the
    // disk's own time where it is not the entry's (-1: none).
    void PlacedRow(ByteVector& row, int64_t diskTime) const;
    // While a Perform step acts on the target and the partial file, the
    // events it causes there are its own; at its end the partial file, and
    // a target the job placed, are settled as it leaves them (OwnChanges).
    // It records the placement first, and as done when it succeeded. A
    // placement whose record could not be written fails with failureCode
    // and the error, and the step leaves the disk as it is (Unrecorded).
    class OwnChangesScope {
    public:
        OwnChangesScope(PostDownloadJob& job, int32_t failureCode);
        ~OwnChangesScope();
        OwnChangesScope(const OwnChangesScope&) = delete;
        OwnChangesScope& operator=(const OwnChangesScope&) = delete;
        bool Unrecorded() const { return unrecorded_; }

    private:
        PostDownloadJob& job_;
        bool active_;
        bool unrecorded_ = false;
    };

    // The partial file must hold exactly the entry's size: a longer one is
    // cut to it, a shorter one fails (it is downloaded again; nothing is
    // ever padded). path is the partial file; fd, when not -1, its open
    // descriptor.
    bool CheckSuffixSize(const std::string& path, int fd = -1);
    void RefreshTargetInfo();
    void SetError(int32_t code, const ErrorInfo& error);
    // Whether the archive keeps this old version: archiving on and allowed,
    // the version no larger than the versioning size.
    bool Archives(const SyncFileInfo& info, bool allowArchive) const;
    // Archives (or, where Archives says no, lets go of) the file at the
    // target; from, when given, is its replacement, which trades places with
    // it as the archive takes it. False with the status and errno set on
    // failure, nothing traded.
    bool ArchiveOldVersion(const SyncFileInfo& info, bool allowArchive, const std::string& from = std::string());
    // Times and permission bits of the entry copy onto the target, never
    // through a final link; the status on failure.
    SyncFileEntry::ErrorStatus WriteAttributes(const std::string& path);
    // The relative path of fullPath when it lies inside the folder.
    std::string RelativeOf(const std::string& fullPath) const;
    // Opens the folder of fullPath below the root, following no link, and
    // names the item through it in diskTarget_; false with errno.
    bool OpenTargetFolder(const std::string& fullPath);

    SyncFileInfo targetInfo_;
    SyncFileInfo failureInfo_;
    std::shared_ptr<FinishedTorrent> torrent_;
    // Standalone copy taken at start; disposed with Delete.
    SyncFileEntry* copy_ = nullptr;
    bool success_ = false;
    // Where the placement is recorded before the disk changes (null: not at all).
    AppliedJournal* journal_ = nullptr;
    bool placeholders_ = true;
    // The placed file was found changed as the job settled it: the events
    // hidden while it worked may have been somebody else's change.
    bool changedWhilePlaced_ = false;
    // The wall second the disk step was set up: the placed file's state is
    // taken from then on.
    int64_t placedFrom_ = -1;
    SyncFileEntry::ErrorStatus errorStatus_;
    uint64_t suffixSize_;
    bool suffixSizePresent_;

    // Taken on the core thread at start.
    std::string root_;
    std::string targetPath_;
    std::string partialPath_;
    // Disk worker: the partial file was renamed onto the target, so nothing
    // is left at its name.
    bool partialRenamed_ = false;
    std::shared_ptr<const ShareContext> context_;
    uint64_t maxVersionedSize_ = 0;
    bool archiveEnabled_ = false;
    bool trackFileIds_ = false;
    bool inPlace_ = false;
    // The folder is a cloud root: no local tree to open, every step goes
    // through the storage's handles.
    bool cloud_ = false;
    bool archiveRestore_ = false;
    // The hash the written bytes were checked against (empty: none).
    ByteVector checkedHash_;
    bool ownChangeTest_ = true;
    // The target path was refused: it would leave the folder.
    bool targetRefused_ = false;
    // A failure sends the entry back to the download decision at once; off
    // where the failure itself says when to try again.
    bool askAgain_ = true;
    // The target's folder, held open while the job acts in it, and the target
    // named through it: a link swapped in on the way is never followed.
    int targetDirFd_ = -1;
    std::string targetName_;
    std::string diskTarget_;
    // The partial file as the job reaches it: one beside the target is named
    // through the target's folder held open; one elsewhere keeps its path.
    std::string diskPartial_;

private:
    // Core thread: lets go of the path's placing mark.
    void ReleasePlacingMark(SyncFilesController* fc);

    // The path holds JobInfoTree::kPlacing from construction until the
    // completion: no torrent loads for it meanwhile, which would write into
    // the partial file this job renames onto the target.
    PathVectorT<std::string> placingPath_;
    bool placing_ = false;
};

// A file downloaded through its partial file.
class FixSuffixOnFileJob : public PostDownloadJob {
public:
    FixSuffixOnFileJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize, bool suffixSizePresent);
    ~FixSuffixOnFileJob() override;

    const char* GetName() override { return "FixSuffixOnFileJob"; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsMoved() const { return moved_; }
    bool KeptLocalFile() const { return keptLocalFile_; }
    bool AttributesFailed() const { return attributesFailed_; }

protected:
    // One attempt; refresh: the target is looked up first.
    void MoveSuffixIntoPlace(SyncFilesController* fc, bool refresh);
    // Whether the partial file is still there to be moved; else records why not.
    bool PartialStillThere(SyncFilesController* fc);
    // The partial file's content at the target: renamed where the storage
    // can, else copied beside the target, made durable and renamed over it;
    // the partial file goes only once its content is in place. A file at the
    // target is replaced only when replaceable: looked at and let go.
    bool PutInPlace(ErrorInfo* error, bool replaceable);
    // Whether the old version at the target can be let go only once the new
    // one stands in its place: a local folder whose storage renames.
    bool CanSwapIntoPlace() const;
    // The old version at the target is archived (or let go) by
    // PutInPlace as the partial file trades places with it; where the file
    // system cannot trade, before the move as elsewhere.
    void ReplaceAfterSwap(const SyncFileInfo& version, bool archive);
    // The partial file and the target trade places in one rename; a version
    // the archive keeps is in it before the trade, one let go leaves from
    // the partial file's name after: killed at any moment, the folder holds
    // the old file or the new one. unsupported: the file system cannot
    // trade names.
    bool SwapIntoPlace(ErrorInfo* error, bool* unsupported);
    // A storage reached through its bridge alone (a cloud folder): its
    // rename, or a copy into the target made by the storage, the partial
    // file deleted once the copy is whole.
    bool PutInPlaceThroughBridge(FSBridgeImplBase& bridge, ErrorInfo* error, bool replaceable);
    // In-place torrent: the target already holds the data.
    void FinishInPlace();
    // The same on a cloud folder: the torrent's handle completes its upload.
    void FinishInPlaceThroughHandle();
    // The entry's times and modes go on the partial file before it shows
    // at the target: a program that rewrites the file the moment it appears
    // then leaves a time of its own, which tells its change from the
    // download. Where that fails they are written once the file is placed.
    void WriteAttributesBeforePlacing();
    bool WriteAttributesOrFlag();
    // Disk worker: the target is free but a file the tree has not seen
    // stands under another spelling of its name, the user's version of
    // it: the local file wins (keptLocalFile_) and its check takes the
    // entry over. A download placed beside it would refuse it for good.
    bool RespelledFileStands(SyncFilesController* fc);
    // The user's file at the target, or under another spelling of its name,
    // wins (keptLocalFile_) and its check takes the entry over. The download
    // is tried again after a passing failure's back-off, never at once: its
    // bytes are all here, and it would finish and be held back over and over
    // until that check has run.
    void KeepLocalFile();
    // Whether anything (a link too) stands at the target in its folder opened
    // below the root; an item that cannot be looked at counts as standing.
    bool TargetOccupied() const;

    bool targetRefreshed_ = false;
    // The file moved into place carried its attributes already.
    bool attributesPlaced_ = false;
    // Set by ReplaceAfterSwap.
    bool swapOld_ = false;
    bool archiveSwapped_ = false;
    SyncFileInfo swappedVersion_;
    // The old version could not be archived: the status says so.
    bool archiveFailed_ = false;
    bool moved_ = false;
    bool keptLocalFile_ = false;
    // Taken at start for a file new here on a local disk whose name has
    // other Unicode spellings: those of them that entries of its folder
    // hold, which are not the user's version of this one; and the path of
    // the spelling found on disk.
    bool lookForRespelling_ = false;
    // Its folder is small enough to list for a name that mixes the forms.
    bool listsForRespelling_ = false;
    std::vector<std::string> heldSpellings_;
    std::string respelledOnDisk_;
    bool attributesFailed_ = false;
};
