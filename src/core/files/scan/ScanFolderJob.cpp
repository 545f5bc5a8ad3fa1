#include "core/files/scan/ScanFolderJob.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/scan/AfterFolderDiskStep.h"
#include "core/files/scan/ScanIgnoredFolderRecJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kScanFolderSource = QS_ASSERT_SOURCE("fs/jobs/ScanFolderJob");
constexpr int kLineRootWithoutEntry = 86;
constexpr int kLineDelimiterName = 270;
constexpr int kLineIgnoredWithoutState = 397;
// Items the passes of a scan list at most before they are handed on, less the
// jobs waiting in the next class.
constexpr int64_t kPassItems = 10000;
constexpr int64_t kMinPassItems = 10;
// Activity of the scan jobs in the jobs monitor.
constexpr int32_t kScanActivity = 15;
// File-system error status of a folder that could not be listed.
constexpr int32_t kListingErrorStatus = 12;
constexpr uint32_t kInitialPeriodicEnumFlags = 6;

bool VerboseScanLogging() { return IsLogMaskEnabled(LOG_FILES | LOG_DETAIL); }

// The folder's tree path, taken below the root every scan of the folder lists
// from: a scan's own root is only where it began (a forced scan of one path
// begins in that folder), and placed from there what it finds would land at
// the top of the tree.
PathVectorT<std::string> ScanPathOf(SyncFilesController* fc, const std::string& diskPath, const ScanContext& scan) {
    const char delimiter = fc->GetDelimiter();
    if (scan.state && !scan.state->root.empty()) {
        const std::string base = fc->GetScanRootPath();
        if (diskPath.size() <= base.size()) return PathVectorT<std::string>(delimiter);
        return PathVectorT<std::string>(diskPath.substr(base.size() + 1), delimiter);
    }
    return PathVectorT<std::string>(fc->GetRelativePath(diskPath), delimiter);
}

template <class T>
T Setting(SyncFilesController* fc, uint64_t id, T fallback) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    return settings ? settings->Get<T>(id) : fallback;
}

// Where the folder is now: the old path (a name respelled or fixed on disk
// since) would be outdated again at every restart.
void QueueRestart(SyncFilesController& fc, SyncFileEntry& folder, const ScanContext& scan) {
    if (scan.state && scan.state->IsAborted()) return;
    const ByteVector name = fc.LogName();
    const std::string path = folder.GetFullPath();
    LogPrintMasked(LOG_FILES, "FC[%R]: Restarting outdated scan job as entry \"%s\" is an existing folder", &name,
                   path.c_str());
    fc.QueueScanFolderForEntry(&folder, path, scan, QueueJobParams{});
}

// A scan dropped as outdated while its folder stayed starts again: items
// moved in with the folder whose events came before it was in the tree, and
// a subfolder whose own scan gave way to this one, are found by it alone.
void RestartScan(SyncFilesController* fc, SyncFileEntry* folder, const ScanContext& scan) {
    if (scan.state && scan.state->IsAborted()) return;
    if (IsOnDiskOrAfterItsStep(*fc, folder, static_cast<FCPriority>(scan.FolderJobClass()), "scan job",
                               "ScanAfterDiskStepJob",
                               [scan](SyncFilesController& c, SyncFileEntry& f) { QueueRestart(c, f, scan); }))
        QueueRestart(*fc, *folder, scan);
}

}  // namespace

ScanFolderJob::ScanFolderJob(SyncFilesController* fc, SyncFileEntry* folder, const std::string& diskPath,
                             const ScanContext& scan)
    : IndexingCoJob(fc, ScanPathOf(fc, diskPath, scan), FileEntryWeakPtr(folder), true),
      diskPath_(diskPath),
      scanPath_(GetTargetPath()),
      scan_(scan),
      folder_(folder),
      isRoot_(folder == nullptr),
      children_(std::make_unique<ScannedChildren>()) {
    if (folder == nullptr) {
        if (diskPath != fc->GetRootPath()) AssertFailed(kScanFolderSource, kLineRootWithoutEntry, kAssertCode);
        tree_ = fc->GetTree();
    } else {
        // A folder of a local files tree (the controller's or a strategy's
        // own) is scanned as that tree's.
        SyncFileEntryTree* own = folder->GetTree();
        tree_ = own != nullptr ? own : fc->GetTree();
    }
    timeBudget_ = Setting<int>(fc, tsid::fs_indexing_flag_delay, 3);
    if (!scan_.forced) {
        pendingMask_ = GetPriority() == FCPriority::Background ? JobInfoTree::kBackgroundFolderScan
                                                               : JobInfoTree::kFolderScan;
        JobInfoTree& marks = fc->JobQueue().InfoTree();
        // A scan of this folder or of one above it is still waiting: it lists
        // this one too.
        if (marks.HasOnPath(scanPath_, pendingMask_)) ClearWanted();
        else ownsPendingMark_ = marks.Add(scanPath_, pendingMask_);
    }
    if (scan_.state) scan_.state->live_folder_jobs.fetch_add(1, std::memory_order_relaxed);
}

ScanFolderJob::ScanFolderJob(SyncFilesController* fc, ScanFolderJob& previous)
    : IndexingCoJob(fc, previous.scanPath_, previous.folder_, true),
      diskPath_(std::move(previous.diskPath_)),
      scanPath_(std::move(previous.scanPath_)),
      scan_(previous.scan_),
      prepared_(previous.prepared_),
      listingDone_(previous.listingDone_),
      passStart_(previous.passStart_),
      timeBudget_(previous.timeBudget_),
      error_(std::move(previous.error_)),
      passLimit_(previous.passLimit_),
      folder_(previous.folder_),
      isRoot_(previous.isRoot_),
      countsRunning_(std::exchange(previous.countsRunning_, false)),
      tree_(previous.tree_),
      bridge_(std::move(previous.bridge_)),
      strategy_(std::move(previous.strategy_)),
      listing_(std::move(previous.listing_)),
      children_(std::move(previous.children_)),
      listed_(std::move(previous.listed_)),
      subFolders_(std::move(previous.subFolders_)) {
    previous.listed_.clear();
    previous.subFolders_.clear();
    if (scan_.state) scan_.state->live_folder_jobs.fetch_add(1, std::memory_order_relaxed);
}

ScanFolderJob::~ScanFolderJob() {
    const std::shared_ptr<SharedScanState> state = std::move(scan_.state);
    const bool ownsMark = ownsPendingMark_;
    ownsPendingMark_ = false;
    if (state) {
        state->live_folder_jobs.fetch_sub(1, std::memory_order_relaxed);
        if (countsRunning_) state->running_folder_jobs.fetch_sub(1, std::memory_order_relaxed);
        // Left unhanded by a scan aborted or a listing failed.
        state->listed_in_flight.fetch_sub(static_cast<uint32_t>(listed_.size()), std::memory_order_relaxed);
    }
    if (!ownsMark && !state) return;
    ScanContext scan = scan_;
    scan.state = state;
    ReleaseOnCoreThread([ownsMark, path = std::move(scanPath_), mask = pendingMask_,
                         scan = std::move(scan)](SyncFilesController& fc) {
        if (ownsMark) fc.JobQueue().InfoTree().Remove(path, mask);
        // Room for the scan's parked folders.
        if (scan.state) fc.Scans().CheckDeferred(scan);
    });
}

bool ScanFolderJob::CanStartNow() {
    if (prepared_ || !scan_.state) return true;
    const int limit = Setting<int>(GetController(), tsid::fs_scan_jobs_limit, 32);
    if (limit == 0) return true;
    return scan_.state->running_folder_jobs.load(std::memory_order_relaxed) < static_cast<uint32_t>(limit);
}

FCPriority ScanFolderJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

void ScanFolderJob::ReleasePendingMark(SyncFilesController* fc) {
    if (!ownsPendingMark_) return;
    ownsPendingMark_ = false;
    fc->JobQueue().InfoTree().Remove(scanPath_, pendingMask_);
}

SyncFileEntry* ScanFolderJob::GetFolderEntry(SyncFilesController* /*fc*/) const {
    return isRoot_ ? nullptr : folder_.Get();
}

bool ScanFolderJob::Yields() const {
    const SharedScanState* state = scan_.state.get();
    return state != nullptr && state->periodic && !state->no_yield &&
           state->GetStatus() == SharedScanState::kRunning;
}

void ScanFolderJob::OnEntryResolved(SyncFilesController* fc) {
    if (scan_.state && scan_.state->IsAborted()) return;
    SyncFileEntry* entry = nullptr;
    if (!isRoot_ && folder_.Get() != nullptr && tree_ == fc->GetTree()) {
        entry = folder_.Get();
    } else {
        // The scan path is the disk's spelling, which need not be the tree's
        // (a folder named decomposed on disk is held composed); by the tree's
        // names, a folder respelled on disk since the scan was queued.
        entry = fc->FindEntryByPathVector(scanPath_);
        if (entry == nullptr) entry = fc->FindEntry(scanPath_);
    }
    if (entry == nullptr || !entry->IsFolder()) return;
    ReleasePendingMark(fc);
    RestartScan(fc, entry, scan_);
}

void ScanFolderJob::TakeSnapshot(SyncFilesController* fc) {
    const SyncFileEntry* folder = isRoot_ ? (tree_ != nullptr ? &tree_->Root() : nullptr) : folder_.Get();
    if (folder == nullptr) folder = fc->GetRootEntry();
    if (folder == nullptr) return;
    const FileEntryArray& kids = folder->GetChildren();
    const ShareContext& ctx = *fc->GetShareContextShared();
    children_->reserve(kids.Size());
    for (SyncFileEntry* child : kids) {
        if (child == nullptr) continue;
        ScannedChild record;
        record.entry = FileEntryWeakPtr(child);
        // An entry flagged to be indexed anew is checked whatever its size and
        // times say: the event meant to take it there may have been dropped
        // (the folder blocked), and the scan owed for that is its last road.
        const bool forced = child->HasFlag(SyncFileEntry::forceUpdate);
        if (!forced &&
            (child->ExistsOnDisk(false) || child->HasFlag(SyncFileEntry::systemPlaceholder) || child->HasDiskSize())) {
            record.recorded = std::make_unique<PVInfo>(*child, ctx, false, false);
            record.type = child->GetType();
            record.perm = child->GetPerm();
        }
        record.flags = ScannedChild::kNeedsCheck;
        if (child->HasFlag(SyncFileEntry::ignored)) record.flags |= ScannedChild::kIgnored;
        if (child->HasFlag(SyncFileEntry::invalidated)) record.flags |= ScannedChild::kInvalidated;
        children_->try_emplace(std::string(child->GetNameOnDiskOrNameView()), std::move(record));
    }
}

EntryJobState ScanFolderJob::CoPrepare(SyncFilesController* fc) {
    ReleasePendingMark(fc);
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    if (listingDone_) return EntryJobState::Complete;
    criticalError_ = fc->HasCriticalError();
    skipSymlinks_ = Setting<bool>(fc, tsid::ignore_symlinks, false);
    previousRunFrom_ = fc->Watch().GetPreviousRunFrom();
    previousRunTo_ = fc->Watch().GetPreviousRunTo();
    enumFlags_ = fc->IsInitialScanPending() ? kInitialPeriodicEnumFlags : 0;
    const int32_t next = static_cast<int32_t>(GetPriority()) + 1;
    const int64_t waiting = static_cast<int64_t>(fc->GetQueueCounter(next));
    passLimit_ = static_cast<uint32_t>(std::max(kPassItems - waiting, kMinPassItems));
    if (!bridge_) bridge_ = fc->GetFSBridge();
    if (!strategy_) strategy_ = fc->GetStrategy();
    if (prepared_) return EntryJobState::PerformDisk;
    TakeSnapshot(fc);
    if (SyncFileEntry* folder = GetFolderEntry(fc)) folder->SetFlag(SyncFileEntry::scanNotCompleted, false);
    prepared_ = true;
    if (scan_.state) {
        scan_.state->running_folder_jobs.fetch_add(1, std::memory_order_relaxed);
        countsRunning_ = true;
    }
    return EntryJobState::PerformDisk;
}

CoTask::EagerTask ScanFolderJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    if (!criticalError_) ListPass(fc);
    co_return;
}

void ScanFolderJob::ListPass(SyncFilesController* fc) {
    const bool yields = Yields();
    if (yields && fc->HasPendingEntryJobs()) {
        gaveWay_ = true;
        return;
    }
    passStart_ = CoreNow.load(std::memory_order_relaxed);
    if (!bridge_) {
        listingDone_ = true;
        return;
    }
    if (!listing_) {
        listing_ = bridge_->OpenDirectoryEnumWithFlags(diskPath_, enumFlags_);
        // Linux watches each listed folder from the notifier itself (a watch
        // per folder, new folders watched at once): nothing to ask here.
        if (!listing_) {
            listingDone_ = true;
            return;
        }
    }
    const char delimiter = fc->GetDelimiter();
    const SyncIgnoreList* ignoreList = fc->GetIgnoreList();
    const ShareContext* ctx = fc->GetShareContextShared().get();
    PathVectorT<std::string_view> childPath(delimiter);
    for (std::string_view part : scanPath_) childPath.push_back(part);
    std::atomic<uint32_t>* inFlight = scan_.state ? &scan_.state->listed_in_flight : nullptr;
    const int32_t next = static_cast<int32_t>(GetPriority()) + 1;
    const bool bounded = inFlight != nullptr && next < SyncFilesController::kQueueClasses;
    while (listing_) {
        const ErrorInfo& error = listing_.GetError();
        if (error.HasError() || error.system_error != 0) {
            error_ = error;
            const ByteVector name = fc->LogName();
            LogPrintMasked(LOG_FILES, "FC[%R]: scan folder job for path \"%s\" failed, error = %O", &name,
                           diskPath_.c_str(), &error_);
            listing_.Reset();
            listingDone_ = true;
            return;
        }
        if (CoreNow.load(std::memory_order_relaxed) - passStart_ >= timeBudget_) return;
        if (listed_.size() >= passLimit_) return;
        // Passes of several folders start together while the next class is
        // empty, and what each lists is queued there only at its completion:
        // the jobs queued since and the items the passes still hold count
        // against the limit, each pass keeping its least items.
        if (bounded && listed_.size() >= static_cast<size_t>(kMinPassItems) &&
            static_cast<int64_t>(inFlight->load(std::memory_order_relaxed)) +
                    fc->JobQueue().GetLiveJobCount(next) >=
                kPassItems)
            return;
        if (yields && fc->HasPendingEntryJobs()) {
            gaveWay_ = true;
            return;
        }
        const DirectoryEntry item = listing_.GetEntry();
        if (!item) {
            listing_.Next();
            continue;
        }
        const std::string_view itemName = item.GetName();
        if (itemName == "." || itemName == "..") {
            listing_.Next();
            continue;
        }
        if (!itemName.empty() && itemName.front() == delimiter)
            ReportAssertFailure(kScanFolderSource, kLineDelimiterName, kAssertCode);
        SyncFileInfo info = bridge_->GetFileInfoForEntry(diskPath_, item);
        if (info.IsNull() || (skipSymlinks_ && info.IsSymlink()) ||
            (info.IsFile() && !fc->Watch().IsFileAgeAccepted(static_cast<int64_t>(info.GetModificationTime())))) {
            listing_.Next();
            continue;
        }
        auto found = children_->find(itemName);
        const bool isNew = found == children_->end();
        if (isNew) found = children_->try_emplace(std::string(itemName)).first;
        ScannedChild& child = found->second;
        child.accessTime = static_cast<int32_t>(info.GetAccessTime());
        if (info.HasPath()) child.flags |= ScannedChild::kSeenOnDisk;
        if (isNew && ignoreList != nullptr) {
            childPath.push_back(itemName);
            if (ignoreList->MatchPathView(childPath)) child.flags |= ScannedChild::kIgnored;
            childPath.pop_back();
        }
        if (child.recorded && !child.Has(ScannedChild::kIgnored) && strategy_ &&
            !strategy_->IsEntryChangedInScan(true, *child.recorded, info, child.Has(ScannedChild::kInvalidated)) &&
            (bridge_->IsCloud() || SyncFileEntry::PermMatches(child.type, child.perm, info, *ctx))) {
            child.flags &= static_cast<uint8_t>(~ScannedChild::kNeedsCheck);
            if (previousRunTo_ >= 0 && child.recorded->IsFileModifiedWithin(previousRunFrom_, previousRunTo_))
                child.flags |= ScannedChild::kCompareContent;
        }
        // The local bridge gives the full information without a handle: no
        // second lookup through one.
        if (info.IsNotFound()) {
            if (child.entry.IsNull()) children_->erase(found);
            else child.flags &= static_cast<uint8_t>(~ScannedChild::kSeenOnDisk);
        } else {
            // Linux has no pinned or unpinned attribute to reset.
            listed_.emplace_back(&*found, std::move(info));
            if (inFlight != nullptr) inFlight->fetch_add(1, std::memory_order_relaxed);
        }
        listing_.Next();
    }
    listingDone_ = true;
}

void ScanFolderJob::ProcessListed(SyncFilesController* fc, const std::string& name, ScannedChild& child,
                                  const SyncFileInfo& info) {
    SharedScanState* state = scan_.state.get();
    const bool ignored = child.Has(ScannedChild::kIgnored);
    const bool isFolder = info.IsDirectory();
    if (state != nullptr) {
        if (isFolder) {
            (ignored ? state->ignored_folders : state->folders).Add(1);
        } else if (ignored) {
            state->ignored_files.Add(1);
            state->ignored_size.Add(static_cast<int64_t>(info.GetSize()));
        } else {
            state->files.Add(1);
            state->size.Add(static_cast<int64_t>(info.GetSize()));
        }
    }
    if (VerboseScanLogging()) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, isFolder ? "FC[%R]: listed folder: %s" : "FC[%R]: listed file: %s", &name,
                       info.GetPath().c_str());
    }
    if (ignored) {
        if (isFolder && scan_.recursive && scan_.scan_ignored &&
            !(scanPath_.IsEmpty() && name == fc->GetPrefsFolderName())) {
            if (!scan_.state) AssertFailed(kScanFolderSource, kLineIgnoredWithoutState, kAssertCode);
            QueueJobParams params;
            fc->QueueJob(kScanActivity, std::make_unique<ScanIgnoredFolderRecJob>(fc, info.GetPath(), scan_),
                         params);
        }
        return;
    }
    SyncFileEntry* known = child.entry.Get();
    PathVectorT<std::string> childPath = scanPath_;
    childPath.push_back(name);
    const bool outdated = !child.entry.IsNull() && fc->IsJobEntryOutdated(child.entry, childPath, true);
    if (child.Has(ScannedChild::kNeedsCheck)) {
        // A new name the strategy keeps out of the folder.
        if (child.entry.IsNull() && strategy_ && strategy_->IsFileIgnored(std::string_view(childPath.GetPath())))
            return;
        FSEvent event;
        event.path = info.GetPath();
        // The path is looked up again below for a changed folder.
        event.relPath = outdated && isFolder ? childPath : std::move(childPath);
        event.entry = outdated ? nullptr : known;
        event.parent = GetFolderEntry(fc);
        // An outdated record: the controller looks the path up again.
        if (!outdated) event.info = std::make_shared<SyncFileInfo>(info);
        fc->OnFileInfoForEntry(event, SyncFileInfo(), false, std::string(), scan_);
    }
    if (child.Has(ScannedChild::kCompareContent) && !child.Has(ScannedChild::kNeedsCheck) && !outdated)
        fc->Watch().NoteForContentCheck(known, true);
    if (!isFolder) return;
    if (known != nullptr && !outdated) {
        if (known->IsFolder() && known->ExistsOnDisk(false)) subFolders_.push_back(child.entry);
        return;
    }
    // A folder whose entry changed since the snapshot (a disk step replayed
    // at start-up finished, a peer's change of it applied) is still walked
    // when its entry now says it is on disk: else what was made in it while
    // the agent was down or before an event reached it waits for the next
    // full scan.
    if (child.entry.IsNull()) return;
    SyncFileEntry* current = fc->FindEntry(childPath);
    if (current != nullptr && current->IsFolder() && current->ExistsOnDisk(false))
        subFolders_.push_back(FileEntryWeakPtr(current));
}

CoTask::EagerTask ScanFolderJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    if (fc->HasCriticalError() || (scan_.state && scan_.state->IsAborted())) co_return;
    SyncFileEntry* folder = GetFolderEntry(fc);
    if (error_.HasError() || error_.system_error != 0) {
        if (scan_.state) scan_.state->failed_folders.Add(1);
        fc->Errors().SetFSError(folder, kListingErrorStatus, error_);
        co_return;
    }
    fc->Errors().ClearFSError(folder, kListingErrorStatus);
    while (!listed_.empty()) {
        Listed item = std::move(listed_.front());
        listed_.pop_front();
        ProcessListed(fc, item.first->first, item.first->second, item.second);
        if (scan_.state) scan_.state->listed_in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!listingDone_) {
        QueueJobParams params;
        params.front = true;
        // Work it gave way to may be a torrent job that takes minutes (a
        // stalled disk, a slow store): the next pass waits for the folder's
        // busy count to drop instead of finding it busy again at once, on
        // and on.
        params.untilNotBusy = gaveWay_;
        fc->QueueJob(kScanActivity, std::make_unique<ScanFolderJob>(fc, *this), params);
        co_return;
    }
    if (scan_.recursive) {
        const bool hot = scan_.state && scan_.state->hot;
        const int64_t threshold = Setting<int>(fc, tsid::transfer_job_rescan_hot_threshold, 86400);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const char delimiter = fc->GetDelimiter();
        for (const FileEntryWeakPtr& ref : subFolders_) {
            SyncFileEntry* sub = ref.Get();
            if (sub == nullptr) continue;
            // A hot scan leaves the folders alone that have not changed lately.
            if (hot && now - sub->GetTime() > threshold) continue;
            std::string path = diskPath_;
            path += delimiter;
            path += sub->GetNameOnDiskOrNameView();
            fc->QueueFolderScanThrottled(sub, path, scan_);
        }
        subFolders_.clear();
    }
    co_await fc->ProcessScannedEntries(scan_, folder, *children_, false, scheduler);
}
