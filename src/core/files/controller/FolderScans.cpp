// A folder's scans: when the periodic scan runs and how, forced and custom
// scans, the end of every scan and its history, the throttled queue of folder
// scans, the trash scan and what a scanned folder's listing left to settle.
#include "core/files/controller/FolderScans.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ScheduledJob.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/BaseScanJob.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/scan/ScanHistory.h"
#include "core/files/scan/ScanRootACLJob.h"
#include "core/files/scan/ScanTrashJob.h"
#include "core/files/scan/VerifyJobs.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "events/EventIdGenerator.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// A scan keeps at most this many jobs queued in its class; more folders wait.
constexpr size_t kScanQueueLimit = 10000;
// Forced scans of one path run in this class.
constexpr uint32_t kForcedScanClass = 4;
// Activity of the verification job in the jobs monitor.
constexpr int32_t kVerifyActivity = 15;

template <class T>
T ScanSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

int64_t Tick() { return CoreNow.load(std::memory_order_relaxed); }
int64_t WallTime() { return CoreWallNow.load(std::memory_order_relaxed); }

}  // namespace

// ---- Starting scans

void FolderScans::StartPeriodic(bool user, std::string reason,
                                std::shared_ptr<StrategyScanContext> context) {
    if (!fc_.started) return;
    fc_.QueueMessage(
        [this, user, reason = std::move(reason), context = std::move(context)]() mutable {
            RunPeriodicRequest(user, reason, std::move(context));
        },
        FCPriority::Normal, false);
}

void FolderScans::RunPeriodicRequest(bool user, const std::string& requested,
                                     std::shared_ptr<StrategyScanContext> context) {
    // A folder of a cluster that must not scan starts nothing, even when
    // asked directly.
    if (!fc_.started || fc_.IsStopping() || fc_.shareContext->clusterRole == ClusterRole::kFollowerNoScans) return;
    const ByteVector name = fc_.LogName();
    if (fc_.watch.IsRunning() && !fc_.watch.IsStarted()) {
        if (!scanAwaitingWatch)
            LogPrintMasked(LOG_FILES, "FC[%R]: periodic scan waits for the watch of the folder to start", &name);
        // A user's request is not replaced by a scheduled one.
        if (!scanAwaitingWatch || user || !scanAwaitingWatch->user)
            scanAwaitingWatch = ScanAwaitingWatch{user, requested, std::move(context)};
        return;
    }
    const int64_t interval = ScanSetting<int>(fc_.settings, tsid::folder_rescan_interval, 86400);
    const int64_t hotInterval = ScanSetting<int>(fc_.settings, tsid::folder_rescan_interval_hot, 3600);

    bool hot = hotInterval != 0 && !restartScanPending && lastFullScanEnd + interval > lastScanEnd + hotInterval;
    if (user || !pendingScanReason.empty()) hot = false;

    std::string reason = requested;
    const bool explicitReason = !reason.empty() || !pendingScanReason.empty();
    if (reason.empty()) {
        if (!pendingScanReason.empty()) reason = pendingScanReason;
        else if (restartScanPending) reason = "Agent restart";
        else reason = hot ? "By schedule (hot)" : "By schedule";
    }
    pendingScanReason.clear();

    bool forced = false;
    for (const std::weak_ptr<SharedScanState>& weak : liveScans) {
        const std::shared_ptr<SharedScanState> running = weak.lock();
        if (!running || !running->periodic || running->GetStatus() != SharedScanState::kRunning) continue;
        if (!user) {
            // Dropped while a scan runs: a reason of its own waits for the
            // next scan.
            if (explicitReason && reason != running->reason) pendingScanReason = reason;
            return;
        }
        running->abort_reason = "Aborted manually: " + reason;
        running->SetStatus(SharedScanState::kAborted);
        forced = true;
    }
    if (forced) fc_.JobQueue().QueueWaitingNotBusy();

    scanEverStarted = 1;
    if (fc_.tasks && fc_.tasks->checkMutex) fc_.tasks->checkMutex->GetTask()->Schedule("periodic");

    ScanContext scan;
    scan.recursive = 1;
    scan.forced = forced ? 1 : 0;
    const int32_t highWatermark =
        ScanSetting<int>(fc_.settings, tsid::transfer_job_unused_files_cleanup_high_watermark_percent, 90);
    scan.scan_ignored = highWatermark != 0 || (fc_.strategy && fc_.strategy->IsGatewayCache()) ? 1 : 0;

    auto state = std::make_shared<SharedScanState>();
    state->root = fc_.GetScanRootPath();
    state->reason = reason;
    state->periodic = true;
    state->hot = hot;
    state->user = user;
    state->SetStatus(SharedScanState::kRunning);
    state->start_tick = Tick();
    state->start_time = WallTime();
    state->priority = scan.priority;
    state->has_priority = scan.has_priority;
    state->on_finished = MakeFinishedCallback(nullptr);
    state->strategy_context = std::move(context);
    liveScans.push_back(state);
    scan.state = state;

    fc_.QueueScanFolder(state->root, scan, QueueJobParams());
    LogPrintMasked(LOG_FILES, "FC[%R]: started periodic scan for \"%s\", reason = \"%s\"", &name,
                   state->root.c_str(), reason.c_str());
    fc_.QueueDefaultJob(std::make_unique<ScanRootACLJob>(&fc_, scan, std::string()), QueueJobParams());

    fc_.listener->OnPeriodicScanStarted(state, initialScanPending);
    if (fc_.strategy) fc_.strategy->OnPeriodicScanStarted(scan, initialScanPending);
}

void FolderScans::Force(const std::string& relativePath, const std::string& reason) {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: force scan for path \"%s\"", &name, relativePath.c_str());
    if (relativePath.empty()) {
        pendingScanReason = reason;
        fc_.StartPeriodicScanNoContext(true, reason);
        return;
    }
    if (!fc_.started) return;
    auto state = std::make_shared<SharedScanState>();
    state->root = fc_.path;
    state->root.push_back(fc_.pathDelimiter);
    state->root.append(relativePath);
    state->reason = reason;
    state->user = true;
    state->SetStatus(SharedScanState::kRunning);
    state->start_tick = Tick();
    state->start_time = WallTime();
    state->priority = kForcedScanClass;
    state->has_priority = 1;
    state->on_finished = MakeFinishedCallback(nullptr);
    liveScans.push_back(state);

    ScanContext scan;
    scan.recursive = 1;
    scan.forced = 1;
    scan.priority = kForcedScanClass;
    scan.has_priority = 1;
    scan.state = std::move(state);
    SyncFileEntry* entry = fc_.FindEntryByRelativePath(relativePath);
    if (entry != nullptr && entry->IsFolder()) {
        fc_.QueueScanFolderForEntry(entry, scan.state->root, scan, QueueJobParams());
        return;
    }
    // A file (a folder scan cannot list it: a file found changed while
    // seeding would never be indexed again), or not in the tree: the event
    // check looks it up, creates the entry and, for a folder, scans it.
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan = scan;
    fc_.watch.PostFSEvent(FSEvent(scan.state->root, fc_), options);
}

void FolderScans::StartCustom(ScanContext& scan) {
    if (!scan.state) return;
    scan.forced = 1;
    SharedScanState& state = *scan.state;
    state.user = false;
    state.periodic = false;
    state.SetStatus(SharedScanState::kRunning);
    state.start_tick = Tick();
    state.start_time = WallTime();
    state.priority = scan.priority;
    state.has_priority = scan.has_priority;
    state.on_finished = MakeFinishedCallback(std::move(state.on_finished));
    liveScans.push_back(scan.state);
    fc_.QueueDefaultJob(std::make_unique<BaseScanJob>(&fc_, fc_.GetScanRootPath(), scan,
                                                      std::make_shared<BaseScanJobListener>()),
                        QueueJobParams());
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: starting custom folder scan for \"%s\"", &name, state.root.c_str());
}

void FolderScans::QueueFolder(const std::string& fullPath, const ScanContext& scan,
                              const QueueJobParams& params) {
    fc_.QueueDefaultJob(std::make_unique<ScanFolderJob>(&fc_, nullptr, fullPath, scan), params);
}

void FolderScans::QueueFolderForEntry(SyncFileEntry* entry, const std::string& fullPath,
                                      const ScanContext& scan, const QueueJobParams& params) {
    fc_.QueueDefaultJob(std::make_unique<ScanFolderJob>(&fc_, entry, fullPath, scan), params);
}

bool FolderScans::IsPeriodicRunning() const {
    for (const std::weak_ptr<SharedScanState>& weak : liveScans) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        if (state && state->periodic && state->GetStatus() == SharedScanState::kRunning) return true;
    }
    return false;
}

int64_t FolderScans::GetNextPeriodicTime() const {
    if (!fc_.IsPeriodicScanAllowed() || fc_.IsPeriodicScanRunning()) return -1;
    if (lastFullScanEnd == 0 || !pendingScanReason.empty()) return 0;
    const int64_t full = lastFullScanEnd + ScanSetting<int>(fc_.settings, tsid::folder_rescan_interval, 86400);
    const int64_t hotInterval = ScanSetting<int>(fc_.settings, tsid::folder_rescan_interval_hot, 3600);
    if (hotInterval == 0) return full;
    return std::min(full, lastScanEnd + hotInterval);
}

void FolderScans::DisablePeriodic() {
    initialScanPending = false;
    restartScanPending = false;
    periodicEnabled = false;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: periodic scan disabled", &name);
}

std::function<void(SharedScanState*)> FolderScans::MakeFinishedCallback(
    std::function<void(SharedScanState*)> previous) {
    std::weak_ptr<SyncFilesController> weak = fc_.weak_from_this();
    return [weak, previous = std::move(previous)](SharedScanState* dying) {
        // The state is going: its copy carries the scan to the core thread,
        // where the controller may be touched (at once when already there).
        auto copy = std::make_shared<SharedScanState>(*dying);
        RunInMessageThread([weak, previous, copy] {
            if (const std::shared_ptr<SyncFilesController> fc = weak.lock())
                fc->Scans().OnPeriodicFinished(copy.get());
            if (previous) previous(copy.get());
        });
    };
}

void FolderScans::OnPeriodicFinished(SharedScanState* state) {
    const int64_t now = Tick();
    auto finished = std::make_shared<SharedScanState>(*state);
    finished->duration = now - state->start_tick;
    // Only a full periodic scan vouches for the whole folder.
    if (state->periodic && !state->hot) {
        lastFullScanEnd = now;
        if (state->GetStatus() == SharedScanState::kRunning) fc_.watch.EndPreviousRunChecks();
    }
    lastScanEnd = now;
    if (finished->GetStatus() != SharedScanState::kAborted) finished->SetStatus(SharedScanState::kFinished);

    scanHistory.push_front(*finished);
    // Unsigned: a negative limit never trims.
    const auto limit =
        static_cast<uint32_t>(ScanSetting<int>(fc_.settings, tsid::transfer_job_rescan_history_limit, 30));
    if (scanHistory.size() > limit) scanHistory.resize(limit);

    if (state->periodic && state->GetStatus() == SharedScanState::kRunning) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: finished periodic scan for \"%s\", hot = %d, duration = %t", &name,
                       state->root.c_str(), state->hot ? 1 : 0, static_cast<uint64_t>(finished->duration));
        ScanContext scan;
        scan.recursive = 1;
        scan.state = finished;
        if (fc_.strategy) fc_.strategy->OnPeriodicScanFinished(scan, initialScanPending);
        fc_.listener->OnPeriodicScanFinished(finished, initialScanPending);
        if (const std::shared_ptr<ErrorHandler> reporter = fc_.errorSource.lock()) {
            const int64_t started_at = state->start_time;
            reporter->RemoveErrorsIf([started_at](const TransferError* error) {
                return error->error_scope == kErrorScopeFsNotifications && error->error == SE_FS_NOTIFICATIONS_LOST &&
                       error->last_updated < started_at;
            });
        }
        // The hash waited for the first scan; the peers wait for the hash.
        if (initialScanPending && fc_.tasks && fc_.tasks->calcTreeHash && fc_.tree &&
            !fc_.tree->Root().IsHashFresh())
            fc_.tasks->calcTreeHash->ForceRun("initial scan finished");
        // The end of this run's first scan, a new folder's or a restart's:
        // the own files recorded after it are what the user did in the run.
        if (initialScanPending || (restartScanPending && initialScanEnd < 0)) {
            initialScanEnd = WallTime();
            initialScanEndId = CoreEventIds().GetState();
        }
        if (initialScanPending || restartScanPending) fc_.Removals().OnFirstScanEnded();
        newInFirstScan.clear();
        firstScanFolder_ = nullptr;
        initialScanPending = false;
        restartScanPending = false;
        if (state->hot) streamHashes.clear();
        else StartTrash();
    }
    // A scan owed after a block that found this one running starts now;
    // a folder blocked again starts it at the tick that finds it working.
    if (state->periodic && fc_.GetFolderError(false) == 0) {
        fc_.Watch().OnPeriodicScanEnded(state->start_tick);
        StartScanOwedAfterBlock();
    }
    fc_.QueueMessage([this] { PruneLive(); }, FCPriority::Urgent, false);
}

void FolderScans::PruneLive() {
    std::erase_if(liveScans, [](const std::weak_ptr<SharedScanState>& weak) { return weak.expired(); });
}

void FolderScans::QueueFolderThrottled(SyncFileEntry* entry, const std::string& fullPath,
                                       const ScanContext& scan) {
    const auto queueClass = static_cast<int32_t>(scan.FolderJobClass());
    if (!scan.state || queueClass >= SyncFilesController::kQueueClasses || fc_.GetQueueCounter(queueClass) < kScanQueueLimit) {
        fc_.QueueScanFolderForEntry(entry, fullPath, scan, QueueJobParams());
        return;
    }
    auto record = std::find_if(deferredScans.begin(), deferredScans.end(),
                               [&](const DeferredFolderScans& r) { return r.scan.state == scan.state; });
    if (record == deferredScans.end()) {
        deferredScans.emplace_back();
        record = std::prev(deferredScans.end());
        record->scan = scan;
    }
    record->folders.push_back({entry->GetPath(), fullPath});
    entry->SetFlag(SyncFileEntry::pendingFolderScan, true);
}

void FolderScans::CheckDeferred(const ScanContext& scan) {
    if (!scan.state) return;
    const auto queueClass = static_cast<int32_t>(scan.FolderJobClass());
    if (queueClass >= SyncFilesController::kQueueClasses) return;
    if (fc_.GetQueueCounter(queueClass) >= kScanQueueLimit && scan.state->live_folder_jobs.load() != 0) return;
    auto record = std::find_if(deferredScans.begin(), deferredScans.end(),
                               [&](const DeferredFolderScans& r) { return r.scan.state == scan.state; });
    if (record == deferredScans.end() || record->busy) return;
    if (fc_.IsStopping()) {
        // Nothing more is queued: the waiting folders let their scan end.
        deferredScans.erase(record);
        return;
    }
    record->busy = true;
    QueueJobParams params;
    params.mode = QueueJobParams::kModeNoNestingDeferral;
    while (!record->folders.empty()) {
        DeferredFolderScans::Folder folder = std::move(record->folders.front());
        record->folders.pop_front();
        SyncFileEntry* entry = fc_.FindEntryByRelativePath(folder.treePath);
        if (entry == nullptr) continue;
        entry->SetFlag(SyncFileEntry::pendingFolderScan, false);
        if (!entry->IsFolder() || !entry->ExistsOnDisk(false)) continue;
        fc_.QueueScanFolderForEntry(entry, folder.fullPath, record->scan, params);
        if (fc_.GetQueueCounter(queueClass) >= kScanQueueLimit) break;
    }
    record->busy = false;
    if (record->folders.empty()) deferredScans.erase(record);
}

void FolderScans::StartTrash() {
    if (fc_.IsStopping()) return;
    trashScanRunning = true;
    fc_.QueueDefaultJob(std::make_unique<ScanTrashJob>(&fc_, &streamHashes, fc_.database.Get()),
                        QueueJobParams());
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: started trash scan for \"%s\"", &name, fc_.path.c_str());
}

void FolderScans::OnTrashFinished(int64_t startTick) {
    trashScanRunning = false;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: finished trash scan in %ts", &name,
                   static_cast<uint64_t>(Tick() - startTick));
    fc_.UpdateCurrentSize(fc_.currentSize);
}

void FolderScans::OnEntryCheckedOnDisk(NewEntryJobContext& context) {
    if (!fc_.strategy) return;
    const bool stream = context.entryKind == FT_STREAM;
    const bool folderWasOnDisk = context.entry != nullptr && context.entry->ExistsOnDisk(false);
    // The first scan of a run, a new folder's or a restart's; what it needs
    // of the recorded entry is read before the strategy replaces it.
    const bool firstScan = initialScanPending || restartScanPending;
    const bool wasInTree = context.entry != nullptr;
    const int64_t recordedMTime = wasInTree ? context.entry->GetMTime() : -1;
    SyncFileEntry* entry =
        stream ? fc_.strategy->OnStreamUpdated(context) : fc_.strategy->OnFileUpdated(context);
    if (entry == nullptr) return;
    if (firstScan) NoteFoundInFirstScan(*entry, wasInTree, recordedMTime);
    // A file taken from disk is whole: no partial pieces are kept for it.
    if (fc_.shareContext->pieces && entry->GetType() == FT_FILE) fc_.shareContext->pieces->Remove(*entry);
    lastLocalChangeTick = Tick();
    fc_.UpdateLastModificationTime(*entry);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    scanEverStarted = 1;
    fc_.Attributes().CheckFSMetaHash(entry, context.fileInfo.get());
    // A file without extended attributes and without stream entries has
    // nothing for the listing to find or to miss.
    const FileEntryArray* children = entry->GetChildrenArray();
    const bool streamsToList = !context.streamsAbsent || (children != nullptr && !children->IsEmpty());
    if (!stream && streamsToList) fc_.QueueExtendedAttributesJob(entry, context.fileInfo, context.scan);
    if (context.entryKind == FT_DIRECTORY && context.fileInfo) {
        const ByteVector name = fc_.LogName();
        const std::string& folderPath = context.fileInfo->GetPath();
        LogPrintMasked(LOG_FILES, "FC[%R]: will scan newly created folder \"%s\"", &name, folderPath.c_str());
        // A peer's entries below a folder the tree held but not on disk here
        // (the user's own, under another spelling of its name, not indexed
        // yet) found no way to it; now there is one, and the periodic retry
        // may be minutes away.
        if (!folderWasOnDisk) fc_.Errors().RetryStepsBelow(*entry, "folder found on disk");
        QueueFolderThrottled(entry, folderPath, context.scan);
    }
}

void FolderScans::NoteFoundInFirstScan(const SyncFileEntry& entry, bool wasInTree, int64_t recordedMTime) {
    // What the tree held, the whole folder on most starts, costs no path:
    // a copy of the recorded version, or of an older one, is not the
    // user's (records lost, or a placement a killed run left).
    if (wasInTree) {
        if (entry.IsFolder()) firstScanFolder_ = nullptr;
        else if (entry.GetType() == FT_FILE && entry.GetMTime() > recordedMTime)
            changedWhileDown.insert(entry.GetPathVector().GetPath());
        return;
    }
    // New in a folder the tree held (the root aside), or in one the user
    // made there. A scan takes a folder's items in one after the other.
    const SyncFileEntry* folder = entry.GetParentFolder();
    if (folder != firstScanFolder_ || folder == nullptr) {
        firstScanFolder_ = folder;
        firstScanFolderRecorded_ = folder != nullptr && !newInFirstScan.contains(folder->GetPathVector().GetPath());
    }
    if (entry.IsFolder()) {
        if (!firstScanFolderRecorded_) newInFirstScan.insert(entry.GetPathVector().GetPath());
        firstScanFolder_ = nullptr;
        return;
    }
    if (entry.GetType() == FT_FILE && firstScanFolderRecorded_) changedWhileDown.insert(entry.GetPathVector().GetPath());
}

void FolderScans::NoteLocalOnlyFound(const SyncFileEntry& entry) {
    // A file last changed on disk in a later second than its modification
    // time holds times older than its writing, as a placement gives them:
    // it is taken for one the last run placed whose rows went with the
    // folder database's log, not for a file its user wrote meanwhile.
    if (entry.GetType() == FT_FILE && entry.GetCTime() > entry.GetMTime()) return;
    if (initialScanPending) NoteFoundInFirstScan(entry, false, -1);
    else if (restartScanPending && entry.GetType() == FT_FILE) changedWhileDown.insert(entry.GetPathVector().GetPath());
}

bool FolderScans::FoundWithoutRecordInFirstScan(const SyncFileEntry& local) const {
    return initialScanEnd >= 0 && local.GetTime() <= initialScanEnd &&
           !changedWhileDown.contains(local.GetPathVector().GetPath());
}

std::vector<SharedScanState> FolderScans::GetHistory() const {
    std::vector<SharedScanState> out;
    out.reserve(scanHistory.size() + liveScans.size());
    for (const SharedScanState& record : scanHistory) out.push_back(record);
    std::vector<std::shared_ptr<SharedScanState>> live;
    uint32_t topClass = 1;
    for (const std::weak_ptr<SharedScanState>& weak : liveScans) {
        if (std::shared_ptr<SharedScanState> state = weak.lock()) {
            topClass = std::max(topClass, state->has_priority ? state->priority : 1u);
            live.push_back(std::move(state));
        }
    }
    const int64_t now = Tick();
    for (const std::shared_ptr<SharedScanState>& state : live) {
        out.push_back(*state);
        SharedScanState& copy = out.back();
        if (copy.GetStatus() != SharedScanState::kRunning) continue;
        const uint32_t queueClass = copy.has_priority ? copy.priority : 1u;
        if (fc_.IsStopping()) copy.SetStatus(SharedScanState::kAborted);
        else if (queueClass < topClass) copy.SetStatus(SharedScanState::kWaiting);
        else continue;
        copy.duration = now - copy.start_tick;
    }
    return out;
}

void FolderScans::LoadHistory(const BencodedDict& stored) {
    const BencEntity* value = stored.Get("scan_history");
    if (value == nullptr || value->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* record = list.GetDict(i);
        if (record != nullptr) scanHistory.push_back(ReadScanRecord(*record, fc_.path));
    }
    // Latest end first; equal ends keep their stored order.
    scanHistory.sort([](const SharedScanState& a, const SharedScanState& b) {
        return a.start_time + a.duration > b.start_time + b.duration;
    });
}

void FolderScans::WriteHistory(BencodeWriter& writer) const {
    BencodedList list;
    for (const SharedScanState& state : fc_.GetScanHistory())
        WriteScanRecord(state, list.AppendDict(), std::string());
    writer.WriteCString("scan_history");
    writer.WriteEntity(list);
}

CoTask::LazyTask FolderScans::ProcessScannedEntries(const ScanContext& scan, SyncFileEntry* parent,
                                                    ScannedChildren& children, bool verified,
                                                    CoUtil::Scheduler& scheduler) {
    for (auto& [name, child] : children) {
        co_await scheduler.Yield();
        // Re-read at each step: the tree may have changed between slices.
        SyncFileEntry* entry = child.entry.Get();
        if (entry == nullptr) {
            // Changed since the listing (a peer's word on the same version
            // moves its owner time): a path the listing did not find is
            // checked against the disk again, or its removal is never seen.
            if (!child.entry.IsNull() && !child.Has(ScannedChild::kSeenOnDisk)) {
                const SyncFileEntry* folder = parent != nullptr ? parent : fc_.GetRootEntry();
                const FileEntryArray* kids = folder != nullptr ? folder->GetChildrenArray() : nullptr;
                if (SyncFileEntry* now = kids != nullptr ? kids->Find(name) : nullptr;
                    now != nullptr && now->ExistsOnDisk(false))
                    PostRemovalCheck(now, verified);
            }
            continue;
        }
        const FileType type = entry->GetType();
        if (type == FT_STREAM) {
            if (entry->ExistsOnDisk(true) && entry->HasFlag(SyncFileEntry::streamInFile))
                streamHashes.insert(entry->GetHash().ToString());
            continue;
        }
        if (type == FT_SYMLINK && !fc_.AreSymlinksSupported()) continue;
        if (entry->HasFlag(SyncFileEntry::pendingDiskOperation)) {
            const ByteVector logName = fc_.LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: skipping file %O - error creating on disk", &logName, path.get());
            continue;
        }
        const bool present = entry->ExistsOnDisk(false) || entry->HasFlag(SyncFileEntry::systemPlaceholder) ||
                             entry->HasDiskSize();
        const bool found = child.Has(ScannedChild::kSeenOnDisk);
        if (found) {
            fc_.conflicts.CheckScannedName(entry, parent);
            continue;
        }
        if (!present && !entry->HasFlag(SyncFileEntry::invalidated)) continue;
        if (!fc_.watch.CanProcessRemovalOnFlatFS(entry)) {
            const ByteVector logName = fc_.LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: path %O was not found but won't process it's removal due to fs_flat_filesystem",
                           &logName, path.get());
            continue;
        }
        if (!fc_.watch.IsFileAgeAccepted(entry->GetMTime())) continue;
        if (!verified && fc_.strategy && fc_.strategy->ShouldVerifyMountBeforeRemoval(entry)) {
            const ByteVector logName = fc_.LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: will verify that drive is mounted before proceeding path %O removal",
                           &logName, path.get());
            // The verification's pass owns what is left of this one.
            auto owned = std::make_shared<ScannedChildren>(std::move(children));
            const FileEntryWeakPtr parentRef(parent);
            const bool atRoot = parent == nullptr;
            const PathVectorT<std::string> parentPath = atRoot ? PathVectorT<std::string>(fc_.GetDelimiter())
                                                         : parent->GetPathVector();
            VerifyFilesRemovedJob::VerifiedPass pass = [this, scan, owned, parentRef, atRoot,
                                                       parentPath](CoUtil::Scheduler& s) -> CoTask::LazyTask {
                // The same folder, still on disk, whatever a peer said of it meanwhile.
                SyncFileEntry* folder = atRoot ? nullptr : fc_.FindEntry(parentPath);
                if (!atRoot && (folder == nullptr || !(parentRef == folder) || !folder->ExistsOnDisk(false)))
                    return CoTask::LazyTask();
                return ProcessScannedEntries(scan, folder, *owned, true, s);
            };
            fc_.QueueJob(kVerifyActivity,
                         std::make_unique<VerifyFilesRemovedJob>(&fc_, scan, parent, std::move(pass), fc_.mutexFile),
                         QueueJobParams{});
            co_return;
        }
        PostRemovalCheck(entry, verified);
    }
    if (verified) co_return;
    if (!fc_.strategy) co_return;
    const std::string parentPath = parent != nullptr ? parent->GetFullPath() : std::string();
    co_await fc_.strategy->CoOnFolderScanned(&scan, parentPath, children, scheduler);
}

void FolderScans::PostRemovalCheck(SyncFileEntry* entry, bool verified) {
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = verified ? 0 : 1;
    options.scan.recursive = 1;
    fc_.watch.PostFSEvent(FSEvent(entry, fc_), options);
}

void FolderScans::RunAwaitingWatch() {
    if (!scanAwaitingWatch) return;
    ScanAwaitingWatch scan = std::move(*scanAwaitingWatch);
    scanAwaitingWatch.reset();
    RunPeriodicRequest(scan.user, scan.reason, std::move(scan.context));
}

void FolderScans::AddPendingReason(const std::string& reason) {
    if (pendingScanReason.find(reason) != std::string::npos) return;
    if (!pendingScanReason.empty()) pendingScanReason += ", ";
    pendingScanReason += reason;
}

bool FolderScans::OweScanAfterBlock(const std::string& reason) {
    if (scanOwedAfterBlock) return false;
    scanOwedAfterBlock = true;
    AddPendingReason(reason);
    return true;
}

void FolderScans::StartScanOwedAfterBlock() {
    if (!scanOwedAfterBlock) return;
    // A periodic scan running now would drop this one, yet it may have
    // passed the dropped changes before the block, or be a hot scan that
    // skips them: the debt waits for its end.
    if (IsPeriodicRunning()) return;
    scanOwedAfterBlock = false;
    // The pending reason names it; a scheduled start in the same second
    // finds this one running and is dropped.
    fc_.StartPeriodicScanNoContext(false, std::string());
}

void FolderScans::MarkLocalActivity() {
    lastLocalChangeTick = CoreNow.load(std::memory_order_relaxed);
    scanEverStarted = 1;
}

void FolderScans::AbortAll(const char* reason) {
    for (const std::weak_ptr<SharedScanState>& weak : liveScans) {
        if (const std::shared_ptr<SharedScanState> state = weak.lock()) {
            state->abort_reason = reason;
            state->SetStatus(SharedScanState::kAborted);
        }
    }
    for (DeferredFolderScans& deferred : deferredScans) {
        for (const DeferredFolderScans::Folder& folder : deferred.folders)
            if (SyncFileEntry* entry = fc_.FindEntryByRelativePath(folder.treePath))
                entry->SetFlag(SyncFileEntry::pendingFolderScan, false);
    }
    deferredScans.clear();
    fc_.JobQueue().QueueWaitingNotBusy();
}
