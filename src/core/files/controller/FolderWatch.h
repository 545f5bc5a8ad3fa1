#pragma once
// A folder's watch and its file-system events: registering with the folder
// scanner of the storage kind, posting path changes through it, turning each
// dispatched path into an event, bounding the live event checks, and
// deciding what the lookup of an event's path means for its entry.
//
// It asks its controller for the folder's state and calls the controller's
// virtual entry points (OnPathEvent, PostPathChange, OnFileInfoForEntry, the
// scan queueing), so a controller kind's overrides apply to the events
// handled here.
//
// Threads: core thread with the core lock held, except where noted (the
// check jobs' lookups run on the disk pool; their results come back here).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
struct FSEvent;
struct FSEventPostOptions;
struct ScanContext;

class FolderWatch {
public:
    // Overflow threshold of live event checks: 0.5 % of the tree's entries,
    // never below this.
    static constexpr int32_t kMinFSEventOverflow = 10000;

    explicit FolderWatch(SyncFilesController& fc) : fc_(fc) {}
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // ---- The watch
    bool IsRunning() const { return watchRunning; }
    // The notifier watches the root: set by the scanner's word, cleared when
    // the watch stops.
    bool IsStarted() const { return watchStarted; }
    bool AreNotificationsEnabled() const { return notificationsEnabled; }
    void SetNotificationsEnabled(bool value) { notificationsEnabled = value; }
    // Forced, or the folder's probe found notifications working.
    bool CanWatchFolder() const;
    void Start();
    void Stop();
    // The scanner's word that the notifier watches the root.
    void OnStarted();
    // Hands the notifier the path; waits for nothing here (inotify has no flush).
    void FlushFolderEvents(const std::string& fullPath);
    // heldFor > 0: a new file its custom delay holds back for that many
    // seconds more.
    void PostChange(const std::string& fullPath, bool fromFsEvent, int64_t heldFor = 0);
    void PostEntry(SyncFileEntry* entry);
    // The scanner's dispatch of a path at or under the root; 0: not processed.
    int32_t OnPath(const std::string& fullPath, bool fromFsEvent, bool eventsLost, bool announceLoss);

    // ---- Events
    // The entry of the event handling; 0: not processed. A blocked folder
    // (its database, mutex file or access error) processes none and owes a
    // scan, which starts once it is no longer blocked.
    int32_t PostFSEvent(const FSEvent& event, const FSEventPostOptions& options);
    // Claimed by the folder's own patterns (the list files reload then), else
    // the strategy decides.
    bool IsPathIgnored(const FSEvent& event);
    // Queues the check of the event's path; false when it is refused (a
    // dropped live event of a known entry leaves forceIndex on the entry).
    bool QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventPostOptions& options);
    void QueueFullIndexingCheck(SyncFileEntry* entry);
    // True when the event may be processed now; an unknown parent is posted
    // again (then the event itself when repostSelf). Given heldOnDisk, an
    // entry the path names that is held on disk under another spelling of
    // the name (the event's spelling or another) does not refuse the event:
    // heldOnDisk is set to its path on disk, to look at there (gone: the
    // item now at the event's path takes the entry over).
    bool CheckParentForFSEvent(const FSEvent& event, const ScanContext& scan, bool repostSelf,
                               std::string* heldOnDisk = nullptr);
    // The event's path names an entry held on disk under another name: logged,
    // and told as a name taken when both spell the entry's name.
    void ReportNameTaken(const FSEvent& event, const SyncFileEntry& holder);
    // With normalize_unicode_paths on: the file on disk under diskName is not
    // the holder's file, though both names normalise to the holder's name.
    bool IsNormalizedNameOfOther(const SyncFileEntry& holder, std::string_view diskName) const;
    // The entry of the event's folder whose name the event's name spells
    // another way (Unicode forms), held on disk under its own spelling;
    // null when there is none or names are not normalised.
    SyncFileEntry* FindRespelledHolder(const FSEvent& event) const;
    // The composed and decomposed spellings of a name on disk that differ
    // from it; none when names are not normalised.
    std::vector<std::string> OtherSpellings(std::string_view diskName) const;
    void OnFileInfo(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                    const std::string& complementPath, const ScanContext& scan);
    void ProcessPathUpdate(const FSEvent& event, const ScanContext& scan);
    // The old path of a rename whose new path was not taken as one: its
    // check is posted, and a folder found there then is another folder, made
    // again since, whose children are listed anew.
    void PostRenameSourceCheck(const std::string& oldPath, bool folder);
    // A folder's item checked while the folder at its path was not the one
    // the tree holds: the item's event went to the folder, whose check lists
    // a folder found there then anew.
    void NoteFolderLeft(const std::string& fullPath);
    // A path that is gone.
    void ProcessPathRemoval(const FSEvent& event);
    // The notes of events dropped while the folder was blocked go once a
    // periodic scan that started after the block has ended: it looked at
    // their paths.
    void OnFolderWorksAgain();
    void OnPeriodicScanEnded(int64_t startTick);
    // Symbolic links under ignore_symlinks and files outside the age window
    // are not taken in.
    bool ShouldProcessNewFile(const SyncFileInfo& info) const;
    // mtime: seconds of the wall clock.
    bool IsFileAgeAccepted(int64_t mtime) const;
    // A folder on a storage without folders is not removed on one failed
    // lookup. Takes the core lock.
    bool CanProcessRemovalOnFlatFS(SyncFileEntry* entry) const;
    // False for the folder root itself.
    bool IsFullPathIgnored(const std::string& fullPath) const;
    // The scanner expects an event for the path: its entry waits for it.
    void WaitFSEvent(const std::string& fullPath);
    void OnRootFolderEvent();
    bool CanTrackFileIDs() const;
    void NotifyScannerPath(const std::string& fullPath);
    void NotifyScannerPath(const FSEvent& event);

    // A file whose recorded state was taken too close to its last write for
    // size and times to show a rewrite in that second (a local version just
    // indexed, a download just placed, a lookup that found no change): its
    // content is compared once that second is over. takenFrom: the wall
    // second the state began to be taken (-1: now).
    void NoteIfRacilyClean(SyncFileEntry* entry, int64_t takenFrom);
    // Per second: the noted files whose second is over are hashed again.
    void RecheckRacilyCleanFiles();
    // The notes above are not kept across a stop: a file the run before
    // recorded in its last seconds may hide a rewrite made in its second.
    // Until the first full scan ends, a scan hands such files (recorded
    // mtime from a few seconds before that run's last database write to
    // just after it) to the content check. lastWrite -1: no run before.
    void SetPreviousRunEnd(int64_t lastWrite);
    void EndPreviousRunChecks() { previousRunFrom_ = previousRunTo_ = -1; }
    // The recorded mtimes the scan compares by content; empty when -1.
    int64_t GetPreviousRunFrom() const { return previousRunFrom_; }
    int64_t GetPreviousRunTo() const { return previousRunTo_; }
    // The file's content is compared at the next recheck. recordMayBeLost:
    // noted from the previous run's last seconds, whose record of a hash
    // already sent to peers may not have been saved.
    void NoteForContentCheck(SyncFileEntry* entry, bool recordMayBeLost = false);
    // Every file the tree holds below the folder, as above.
    void NoteFilesBelowForContentCheck(SyncFileEntry* folder);

    // Live checks of known entries; raised and lowered by the check jobs.
    int32_t GetPendingChecks() const { return pendingFSEventChecks; }
    void SetPendingChecks(int32_t count) { pendingFSEventChecks = count; }
    void OnCheckCreated() { ++pendingFSEventChecks; }
    void OnCheckDestroyed() { --pendingFSEventChecks; }
    // Live events are dropped above this many pending checks.
    static int32_t GetOverflowThreshold(int32_t entryCount);

private:
    // Drops the queued live checks of the class and of class 0, marking
    // their entries with forceIndex.
    void DropQueuedFSEventChecks(int32_t queueClass);
    void ScheduleManualFSEventsScan(const char* reason);
    bool IsManualFSEventsScanPending() const;

    SyncFilesController& fc_;
    struct RecheckNote {
        // The first second the file may be hashed in.
        int64_t due = 0;
        bool recordMayBeLost = false;
    };
    // Paths noted for a content check (one per path: a burst of notes stays
    // cheap).
    std::map<PathVectorT<std::string>, RecheckNote> racilyClean;
    // Full paths the folder the tree holds left (renamed away, or replaced
    // while its items were checked), until their check.
    std::set<std::string> leftFolders_;
    // Full paths whose events a block dropped, with the wall second of the
    // first: a removal found there later was seen then.
    std::map<std::string, int64_t> seenWhileBlocked_;
    // Core tick the last block ended at.
    int64_t unblockTick_ = 0;
    int64_t previousRunFrom_ = -1;
    int64_t previousRunTo_ = -1;
    int32_t pendingFSEventChecks = 0;
    bool notificationsEnabled = true;
    bool watchRunning = false;
    bool watchStarted = false;
};
