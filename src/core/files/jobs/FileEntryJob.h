#pragma once
// Brings one entry of the folder to its desired state on disk: a peer's entry
// (inserted into the tree first) or a local entry's own state. The old object
// on disk is archived or deleted, the strategy creates what is needed, and
// the tree entry, its flags and its errors follow the outcome. A failed disk
// step is not retried here: the entry keeps its pending-disk-operation flag
// for the folder's "FixFSErrors" run.
//
// Nothing a peer sends names a place on disk by itself: its names are checked
// before any path is built, its name on disk is dropped, its link targets
// must stay inside the folder, and no link on the way to the entry is
// followed.
//
// Threads: CheckUpToDate, CoPrepare and CoComplete on the core thread with the
// core lock held; CoPerform on a disk worker of the folder's drive, touching
// the tree only in the collection step of a folder's archiving, which runs on
// the core thread. That archiving shares its file moves with helpers on the
// drive's other workers; they touch only their files and the archive.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseFileEntryJob.h"
#include "fs/util/FileInfo.h"

class AppliedJournal;
class FilesControllerListener;
class PVInfo;
class ShareContext;
class SyncFileInfo;

class FileEntryJob : public BaseFileEntryJob {
public:
    // Files a deleted folder's archiving collects per step on the core thread.
    static constexpr size_t kArchiveBatch = 8192;

    FileEntryJob(SyncFilesController* fc, const SyncFileEntry& source, std::shared_ptr<SyncPeer> peer);
    ~FileEntryJob() override;

    const char* GetName() override { return "FileEntryJob"; }
    int64_t GetPreferredWorker() const override { return preferredWorker_; }
    bool ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) override;

    // The sizes of the batches a deleted folder's files were archived in.
    const std::vector<size_t>& GetArchiveBatches() const { return archiveBatches_; }

    // Why a peer's entry cannot be taken; null when it can: CheckPeerNames,
    // then CheckPeerLink.
    static const char* CheckPeerEntry(const SyncFileEntry& entry, char delimiter);
    // Names must be plain single components; such an entry cannot enter the tree.
    static const char* CheckPeerNames(const SyncFileEntry& entry, char delimiter);
    // A link's target must be relative, must not climb above the folder root
    // and must not lead to the folder holding the link or one above it (a
    // loop: *loop set, when given; such a link enters the tree but is never
    // made). Any other refused link stays out of the tree.
    static const char* CheckPeerLink(const SyncFileEntry& entry, bool* loop = nullptr);

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

    // Core thread: the copy into the tree; SKIP, PERFORM_DISK or COMPLETE.
    EntryJobState Insert(SyncFilesController* fc);
    // The peers' availability records of a file that took a remote version.
    void UpdatePeersAvailability(FilesControllerListener* listener, uint32_t remoteHavePieces, const ShareContext& ctx);
    // The entry is held as removed here with nothing recorded on disk, so an
    // item the disk shows at its path is the user's, not yet indexed: a
    // removal leaves it to the scan.
    static bool IsRemovedHere(const SyncFileEntry& entry);
    // Core thread sets it (Insert, or CoPrepare for the entry's own state),
    // the disk worker reads it.
    bool removedHere_ = false;
    // The entry is held as removed here and still records the item its
    // removal takes away: a restart after the removal's disk step, before its
    // completion was saved, finds the step still to do. Set and read as
    // removedHere_.
    static bool RecordsRemovedItem(const SyncFileEntry& entry);
    bool removalRecorded_ = false;
    // Core thread sets it (Insert), the disk worker reads it: a peer's
    // removal of this agent's own file, recorded here no earlier than the
    // removal, which the peer cannot have seen.
    bool ownRecordedSinceRemoval_ = false;
    // Core thread sets it (Insert), the disk worker reads it: the kind of a
    // folder, link or empty file the tree held as made and on disk here.
    // The tree records no disk version of these but their kind.
    int32_t kindOnDiskHere_ = FT_NONE;
    // Core thread sets it (Insert), the completion reads it: what the tree
    // held on disk at the path before the step, the kind of item or FT_NONE
    // for nothing; -1 where the entry's own step waited already.
    int32_t heldBeforeStep_ = -1;
    // Disk worker sets it, the completion reads it: what a failed step
    // leaves at the path, as heldBeforeStep_; -1 unknown.
    int32_t leftByFailure_ = -1;
    // Core thread sets it (CoPrepare of an entry whose step waits), the
    // disk worker reads it: what the path held when that step failed (see
    // EntryErrors::NoteFailedStep); -1 unknown.
    int32_t foundAtFailure_ = -1;

private:
    // How the way is cleared for a created entry, by desired and disk kind.
    enum class ClearWay : uint8_t { kKeep, kArchiveFile, kArchiveFolder, kDelete, kTakeDisk };

    struct ArchiveRecord {
        std::string relativePath;
        ByteVector key;
        uint64_t size = 0;
    };

    bool NeedsDiskWork(SyncFilesController* fc);
    // Core thread, after the insertion: a download of the old version is
    // loaded and takes the inserted entry as its own, the same content with
    // more known of it (its hash, a newer owner time); its pieces and temp
    // files then stay.
    bool HandEntryToLoadedDownload(SyncFilesController* fc);
    // Core thread: the loaded download of the local entry stops before its
    // temp files go, so that nothing writes into a removed file, and ends
    // its upload into the file in place; without one, the upload that an
    // unloaded download kept for a resume ends.
    void StopLoadedDownload(SyncFilesController* fc);
    bool ShouldDeleteTempFiles(SyncFilesController* fc) const;
    // modeAside: a file's mode is left out of the comparison.
    bool HasDesiredStateOnDisk(SyncFilesController* fc, const PVInfo& known, bool modeAside = false) const;
    // The peer's otime moves our event ids only while it is not ahead of now.
    void FollowPeerEventId(SyncFilesController* fc);
    // The entry's parent folders on disk are real folders below the root:
    // 0, or errno (ELOOP / ENOTDIR for a link on the way).
    int CheckParentsOnDisk(SyncFilesController* fc) const;
    SyncFileInfo Lookup(SyncFilesController* fc) const;
    CoTask::EagerTask ApplyCreated(SyncFilesController* fc, CoUtil::Scheduler& scheduler);
    CoTask::EagerTask ApplyDeleted(SyncFilesController* fc, CoUtil::Scheduler& scheduler);
    // Every file below the copy's folder to the archive, each on its own,
    // and this agent's own links and empty files the peer saw removed, then
    // the folder itself; a file the archive refused fails the step.
    CoTask::EagerTask ArchiveFolder(SyncFilesController* fc, bool& result, CoUtil::Scheduler& scheduler);
    // Core thread: the peers' removals queued behind this job, by path; the
    // entries live until the core thread runs other work.
    std::map<std::string, const SyncFileEntry*> QueuedRemovals(SyncFilesController* fc) const;
    // Files of one deleted folder moved between two scheduler steps: by the
    // job's own worker and by helpers on the drive's other workers.
    struct ArchiveChunk;
    // A link or an empty file of this agent's own below the folder, as the
    // tree recorded it when the walk's batch was collected.
    struct ItemWithoutBytes;
    static bool MoveFileToArchive(SyncFilesController* fc, const ArchiveRecord& record);
    bool ArchiveDiskFile(SyncFilesController* fc, const SyncFileInfo& info);
    int DeleteOnDisk(SyncFilesController* fc) const;
    // A deleted stream copy: its extended attribute removed from the file
    // when its size is still the one the tree knew.
    void RemoveStream(SyncFilesController* fc);
    // The job's copy becomes the tree entry as it is now.
    void CopyLocal();
    // Disk worker: the file already holds the copy's bytes; its times are
    // written and the version taken without a download.
    void TakeDiskContent(SyncFilesController* fc);
    // Disk worker: the file takes the copy's mode, unless its mode is one
    // the tree has not seen; false when the job ends there.
    bool TakeMode(SyncFilesController* fc, const SyncFileInfo& info);
    // Disk worker, the step's change to the item made: the watcher takes
    // the item as it is now for the job's own. A mode that is neither the
    // copy's nor the one found before the step was set by its user after
    // the job's and before that settle: its events would be hidden and the
    // change wait for the next full scan, so nothing is hidden and the item
    // is looked at once the job is over.
    void SettleOwnChange(SyncFilesController* fc, const SyncFileInfo& before);
    // Disk worker: the file takes the copy's times where it lacks them;
    // false, the error set, when they could not be written.
    bool TakeTimes(SyncFilesController* fc, const SyncFileInfo& info);
    // Disk worker: this agent's unhashed version, which no peer serves, is
    // taken as it stood here; the check of the path that follows records
    // what the disk holds (instead names that in the log).
    void GiveUpUnserved(const ByteVector& name, const ShareContext& ctx, const char* instead);
    // Disk worker: the row of the version just taken goes to the journal.
    void RecordTakenContent(const ShareContext& ctx);
    // Disk worker: the row of the peer's file whose way is about to be
    // cleared goes to the journal; the error when the journal refused it.
    int RecordClearedWay(const ShareContext& ctx);

    std::string fullPath_;
    std::string relativePath_;
    std::string rootPath_;
    // An item new here, or gone from under the spelling its name on disk
    // gives: a user's item the tree has not seen yet may stand under
    // another Unicode spelling of the name.
    bool lookForRespelling_ = false;
    // Its folder is small enough to list for a name that mixes the forms.
    bool listsForRespelling_ = false;
    FileID fileId_;
    std::shared_ptr<SyncFileInfo> diskInfo_;
    std::vector<size_t> archiveBatches_;
    // The files the removal of a folder took to the archive, by tree path,
    // when the walk kept the folder for the user's new items.
    std::vector<PathVectorT<std::string>> archivedFromKept_;
    // The folder the removal's walk kept, as the disk holds it after the walk.
    SyncFileInfo keptFolder_;
    uint64_t previousHavePieces_ = 0;
    // The always-available mark when the copy was taken: a change the user
    // makes while the job runs is not undone by the copy.
    bool alwaysSelectedAtCopy_ = false;
    bool postEvent_ = false;
    bool postParentEvent_ = false;
    bool wasNew_ = false;
    bool discardTempFiles_ = false;
    bool tempFilesDeleted_ = false;
    // Core thread sets it (Insert), the disk worker reads it.
    bool keptByDownload_ = false;
    // Core thread sets it (Insert), the disk worker reads it and clears it
    // when the file changed since its hash: the local file has the remote
    // version's bytes, or differs from the version by its mode alone.
    bool takesDiskContent_ = false;
    // Disk worker sets it, the completion reads it: the file taken for the
    // version's bytes changed on disk since they were hashed.
    bool diskChanged_ = false;
    // Core thread sets it (Insert), the disk worker may set it from its
    // lookup: the folder or empty file on disk, which hold no bytes to
    // tell versions apart, or the file that differs from the version by
    // its mode alone, is to take the version's mode.
    bool modeToApply_ = false;
    // Core thread sets them (Insert), the disk worker reads them: the file
    // differs from the version by its mode alone, and the mode the tree
    // recorded of it here.
    bool modeAlone_ = false;
    uint32_t permHere_ = 0;
    // Core thread sets it (Insert), the completion reads it: the hash of the
    // bytes a version with no hash yet was taken for.
    ByteVector heldHash_;
    // Core thread sets it as the job leaves for the disk, the disk worker
    // reads it: the folder's error then, read without the core lock there,
    // which every worker would otherwise take from the core thread per job.
    bool folderErrorAtStart_ = false;
    // The entry's row went to the journal before the disk step (core thread,
    // or the disk worker before it clears a file's way).
    bool recordedBeforeStep_ = false;
    // Core thread sets it as the job leaves for the disk: the error that
    // kept the removal's or folder's row from the journal (0: none); the
    // disk worker then takes no step.
    int unrecordedStep_ = 0;
    // Core thread sets it as the job leaves for the disk: where a version
    // taken from the disk's content is recorded. The disk worker sets
    // takenRecorded_ once it did, the completion reads it.
    AppliedJournal* journal_ = nullptr;
    bool takenRecorded_ = false;
    bool takenUnrecorded_ = false;
    // Core thread sets it as the job leaves for the disk: where a file whose
    // way a folder or link is to clear is recorded.
    AppliedJournal* wayJournal_ = nullptr;
    int64_t preferredWorker_ = -1;
};
