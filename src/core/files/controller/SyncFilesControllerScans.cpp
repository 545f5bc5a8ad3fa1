// Folder scans: when the periodic scan runs and how, forced and custom scans,
// the end of every scan and its history, the throttled queue of folder scans,
// the trash scan and the unused-files check.

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/scan/BaseScanJob.h"
#include "core/status/ErrorHandler.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/scan/ScanHistory.h"
#include "core/files/scan/ScanRootACLJob.h"
#include "core/files/scan/ScanTrashJob.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferError.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/PiecesStorage.h"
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

template <class T>
T ScanSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

int64_t Tick() { return CoreNow.load(std::memory_order_relaxed); }
int64_t WallTime() { return CoreWallNow.load(std::memory_order_relaxed); }

}  // namespace

// ---- Starting scans

void SyncFilesController::StartPeriodicScan(bool user, std::string reason,
                                            std::shared_ptr<StrategyScanContext> context) {
    if (!started) return;
    QueueMessage(
        [this, user, reason = std::move(reason), context = std::move(context)]() mutable {
            RunPeriodicScanRequest(user, reason, std::move(context));
        },
        FCPriority::Normal, false);
}

void SyncFilesController::StartPeriodicScanNoContext(bool user, const std::string& reason) {
    StartPeriodicScan(user, reason, nullptr);
}

void SyncFilesController::RunPeriodicScanRequest(bool user, const std::string& requested,
                                                 std::shared_ptr<StrategyScanContext> context) {
    // A folder of a cluster that must not scan starts nothing, even when
    // asked directly.
    if (!started || IsStopping() || shareContext->clusterRole == ClusterRole::kFollowerNoScans) return;
    const ByteVector name = LogName();
    if (watchRunning && !watchStarted) {
        if (!scanAwaitingWatch)
            LogPrintMasked(LOG_FILES, "FC[%R]: periodic scan waits for the watch of the folder to start", &name);
        // A user's request is not replaced by a scheduled one.
        if (!scanAwaitingWatch || user || !scanAwaitingWatch->user)
            scanAwaitingWatch = ScanAwaitingWatch{user, requested, std::move(context)};
        return;
    }
    const int64_t interval = ScanSetting<int>(settings, tsid::folder_rescan_interval, 86400);
    const int64_t hotInterval = ScanSetting<int>(settings, tsid::folder_rescan_interval_hot, 3600);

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

    scanEverStarted = 1;
    if (tasks && tasks->checkMutex) tasks->checkMutex->GetTask()->Schedule("periodic");

    ScanContext scan;
    scan.recursive = 1;
    scan.forced = forced ? 1 : 0;
    const int32_t highWatermark =
        ScanSetting<int>(settings, tsid::transfer_job_unused_files_cleanup_high_watermark_percent, 90);
    scan.scan_ignored = highWatermark != 0 || (strategy && strategy->IsGatewayCache()) ? 1 : 0;

    auto state = std::make_shared<SharedScanState>();
    state->root = GetScanRootPath();
    state->reason = reason;
    state->periodic = true;
    state->hot = hot;
    state->user = user;
    state->SetStatus(SharedScanState::kRunning);
    state->start_tick = Tick();
    state->start_time = WallTime();
    state->priority = scan.priority;
    state->has_priority = scan.has_priority;
    state->on_finished = MakeScanFinishedCallback(nullptr);
    state->strategy_context = std::move(context);
    liveScans.push_back(state);
    scan.state = state;

    QueueScanFolder(state->root, scan, QueueJobParams());
    LogPrintMasked(LOG_FILES, "FC[%R]: started periodic scan for \"%s\", reason = \"%s\"", &name,
                   state->root.c_str(), reason.c_str());
    QueueDefaultJob(std::make_unique<ScanRootACLJob>(this, scan, std::string()), QueueJobParams());

    listener->OnPeriodicScanStarted(state, initialScanPending);
    if (strategy) strategy->OnPeriodicScanStarted(scan, initialScanPending);
}

void SyncFilesController::ForceScan(const std::string& relativePath, const std::string& reason) {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: force scan for path \"%s\"", &name, relativePath.c_str());
    if (relativePath.empty()) {
        pendingScanReason = reason;
        StartPeriodicScanNoContext(true, reason);
        return;
    }
    if (!started) return;
    auto state = std::make_shared<SharedScanState>();
    state->root = path;
    state->root.push_back(pathDelimiter);
    state->root.append(relativePath);
    state->reason = reason;
    state->user = true;
    state->SetStatus(SharedScanState::kRunning);
    state->start_tick = Tick();
    state->start_time = WallTime();
    state->priority = kForcedScanClass;
    state->has_priority = 1;
    state->on_finished = MakeScanFinishedCallback(nullptr);
    liveScans.push_back(state);

    ScanContext scan;
    scan.recursive = 1;
    scan.forced = 1;
    scan.priority = kForcedScanClass;
    scan.has_priority = 1;
    scan.state = std::move(state);
    if (SyncFileEntry* entry = FindEntryByRelativePath(relativePath)) {
        QueueScanFolderForEntry(entry, scan.state->root, scan, QueueJobParams());
        return;
    }
    // Not in the tree: the event check creates the entry and, for a
    // folder, scans it.
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan = scan;
    PostFSEvent(FSEvent(scan.state->root, *this), options);
}

void SyncFilesController::StartCustomScan(ScanContext& scan) {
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
    state.on_finished = MakeScanFinishedCallback(std::move(state.on_finished));
    liveScans.push_back(scan.state);
    QueueDefaultJob(std::make_unique<BaseScanJob>(this, GetScanRootPath(), scan,
                                                  std::make_shared<BaseScanJobListener>()),
                    QueueJobParams());
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: starting custom folder scan for \"%s\"", &name, state.root.c_str());
}

void SyncFilesController::QueueScanFolder(const std::string& fullPath, const ScanContext& scan,
                                          const QueueJobParams& params) {
    QueueDefaultJob(std::make_unique<ScanFolderJob>(this, nullptr, fullPath, scan), params);
}

void SyncFilesController::QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath,
                                                  const ScanContext& scan, const QueueJobParams& params) {
    QueueDefaultJob(std::make_unique<ScanFolderJob>(this, entry, fullPath, scan), params);
}

// ---- State of the periodic scan

bool SyncFilesController::IsPeriodicScanRunning() const {
    for (const std::weak_ptr<SharedScanState>& weak : liveScans) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        if (state && state->periodic && state->GetStatus() == SharedScanState::kRunning) return true;
    }
    return false;
}

int64_t SyncFilesController::GetNextPeriodicScanTime() const {
    if (!IsPeriodicScanAllowed() || IsPeriodicScanRunning()) return -1;
    if (lastFullScanEnd == 0 || !pendingScanReason.empty()) return 0;
    const int64_t full = lastFullScanEnd + ScanSetting<int>(settings, tsid::folder_rescan_interval, 86400);
    const int64_t hotInterval = ScanSetting<int>(settings, tsid::folder_rescan_interval_hot, 3600);
    if (hotInterval == 0) return full;
    return std::min(full, lastScanEnd + hotInterval);
}

void SyncFilesController::DisablePeriodicScan() {
    initialScanPending = false;
    restartScanPending = false;
    periodicEnabled = false;
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: periodic scan disabled", &name);
}

void SyncFilesController::ForceNextPeriodicScan(const char* reason) {
    pendingScanReason = reason != nullptr ? reason : "";
}

// ---- The end of a scan

std::function<void(SharedScanState*)> SyncFilesController::MakeScanFinishedCallback(
    std::function<void(SharedScanState*)> previous) {
    std::weak_ptr<SyncFilesController> weak = weak_from_this();
    return [weak, previous = std::move(previous)](SharedScanState* dying) {
        // The state is going: its copy carries the scan to the core thread,
        // where the controller may be touched (at once when already there).
        auto copy = std::make_shared<SharedScanState>(*dying);
        RunInMessageThread([weak, previous, copy] {
            if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->OnPeriodicScanFinished(copy.get());
            if (previous) previous(copy.get());
        });
    };
}

void SyncFilesController::OnPeriodicScanFinished(SharedScanState* state) {
    const int64_t now = Tick();
    auto finished = std::make_shared<SharedScanState>(*state);
    finished->duration = now - state->start_tick;
    // Only a full periodic scan vouches for the whole folder.
    if (state->periodic && !state->hot) lastFullScanEnd = now;
    lastScanEnd = now;
    if (finished->GetStatus() != SharedScanState::kAborted) finished->SetStatus(SharedScanState::kFinished);

    scanHistory.push_front(*finished);
    // Unsigned: a negative limit never trims.
    const auto limit = static_cast<uint32_t>(ScanSetting<int>(settings, tsid::transfer_job_rescan_history_limit, 30));
    if (scanHistory.size() > limit) scanHistory.resize(limit);

    if (state->periodic && state->GetStatus() == SharedScanState::kRunning) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: finished periodic scan for \"%s\", hot = %d, duration = %t", &name,
                       state->root.c_str(), state->hot ? 1 : 0, static_cast<uint64_t>(finished->duration));
        ScanContext scan;
        scan.recursive = 1;
        scan.state = finished;
        if (strategy) strategy->OnPeriodicScanFinished(scan, initialScanPending);
        listener->OnPeriodicScanFinished(finished, initialScanPending);
        if (const std::shared_ptr<ErrorHandler> reporter = errorSource.lock()) {
            const int64_t started_at = state->start_time;
            reporter->RemoveErrorsIf([started_at](const TransferError* error) {
                return error->error_scope == kErrorScopeFsNotifications && error->error == SE_FS_NOTIFICATIONS_LOST &&
                       error->last_updated < started_at;
            });
        }
        // The hash waited for the first scan; the peers wait for the hash.
        if (initialScanPending && tasks && tasks->calcTreeHash && tree && !tree->Root().IsHashFresh())
            tasks->calcTreeHash->ForceRun("initial scan finished");
        initialScanPending = false;
        restartScanPending = false;
        if (state->hot) streamHashes.clear();
        else StartTrashScan();
    }
    QueueMessage([this] { PruneLiveScans(); }, FCPriority::Urgent, false);
}

void SyncFilesController::PruneLiveScans() {
    std::erase_if(liveScans, [](const std::weak_ptr<SharedScanState>& weak) { return weak.expired(); });
}

// ---- Throttled folder scans

void SyncFilesController::QueueFolderScanThrottled(SyncFileEntry* entry, const std::string& fullPath,
                                                   const ScanContext& scan) {
    const auto queueClass = static_cast<int32_t>(scan.FolderJobClass());
    if (!scan.state || queueClass >= kQueueClasses || GetQueueCounter(queueClass) < kScanQueueLimit) {
        QueueScanFolderForEntry(entry, fullPath, scan, QueueJobParams());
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

void SyncFilesController::CheckPeriodicScanJobsQueue(const ScanContext& scan) {
    if (!scan.state) return;
    const auto queueClass = static_cast<int32_t>(scan.FolderJobClass());
    if (queueClass >= kQueueClasses) return;
    if (GetQueueCounter(queueClass) >= kScanQueueLimit && scan.state->live_folder_jobs.load() != 0) return;
    auto record = std::find_if(deferredScans.begin(), deferredScans.end(),
                               [&](const DeferredFolderScans& r) { return r.scan.state == scan.state; });
    if (record == deferredScans.end() || record->busy) return;
    if (IsStopping()) {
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
        SyncFileEntry* entry = FindEntryByRelativePath(folder.treePath);
        if (entry == nullptr) continue;
        entry->SetFlag(SyncFileEntry::pendingFolderScan, false);
        if (!entry->IsFolder() || !entry->ExistsOnDisk(false)) continue;
        QueueScanFolderForEntry(entry, folder.fullPath, record->scan, params);
        if (GetQueueCounter(queueClass) >= kScanQueueLimit) break;
    }
    record->busy = false;
    if (record->folders.empty()) deferredScans.erase(record);
}

// ---- Trash scan and the unused-files check

void SyncFilesController::StartTrashScan() {
    if (IsStopping()) return;
    trashScanRunning = true;
    QueueDefaultJob(std::make_unique<ScanTrashJob>(this, &streamHashes, database.Get()), QueueJobParams());
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: started trash scan for \"%s\"", &name, path.c_str());
}

void SyncFilesController::OnTrashScanFinished(int64_t startTick) {
    trashScanRunning = false;
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: finished trash scan in %ts", &name,
                   static_cast<uint64_t>(Tick() - startTick));
    UpdateCurrentSize(currentSize);
}

void SyncFilesController::UpdateCurrentSize(uint64_t size) {
    currentSize = size;
    const int32_t high = ScanSetting<int>(settings, tsid::transfer_job_unused_files_cleanup_high_watermark_percent, 90);
    const int32_t low = ScanSetting<int>(settings, tsid::transfer_job_unused_files_cleanup_low_watermark_percent, 70);
    if (high < 1 || high > 100 || low < 0 || low > 100 || low > high || !strategy) return;
    const uint64_t total = strategy->GetTotalDiskSpace();
    if (total == 0) return;
    const uint64_t used = GetUsedCacheSize(currentSize);
    const double percent = static_cast<double>(total) / 100.0;
    if (used < static_cast<uint64_t>(high * percent)) return;
    const auto keep = static_cast<uint64_t>(low * percent);
    strategy->OnCacheSizeExceeded(used - keep);
}

uint64_t SyncFilesController::GetUsedCacheSize(uint64_t sizeOnDisk) const {
    uint64_t used = sizeOnDisk;
    if (trashFolder) {
        uint32_t count = 0;
        uint64_t trashSize = 0;
        trashFolder->GetTotals(count, trashSize);
        used += trashSize;
    }
    if (!scanHistory.empty()) used += static_cast<uint64_t>(scanHistory.front().ignored_size.Get());
    return used;
}

// ---- One path checked on disk

void SyncFilesController::UpdateLastModificationTime(const SyncFileEntry& entry) {
    lastModificationTime = std::max(lastModificationTime, entry.GetRMTimeOrMTime());
}

void SyncFilesController::OnEntryCheckedOnDisk(NewEntryJobContext& context) {
    if (!strategy) return;
    const bool stream = context.entryKind == FT_STREAM;
    SyncFileEntry* entry = stream ? strategy->OnStreamUpdated(context) : strategy->OnFileUpdated(context);
    if (entry == nullptr) return;
    // A file taken from disk is whole: no partial pieces are kept for it.
    if (shareContext->pieces && entry->GetType() == FT_FILE) shareContext->pieces->Remove(*entry);
    lastLocalChangeTick = Tick();
    UpdateLastModificationTime(*entry);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    scanEverStarted = 1;
    CheckFSMetaHash(entry, context.fileInfo.get());
    if (!stream) QueueExtendedAttributesJob(entry, context.fileInfo, context.scan);
    if (context.entryKind == FT_DIRECTORY && context.fileInfo) {
        const ByteVector name = LogName();
        const std::string& folderPath = context.fileInfo->GetPath();
        LogPrintMasked(LOG_FILES, "FC[%R]: will scan newly created folder \"%s\"", &name, folderPath.c_str());
        QueueFolderScanThrottled(entry, folderPath, context.scan);
    }
}

// ---- Helpers

void SyncFilesController::SetLazyIndexing(bool value) {
    if (!settings || settings->Get<bool>(tsid::lazy_indexing) == value) return;
    // A read-only value is refused (and logged) by the settings.
    settings->Set<bool>(tsid::lazy_indexing, value);
}

std::string SyncFilesController::GetScanRootPath() const {
    return strategy ? strategy->GetScanRootPath() : path;
}

bool SyncFilesController::IsPosixAclSyncEnabled() const { return shareContext->IsAclSyncEnabled(); }

bool SyncFilesController::CheckMutexFile(bool force) { return !mutexFile || mutexFile->Check(*this, force); }

// ---- Scan history

std::vector<SharedScanState> SyncFilesController::GetScanHistory() const {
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
        if (IsStopping()) copy.SetStatus(SharedScanState::kAborted);
        else if (queueClass < topClass) copy.SetStatus(SharedScanState::kWaiting);
        else continue;
        copy.duration = now - copy.start_tick;
    }
    return out;
}

void SyncFilesController::LoadScanHistory(const BencodedDict& stored) {
    const BencEntity* value = stored.Get("scan_history");
    if (value == nullptr || value->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* record = list.GetDict(i);
        if (record != nullptr) scanHistory.push_back(ReadScanRecord(*record, path));
    }
    // Latest end first; equal ends keep their stored order.
    scanHistory.sort([](const SharedScanState& a, const SharedScanState& b) {
        return a.start_time + a.duration > b.start_time + b.duration;
    });
}

void SyncFilesController::WriteScanHistory(BencodeWriter& writer) const {
    BencodedList list;
    for (const SharedScanState& state : GetScanHistory()) WriteScanRecord(state, list.AppendDict(), std::string());
    writer.WriteCString("scan_history");
    writer.WriteEntity(list);
}
