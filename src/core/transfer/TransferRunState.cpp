#include "core/transfer/BaseTransfer.h"

#include <vector>

#include "core/peers/ArchiveTorrentsQueue.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/state/CoreStateFile.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/SyncFileEntry.h"
#include "torrent/TorrentController.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "core/transfer/TransferLog.h"
#include "util/time/CoreClock.h"

namespace {
constexpr uint32_t kRunStateAnySource = FolderState::kAnySource;
// The files controller's cluster role of a follower.
}  // namespace

void TransferStats::ClearRates() {
    netDownRate = netUpRate = downRate = upRate = 0;
    netDownChanged = netUpChanged = downChanged = upChanged = false;
}

void BaseTransfer::Start(int source, bool force) {
    CoreLockGuard lock;
    if (!force) {
        if (!folderState->IsStopped(kRunStateAnySource)) return;
        folderState->RemoveStopSources(static_cast<uint32_t>(source));
    }
    if (!folderState->IsStopped(kRunStateAnySource) && filesController != nullptr && filesController->IsReady())
        InitDiscovery();
    if (!folderState->IsPaused(kRunStateAnySource)) ResumePeers("BaseTransfer::Start");
    TransferLog::Folder(*this, TransferLog::kFolderMask, "Start synchronization");
}

void BaseTransfer::Stop(int source, bool keepSource, bool keepCluster) {
    TransferLog::Folder(*this, TransferLog::kFolderMask, "Stop synchronization");
    stats.ClearRates();
    if (!keepSource) folderState->AddStopSources(static_cast<uint32_t>(source));
    RemoveTorrents("transfer stop");
    DisableDiscovery(keepCluster);
}

// A pause without merging stops the folder with a stop source of its own
// (kStopPause); whether that stop holds tells the paused folder's mode, so
// the end of the pause lifts exactly that stop and never a user's.
void BaseTransfer::Pause(int source, std::string_view reason) {
    const bool wasPaused = folderState->IsPaused(kRunStateAnySource);
    folderState->AddPauseSources(static_cast<uint32_t>(source));
    const bool mergeNow = runContext->settings->Get<bool>(tsid::merge_while_paused);
    folderState->SetMergeWhilePaused(mergeNow);
    if (wasPaused && folderState->IsStopped(FolderState::kStopPause)) return;
    stats.ClearRates();
    if (mergeNow) RemoveTorrents("transfer pause");
    else Stop(static_cast<int>(FolderState::kStopPause), false, false);
    const bool global = (source & kPauseGlobal) != 0;
    ForEachListener([this, global](SyncCoreListener& listener) { listener.OnTransferPaused(this, global); });
    TransferLog::Folder(*this, TransferLog::kFolderMask, "paused: %.*s", static_cast<int>(reason.size()),
                        reason.data());
}

void BaseTransfer::Unpause(int source, std::string_view reason) {
    const bool wasPaused = folderState->IsPaused(kRunStateAnySource);
    folderState->RemovePauseSources(static_cast<uint32_t>(source));
    const bool mergeNow = runContext->settings->Get<bool>(tsid::merge_while_paused);
    folderState->SetMergeWhilePaused(mergeNow);
    if (!wasPaused) return;
    const bool stoppedByPause = folderState->IsStopped(FolderState::kStopPause);
    // A folder that stays paused goes on only when it may merge now and
    // could not before.
    if (folderState->IsPaused(kRunStateAnySource) && (!stoppedByPause || !mergeNow)) return;
    if (stoppedByPause) Start(static_cast<int>(FolderState::kStopPause), false);
    else if (!folderState->IsStopped(kRunStateAnySource)) ResumePeers("BaseTransfer::Unpause");
    const bool global = (source & kPauseGlobal) != 0;
    ForEachListener([this, global](SyncCoreListener& listener) { listener.OnTransferResumed(this, global); });
    TransferLog::Folder(*this, TransferLog::kFolderMask, "unpaused: %.*s", static_cast<int>(reason.size()),
                        reason.data());
}

void BaseTransfer::ApplyMergeWhilePaused() {
    const bool mergeNow = runContext->settings->Get<bool>(tsid::merge_while_paused);
    folderState->SetMergeWhilePaused(mergeNow);
    if (!folderState->IsPaused(kRunStateAnySource)) return;
    const bool stoppedByPause = folderState->IsStopped(FolderState::kStopPause);
    // Merging again: discovery and the peers come back, torrents stay away
    // as long as the pause holds.
    if (mergeNow && stoppedByPause) Start(static_cast<int>(FolderState::kStopPause), false);
    else if (!mergeNow && !stoppedByPause) Stop(static_cast<int>(FolderState::kStopPause), false, false);
}

void BaseTransfer::OnPauseConditionChanged(bool holds) {
    if (holds) Pause(kPauseCondition, {});
    else Unpause(kPauseCondition, {});
}

void BaseTransfer::Shutdown() {
    RemoveTorrents("transfer shutdown");
    if (filesController != nullptr) {
        filesController->Shutdown();
        DropFilesController();
        DisableDiscovery(false);
    }
    for (const std::shared_ptr<SyncPeer>& peer : peers) peer->Detach();
    while (!peers.empty()) peers.pop_back();
    knownPeers.clear();
}

void BaseTransfer::SetKey(std::shared_ptr<FolderKey> newKey) {
    key = std::move(newKey);
    if (key != nullptr) key->allowOlderKex = !runContext->settings->Get<bool>(tsid::net_tls_require_mc_tokens);
}

bool BaseTransfer::ChangeKey(std::shared_ptr<FolderKey> newKey) {
    if (key == nullptr) {
        SetKey(std::move(newKey));
        return true;
    }
    const bool sameFolder = newKey != nullptr && newKey->secret != nullptr && key->secret != nullptr &&
                            newKey->secret->GetShareID() == key->secret->GetShareID();
    if (!sameFolder) {
        // Console and peers can ask for this: a refusal, never an end of the process.
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "key change refused: the key is of another folder");
        ReportError(kErrorScopeFirst, SE_SM_INVALID_SECRET, false, {});
        return false;
    }
    if (newKey->secret->GetSecretType() == key->secret->GetSecretType() && key->secret->HasSecret()) return true;
    // Another secret of the same folder leaves this agent the same peer:
    // without its id it showed itself as a peer of none, and, once its files
    // database was lost, took the versions it made for another agent's.
    if (newKey->GetPeerID().IsEmpty()) newKey->FormatShortPeerId(key->GetPeerID());
    SetKey(newKey);
    if (filesController == nullptr && storedRecord != nullptr) {
        // Strings copied: the record's bytes go right after.
        BencEntity record;
        if (Bencoding::DecodeAll(storedRecord->data(), storedRecord->size(), record) &&
            record.GetType() == BENC_DICT)
            LoadFilesController(static_cast<const BencodedDict&>(record));
        storedRecord.reset();
    }
    if (filesController != nullptr) filesController->StrategyChanges().ChangeKey(newKey);
    // Stored at the next tick, as an added folder is: a kill before the
    // periodic save brought the folder back with its old access.
    if (syncManager != nullptr) syncManager->GetStateFile().RequestStateSave();
    DisableDiscovery(true);
    if (filesController != nullptr && filesController->IsReady() && !folderState->IsStopped(kRunStateAnySource))
        InitDiscovery();
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferPropertyChanged(this, 3); });
    return true;
}

void BaseTransfer::RemoveTorrents(const std::string& reason) {
    if (key == nullptr || key->secret == nullptr || torrentController == nullptr) return;
    torrentController->RemoveTorrentsWithHash(key->secret->GetShareID(), reason.c_str());
}

void BaseTransfer::DropFilesController() {
    DropSharedLocksServer("files controller gone");
    folderState->ResetErrorsScope(kErrorScopeFileEntries);
    if (updatePeersStatTask != nullptr) updatePeersStatTask->Abort();
    downloadErrors.clear();
    passingFailures.clear();
    roomToPlaceWaits.clear();
    archiveQueue->Clear();
    for (const std::shared_ptr<SyncPeer>& peer : peers) peer->DestroyAvailability();
    std::shared_ptr<SyncFilesController> controller = std::move(filesController);
    filesController = nullptr;
    if (controller == nullptr) return;
    storedFilesControllerRecord = std::make_shared<BencodedDict>(controller->GetConfig());
    if (syncManager != nullptr) syncManager->RetireFilesController(std::move(controller));
    else controller->StopForShutdown();
}

void BaseTransfer::ResumePeers(const std::string& reason) {
    (void)reason;  // the peers schedule their work with a reason of their own
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->IsOnline()) peer->OnTransferStateChanged();
}

void BaseTransfer::ResetFileError() {
    if (filesController == nullptr || !filesController->IsReady()) return;
    const int64_t limit =
        CoreNow.load(std::memory_order_relaxed) - runContext->settings->Get<int>(tsid::reset_file_error_interval);
    std::vector<SyncFileEntry*> collected;
    for (auto it = downloadErrors.begin(); it != downloadErrors.end();) {
        if (it->second >= limit) {
            ++it;
            continue;
        }
        SyncFileEntry* entry = it->first;
        TransferLog::Folder(*this, TransferLog::kFolderMask, "reset dl error for %O", entry->GetPathFmt().get());
        collected.push_back(entry);
        it = downloadErrors.erase(it);
    }
    OfferFailedDownloadsAgain(collected);
    if (!downloadErrors.empty() && resetFileErrorTask != nullptr) resetFileErrorTask->Schedule("ResetFileError");
}

void BaseTransfer::OfferFailedDownloadsAgain(const std::vector<SyncFileEntry*>& entries) {
    if (entries.empty()) return;
    const bool follower = GetClusterRole() == ClusterRole::kFollower;
    for (SyncFileEntry* entry : entries) {
        if (follower || archiveQueue->TryRestore(entry)) continue;
        for (const std::shared_ptr<SyncPeer>& peer : peers)
            if (peer->IsOnline()) peer->OnFileWantsDownload(entry, false);
    }
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->IsOnline()) peer->ProcessDownloadQueue();
}

int64_t BaseTransfer::RetryDownloadSoon(SyncFileEntry* entry) {
    SetDownloadFailed(entry);
    PassingFailure& failure = passingFailures[entry];
    if (failure.failures >= kPassingRetries) {
        // Spent: the reset offers it again.
        failure.offered = true;
        return 0;
    }
    // 3, 6, 12, 24 seconds: the first one after the sender's torrent, idle
    // since it served the failed download, has gone (it refuses peers while
    // it is unloaded, and the refusal clears its availability here).
    const int64_t backoff = int64_t{3} << failure.failures;
    ++failure.failures;
    failure.due = CoreNow.load(std::memory_order_relaxed) + backoff;
    failure.offered = false;
    if (retryPassingTask != nullptr) retryPassingTask->Schedule("RetryDownloadSoon");
    return backoff;
}

bool BaseTransfer::RetryPassingFailures() {
    if (filesController == nullptr || !filesController->IsReady()) return passingFailures.empty();
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    const int64_t forget = runContext->settings->Get<int>(tsid::reset_file_error_interval);
    std::vector<SyncFileEntry*> due;
    for (auto it = passingFailures.begin(); it != passingFailures.end();) {
        PassingFailure& failure = it->second;
        if (!failure.offered && failure.due <= now) {
            SyncFileEntry* entry = it->first;
            TransferLog::Folder(*this, TransferLog::kFolderMask, "retrying download of %O (failure %u)",
                                entry->GetPathFmt().get(), unsigned(failure.failures));
            downloadErrors.erase(entry);
            due.push_back(entry);
            failure.offered = true;
        } else if (failure.offered && now - failure.due > forget) {
            // No new failure for a reset interval: the next one starts over.
            it = passingFailures.erase(it);
            continue;
        }
        ++it;
    }
    OfferFailedDownloadsAgain(due);
    return passingFailures.empty();
}

void BaseTransfer::SetUploadBlocked(bool blocked) { folderState->SetUploadPaused(blocked); }
void BaseTransfer::SetDownloadBlocked(bool blocked) { folderState->SetDownloadPaused(blocked); }
bool BaseTransfer::IsPaused() const { return folderState->IsPaused(kRunStateAnySource); }
bool BaseTransfer::IsStopped() const { return folderState->IsStopped(kRunStateAnySource); }
