#pragma once
// The check of one path that a file-system event or a scan reported: the
// path (and, when gone, where its file id went; for a rename the watcher
// paired, the path the file left) is looked up on the folder's disk pool,
// and the controller decides on the core thread what the result means for
// the entry. One pending check per known path: a second check of
// the same path is dropped until the first starts.
//
// Threads: constructed, started, completed and destroyed on the core thread
// with the core lock held; Perform runs on the folder's disk pool and reads
// only the job's own copies (lookups, the parent's recorded version, the
// bridge and the mutex file taken on the core thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/FSEvent.h"
#include "fs/PVInfo.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"

class FSBridgeImplBase;
class ShareContext;
class SyncMutexFile;

class CheckFileOnFSEventJob : public IndexingJob {
public:
    CheckFileOnFSEventJob(SyncFilesController* fc, const FSEvent& event, const FSEventPostOptions& options);
    // A rename check: second is the lookup at the new location. No pending
    // mark; repost_self is set.
    CheckFileOnFSEventJob(SyncFilesController* fc, const FSEvent& event, std::shared_ptr<SyncFileInfo> second,
                          const FSEventPostOptions& options);
    ~CheckFileOnFSEventJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "CheckFileOnFSEventJob"; }
    FCPriority GetPriority() const override;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    void OnEntryResolved(SyncFilesController* fc) override;

    const FSEvent& GetEvent() const { return event_; }
    const FSEventPostOptions& GetOptions() const { return options_; }
    // A live check of a known entry: counted by the controller, dropped by
    // its overflow rule.
    bool IsLiveCheck() const { return live_; }
    bool HoldsPendingMark() const { return markHeld_; }

protected:
    enum JobFlag : uint8_t {
        kRepostParent = 1,
        kRenameCandidate = 2,
        kScannerTold = 4,
        kProceed = 8,
        kNameTaken = 16,
        // The entry named by another spelling is no longer on disk there.
        kHeldNameFree = 32,
    };
    bool HasJobFlag(JobFlag flag) const { return (jobFlags_ & flag) != 0; }
    void SetJobFlag(JobFlag flag, bool on);
    // The tree's entry and parent of the event's path, now.
    void RefreshEventEntries(SyncFilesController* fc);
    void ReleasePendingMark();
    // The complement taken from the scanner and not used goes back to it,
    // to be checked as a path of its own.
    void ReleaseComplement(SyncFilesController* fc);
    // An item under another spelling of a name whose entry left its own
    // spelling (deleted, or renamed away as in a swap through a third name)
    // is that entry's next version: as a new entry beside it, it would be
    // refused for the name or lose to the entry's deletion. False: the
    // holder is a folder still recorded on disk; the path is looked at
    // again later.
    bool TakeOverRespelledHolder(SyncFilesController* fc);
    // The entry's own spelling is gone and an item of its kind stands under
    // another: the entry renamed to that spelling while nobody watched (its
    // agent stopped), taken as the watcher's pair of paths is. True when
    // taken so.
    bool TakeRespelledRename(SyncFilesController* fc);
    // What the lookup means for the entry, decided by the controller.
    void Decide(SyncFilesController* fc);

    FSEvent event_;
    FSEventPostOptions options_;
    // The file id recorded with the entry when the job was made.
    FileID previousFileId_;
    std::shared_ptr<SyncFileInfo> second_;
    // What the scanner answered: the rename complement.
    std::string complementPath_;
    // Without file ids: the complement's lookup, for a rename the watcher
    // paired.
    std::shared_ptr<SyncFileInfo> complementInfo_;
    // The entry the path names, held on disk under another spelling: still
    // there, the path is another file of the same name once normalised;
    // gone, the path's item takes the entry over.
    std::string heldOnDisk_;
    // The entry's name has other spellings, looked up when its own is gone;
    // respelledOnDisk_ is the one found there, and respelledInfo_ its
    // lookup. Of the entry's kind, it is the entry renamed; else that item
    // was refused for the name while the entry held it, and takes the entry
    // over once the entry at entryPath_ (its tree path) left the disk.
    bool lookForRespelling_ = false;
    std::string respelledOnDisk_;
    std::shared_ptr<SyncFileInfo> respelledInfo_;
    PathVectorT<std::string> entryPath_;
    uint8_t jobFlags_ = kRenameCandidate | kProceed;
    bool live_ = false;
    bool markHeld_ = false;

    // Taken on the core thread for the disk step.
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::shared_ptr<const ShareContext> context_;
    std::shared_ptr<SyncMutexFile> mutexFile_;
    ByteVector logName_;
    bool trackFileIds_ = false;
    // The parent entry's recorded version, when the event has a parent and
    // it may be compared.
    std::optional<PVInfo> parentVersion_;
    std::string parentPath_;
    bool parentBlocked_ = false;
    // The parent is blocked only by its mark as its user's change, and is at
    // or below a folder kept for its user's items.
    bool parentKept_ = false;
    bool parentForceUpdate_ = false;
};

// The same check for one entry the controller wants looked at again for full
// indexing; it waits in the idle class.
class CheckFileForFullIndexingJob : public CheckFileOnFSEventJob {
public:
    using CheckFileOnFSEventJob::CheckFileOnFSEventJob;
    const char* GetName() override { return "CheckFileForFullIndexingJob"; }
    FCPriority GetPriority() const override { return FCPriority::Idle; }
};
