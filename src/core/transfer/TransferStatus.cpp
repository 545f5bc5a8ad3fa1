// The transfer's per-second tick, state and status texts, progress, the
// settings a console or the configuration pushes, job paths, and the
// active-peer limit.
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SharedLocksLink.h"

#include "core/state/links/TransferEventsLogLink.h"

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/state/links/TransferEventsLogLink.h"
#include "core/discovery/KnownHosts.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferErrorKinds.h"
#include "core/files/folder/TransferSize.h"
#include "query/agent-tags/AgentTags.h"
#include "query/agent-tags/AgentTagsConditions.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/posix/LocalFS.h"
#include "net/DataPipe.h"
#include "net/DataPipeInfo.h"
#include "net/PeersPolicy.h"
#include "net/TunnelConnection.h"
#include "torrent/TorrentController.h"
#include "core/transfer/SyncFolder.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencoding.h"
#include "util/path/CloudPrefix.h"
#include "util/path/FolderPathMacros.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kStatusTransferSource = QS_ASSERT_SOURCE("transfer/BaseTransfer");
constexpr int kStatusLineEverConnected = 4174;
constexpr char kStatusPauseIfKey[] = "pause_if";
// Job activity kind of a job that writes a root ACL.
constexpr int kStatusAclWritingActivity = 11;

// Types, as GetTransferType answers them.
constexpr int kStatusTypeFolder = 0;
constexpr int kStatusTypeJob = 1;

// A relaxed load is enough for a clock value that orders no other memory.
int64_t StatusCoreNow() { return CoreNow.load(std::memory_order_relaxed); }

}  // namespace

// ---- Per-second tick

void BaseTransfer::SecondsTick() {
    // Hosts are offered before the peers are updated, and the error, busy and stuck-job checks
    // come last, after the steps that may change what they read.
    if (discovery != nullptr) knownHosts->OfferHosts(*discovery);
    // The 600-second state sync (unless stopped), the merge controller's
    // check of closed requests and the expiry of peers long unseen.
    UpdatePeersEverySecond();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    // The local shared pointer keeps the controller alive through these three calls, even if the
    // member is replaced meanwhile.
    if (fc != nullptr) {
        fc->OnStateSyncTick();
        RunStateSyncsHeldByBlock(*fc);
        StartDownloadsHeldByStart();
    }
    CheckFileSizeLimitEntry();
    // Must come before the periodic check: it may drop or replace the server, and the check below
    // then goes to the current one or to none.
    UpdateSharedLocksServer();
    if (sharedLocks != nullptr) sharedLocks->OnPeriodicCheck();
    TickSharedLocksScript();
    UpdateIndexingFlag();
    if (runContext->settings->Get<bool>(tsid::choke_peers)) UpdateNumberOfActivePeers(false);
    folderState->OnSecondsTick();
    if (eventsLog != nullptr) eventsLog->TickFlush();

    const ErrorInfo first = folderState->GetErrorInfo();
    // Only the code is compared, so new details under the same code are not announced, while a
    // change back to no error is. The new code is stored before the listeners run, so it is
    // announced once.
    if (first.code != lastFirstError) {
        lastFirstError = first.code;
        ForEachListener([this, &first](SyncCoreListener& listener) { listener.OnTransferError(this, first); });
    }

    if (!IgnoresGlobalPause()) UpdateSpeeds();

    bool loaded = false;
    // The share id comes from the folder's secret, so a folder without a key or secret counts as
    // having no torrents.
    if (torrentController != nullptr && key != nullptr && key->secret != nullptr)
        loaded = torrentController->HasTorrentsOfShare(key->secret->GetShareID());
    // Busy needs both directions to be possible, plus network movement or a torrent of this share.
    // A folder that can only download is never busy by this measure.
    isBusy = folderState->CanUpload() && folderState->CanDownload() &&
             (stats.netDownChanged || stats.netUpChanged || loaded);

    // The scope check keeps one stuck-jobs error standing; without it each tick would add another
    // while the jobs stay stuck.
    if (jobActivityMonitor != nullptr && jobActivityMonitor->HasStuckJobs() &&
        folderState->GetScopeErrorCode(kErrorScopeStuckJobs) == 0)
        folderState->AddError(std::make_shared<TransferErrorStuckJobs>(jobActivityMonitor));
}

// Derives the flag from live indexing jobs. For a folder of type 0 the initial indexing policy
// counts too, even when no job is running. Listeners hear of flips, not of each tick, and the new
// value is stored before they are called.
void BaseTransfer::UpdateIndexingFlag() {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    bool indexing = false;
    if (fc != nullptr) {
        indexing = fc->GetLiveIndexingJobs() > 0;
        if (!indexing && GetTransferType() == kStatusTypeFolder) indexing = IsInitialIndexingPrioritized(nullptr);
    }
    if (indexing == isIndexing) return;
    isIndexing = indexing;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferIndexingChanged(this); });
}

// ---- State and status

int BaseTransfer::GetState() const {
    // The tests run from strongest to weakest: stopped gives 2 even if also paused, and paused
    // gives 1 even if never connected. GetSyncState is asked once none of these hold.
    if (IsStopped()) return 2;
    if (IsPaused()) return 1;
    if (!stats.everConnected) {
        // Having peers while everConnected is still false contradicts the statistics. It is
        // reported, yet the answer stays 11.
        if (!peers.empty()) ReportAssertFailure(kStatusTransferSource, kStatusLineEverConnected, kAssertCode);
        return 11;
    }
    if (peers.empty()) return 8;
    // Priority peers are configured but none is in the list: this reads like having no peers at
    // all. A pending download skips the rule, so GetSyncState can show the download instead.
    if (!priorityPeers.empty() && !HasDownloadPending() &&
        std::none_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->IsPriorityServer(); }))
        return 8;
    return GetSyncState();
}

// Any difference counts, also when more is on disk than selected. Without a size object both
// figures are 0, and downChanged alone decides.
bool BaseTransfer::HasDownloadPending() const {
    const uint64_t selected = transferSize != nullptr ? transferSize->GetSelectedSizeOnPeer().GetSize() : 0;
    const uint64_t current = transferSize != nullptr ? transferSize->GetCurrentSizeOnDisk().GetSize() : 0;
    return stats.downChanged || selected != current;
}

// Combines two questions, what is pending and whether a peer can serve it. Nothing pending gives
// kStateInSync. Download alone gives 3 with a source and 6 without. An upload under way gives 5
// beside a sourced download and 4 otherwise. An upload that no peer is taking gives 7, or the
// download's own value if there is one.
int BaseTransfer::GetSyncState() const {
    const bool priorityConfigured = !priorityPeers.empty();
    const bool down = HasDownloadPending();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const bool full = fc != nullptr && runContext->settings->Get<bool>(tsid::merge_full_availability);
    bool up = stats.pendingUploadBytes > 0 || stats.upChanged;
    // Without full availability, pending uploads count when priority peers are configured and are
    // ignored otherwise.
    if (!full) up = up && priorityConfigured;
    if (!down && !up) return kStateInSync;

    int downValue = 7;
    int withUpload = 4;
    if (down) {
        bool sourced = stats.downChanged || stats.downRate != 0;
        if (!sourced) {
            // No download is moving, so look for a peer that could provide one. With full
            // availability, being online is not enough: the peer must also have bytes for this
            // side.
            for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
                const SyncPeer& peer = **it;
                if (peer.IsOnline() && (!full || peer.GetBytesToDownload() > 0)) {
                    sourced = true;
                    break;
                }
            }
        }
        downValue = sourced ? 3 : 6;
        withUpload = sourced ? 5 : 4;
    }
    if (up) {
        bool uploading = false;
        // Without priority peers, recent upload activity or an online peer with bytes to take is
        // enough. With them, just an unchoked priority server with bytes to take counts, and
        // upChanged is not consulted.
        if (!priorityConfigured) {
            uploading = stats.upChanged || std::any_of(peers.begin(), peers.end(), [](const auto& peer) {
                            return peer->IsOnline() && peer->GetBytesToUpload() > 0;
                        });
        } else {
            uploading = std::any_of(peers.begin(), peers.end(), [](const auto& peer) {
                return peer->GetBytesToUpload() > 0 && peer->IsPriorityServer() && !peer->IsChoked();
            });
        }
        if (uploading) return withUpload;
    }
    // Reached when no upload is under way, so a pending download decides the answer and a waiting
    // upload leaves no trace in it.
    return down ? downValue : 7;
}

std::string BaseTransfer::GetStatusText() const {
    // A text pushed through UpdateTransferStatus hides all computed ones, even "error", until an
    // empty text is pushed.
    if (!statusStr.empty()) return statusStr;
    if (folderState->HasCriticalError()) return "error";
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr && !fc->IsReady()) return "loading";
    if (IsPaused()) return "paused";
    if (fc != nullptr) {
        const std::shared_ptr<JobActivityMonitor> monitor = fc->GetJobMonitor();
        // Tested before the general job checks, which would otherwise answer "processing files"
        // while an ACL is being written.
        if (monitor != nullptr && monitor->GetRunning(kStatusAclWritingActivity) > 0) return "writing acl";
        if (fc->HasPendingEntryJobs() || CountWaitingRemoteBatches() != 0 || fc->GetPendingRemoteBatchCount() != 0 ||
            fc->IsMerging())
            return "processing files";
    }
    if (isIndexing) return "indexing";
    // Bytes are waiting, but this transfer ranks below the highest priority the torrent controller
    // reports.
    if (torrentController != nullptr && stats.pendingDownloadBytes > 0 && priority < torrentController->GetMaxPriority())
        return "low priority";
    // The first line returned any pushed text, so this is the empty answer for a transfer with
    // nothing to tell.
    return statusStr;
}

void BaseTransfer::UpdateTransferStatus(const std::string& text) {
    if (text == statusStr) return;
    TransferLog::Folder(*this, TransferLog::kFolderMask, "Update transfer status from '%s' to '%s'", statusStr.c_str(),
                        text.c_str());
    // Stored before the listeners run, so one that calls GetStatusText back reads the new text.
    statusStr = text;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferStatusChanged(this); });
}

// ---- Progress

bool BaseTransfer::IsDownloadComplete() const {
    // No size object means nothing is selected, hence complete. Unlike HasDownloadPending, this
    // ignores downChanged and compares the sizes alone.
    if (transferSize == nullptr) return true;
    return transferSize->GetSelectedSizeOnPeer().GetSize() == transferSize->GetCurrentSizeOnDisk().GetSize();
}

// Percent of the current download, never falling while it runs. With s=1000 selected, c=600 on
// disk, p=500 payload and r=100 in progress, done is 600+100-500=200, whole is 400+200=600, and
// the figure is 33. Although const, the method updates downloadProgressShown, so calling it has an
// effect.
int BaseTransfer::GetDownloadProgress() const {
    if (transferSize == nullptr) return 100;
    const uint64_t s = transferSize->GetSelectedSizeOnPeer().GetSize();
    const uint64_t c = transferSize->GetCurrentSizeOnDisk().GetSize();
    const uint64_t p = transferSize->GetPayloadSizeOnDisk().GetSize();
    const uint64_t r = static_cast<uint64_t>(stats.progressDown);
    if (s == c) {
        // Completion clears the remembered maximum, so the next download starts again from zero.
        downloadProgressShown = 0;
        return 100;
    }
    int figure = 0;
    // The sizes are unsigned: without this test c + r - p would wrap to a huge number. Likewise s
    // - c is taken only when s is the larger.
    if (c + r < p) figure = 0;
    else if (s < c) figure = 99;
    else {
        const uint64_t done = c + r - p;
        const uint64_t whole = (s - c) + done;
        // Since s is above c here, whole is larger than done and the division rounds down to 99 at
        // most. So 100 is shown when the sizes match, not shortly before.
        figure = whole == 0 ? 100 : static_cast<int>(done * 100 / whole);
    }
    // If new files are selected and the figure drops from 33 to 20, callers still see 33 until the
    // real figure passes it.
    downloadProgressShown = std::max(downloadProgressShown, figure);
    return downloadProgressShown;
}

// Treats lastUploadFigure as what is left of uploadTotal: 50 left of 200 gives 100 - 25 = 75. The
// division rounds down, so less than one percent left already reads 100. A total of zero also
// gives 100 and avoids dividing by zero.
int BaseTransfer::GetCompletionPercent() const {
    const uint64_t total = static_cast<uint64_t>(stats.uploadTotal);
    if (total == 0) return 100;
    return static_cast<int>(100 - static_cast<uint64_t>(stats.lastUploadFigure) * 100 / total);
}

std::pair<uint64_t, uint32_t> BaseTransfer::GetArchiveTotalSize() const {
    if (transferSize == nullptr) return {0, 0};
    const TransferSize::SizeAndFiles& size = transferSize->GetTrashTotalSize();
    return {size.GetSize(), size.GetFiles()};
}

std::pair<uint64_t, uint32_t> BaseTransfer::GetArchiveManagedSize() const {
    if (transferSize == nullptr) return {0, 0};
    const TransferSize::SizeAndFiles& size = transferSize->GetTrashManagedSize();
    return {size.GetSize(), size.GetFiles()};
}

uint64_t BaseTransfer::GetPayloadTraffic() const {
    return payloadTraffic->total_bytes.load(std::memory_order_relaxed) +
           payloadTraffic->total_items.load(std::memory_order_relaxed);
}

// Folds another transfer's figures into this one. Counters and rates add up, estimates and the
// last sync time take the larger value, and flags combine by and or or. A field not named here
// keeps this side's value, so a new statistic needs its own line.
void TransferStats::Add(const TransferStats& other) {
    pendingDownloadBytes += other.pendingDownloadBytes;
    pendingUploadBytes += other.pendingUploadBytes;
    netDownTransferred += other.netDownTransferred;
    netDownRate += other.netDownRate;
    netUpTransferred += other.netUpTransferred;
    netUpRate += other.netUpRate;
    downTransferred += other.downTransferred;
    downRate += other.downRate;
    upTransferred += other.upTransferred;
    upRate += other.upRate;
    filesDownloaded += other.filesDownloaded;
    disconnects += other.disconnects;
    peerCounts.connectedPeers += other.peerCounts.connectedPeers;
    peerCounts.priorityPeersConfigured += other.peerCounts.priorityPeersConfigured;
    peerCounts.priorityPeersConnected += other.peerCounts.priorityPeersConnected;
    peerCounts.lockServersConfigured += other.peerCounts.lockServersConfigured;
    peerCounts.lockServersConnected += other.peerCounts.lockServersConnected;
    bytesDeduplicated += other.bytesDeduplicated;
    filesScanned += other.filesScanned;
    // Transfers run side by side, so the total waits for the slowest: 40 and 90 give 90, not 130.
    downloadEta = std::max(downloadEta, other.downloadEta);
    uploadEta = std::max(uploadEta, other.uploadEta);
    lastSyncCompleted = std::max(lastSyncCompleted, other.lastSyncCompleted);
    // The one flag joined by and: a sum must start from true here, or it stays false whatever is
    // added.
    allOwnedFilesHaveRemoteCopy = allOwnedFilesHaveRemoteCopy && other.allOwnedFilesHaveRemoteCopy;
    everConnected = everConnected || other.everConnected;
    netDownChanged = netDownChanged || other.netDownChanged;
    netUpChanged = netUpChanged || other.netUpChanged;
    // Indexing threads add to these while the core sums them up.
    std::atomic_ref<int64_t>(filesIndexed).fetch_add(other.filesIndexed, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(bytesIndexed).fetch_add(other.bytesIndexed, std::memory_order_relaxed);
}

// ---- Settings pushed from outside

ErrorInfo BaseTransfer::SetSettings(const BencodedDict& settings, uint32_t& changed) {
    // Settings are applied once the files controller is ready. The order matters: the pause rule
    // is read back from the layer that ApplyTransferSettings has just written.
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr && fc->IsReady()) {
        ApplyTransferSettings(settings, changed);
        ProcessPauseIfSetting();
        return ApplyClusterInfo(settings, changed);
    }
    // Not ready yet: a copy is kept for later and replaces an earlier waiting one without merging.
    // The caller gets no error and changed stays untouched.
    pendingSettings = std::make_shared<BencodedDict>(settings);
    return ErrorInfo();
}

// Makes the folder's layer match the pushed dictionary: a named setting is set, and an own value
// the dictionary leaves out goes back to its default. Leaving a setting out is therefore an
// instruction, not a gap.
void BaseTransfer::ApplyTransferSettings(const BencodedDict& settings, uint32_t& changed) {
    TransferSettings& layer = *runContext->settings;
    // The dictionary names a few settings and the layer holds a few of its
    // own: only those are looked at, in the order of their ids. A console
    // policy applies this to each of its folders every time.
    std::vector<std::pair<uint64_t, const BencEntity*>> given;
    for (const auto& [key, entity] : settings.GetDictMap()) {
        // An empty or unknown name is passed over without a log line. The collected pointers lead
        // into the dictionary, which must stay unchanged until the loop ends.
        const int64_t id = key.empty() ? -1 : layer.FindIdByName(key);
        if (id >= 0) given.emplace_back(static_cast<uint64_t>(id), &entity);
    }
    std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // In id order: the given ids and the ids the layer holds a value of; the
    // layer's other slots are empty and have nothing to reset.
    constexpr uint64_t kEnd = TransferSettings::kNumSettings;
    auto next = given.begin();
    // An exhausted list answers kEnd, so the minimum comes from the other list and the loop stops
    // when both have run out. With ids 3 and 9 given and 3 and 5 held, it sets 3, resets 5 and
    // sets 9.
    const auto nextGiven = [&] { return next != given.end() ? next->first : kEnd; };
    for (uint64_t id = std::min(nextGiven(), layer.NextValueId(0)); id < kEnd;
         id = std::min(nextGiven(), layer.NextValueId(id + 1))) {
        if (next != given.end() && next->first == id) {
            // The list advances here, ahead of both continues, so the same id is not met twice.
            const BencEntity* value = (next++)->second;
            const TransferSettings::BaseVal* current = layer.GetEffective(id);
            // A pinned value refuses with a log line of its own.
            if (current != nullptr && current->ro != 0) {
                layer.SetFromBenc(id, *value, &changed);
                continue;
            }
            if (!layer.SetFromBenc(id, *value, &changed))
                TransferLog::FolderPlain(*this, TransferLog::kFolderMask,
                                         "Can't apply transfer setting '%s' - incompatible type",
                                         layer.GetName(id).c_str());
            continue;
        }
        if (!layer.HasOwnValue(id)) continue;
        // A value pinned in the folder's own layer (local sync mode, the
        // values new folders pin) is not the console's to drop.
        const TransferSettings::BaseVal* own = layer.GetEffective(id);
        if (own != nullptr && own->ro != 0) continue;
        const std::string& name = layer.GetName(id);
        // An id without a name keeps its value.
        if (name.empty()) continue;
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "Reset transfer setting \"%s\" to default value",
                                 name.c_str());
        layer.Reset(id, &changed);
    }
}

ErrorInfo BaseTransfer::ApplyClusterInfo(const BencodedDict& settings, uint32_t& changed) {
    const BencEntity* entity = settings.Get("cluster_info");
    // A cluster_info that is not a dictionary is treated as absent, which for a clustered folder
    // means leaving.
    const BencodedDict* info =
        entity != nullptr && entity->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(entity) : nullptr;
    const uint8_t clusterType = GetClusterType();
    // No cluster coordinator exists: a folder in a cluster, or joining one,
    // hands the change to its files controller.
    if (info == nullptr && clusterType == 0) return ErrorInfo();
    constexpr uint32_t kClusterChangedFlag = 2;
    // The flag is raised even when there is no files controller to take the request.
    changed |= kClusterChangedFlag;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr) {
        // A clustered folder whose pushed settings carry no cluster_info is asked to leave, with
        // an empty dictionary. Whoever pushes settings to such a folder must therefore include it
        // each time.
        const bool leave = clusterType != 0 && info == nullptr;
        fc->ClusterRoles().RequestChange(leave, info != nullptr ? *info : BencodedDict());
    }
    return ErrorInfo();
}

// Locks each setting flagged as pinned at the value now in force. ApplyTransferSettings later sees
// the ro mark and neither resets the value nor treats a refused change as a type error.
void BaseTransfer::PinReadOnlySettings() {
    TransferSettings& layer = *runContext->settings;
    for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
        const TransferSettings::BaseVal* effective = layer.GetEffective(id);
        if (effective == nullptr || (effective->flags & kTsFlagPinned) == 0) continue;
        // A value coming from elsewhere is cloned into the folder's own layer first, so the mark
        // below lands on the folder's copy and not on the shared one.
        if (!layer.HasOwnValue(id)) layer.RegisterLocked(effective->Clone());
        if (TransferSettings::BaseVal* own = layer.GetOrCreateValue(id)) own->ro = 1;
    }
}

void BaseTransfer::ProcessPauseIfSetting() {
    const std::string rule = runContext->settings->Get<std::string>(tsid::pause_if);
    // An empty rule withdraws the condition added earlier. The fixed key means a folder has at
    // most one pause rule under it.
    if (rule.empty()) {
        if (conditions != nullptr) RemoveTagsCondition(*conditions, kStatusPauseIfKey);
        return;
    }
    if (conditions == nullptr) conditions = std::make_unique<AgentTagsConditions>();
    // Without a sync manager the rule is judged against an empty set of tags.
    static const AgentTags kNoTags;
    const AgentTags& tags = syncManager != nullptr ? syncManager->GetAgentTags() : kNoTags;
    const TagsConditionResult result = AddTagsCondition(
        *conditions, kStatusPauseIfKey, rule, [this](bool holds) { OnPauseConditionChanged(holds); }, tags);
    // A rule that cannot be added is just logged; SetSettings does not pass the failure on to its
    // caller.
    if (!result.success)
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "%s", result.error.c_str());
}

void BaseTransfer::ReevaluatePauseConditions(const AgentTags& tags) {
    if (conditions != nullptr) ReevaluateTagsConditions(*conditions, tags);
}

// ---- Job paths and names

BaseTransfer::ResolvedPath BaseTransfer::ResolvePathMacro(const std::string& text, const BaseTransfer* transfer) {
    ResolvedPath resolved;
    // This macro is answered by its kind alone: path and error stay empty, so callers must look at
    // kind first.
    if (text == "%GETFILES%") {
        resolved.kind = kGetFilesPath;
        return resolved;
    }
    if (text == kUserDefinedPathMacro) {
        resolved.kind = kUserDefinedPath;
        // Only a path the user chose is offered back.
        if (transfer == nullptr || !transfer->IsUserDefinedPath()) return resolved;
        const int type = transfer->GetTransferType();
        if (type == kStatusTypeFolder) {
            // A folder whose volume is in use offers the virtual folder instead of the stored
            // path. The cast can fail for a type 0 transfer of another class, which then offers
            // its plain path.
            const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
            const bool volume = folder != nullptr && folder->HasFilesController() && folder->IsFuseInUse();
            resolved.path = volume ? folder->GetVirtualFolder() : transfer->GetPath();
        }
        else if (type == kStatusTypeJob) resolved.path = transfer->GetJobPath().value_or(std::string());
        // A kind that offers no path of its own: the macro stays undefined.
        else
            resolved.error = StrFormat("Cannot build folder path, undefined path macro: %s", kUserDefinedPathMacro);
        return resolved;
    }
    // Any other text is a template, filled from the transfer's own patterns. The kind keeps its
    // initial value.
    resolved.path = ResolveJobPath(text, transfer, resolved.error);
    return resolved;
}

// The path is returned even when building it reported a problem. On success error is left as it
// was, so callers should pass it in empty and test it, not the path.
std::string BaseTransfer::ResolveJobPath(const std::string& pathTemplate, const BaseTransfer* transfer,
                                         std::string& error) {
    static const PathMacroMap kNoMacros;
    const PathMacroMap& macros = transfer != nullptr ? transfer->pathPatterns : kNoMacros;
    auto [path, text] = BuildFolderPath(pathTemplate, macros);
    // No folder has an on-demand volume that a built path could lie in.
    if (!text.empty()) error = text;
    return path;
}

// Returns 0 for a usable storage path. This is more than a test: when no directory root is set, a
// missing folder is created.
SYNC_ERROR BaseTransfer::ValidateFoldersStoragePath(const std::string& path) {
    CoreServices* core = CoreServices::Get();
    std::string resolved = path;
    if (core != nullptr && !core->ResolveFolderPath(path, 0, &resolved)) return SE_FS_RESTRICTED_AREA;
    // A resolver that succeeds but leaves nothing behind falls back to the path as given.
    if (resolved.empty()) resolved = path;
    // Cloud paths are accepted here, since stat and access below apply to local files.
    if (HasCloudPathPrefix(resolved.data(), resolved.size())) return 0;
    struct stat info {};
    if (::stat(resolved.c_str(), &info) == 0)
        return ::access(resolved.c_str(), R_OK | W_OK) == 0 ? 0 : SE_FS_NO_PERMISSIONS;
    // Under a directory root a missing folder is an error and is not created.
    if (core != nullptr && !core->GetDirectoryRoot().empty()) return SE_FS_NO_FOLDER;
    return LocalFS::CreateDirectoryTree(resolved.c_str()) ? 0 : SE_FS_NO_PERMISSIONS;
}

const char* BaseTransfer::GetTransferTypeName(int type) {
    switch (type) {
        case 0: return "folder";
        case 1: return "transfer";
        case 2: return "workflow";
        default: return "invalid";
    }
}

// ---- Properties

void BaseTransfer::SetName(const std::string& name) {
    // An unchanged name ends here, so listeners and the events log are not bothered. A new one
    // overwrites displayName too.
    if (name == uiName) return;
    uiName = name;
    displayName = name;
    if (eventsLog != nullptr) eventsLog->SetName(name);
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferPropertyChanged(this, 0); });
}

void BaseTransfer::SetMetadata(const std::string& value) {
    // Unlike SetName there is no comparison, so listeners are called even for the same value. The
    // property number tells the two apart: 0 for the name, 1 for the metadata.
    metadata = value;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferPropertyChanged(this, 1); });
}

void BaseTransfer::SetJobStartId(int64_t value) {
    // Zero and negative ids are ignored and the earlier id stays.
    if (value > 0) mcInfo.startId = value;
}

bool BaseTransfer::ApplyPeersPolicy(const BencodedDict& peers) {
    return peersPolicy != nullptr && peersPolicy->UpdateNetworkPolicy(&peers);
}

bool BaseTransfer::ApplyPeersPriorityPolicy(const BencodedDict& policy) {
    return peersPolicy != nullptr && peersPolicy->LoadPeersPolicy(policy);
}

bool BaseTransfer::IsGatewayCache() const {
    if (!filesController) return false;
    const std::shared_ptr<FilesControllerStrategy>& strategy = filesController->GetStrategy();
    return strategy != nullptr && strategy->IsGatewayCache();
}

bool BaseTransfer::IsNetworkAllowed(int connectionType, const std::string& networkName) const {
    // Types are ranked by number. With a minimum of 2, type 2 passes whatever the network, while
    // type 1 passes if its network name is on the allowed list.
    if (connectionType >= minAllowedInterface) return true;
    // No Wi-Fi name is known on this platform: an empty name matches nothing.
    return !networkName.empty() && allowedSsids.count(networkName) != 0;
}

// ---- Small queries

bool BaseTransfer::IsIdle() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc == nullptr) return true;
    // All parts must be at rest: merges, the files controller and, below, the torrents of this
    // share. A transfer without a files controller counts as idle.
    if (!mergeController->IsIdle() || !fc->IsIdle()) return false;
    return key == nullptr || key->secret == nullptr || torrentController == nullptr ||
           !torrentController->HasTorrentsOfShare(key->secret->GetShareID());
}

bool BaseTransfer::IsFilesControllerIdle() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    return fc == nullptr || fc->IsIdle();
}

bool BaseTransfer::IsFilesControllerReady() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    // No controller answers true: there is nothing to wait for. Callers that go on to use the
    // controller still have to test for null.
    return fc == nullptr || fc->IsReady();
}

void BaseTransfer::RecheckLockedFiles() {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr && fc->IsReady()) fc->Errors().ScheduleRecheckLockedFiles("RecheckLockedFiles");
}

// ---- Active peers

bool BaseTransfer::GetPeerTunnelRates(const SyncPeer& peer, uint64_t& down, uint64_t& up) const {
    // False means there is no tunnel to measure, and down and up are then left untouched. A tunnel
    // without pipe info is measured as zero.
    if (discovery == nullptr) return false;
    const std::shared_ptr<TunnelConnection> tunnel = discovery->LookupPeerTunnelPtr(peer.GetPeerID());
    if (tunnel == nullptr) return false;
    const std::shared_ptr<DataPipeInfo>& info = tunnel->info();
    const int64_t received = info != nullptr ? info->GetReceiveRate() : 0;
    const int64_t sent = info != nullptr ? info->GetSendRate() : 0;
    // Negative rates become 0 before the cast, which would otherwise turn them into huge values.
    down = received > 0 ? static_cast<uint64_t>(received) : 0;
    up = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    return true;
}

// Adjusts how many peers may be unchoked at once. It measures the online peers, moves the limit by
// average speed, raises it now and then to probe for more, clamps it, and then unchokes or chokes
// peers to approach it. SecondsTick calls it when choke_peers is on.
void BaseTransfer::UpdateNumberOfActivePeers(bool force) {
    if (peers.empty()) return;
    const auto slower = [](const std::shared_ptr<SyncPeer>& a, const std::shared_ptr<SyncPeer>& b) {
        return a->recordedDownloadRate > b->recordedDownloadRate;
    };
    std::priority_queue<std::shared_ptr<SyncPeer>, std::vector<std::shared_ptr<SyncPeer>>, decltype(slower)> slowest(
        slower);
    int valid = 0;
    int unchoked = 0;
    uint64_t downSum = 0;
    uint64_t upSum = 0;
    for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
        const std::shared_ptr<SyncPeer>& peer = *it;
        if (!peer->IsOnline()) continue;
        // Counts every online peer, even one without a tunnel; unchoked below counts those with a
        // tunnel only, so the two can differ.
        ++valid;
        uint64_t down = 0;
        uint64_t up = 0;
        if (!GetPeerTunnelRates(*peer, down, up)) continue;
        // A peer this side receives nothing from adds nothing to the upload sum either.
        if (down == 0) up = 0;
        if (!peer->IsChoked()) {
            ++unchoked;
            slowest.push(peer);
        }
        peer->recordedDownloadRate = down;
        downSum += down;
        upSum += up;
    }

    const int oldLimit = connectionLimit;
    const int oldUnchoked = unchoked;
    int limit = connectionLimit;
    if (unchoked > 0) {
        // Average in units of 1024 per unchoked peer. With downSum 12288 and 3 unchoked it is 12 /
        // 3 = 4, and the limit rises by one. With 4096 and 4 it is 1, and the limit falls. Exactly
        // 2 changes nothing, and a sum under 1024 does not lower it.
        const uint64_t average = (downSum >> 10) / static_cast<uint64_t>(unchoked);
        if (average > 2) ++limit;
        else if (average < 2 && downSum >= 1024) --limit;
    }
    const int64_t now = StatusCoreNow();
    // With peers to spare, the limit grows by two once the time since the last raise exceeds 30 to
    // 59, drawn anew on each call. This lets a limit that slow peers pushed down recover.
    if (limit < valid && now - lastLimitRaise > 30 + std::rand() % 30) {
        limit += 2;
        lastLimitRaise = now;
    }
    // Keeps the limit between two and the number of online peers. With 5 online, 8 becomes 5 and 1
    // becomes 2. With 1 online the range is 1 to 2, and with none it is 0 to 2.
    limit = std::max(std::min(valid, 2), std::min(limit, std::max(valid, 2)));
    connectionLimit = limit;

    if (limit > unchoked) {
        // A shuffled copy spreads the free places at random instead of favouring the front of the
        // list, and leaves the order of peers alone.
        std::vector<std::shared_ptr<SyncPeer>> order = peers;
        uint32_t seed = static_cast<uint32_t>(std::rand() % 2147483647);
        std::minstd_rand generator(seed == 0 ? 1 : seed);
        std::shuffle(order.begin(), order.end(), generator);
        for (const std::shared_ptr<SyncPeer>& peer : order) {
            if (unchoked >= limit) break;
            if (!peer->IsOnline() || !peer->IsChoked()) continue;
            // Without force, a place is not given to a peer that has nothing to download. The
            // limit may then stay partly unused.
            if (!force && !peer->HasDownloadTasks()) continue;
            peer->Unchoke();
            ++unchoked;
        }
    } else if (limit < unchoked && !slowest.empty()) {
        // At most one peer is choked per call, while the branch above may unchoke several. A limit
        // that fell by three is thus reached over several calls, and a refused Choke leaves the
        // count as it was.
        if (slowest.top()->Choke()) --unchoked;
    }

    if (unchoked != oldUnchoked)
        TransferLog::Folder(*this, TransferLog::kFolderMask,
                            "%S : avrDownSpeed = %Lu, avrUpSpeed = %Lu, unchoked = %d (was %d), peers = %z, valid "
                            "peers = %d",
                            "UpdateNumberOfActivePeers", static_cast<uint64_t>(downSum >> 10),
                            static_cast<uint64_t>(upSum >> 10), unchoked, oldUnchoked,
                            static_cast<uint64_t>(peers.size()), valid);
    if (limit != oldLimit)
        TransferLog::Folder(*this, TransferLog::kFolderMask, "%S : connection limit = %d (was %d)",
                            "UpdateNumberOfActivePeers", limit, oldLimit);
}
