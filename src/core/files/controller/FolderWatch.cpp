// A folder's watch and its file-system events: the watch registered with the
// folder scanner, path changes posted through it, events checked under the
// overflow rule, and the lookups of their paths decided.
#include "core/files/controller/FolderWatch.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/CalcMetadataJob.h"
#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/files/scan/ScanTreeForFSEventsJob.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferErrorKinds.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/TextForms.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// This one limit bounds both leftFolders_ and seenWhileBlocked_: an insert that finds 4096 entries
// empties the whole container first, so neither needs an order of eviction.
constexpr size_t kMaxLeftFolders = 4096;

// The fallback counts only when there is no settings object at all; otherwise the result of Get is
// returned as it is.
template <class T>
T FolderWatchSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

constexpr const char* kOverflowReason = "queue overflow";
constexpr const char* kBlockedEventsReason = "fs events while blocked";

// A message, a system error or a status outside 2xx.
bool LookupHasError(const SyncFileInfo& info) {
    const ErrorInfo& error = info.GetError();
    // A status of 0 is below 200 and so counts as an error; a status from 200 to 299 with no
    // message and no system error passes.
    return error.system_error != 0 || !error.message.empty() || error.http_status < 200 || error.http_status > 299;
}

// The path is there, only unreadable: neither missing nor below a file.
bool LookupSaysExists(const SyncFileInfo& info) {
    // Anything but these three codes reads as present, 0 included, so a lookup that failed with
    // just a message or a bad status also counts as there. EACCES gives true, ENOENT gives false.
    const int32_t e = info.GetError().system_error;
    return e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG;
}

bool IsFolderEntry(const SyncFileEntry* entry) { return entry != nullptr && entry->IsFolder(); }

// The scan is a periodic scan that still runs.
bool IsRunningPeriodicScan(const ScanContext& scan) {
    // A scan without shared state is not periodic; the pointer is tested first, so callers may
    // pass a default ScanContext.
    return scan.state && scan.state->periodic && scan.state->GetStatus() == SharedScanState::kRunning;
}

// check_on_worker makes PostFSEvent queue a check instead of acting at once. repostSelf travels
// with the event and decides whether CheckParentForFSEvent may post that event once more, which is
// how a chain of reposts ends.
FSEventPostOptions RepostOptions(const ScanContext& scan, bool repostSelf) {
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = repostSelf ? 1 : 0;
    options.verify_removal = 1;
    options.scan = scan;
    return options;
}

void LogFSEventLookup(const ByteVector& name, const SyncFileInfo& info, const char* label) {
    // Held in a local so that the c_str() handed to the log stays valid for the whole call.
    const std::string id = info.GetFileID().ToString();
    const int time = static_cast<int>(info.GetModificationTime());
    const uint64_t size = info.GetSize();
    const int type = static_cast<int>(info.GetFileType());
    if (LookupHasError(info)) {
        const ErrorInfo& error = info.GetError();
        LogPrintMasked(LOG_FILES, "FC[%R]: %s for entry \"%s\" t:%d s:%Lu id:%s type:%d error:%O", &name, label,
                       info.GetPath().c_str(), time, size, id.c_str(), type, &error);
    } else {
        LogPrintMasked(LOG_FILES, "FC[%R]: %s for entry \"%s\" t:%d s:%Lu id:%s type:%d", &name, label,
                       info.GetPath().c_str(), time, size, id.c_str(), type);
    }
}

// Its pieces leave the torrent layer: the file is read again.
void UnregisterChangedFile(SyncFileEntry* entry, const char* reason) {
    // An entry outside the tree, one without file content or one without the indexed flag is left
    // alone, so callers pass whatever entry they have without testing it first.
    if (entry->IsInTree() && entry->IsFileWithContent() && entry->HasFlag(SyncFileEntry::indexed))
        entry->UnregisterTorrents(reason);
}

}  // namespace

// ---- The watch

bool FolderWatch::CanWatchFolder() const {
    // The force setting is read before the probe, so it turns the watch on even where the probe
    // says notifications are not supported.
    if (FolderWatchSetting<bool>(fc_.settings, tsid::force_file_system_notifications, false)) return true;
    // No probe yet reads as working notifications.
    return !fc_.shareContext->probes || fc_.shareContext->probes->IsFolderNotifySupported();
}

void FolderWatch::Start() {
    // Calling again while the watch runs does nothing, and a folder not yet started or already
    // stopping gets no watch.
    if (fc_.IsStopping() || !fc_.started || watchRunning || !notificationsEnabled) return;
    if (!FolderWatchSetting<bool>(fc_.settings, tsid::enable_file_system_notifications, true)) return;
    const std::shared_ptr<SyncFolderScanner> scanner = fc_.GetFolderScanner();
    if (!scanner) return;
    if (!CanWatchFolder()) {
        const ByteVector name = fc_.LogName();
        const std::string fsType = fc_.shareContext->probes ? fc_.shareContext->probes->GetFileSystemType() : std::string();
        LogPrintMasked(LOG_FILES, "FC[%R]: Folder notify not supported. Path=%s. Filesystem type: %s", &name,
                       fc_.path.c_str(), fsType.c_str());
        // watchRunning stays false here, so PostChange goes round the scanner and hands each path
        // straight to OnPathEvent.
        return;
    }
    // The scanner gets its own copy of the path and a shared pointer to the controller; Stop
    // removes it by that same controller. The last argument is true when the folder may not use
    // periodic scans.
    scanner->AddController(std::string(fc_.path), fc_.shared_from_this(), !fc_.IsPeriodicScanAllowed());
    // Set before FlushFolderEvents, which returns at once while the watch is not running.
    watchRunning = true;
    // Under a root already watched there is nothing to wait for.
    watchStarted = scanner->IsWatchStarted(fc_.path);
    FlushFolderEvents(fc_.GetPrefsFolderPath());
}

void FolderWatch::Stop() {
    // A folder without a watch stays as it is, so a second call does not run the waiting scans
    // again.
    if (!watchRunning) return;
    if (const std::shared_ptr<SyncFolderScanner> scanner = fc_.GetFolderScanner())
        scanner->RemoveController(fc_.shared_from_this());
    // Both flags drop before the waiting scans run, so what they trigger already sees a folder
    // without a watch.
    watchRunning = false;
    watchStarted = false;
    // No watch to wait for any more.
    fc_.scans.RunAwaitingWatch();
}

void FolderWatch::OnStarted() {
    // Just the first call on a running watch releases the waiting scans. A call after Stop, or one
    // for a watch that Start already found started, is dropped.
    if (!watchRunning || watchStarted) return;
    watchStarted = true;
    fc_.scans.RunAwaitingWatch();
}

void FolderWatch::FlushFolderEvents(const std::string& fullPath) {
    if (!watchRunning) return;
    const std::shared_ptr<SyncFolderScanner> scanner = fc_.GetFolderScanner();
    // The inotify watcher has no flush and hands back no completion.
    if (!scanner || scanner->GetNotifier() == nullptr) return;
    (void)fullPath;
}

// Takes one of three routes: to OnPathEvent without a watch, to the scanner's held paths when
// heldFor is positive, otherwise to the scanner as a path event. A hold has no effect without a
// watch, since the path is then handed on at once.
void FolderWatch::PostChange(const std::string& fullPath, bool fromFsEvent, int64_t heldFor) {
    if (!notificationsEnabled) return;
    if (!watchRunning) {
        fc_.OnPathEvent(fullPath, fromFsEvent, false, false);
        return;
    }
    const std::shared_ptr<SyncFolderScanner> scanner = fc_.GetFolderScanner();
    if (!scanner) return;
    // PostHeldPath gets the path and the time but not fromFsEvent, so that flag is lost for a held
    // path.
    if (heldFor > 0) scanner->PostHeldPath(fullPath, heldFor);
    else scanner->PostPathEvent(fullPath, fromFsEvent);
}

void FolderWatch::PostEntry(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    // A stream has no watched path of its own here, so the change is posted for the entry that
    // holds it. A stream entry without a parent is posted under its own path.
    SyncFileEntry* file = entry->GetType() == FT_STREAM && entry->GetParent() != nullptr ? entry->GetParent() : entry;
    fc_.PostPathChange(fc_.GetFullPath(file->GetPath()), false);
}

// Turns one path from the watch into an event, or into a rescan when the path is the root and
// events were lost. Returns 1 when a check job was queued, otherwise 0.
int32_t FolderWatch::OnPath(const std::string& fullPath, bool fromFsEvent, bool eventsLost,
                            bool announceLoss) {
    if (eventsLost && announceLoss) {
        if (const std::shared_ptr<ErrorHandler> reporter = fc_.errorSource.lock())
            reporter->AddError(std::make_shared<TransferErrorLostFSNotifications>(fullPath));
    }
    // Every path handed here lies at or under the root.
    if (fullPath.size() <= fc_.path.size()) {
        // A path no longer than the root is the root: "/d/s" has 4 bytes and "/d/s/a" has 6. An
        // event for the root with nothing lost asks for no work.
        if (!eventsLost) return 0;
        const ByteVector name = fc_.LogName();
        // With the subtree setting off, a scan of the root is queued at once, ahead of other work.
        // With it on, the loss leads at most to a forced periodic scan, and with the rescan
        // setting off as well to nothing beyond the report above.
        if (!FolderWatchSetting<bool>(fc_.settings, tsid::file_system_notifications_use_system_watch_subtree, true)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: will scan root folder, events lost", &name);
            QueueJobParams params;
            params.front = true;
            fc_.QueueScanFolder(fc_.path, ScanContext(), params);
        } else if (FolderWatchSetting<bool>(fc_.settings, tsid::force_full_rescan_on_lost_file_events, false)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: will force next periodic scan, events lost", &name);
            fc_.ForceNextPeriodicScan("lost fs events");
        }
        return 0;
    }
    FSEvent event(fullPath, fc_);
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.from_scanner = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    // Both flags travel in the scan context to OnFileInfo, where from_fs_event lets the pending
    // mark be cleared and events_lost makes an unchanged folder be scanned.
    options.scan.from_fs_event = fromFsEvent ? 1 : 0;
    options.scan.events_lost = eventsLost ? 1 : 0;
    options.scan.recursive = 1;
    const int32_t result = PostFSEvent(event, options);
    // A result of 0 means no check job will come and clear the mark set by WaitFSEvent, so it is
    // cleared here and the listener told. Without this the entry could go on waiting for an event
    // that has already been spent.
    if (result == 0 && event.entry != nullptr && event.entry->HasFlag(SyncFileEntry::pendingFSEvent)) {
        event.entry->SetFlag(SyncFileEntry::pendingFSEvent, false);
        fc_.listener->OnEntryStatusChanged(event.entry);
    }
    return result;
}

// The gate that events pass before they are checked: folder error, ignore rules, strategy, then
// the queue or the direct path. It returns 1 only when a check job was queued; 0 covers dropped
// events as well as those handled on the spot.
int32_t FolderWatch::PostFSEvent(const FSEvent& event, const FSEventPostOptions& options) {
    if (fc_.GetFolderError(false) != 0) {
        // The event goes, and the change with it unless a scan finds it: the
        // scan owed here starts once the folder works again.
        if (fc_.scans.OweScanAfterBlock(kBlockedEventsReason)) {
            const ByteVector name = fc_.LogName();
            LogPrintMasked(LOG_FILES, "FC[%R]: dropping fs events while the folder is blocked, will scan it after",
                           &name);
        }
        if (options.scan.from_fs_event != 0) {
            if (seenWhileBlocked_.size() >= kMaxLeftFolders) seenWhileBlocked_.clear();
            // emplace keeps an existing note, so several events for one path during the block
            // leave the time of the first. ProcessPathRemoval later uses that time as the moment
            // the removal was seen.
            seenWhileBlocked_.emplace(event.path, CoreWallNow.load(std::memory_order_relaxed));
        }
        return 0;
    }
    // The root ACL entry's own scan comes with ACL sync; not built yet.
    const bool ignored = options.ignored_set ? options.ignored != 0
                         : event.entry != nullptr ? event.entry->HasFlag(SyncFileEntry::ignored)
                                                  : IsPathIgnored(event);
    // The caller's verdict wins when ignored_set is on, then the flag of a known entry. Just a
    // path without an entry is matched against the lists, and that match can itself rebuild them.
    if (ignored) return 0;
    if (fc_.strategy) {
        const NewEntryJobContext context = NewEntryJobContext::Of(event);
        // A live event is the one a waiting entry waits for.
        if (!fc_.strategy->ShouldScanAcl(context, options.scan.forced != 0 || options.scan.from_fs_event != 0)) return 0;
    }
    // The direct path below needs a lookup already made, no live event and no wish for a worker;
    // if one of these fails, a job reads the disk first.
    if (!event.info || options.scan.from_fs_event || options.check_on_worker)
        return QueueCheckFileOnFSEvent(event, options) ? 1 : 0;
    // No second lookup and no complement path exist on this route, so it passes empty ones. When
    // the parent check says no, it has already reported the clash or posted the events that are
    // needed.
    if (CheckParentForFSEvent(event, options.scan, options.repost_self != 0))
        fc_.OnFileInfoForEntry(event, SyncFileInfo(), true, std::string(), options.scan);
    return 0;
}

// This query has a side effect: an event for one of the two list files rebuilds that list.
// IsFullPathIgnored answers a similar question without touching them.
bool FolderWatch::IsPathIgnored(const FSEvent& event) {
    const std::string& relative = event.relPath.GetPath();
    SyncIgnoreList* ignoreList = fc_.lists.GetIgnoreList();
    // The strategy is asked only when there is no ignore list or the path is not internal to it;
    // an internal path is ignored whatever the strategy says.
    if (!ignoreList || !ignoreList->IsInternalMatch(relative)) {
        return fc_.strategy && fc_.strategy->IsFileIgnored(std::string_view(event.path));
    }
    // The empty path is tested because back() needs at least one component.
    const std::string_view last = event.relPath.empty() ? std::string_view() : std::string_view(event.relPath.back());
    if (last == "IgnoreList") ignoreList->Rebuild(true);
    else if (last == "StreamsList" && fc_.lists.GetStreamList()) fc_.lists.GetStreamList()->Rebuild(true);
    return true;
}

// ---- Events

int32_t FolderWatch::GetOverflowThreshold(int32_t entryCount) {
    // Half a percent of the entries, rounded down: 200,000 entries give 1000 and 399 give 1. The
    // value is used only where it is above kMinFSEventOverflow; otherwise that minimum is
    // returned.
    const int32_t scaled = static_cast<int32_t>(static_cast<double>(entryCount) * 0.005);
    return scaled < kMinFSEventOverflow + 1 ? kMinFSEventOverflow : scaled;
}

bool FolderWatch::IsManualFSEventsScanPending() const {
    return fc_.tasks && fc_.tasks->manualFSEventsScan && fc_.tasks->manualFSEventsScan->IsPending();
}

void FolderWatch::ScheduleManualFSEventsScan(const char* reason) {
    // Without a task set or this task the request is silently dropped, which matches
    // IsManualFSEventsScanPending saying false in that case.
    if (fc_.tasks && fc_.tasks->manualFSEventsScan) fc_.tasks->manualFSEventsScan->Schedule(reason);
}

// Replaces queued checks of known files by a forceIndex mark on their entries, so that one walk
// over the tree can take over from many jobs.
void FolderWatch::DropQueuedFSEventChecks(int32_t queueClass) {
    const int32_t classes[2] = {queueClass, static_cast<int32_t>(FCPriority::Idle)};
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t c = classes[i];
        // The given class may lie outside the queue range and is then skipped. When it is Idle
        // itself, the second round is skipped so the same queue is not gone through twice.
        if (c < 0 || c >= SyncFilesController::kQueueClasses || (i == 1 && c == classes[0])) continue;
        fc_.jobQueue.DropQueuedIf(c, [&](BaseEntryJob& job) {
            auto* check = dynamic_cast<CheckFileOnFSEventJob*>(&job);
            // Jobs of another kind, and checks not caused by a live event, stay in the queue.
            if (check == nullptr || check->GetOptions().scan.from_fs_event == 0) return false;
            // The entry is looked up by path now, not taken from the job's event, since the tree
            // may have changed while the job was waiting.
            SyncFileEntry* entry = fc_.FindEntryByPathVector(check->GetEvent().relPath);
            // A check for a path without an entry has to stay: there is nothing to put the mark
            // on, so the walk over the tree could not find it.
            if (entry == nullptr) return false;
            entry->SetFlag(SyncFileEntry::forceIndex, true);
            return true;
        });
    }
}

// Applies one of three tests before queuing: the overflow rule for a known entry, a known parent
// when the strategy is nonzero, or else a scanned ancestor for a new path. True means the job was
// queued.
bool FolderWatch::QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventPostOptions& options) {
    const ByteVector name = fc_.LogName();
    const std::string relative = event.relPath.GetPath();
    const int relLength = static_cast<int>(relative.size());
    if (event.entry != nullptr) {
        if (options.scan.from_fs_event != 0) {
            const bool scanPending = IsManualFSEventsScanPending();
            // The comparison is strict: with a threshold of 1000, an event still passes at 1000
            // pending checks and is turned away at 1001. A scan already pending turns away live
            // events for known entries whatever the count.
            if (pendingFSEventChecks >
                    GetOverflowThreshold(fc_.tree ? static_cast<int32_t>(fc_.tree->GetEntryCount()) : 0) || scanPending) {
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ignoring an fs event for \"%.*s\" due to an indexing queue overflow", &name,
                               relLength, relative.data());
                // The mark stands in for the refused event; without it the change would not be
                // picked up by the walk.
                event.entry->SetFlag(SyncFileEntry::forceIndex, true);
                // The entries marked so far are found by the pending walk.
                if (scanPending) return false;
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: will drop pending fs events for known files due to an indexing queue overflow",
                               &name);
                DropQueuedFSEventChecks(static_cast<int32_t>(options.scan.FileJobClass()));
                // Scheduled after the marks are set, so the walk finds this entry and those whose
                // checks were just dropped.
                ScheduleManualFSEventsScan(kOverflowReason);
                return false;
            }
        }
    } else if (fc_.strategy && fc_.strategy->GetStrategy() != 0) {
        // Without a parent entry in the tree the event is dropped, not held, and no event is
        // posted for the parent.
        if (event.parent == nullptr) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring an fs event for \"%.*s\", no parent (R/O)", &name, relLength,
                           relative.data());
            return false;
        }
    } else {
        SyncFileEntry* ancestor = event.parent;
        if (ancestor == nullptr && fc_.tree) {
            // The deepest entry that exists along the path.
            SyncFileEntry* at = &fc_.tree->Root();
            ancestor = at;
            // The last component is left out, as it is the item itself. For a/b/c with only a in
            // the tree, the first round finds a, the second misses b and stops, and a remains the
            // ancestor.
            for (size_t i = 0; i + 1 < event.relPath.Size(); ++i) {
                const FileEntryArray* children = at->GetChildrenArray();
                at = children != nullptr ? children->Find(event.relPath[i]) : nullptr;
                if (at == nullptr) break;
                ancestor = at;
            }
        }
        // The root is a folder whatever its record's type.
        const bool scanned = ancestor == fc_.GetRootEntry() ? !ancestor->HasFlag(SyncFileEntry::scanNotCompleted)
                                                        : ancestor != nullptr && ancestor->IsScanCompleted();
        // A folder still being scanned for the first time has its listing ahead of it or under
        // way, so a separate check is not queued. With neither parent nor tree there is no
        // ancestor to ask, and the event goes on to the queue.
        if (ancestor != nullptr && !scanned) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring an fs event for \"%.*s\", parent folder was not yet scanned",
                           &name, relLength, relative.data());
            return false;
        }
    }
    fc_.QueueDefaultJob(std::make_unique<CheckFileOnFSEventJob>(&fc_, event, options), QueueJobParams());
    return true;
}

// Queues its job without going through PostFSEvent, so the folder error, ignore rules and overflow
// threshold are not tested here. from_fs_event is left unset, which also keeps
// DropQueuedFSEventChecks from removing the check.
void FolderWatch::QueueFullIndexingCheck(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan.recursive = 1;
    fc_.QueueDefaultJob(std::make_unique<CheckFileForFullIndexingJob>(&fc_, FSEvent(entry, fc_), options),
                    QueueJobParams());
}

// Says whether an event may go on. False means it is ignored, its name is taken, or its parent is
// unknown and events were posted instead. A caller that passes heldOnDisk gets true for a clash of
// two spellings, with the holder's full path in the string.
bool FolderWatch::CheckParentForFSEvent(const FSEvent& event, const ScanContext& scan, bool repostSelf,
                                        std::string* heldOnDisk) {
    if (event.entry != nullptr ? event.entry->HasFlag(SyncFileEntry::ignored) : IsPathIgnored(event)) return false;
    const ByteVector name = fc_.LogName();
    if (fc_.strategy && fc_.strategy->ShouldProcessFileInfo(NewEntryJobContext::Of(event))) {
        // A known entry holds its own name and the root has none to clash, so neither needs the
        // search among siblings.
        if (event.entry != nullptr || event.relPath.IsEmpty()) return true;
        const SyncFileEntry* folder = event.parent != nullptr ? event.parent : fc_.GetRootEntry();
        const FileEntryArray* children = folder != nullptr ? folder->GetChildrenArray() : nullptr;
        // The event carries no entry, yet the tree may hold one of that name under the parent, so
        // the children are asked directly.
        const SyncFileEntry* child = children != nullptr ? children->Find(event.relPath.back()) : nullptr;
        if (child == nullptr && heldOnDisk != nullptr) child = FindRespelledHolder(event);
        // An entry that is not on disk does not hold the name, so an item found on disk may take
        // it.
        if (child == nullptr || !child->ExistsOnDisk(true)) return true;
        if (heldOnDisk != nullptr && IsNormalizedNameOfOther(*child, event.relPath.back())) {
            *heldOnDisk = child->GetFullPath();
            return true;
        }
        ReportNameTaken(event, *child);
        return false;
    }
    const std::string parentPath = fc_.GetFullPath(event.relPath.GetParentPV().GetPath());
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for parent, "
                   "self_repost = %d",
                   &name, event.path.c_str(), repostSelf ? 1 : 0);
    // The parent goes first so that its check is queued ahead of the item's. For a/b/c with only a
    // known, a/b is posted, then a/b/c. The parent may repost itself, so the search can climb
    // until it meets a known folder.
    PostFSEvent(FSEvent(parentPath, fc_), RepostOptions(scan, true));
    // Posted with repost_self off: if the parent is still unknown at the next check, the parent is
    // posted again but this event is not, which keeps it from circling.
    if (repostSelf) PostFSEvent(event, RepostOptions(scan, false));
    return false;
}

void FolderWatch::ReportNameTaken(const FSEvent& event, const SyncFileEntry& holder) {
    const ByteVector name = fc_.LogName();
    // Kept in a local because the log call takes a pointer to the formatted path.
    const auto holderPath = holder.GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: Won't process entry with path \"%s\" - it conflicts with existing entry %O",
                   &name, event.path.c_str(), holderPath.get());
    // The listener hears just of clashes between two spellings; a plain clash of equal names ends
    // with the log line.
    if (IsNormalizedNameOfOther(holder, event.relPath.back())) fc_.GetListener()->OnNormalizedNameTaken(event.relPath);
}

// True when the holder and diskName are two different byte strings on disk that both normalize to
// the holder's tree name. With the tree name U+00E9, a holder stored as e plus U+0301 and a
// diskName of U+00E9 match.
bool FolderWatch::IsNormalizedNameOfOther(const SyncFileEntry& holder, std::string_view diskName) const {
    if (!fc_.settings || !fc_.settings->Get<bool>(tsid::normalize_unicode_paths) || holder.HasAbsoluteNameOnDisk()) return false;
    const std::string held(holder.GetNameOnDiskOrNameView());
    // Equal bytes are the same name on disk, so this is the holder itself and not a second item.
    if (held == diskName) return false;
    const std::string_view treeName = holder.GetName();
    return NormalizeNfc(held) == treeName && NormalizeNfc(std::string(diskName)) == treeName;
}

// Covers the clash a plain search misses: the disk name e plus U+0301 is not found among the
// children, but its composed form U+00E9 may be. It returns null when the setting is off, the path
// is the root or no such holder exists.
SyncFileEntry* FolderWatch::FindRespelledHolder(const FSEvent& event) const {
    if (event.relPath.IsEmpty() || !fc_.settings || !fc_.settings->Get<bool>(tsid::normalize_unicode_paths))
        return nullptr;
    const SyncFileEntry* folder = event.parent != nullptr ? event.parent : fc_.GetRootEntry();
    const FileEntryArray* children = folder != nullptr ? folder->GetChildrenArray() : nullptr;
    if (children == nullptr) return nullptr;
    const std::string_view diskName = event.relPath.back();
    SyncFileEntry* holder = children->Find(NormalizeNfc(std::string(diskName)));
    // The holder must itself be stored under another spelling; one whose disk name has the same
    // bytes is not a clash.
    return holder != nullptr && IsNormalizedNameOfOther(*holder, diskName) ? holder : nullptr;
}

// Lists the composed and decomposed forms that differ from the given name, two at most. It is
// empty when normalization is off, so callers read an empty list as no possible clash.
std::vector<std::string> FolderWatch::OtherSpellings(std::string_view diskName) const {
    std::vector<std::string> spellings;
    if (!fc_.settings || !fc_.settings->Get<bool>(tsid::normalize_unicode_paths)) return spellings;
    // Every form of a name of ASCII bytes is that name: no copy, no lookup.
    if (std::all_of(diskName.begin(), diskName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return spellings;
    const std::string name(diskName);
    // For U+00E9 the composed form equals the name and is skipped, leaving e plus U+0301. A name
    // that mixes both styles can yield two forms. Empty results and repeats are left out.
    for (std::string spelled : {NormalizeNfc(name), NormalizeNfd(name.c_str())})
        if (!spelled.empty() && spelled != name &&
            std::find(spellings.begin(), spellings.end(), spelled) == spellings.end())
            spellings.push_back(std::move(spelled));
    return spellings;
}

// Decides what a finished lookup means for the tree: nothing new, a changed or new item, a rename,
// or a removal. second is the lookup of the other path of a rename, and complementPath is the path
// to check again if no rename check takes this event.
void FolderWatch::OnFileInfo(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                             const std::string& complementPath, const ScanContext& scan) {
    // Nothing can be decided without a lookup, and complementPath is not posted either in that
    // case.
    if (!event.info || event.info->IsNull()) return;
    const SyncFileInfo& info = *event.info;
    const ByteVector name = fc_.LogName();
    const bool hasSecond = !second.IsNull() && second.HasPath();
    // The complement event: only for a second path strictly inside the folder.
    std::unique_ptr<FSEvent> complement;
    if (hasSecond && IsPathStrictlyInside(second.GetPath(), fc_.GetPath(), fc_.GetDelimiter()))
        complement = std::make_unique<FSEvent>(std::make_shared<SyncFileInfo>(second), fc_);
    // The note is spent by the first lookup of the path whatever it finds, so a later event does
    // not cause the same rescan again.
    const bool left = !leftFolders_.empty() && leftFolders_.erase(info.GetPath()) != 0;
    // A path found there again since the block: its removal, if any, comes later.
    if (!seenWhileBlocked_.empty() && (!LookupHasError(info) || LookupSaysExists(info)))
        seenWhileBlocked_.erase(info.GetPath());
    // These are set inside the lambda and read after it. Its early returns leave just the
    // decision, so the closing steps for freeing space and for the complement path still run where
    // they apply.
    bool toFileIdCheck = false;
    bool freeArmed = false;
    bool updated = true;
    SyncFileEntry* entry = event.entry;

    [&] {
        // A failed lookup may have no type and must go on to the removal steps; only a successful
        // one without a type is skipped here.
        if (!LookupHasError(info) && info.GetFileType() == FT_NONE) {
            LogPrintMasked(LOG_FILES, "FC[%R]: skip fs event for entry \"%s\" due to unknown file type", &name,
                           info.GetPath().c_str());
            return;
        }
        renameCheck = renameCheck && !fc_.GetListener()->IsDeletePending() && CanTrackFileIDs();
        bool fileIdChanged = false;
        if (entry == nullptr) {
            // New items turned away by the symlink or age settings leave before freeArmed is set,
            // so the strategy is not asked to free their space.
            if (!ShouldProcessNewFile(info)) return;
        } else {
            // The folder could not be handled before and now answers a lookup, so its content is
            // read again. A running periodic scan queues none of these folder scans, as it walks
            // folders itself.
            if (entry->IsFolder() && info.IsDirectory() && entry->HasErrorStatus() && !IsRunningPeriodicScan(scan)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" to check locked state", &name,
                               info.GetPath().c_str());
                fc_.QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
            }
            // Compared before CheckEntryUpdatedOnDiskAndVerifyFileID is handed the entry, so the
            // answer rests on the id held until now.
            fileIdChanged = entry->GetFileID() != info.GetFileID() && CanTrackFileIDs();
            // Its folder went (with a rename, or replaced) and one stands there
            // again: what the tree holds below the path went with the old one,
            // and the events of those items were handed to this check.
            if (left && entry->IsFolder() && info.IsDirectory() && entry->ExistsOnDisk(true) &&
                !IsRunningPeriodicScan(scan)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" made again where one went away",
                               &name, info.GetPath().c_str());
                fc_.QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
            }
            updated = fc_.CheckEntryUpdatedOnDiskAndVerifyFileID(entry, info);
        }
        freeArmed = true;
        // updated starts true and is assigned only for a known entry, so entry is not null
        // anywhere in this branch.
        if (!updated) {
            if (!entry->ExistsOnDisk(true)) return;
            // The event that WaitFSEvent marked the entry for has come and found nothing changed,
            // so the wait ends here.
            if (scan.from_fs_event != 0 && entry->HasFlag(SyncFileEntry::pendingFSEvent)) {
                entry->SetPendingFSEvent(false);
                fc_.GetListener()->OnEntryStatusChanged(entry);
            }
            if (entry->IsFolder() && !IsRunningPeriodicScan(scan)) {
                // At most one of the three scans is queued: a changed id outranks lost events, and
                // those outrank a rename onto this path.
                if (fileIdChanged) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" with changed file_id", &name,
                                   info.GetPath().c_str());
                    fc_.QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
                } else if (scan.events_lost != 0) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\", events lost", &name,
                                   info.GetPath().c_str());
                    // A copy, so that dropping recursion affects just this scan and the context
                    // used further down keeps its value.
                    ScanContext shallow = scan;
                    shallow.recursive = 0;
                    QueueJobParams params;
                    params.front = true;
                    fc_.QueueScanFolderForEntry(entry, info.GetPath(), shallow, params);
                } else if (!complementPath.empty()) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" renamed onto a known path", &name,
                                   info.GetPath().c_str());
                    fc_.QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
                    // Its files may have the names, sizes and times of the
                    // ones they replaced (two folders swapped).
                    NoteFilesBelowForContentCheck(entry);
                }
            }
            // An item renamed onto a known path (a swap) may have the size and
            // times of the one it replaced: only its bytes tell them apart.
            if (!complementPath.empty() && !entry->IsFolder()) NoteForContentCheck(entry);
            // -1 stands for now as the time the record was taken. An unchanged size and time prove
            // little when the file was recorded within its own mtime second.
            NoteIfRacilyClean(entry, -1);
            fc_.QueueExtendedAttributesJob(entry, event.info, scan);
            return;
        }
        LogFSEventLookup(name, info, "fs event");
        if (hasSecond) LogFSEventLookup(name, second, "fs event(2)");
        if (entry != nullptr) {
            if (entry->HasFlag(SyncFileEntry::pendingDiskOperation)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: Resetting fs error flag for entry \"%s\" - it was changed on disk",
                               &name, info.GetPath().c_str());
                // The mark and the remembered failed step go together: the disk has changed since
                // the step failed, so neither describes the item any more.
                entry->SetPendingDiskOperation(false);
                fc_.errors.ForgetFailedStep(entry->GetPathVector());
                if (entry->IsFolder() && !IsRunningPeriodicScan(scan)) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" with unset fs_error flag", &name,
                                   info.GetPath().c_str());
                    fc_.QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
                }
            }
            UnregisterChangedFile(entry, "file changed");
        }
        if (LookupHasError(info)) {
            // An unreadable item must not be taken for a removed one. EACCES ends here with the
            // entry kept, while ENOENT goes on to the rename and removal steps.
            if (LookupSaysExists(info)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: fs event for locked entry \"%s\", skipping", &name,
                               info.GetPath().c_str());
                NotifyScannerPath(info.GetPath());
                return;
            }
            const bool secondExists = hasSecond && second.Exists();
            // The old path is gone, the new one exists and the entry is recorded on disk: this is
            // a rename, so returning here keeps the old path from being processed as a removal as
            // well.
            if (secondExists && entry != nullptr && (entry->ExistsOnDisk(true) || entry->IsSystemPlaceholder())) {
                if (complement) fc_.renames.ProcessRenameByComplement(event, *complement, std::make_shared<SyncFileInfo>(second), scan);
                return;
            }
            if (secondExists) {
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: looks like entry \"%s\"was renamed to \"%s\", but no such source or was "
                               "processed already",
                               &name, info.GetPath().c_str(), second.GetPath().c_str());
                // With no usable source entry the new path is handled like any other update, and
                // the old path still goes through removal below.
                if (complement) ProcessPathUpdate(*complement, scan);
            }
            ProcessPathRemoval(event);
            return;
        }
        const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
        // A file newer than lastModificationTime skips the id check: with 1000 recorded, an mtime
        // of 1000 qualifies and 1001 does not. Folders qualify whatever their time, and while the
        // initial scan is pending nothing does.
        const bool byFileId = renameCheck && bridge && bridge->SupportsFileID() &&
                              (static_cast<int64_t>(info.GetModificationTime()) <= fc_.lastModificationTime ||
                               info.IsDirectory()) &&
                              !fc_.scans.IsInitialPending();
        if (byFileId) {
            // The rename check takes complementPath with it, so the closing step must not post
            // that path a second time.
            toFileIdCheck = true;
            fc_.renames.QueueRenameCheckByFileID(event, complementPath, scan);
            return;
        }
        ProcessPathUpdate(event, scan);
    }();

    if (freeArmed && fc_.strategy) fc_.strategy->FreeUpFileSpaceByTimeout(entry, info, updated);
    if (!toFileIdCheck && !complementPath.empty()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: fs event for \"%s\" wasn't processed as rename, posting event for complement \"%s\"",
                       &name, info.GetPath().c_str(), complementPath.c_str());
        // A failed lookup says nothing reliable about the type, so the source is noted as a folder
        // only after a successful one.
        PostRenameSourceCheck(complementPath, !LookupHasError(info) && info.IsDirectory());
    }
}

// Remembers the old path of a folder renamed away. OnFileInfo takes the note at the next lookup
// there, and if a folder stands on that path again, scans it for what the old one took along.
void FolderWatch::NoteFolderLeft(const std::string& fullPath) {
    // Paths whose check never comes are few; a burst of them is dropped.
    if (leftFolders_.size() >= kMaxLeftFolders) leftFolders_.clear();
    leftFolders_.insert(fullPath);
}

void FolderWatch::PostRenameSourceCheck(const std::string& oldPath, bool folder) {
    // Noted before the path is posted, so the check that follows finds the note.
    if (folder) NoteFolderLeft(oldPath);
    if (const std::shared_ptr<SyncFolderScanner> scanner = fc_.GetFolderScanner())
        scanner->PostPathEvent(oldPath, true);
}

// Handles a path that exists on disk: metadata for one that needs a new version, extended
// attributes for one already held, or an event for the parent when the strategy cannot place the
// item yet.
void FolderWatch::ProcessPathUpdate(const FSEvent& event, const ScanContext& scan) {
    if (IsFolderEntry(event.entry) || (event.info && !event.info->IsNull() && event.info->IsDirectory()))
        NotifyScannerPath(event);
    if (fc_.strategy && fc_.strategy->ShouldProcessFileInfo(NewEntryJobContext::Of(event))) {
        // The full metadata job is queued only when the strategy asks for a new file entry;
        // otherwise an item already on disk has just its extended attributes looked at.
        if (event.info && !event.info->IsNull() && fc_.strategy->CheckNeedCreateNewFileEntry(*event.info, event.entry)) {
            fc_.QueueCalcMetadata(event, event.info->GetFileType(), scan);
        } else if (event.entry != nullptr && event.entry->ExistsOnDisk(true)) {
            fc_.QueueExtendedAttributesJob(event.entry, event.info, scan);
        }
        return;
    }
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for parent",
                   &name, event.path.c_str());
    // The parent is cut from the full path: "/d/s/a/b" becomes "/d/s/a".
    const size_t cut = event.path.rfind(fc_.GetDelimiter());
    const std::string parentPath = cut == std::string::npos ? std::string() : event.path.substr(0, cut);
    // A fresh context keeps the flags of this event away from the parent's check. It is recursive
    // because this event is not posted again, and the item is to be reached through its folder.
    ScanContext fresh;
    fresh.recursive = 1;
    PostFSEvent(FSEvent(parentPath, fc_), RepostOptions(fresh, true));
}

namespace {

// A folder above the entry the tree holds as removed: what vanished below it
// went with the folder (a peer's removal walks it into the archive before
// the removals of its items come, if they come at all).
bool UnderRemovedFolder(const SyncFileEntry& entry) {
    // The condition stops below the root, so the root's own state does not count. For a/b/c the
    // loop tests b and then a, and one of them held as removed is enough.
    for (const SyncFileEntry* a = entry.GetParent(); a != nullptr && a->GetParent() != nullptr; a = a->GetParent())
        if (!a->IsCreated(false)) return true;
    return false;
}

// The disk holds nothing of the entry or what the tree holds below it.
void ForgetDiskRecords(SyncFilesController& fc, SyncFileEntry* entry) {
    const ShareContext& ctx = *fc.GetShareContextShared();
    // The vector grows while it is walked, so it is gone through by index; a push could leave
    // iterators dangling. The whole subtree is collected before any record is cleared.
    std::vector<SyncFileEntry*> walk{entry};
    for (size_t i = 0; i < walk.size(); ++i)
        for (SyncFileEntry* child : walk[i]->GetChildren()) walk.push_back(child);
    for (SyncFileEntry* e : walk)
        if (e->GetPVInfo().type != FT_NONE) e->ClearPVInfo(ctx);
    const ByteVector name = fc.LogName();
    const auto text = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: %O went with a folder held as removed, no removal of its own", &name, text.get());
    // Saved once after the loop, so the cleared records reach storage together and not one by one.
    fc.SaveFilesNow();
}

}  // namespace

// Marks the tick from which a periodic scan can be trusted to have seen the folder after the
// block; OnPeriodicScanEnded compares scan starts with it.
void FolderWatch::OnFolderWorksAgain() { unblockTick_ = CoreNow.load(std::memory_order_relaxed); }

void FolderWatch::OnPeriodicScanEnded(int64_t startTick) {
    // A scan that began before the folder worked again may have passed some paths too early. With
    // the unblock at tick 500, a scan from 400 to 600 leaves the notes and one started at 500
    // clears them, unless the folder is blocked again.
    if (unblockTick_ != 0 && startTick >= unblockTick_ && fc_.GetFolderError(false) == 0) seenWhileBlocked_.clear();
}

// Carries a vanished path into the tree: as a silent clearing of records below a removed folder,
// as a local removal of a known entry, or as news about an unknown path. An entry not listable on
// a flat file system is left alone.
void FolderWatch::ProcessPathRemoval(const FSEvent& event) {
    SyncFileEntry* entry = event.entry;
    // Read up front, because the entry may no longer be in the tree when the scanner is notified
    // at the end.
    const bool folder = IsFolderEntry(entry);
    NewEntryJobContext context = NewEntryJobContext::Of(event);
    if (const auto seen = seenWhileBlocked_.find(event.path); seen != seenWhileBlocked_.end()) {
        // Gives the strategy the time the change was first noticed during the block, not the later
        // time of this check. The note is then used up.
        context.seenAt = seen->second;
        seenWhileBlocked_.erase(seen);
    }
    // No removal of this agent's: made now, it would be newer than the
    // versions the peer that removed the folder sends next, such as the same
    // items made again, and it would delete them everywhere.
    if (entry != nullptr && UnderRemovedFolder(*entry)) {
        fc_.removals.OnItemGone(event.path, entry);
        ForgetDiskRecords(fc_, entry);
        if (folder) NotifyScannerPath(event);
        return;
    }
    if (entry != nullptr) {
        if (!CanProcessRemovalOnFlatFS(entry)) {
            const ByteVector name = fc_.LogName();
            const auto text = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: won't process removal for %O, entry is currently not listable on flat fs",
                           &name, text.get());
            return;
        }
        // Asked before the strategy call, which reads the answer from the context.
        context.followsPeersRemoval = fc_.removals.OnItemGone(event.path, entry);
        // An entry never announced may leave the tree with the call.
        const bool announced = entry->GetOwnerTime() != ~uint64_t{0};
        if (fc_.strategy) fc_.strategy->OnEntryRemovedLocally(&context, entry);
        if (announced) fc_.conflicts.FixName(entry);
    } else {
        // An unknown path is still reported, so that what waits for this item to go can hear of
        // it.
        fc_.removals.OnItemGone(event.path, nullptr);
        if (fc_.strategy) fc_.strategy->OnEntryRemovedLocally(&context, nullptr);
        // Only a name with another spelling can have been refused for it.
        if (!event.relPath.IsEmpty() && !OtherSpellings(event.relPath.back()).empty())
            fc_.GetListener()->OnNormalizedNameFreed(event.relPath);
    }
    if (folder) NotifyScannerPath(event);
}

bool FolderWatch::ShouldProcessNewFile(const SyncFileInfo& info) const {
    if (info.IsNull()) return true;
    // Symlinks are decided before files, so the age limits do not apply to them.
    if (info.IsSymlink()) return !(fc_.settings && fc_.settings->Get<bool>(tsid::ignore_symlinks));
    if (info.IsFile()) return IsFileAgeAccepted(static_cast<int64_t>(info.GetModificationTime()));
    return true;
}

bool FolderWatch::IsFileAgeAccepted(int64_t mtime) const {
    // A limit of 0 or less is off, and so are both without settings.
    const int64_t minAge = fc_.settings ? fc_.settings->Get<int>(tsid::scanner_min_file_age) : 0;
    const int64_t maxAge = fc_.settings ? fc_.settings->Get<int>(tsid::scanner_max_file_age) : 0;
    if (minAge <= 0 && maxAge <= 0) return true;
    // With a minimum of 60 and a maximum of 3600, ages 60 to 3599 pass while 59 and 3600 do not.
    // An mtime in the future gives a negative age, which a minimum refuses and a maximum alone
    // accepts.
    const int64_t age = CoreWallNow.load(std::memory_order_relaxed) - mtime;
    if (minAge > 0 && age < minAge) return false;
    return maxAge <= 0 || age < maxAge;
}

// Where the bridge has no real folders, a folder missing from a listing is weak proof of removal.
// The method accepts it from the entry's own record if it can, and otherwise looks at the files
// below.
bool FolderWatch::CanProcessRemovalOnFlatFS(SyncFileEntry* entry) const {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge || bridge->SupportsFolders()) return true;
    // Nothing on disk, no placeholder and no size: there was nothing there to be removed.
    if (!entry->ExistsOnDisk(true) && !entry->IsSystemPlaceholder() && entry->GetDiskSize() == 0) return false;
    const PVInfo recorded = entry->GetPVInfo();
    if (recorded.type == FT_DIRECTORY && recorded.GetFex() == 1) return true;
    if (recorded.type != FT_DIRECTORY && (recorded.type != FT_NONE || !entry->IsFolder())) return true;
    if (entry->IsFolderOnDisk(true) == 1) return true;

    CoreLockGuard lock;
    SyncFileEntry* folder = entry;
    // The walk needs the tree's own entry, so one held outside the tree is replaced by the entry
    // at its path. If there is none, nothing below can speak against the removal.
    if (!entry->IsInTree()) {
        folder = fc_.FindEntryByPathVector(entry->GetPathVector());
        if (folder == nullptr) return true;
    }
    const std::shared_ptr<const ShareContext> context = fc_.GetShareContext();
    bool createdSeen = false;
    bool ownerSeen = false;
    for (SyncFileEntry::PostOrderIterator it(folder), end(nullptr); it != end; ++it) {
        SyncFileEntry* descendant = *it;
        if (descendant == folder || descendant->IsFolder()) continue;
        // One file still recorded on disk shows the folder really stood there, so its
        // disappearance counts.
        if (descendant->ExistsOnDisk(false)) return true;
        if (descendant->IsCreated(false)) createdSeen = true;
        if (!createdSeen && !ownerSeen && descendant->GetTime() >= folder->GetTime() && context &&
            descendant->CheckOwner(*context))
            ownerSeen = true;
    }
    // Reached when no file below is recorded on disk. A single created file then forbids the
    // removal, whatever else was found; otherwise it takes one file at least as new as the folder
    // that passes CheckOwner.
    return ownerSeen && !createdSeen;
}

bool FolderWatch::IsFullPathIgnored(const std::string& fullPath) const {
    const std::string relative = fc_.GetRelativePath(fullPath);
    // The root itself has an empty relative path and is not ignored.
    if (relative.empty()) return false;
    if (fc_.lists.GetIgnoreList() && fc_.lists.GetIgnoreList()->IsMatched(relative)) return true;
    return fc_.strategy && fc_.strategy->IsFileIgnored(std::string_view(fullPath));
}

void FolderWatch::NoteIfRacilyClean(SyncFileEntry* entry, int64_t takenFrom) {
    if (entry == nullptr || !fc_.shareContext || !entry->IsInTree() || !entry->IsFileWithContent() ||
        !entry->ExistsOnDisk(true))
        return;
    // Built from the entry's stored values, so the test below concerns the record and not a new
    // look at the disk.
    const PVInfo recorded(*entry, *fc_.shareContext, false, false);
    // The kernel's clock, not the core's cached one: that may trail by a
    // second and make every fresh file look racy.
    const int64_t now = ::time(nullptr);
    // takenFrom is capped at now, so a time ahead of the clock cannot make a fresh record look old
    // enough.
    if (!recorded.IsRacilyClean(takenFrom < 0 ? now : std::min(takenFrom, now), now)) return;
    // Due one second after the later of now and mtime, when a further write can no longer share
    // that mtime second. At now 100, an mtime of 100 gives 101 and an mtime of 103 gives 104.
    const int64_t due = std::max<int64_t>(now, recorded.mtime) + 1;
    const auto [it, added] = racilyClean.try_emplace(entry->GetPathVector(), RecheckNote{due, false});
    // An existing note is just moved later, so 101 followed by 104 becomes 104. Its
    // recordMayBeLost flag stays as it was.
    if (!added) it->second.due = std::max(it->second.due, due);
}

void FolderWatch::SetPreviousRunEnd(int64_t lastWrite) {
    // A negative time means there is no earlier run to check after.
    if (lastWrite < 0) {
        EndPreviousRunChecks();
        return;
    }
    // The run's last notes were due a second or two after their record, and
    // their checks may have waited a few seconds in the queue.
    constexpr int64_t kUncheckedSpan = 10;
    // A last write at 1000 gives a span from 990 to 1001.
    previousRunFrom_ = lastWrite - kUncheckedSpan;
    previousRunTo_ = lastWrite + 1;
}

void FolderWatch::NoteForContentCheck(SyncFileEntry* entry, bool recordMayBeLost) {
    if (entry == nullptr || !entry->IsInTree() || !entry->IsFileWithContent() || !entry->ExistsOnDisk(true)) return;
    // A due time of 0 makes the next recheck take the file at once. If a note exists already, its
    // later due time is kept, and the flag can be turned on here but not off.
    const auto [it, added] = racilyClean.try_emplace(entry->GetPathVector(), RecheckNote{0, recordMayBeLost});
    if (!added) it->second.recordMayBeLost |= recordMayBeLost;
}

void FolderWatch::NoteFilesBelowForContentCheck(SyncFileEntry* folder) {
    // An explicit stack replaces recursion, so a deep tree does not use up the call stack. The top
    // folder itself is not noted, just the files below it.
    std::vector<SyncFileEntry*> folders{folder};
    while (!folders.empty()) {
        const SyncFileEntry* at = folders.back();
        folders.pop_back();
        const FileEntryArray* children = at->GetChildrenArray();
        if (children == nullptr) continue;
        for (auto it = children->begin(); !it.IsEnd(); ++it) {
            SyncFileEntry* child = *it;
            if (child->IsFolder()) folders.push_back(child);
            else NoteForContentCheck(child);
        }
    }
}

void FolderWatch::RecheckRacilyCleanFiles() {
    if (racilyClean.empty()) return;
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    // Due notes leave the map before any is handled, and each gives one attempt: a file skipped in
    // the second loop needs a new note to be compared again.
    std::vector<std::pair<PathVectorT<std::string>, bool>> due;
    for (auto it = racilyClean.begin(); it != racilyClean.end();) {
        // A note due exactly now is taken.
        if (it->second.due > now) {
            ++it;
            continue;
        }
        // The iterator moves on before its node is taken out, since extraction ends the use of
        // that node's iterator. Taking the node also lets the path be moved instead of copied.
        auto node = racilyClean.extract(it++);
        due.emplace_back(std::move(node.key()), node.mapped().recordMayBeLost);
    }
    const ByteVector name = fc_.LogName();
    for (const auto& [path, recordMayBeLost] : due) {
        // By tree names, as noted: a name held on disk under another
        // spelling is not found by the disk's.
        SyncFileEntry* entry = fc_.FindEntry(path);
        // An entry without a hash yet (a new local file not hashed, a download
        // its owner sent before hashing it) has nothing to compare with: the
        // check would take the same bytes for a rewrite. The owner would turn
        // its peers away while indexing it again; a receiver would claim the
        // owner's version as a change of its own that outranks the owner's
        // next edit. This device's own file recorded in the previous run's
        // last seconds is hashed all the same: the hash it was sent to peers
        // with may have gone unsaved, and they hold those bytes as its version.
        // A record of this run (an owner time above every own record loaded)
        // lost nothing at the stop, whatever its mtime: such as a placed copy
        // indexed anew after its rows went, whose forced update would outrank
        // the peer's version that followed it.
        const bool recordedThisRun =
            entry != nullptr && entry->GetOwnerID() == 0 &&
            static_cast<int64_t>(entry->GetOwnerTime()) > fc_.EntryLoad().GetMaxOwnOTime();
        // An entry without a hash still passes when its record may be lost, it was not recorded in
        // this run and its owner is known; all three are needed.
        const bool hashless = entry != nullptr && entry->HasNoHash() &&
                              !(recordMayBeLost && !recordedThisRun && entry->IsOwnerKnown(*fc_.shareContext));
        // A metadata job already queued or running for the path will read the content anyway, so a
        // second one is left out.
        if (entry == nullptr || !entry->IsFileWithContent() || !entry->ExistsOnDisk(true) || hashless ||
            fc_.jobQueue.InfoTree().Has(path, JobInfoTree::kMetadata))
            continue;
        const auto text = entry->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: file %O was recorded within its mtime second, comparing its content", &name,
                       text.get());
        fc_.QueueJob(15, std::make_unique<CalcMetadataJob>(&fc_, entry), QueueJobParams());
    }
}

void FolderWatch::WaitFSEvent(const std::string& fullPath) {
    const FSEvent event(fullPath, fc_);
    SyncFileEntry* entry = event.entry;
    // The root, an entry already waiting and one not on disk are left out, so repeated calls
    // notify the listener once per wait.
    if (entry == nullptr || entry == fc_.GetRootEntry() || entry->HasFlag(SyncFileEntry::pendingFSEvent) ||
        !entry->ExistsOnDisk(true))
        return;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: will wait FS event for %s", &name, fullPath.c_str());
    // Set before the listener is told, so that it reads the new state. OnPath or OnFileInfo clears
    // the mark when the event comes.
    entry->SetPendingFSEvent(true);
    UnregisterChangedFile(entry, "pending fs event");
    fc_.GetListener()->OnEntryStatusChanged(entry);
}

void FolderWatch::OnRootFolderEvent() {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: got fs event for root folder, maybe it was moved", &name);
}

bool FolderWatch::CanTrackFileIDs() const {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge || !bridge->SupportsFileID() || !fc_.strategy) return false;
    // Mode 1 tracks ids whatever the settings say, and a mode other than 0 or 1 does not track.
    // Mode 0 needs a strategy that may modify files or syncs selectively, and the setting turned
    // on.
    const int mode = fc_.strategy->GetFileIDTrackingMode();
    if (mode == 1) return true;
    if (mode != 0) return false;
    const bool mayTrack = fc_.strategy->CanModifyFiles() || fc_.strategy->IsSelectiveSync();
    return mayTrack && fc_.settings && fc_.settings->Get<bool>(tsid::fs_query_file_id);
}

// The notifier subscribes every folder below the root by itself: a handled
// folder path asks nothing more of it.
void FolderWatch::NotifyScannerPath(const std::string& /*fullPath*/) {}

void FolderWatch::NotifyScannerPath(const FSEvent& event) { NotifyScannerPath(event.path); }
