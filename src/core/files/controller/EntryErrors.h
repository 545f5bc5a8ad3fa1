#pragma once
// A folder's error statuses on its entries: added, updated and cleared with
// the listener's notices, the lock statuses a recheck records, the count of
// entries that carry any status and the count of invalidated files with the
// walk that clears them. It owns the two counts, and schedules the
// controller's tasks that recheck locked files and retry failed disk
// operations (the recheck walk it makes itself, once the strategy asks), and
// holds that retry for the folder working again or for room on its volume.
// It asks the controller for its listener, share context, tree, strategy,
// tasks and folder error.
//
// Threads: the core thread with the core lock held, except the entry count
// while a database load runs (the loading thread, before the tree is shared).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class ErrorInfo;
class SyncFileEntry;
class SyncFilesController;

class EntryErrors {
public:
    explicit EntryErrors(SyncFilesController& fc) : fc_(fc) {}
    EntryErrors(const EntryErrors&) = delete;
    EntryErrors& operator=(const EntryErrors&) = delete;

    // Adds an error status; true when it was new. The count of erroneous
    // entries and the listener follow; ACL codes are refused without ACL sync.
    bool Add(SyncFileEntry* entry, int32_t code, int32_t detail);
    // Code 0 clears all; true when something was removed.
    bool Clear(SyncFileEntry* entry, int32_t code);
    // Tells the listener of each status it drops.
    void ClearAll(SyncFileEntry* entry);
    // Code 0 with clear drops the lock statuses 1 and 2.
    void Update(SyncFileEntry* entry, int32_t code, int32_t detail, bool clear);
    void SetFromInfo(SyncFileEntry* entry, const ErrorInfo& error, bool clear);
    bool SetFSError(SyncFileEntry* entry, int32_t code) { return Add(entry, code, -1); }
    // Records (or clears) a listing failure on a folder entry (root: null).
    void SetFSError(SyncFileEntry* entry, int32_t code, const ErrorInfo& error);
    void ClearFSError(SyncFileEntry* entry, int32_t code);
    // Records a lock recheck's result on the entry: errno 13 permissions,
    // 300 busy, anything else clears both.
    void SetLockStatus(SyncFileEntry* entry, const ErrorInfo& result);

    // The walk that queues a lock recheck for every entry marked locked or
    // unreadable, replacing an earlier one; the strategy installs it.
    void CreateRecheckLockedFilesTask();
    // Schedules that walk; nothing before it exists.
    void ScheduleRecheckLockedFiles(const char* reason);
    // Forces the FixFSErrors task (now) or schedules it.
    void ScheduleFixFSErrors(const char* reason, bool now);
    // The folder has a way to it on disk again (found, or respelled): the
    // steps below it that failed for want of one go now, not at the task's
    // interval, minutes away.
    void RetryStepsBelow(const SyncFileEntry& folder, const char* reason);
    // The FixFSErrors task's run: the walk that applies pending disk
    // operations again, unless a folder error holds it back for later.
    void RunFixFSErrors();
    // The folder works again: a run that a folder error held back goes now,
    // not at the task's next interval.
    void RunFixHeldByBlock();
    // A disk step failed for want of room on the folder's volume: the retry
    // is owed to the measurement of the volume that finds room for a step
    // (RunFixHeldByRoom), often long before the task's interval.
    void HoldFixForRoom() { fixHeldByRoom_ = true; }
    bool IsFixHeldByRoom() const { return fixHeldByRoom_; }
    // The volume has that room: the retry goes now.
    void RunFixHeldByRoom();
    // Free bytes the volume has for a step that found none: the item and a
    // block or two of its folder's listing.
    static constexpr uint64_t kRoomForAStep = uint64_t{64} << 10;

    // What the disk held at an entry's path when its disk step failed: the
    // kind of item there (FT_NONE: nothing), as the step looked or, where it
    // did not, as the tree held it. Its retry finds the user's item made
    // since where another kind stands, one the watcher may not have told of
    // yet (its events dropped while the folder was blocked). Kept in memory
    // only: a retry after a restart finds none and clears its way as before.
    void NoteFailedStep(const PathVectorT<std::string>& path, int32_t kind);
    void ForgetFailedStep(const PathVectorT<std::string>& path);
    // The kind noted, or -1 when none is.
    int32_t FoundAtFailedStep(const PathVectorT<std::string>& path) const;

    // Entries that carry an error status.
    uint32_t GetErrorEntryCount() const { return errorEntryCount_; }
    // An entry gained its first error status (a loaded one, too).
    void OnErrorEntryAdded() { ++errorEntryCount_; }
    // count entries lost their last error status; the count never goes
    // below 0.
    void OnErrorEntriesGone(size_t count) {
        errorEntryCount_ -= static_cast<uint32_t>(count < errorEntryCount_ ? count : errorEntryCount_);
    }

    uint32_t GetInvalidatedCount() const { return invalidatedCount_; }
    // The invalidated count moves by delta (never below 0); notify: the
    // listener hears the new count.
    void AddInvalidatedCount(int32_t delta, bool notify);
    // The walk that clears the invalidated flag of every entry (and marks
    // created entries without content as existing), then the count; it stops
    // when the folder turns read-only again. Core thread, in slices of the
    // scheduler.
    CoTask::LazyTask UncheckInvalidatedFiles(CoUtil::Scheduler& scheduler);

private:
    SyncFilesController& fc_;
    uint32_t errorEntryCount_ = 0;
    uint32_t invalidatedCount_ = 0;
    // A FixFSErrors run found the folder blocked since it last worked.
    bool fixHeldByBlock_ = false;
    // A step found no room on the volume since the last run owed to room.
    bool fixHeldByRoom_ = false;
    // NoteFailedStep's notes; past the limit they start over, and a retry
    // without one clears its way as before.
    static constexpr size_t kMaxFailedStepNotes = 65536;
    std::map<PathVectorT<std::string>, int32_t> failedStepFound_;
};
