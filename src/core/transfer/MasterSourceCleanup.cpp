// The source clean-up of a distributing job: after its complete script the
// master learns, from each reference peer, what it holds of the job tree and
// then takes out of its folder what every one of them holds
// (CleanupMasterTransferJob). A following cluster member leaves this to the
// leader and completes when the leader has.

#include <algorithm>
#include <utility>

#include "core/state/CoreStateFile.h"
#include "core/discovery/Discovery.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferErrorKinds.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "net/TunnelConnection.h"
#include "core/transfer/MasterTransferJob.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr uint32_t kSourceCleanupLogMask = 0x8000;
constexpr size_t kDevicePartOffset = 10;

}  // namespace

std::vector<ByteVector> MasterTransferJob::ParseReferencePeers(const std::string& text) {
    std::vector<ByteVector> ids;
    for (const std::string& item : SplitStringByChar(text, ';', false)) {
        if (item.empty()) continue;
        ByteVector id;
        if (item.size() == 2 * PeerID::kSize) {
            uint8_t bytes[PeerID::kSize];
            if (HexDecode(bytes, item.data(), item.size(), true)) id = ByteVector(bytes, bytes + PeerID::kSize);
        }
        if (id.empty()) id = Base32Decode(item);
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

bool MasterTransferJob::MatchesReferencePeer(const ByteVector& reference, const PeerID& peer) {
    // The whole device part: a shorter match would let another device's
    // id answer for the reference peer.
    constexpr size_t device = PeerID::kSize - kDevicePartOffset;
    if (reference.size() >= device &&
        std::equal(reference.end() - device, reference.end(), peer.bytes.begin() + kDevicePartOffset))
        return true;
    const std::span<const uint8_t> cluster = peer.GetClusterPart();
    return !cluster.empty() && reference.size() >= cluster.size() &&
           std::equal(reference.end() - cluster.size(), reference.end(), cluster.begin());
}

bool MasterTransferJob::HasAuthenticatedTunnel(const SyncPeer& peer) const {
    if (!peer.IsOnline()) return false;
    const std::shared_ptr<SyncDiscovery>& through = GetDiscovery();
    if (through == nullptr) return false;
    const PeerID id = peer.GetPeerID();
    const std::shared_ptr<TunnelConnection> tunnel = through->LookupPeerTunnelPtr(id);
    return tunnel != nullptr && tunnel->GetRemotePeerId() == id;
}

SyncFileEntryTree* MasterTransferJob::GetTree() const {
    return filesController ? filesController->GetTree() : nullptr;
}

bool MasterTransferJob::StartCleanup(bool saveState) {
    if (state != JobState::EXECUTING_COMPLETE_SCRIPT && state != JobState::CLEANING_UP_SRC) return false;
    if (!DeletesSyncedFiles()) return false;
    const std::string text = GetSettings()->Get<std::string>(tsid::transfer_priority_peers);
    const std::vector<ByteVector> ids = ParseReferencePeers(text);
    if (ids.empty()) {
        if (filesController)
            filesController->AddFolderError(
                std::make_shared<TransferErrorCleanupFailed>("No reference peers in job profile"));
        LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: Skip cleanup, no ref peers in job profile: %s",
                 &GetLogIdentity(), text.c_str());
        return false;
    }
    SetState(JobState::CLEANING_UP_SRC);
    if (saveState && syncManager != nullptr) syncManager->GetStateFile().RequestStateSave();
    if (ClusterRole::IsFollower(GetClusterRole())) {
        LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: defer cleanup, not a leader", &GetLogIdentity());
        // An empty command: the job asks the leader until it has passed this stage.
        deferredCommand = std::make_unique<DeferredCommand>();
        return true;
    }
    if (!resolveTask)
        resolveTask = std::make_shared<ScheduledTask>(
            10,
            new ScheduledTaskCallback<MasterTransferJob, &MasterTransferJob::OnResolveReferencePeersAvailabilityTask>(
                this),
            "ResolveReferencePeersAvailability");
    // A peer listed twice keeps one resolver.
    ReferenceAvailabilityJob& owner = *this;
    for (const ByteVector& id : ids) resolvers[id] = std::make_unique<ReferencePeerAvailabilityResolver>(owner);
    resolveTask->Schedule("MaybeResolveReferencePeersAvailability");
    return true;
}

ReferencePeerAvailabilityResolver* MasterTransferJob::FindResolver(const ByteVector& id) const {
    const auto it = resolvers.find(id);
    return it != resolvers.end() ? it->second.get() : nullptr;
}

bool MasterTransferJob::AllResolversDone() const {
    return std::all_of(resolvers.begin(), resolvers.end(), [](const auto& item) {
        return item.second->GetState() == ReferencePeerAvailabilityResolver::kResolved;
    });
}

bool MasterTransferJob::OnResolveReferencePeersAvailabilityTask() {
    if (!filesController) {
        LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: cancel cleanup, job expired", &GetLogIdentity());
        return true;
    }
    if (state != JobState::CLEANING_UP_SRC) {
        LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: cancel cleanup, failover", &GetLogIdentity());
        return true;
    }
    if (AllResolversDone()) return true;
    // A copy: a failed request may drop its peer from the list.
    const std::vector<std::shared_ptr<SyncPeer>> connected(peers.begin(), peers.end());
    for (const std::shared_ptr<SyncPeer>& peer : connected) {
        if (!peer || !HasAuthenticatedTunnel(*peer)) continue;
        const PeerID id = peer->GetPeerID();
        for (const auto& [reference, resolver] : resolvers) {
            if (!MatchesReferencePeer(reference, id)) continue;
            if (resolver->GetState() == ReferencePeerAvailabilityResolver::kNotResolved) resolver->Connect(peer);
            break;
        }
    }
    return false;
}

void MasterTransferJob::OnReferencePeerResolved(ReferencePeerAvailabilityResolver& /*resolver*/) {
    if (AllResolversDone()) Cleanup();
}

void MasterTransferJob::Cleanup() {
    if (!filesController) {
        LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: cancel cleanup, job expired", &GetLogIdentity());
        return;
    }
    LogPrintMasked(kSourceCleanupLogMask, "TRANSFER[%R]: starting cleanup job", &GetLogIdentity());
    CleanupMasterTransferJob::AvailabilityMap availability;
    for (auto& [id, resolver] : resolvers) availability.emplace(id, resolver->TakeAvailability());
    std::weak_ptr<BaseTransfer*> token = selfToken;
    std::weak_ptr<SyncFilesController> controller = filesController;
    auto done = [token, controller] {
        const std::shared_ptr<SyncFilesController> fc = controller.lock();
        const std::shared_ptr<BaseTransfer*> self = token.lock();
        if (self == nullptr || fc == nullptr || fc->IsShuttingDown()) return;
        auto* job = static_cast<MasterTransferJob*>(*self);
        // Released meanwhile (expired): another controller is not ours.
        if (job->filesController != fc) return;
        LogPrintMasked(kSourceCleanupLogMask, "TRANSFER[%R]: cleanup complete", &job->GetLogIdentity());
        job->Finish();
        // The controller is let go once its queue has left the clean-up job.
        SyncMessageThread::Get().PostTask([token] {
            if (const std::shared_ptr<BaseTransfer*> again = token.lock())
                static_cast<MasterTransferJob*>(*again)->FinishKeptJob();
        });
    };
    auto job = std::make_unique<CleanupMasterTransferJob>(filesController.get(), std::move(availability),
                                                          std::move(done), GetJobRunId());
    resolvers.clear();
    if (resolveTask) {
        resolveTask->Cancel();
        // A resolver may answer inside the task's own run: the task goes later.
        SyncMessageThread::Get().PostTask([task = std::move(resolveTask)] {});
        resolveTask.reset();
    }
    QueueJobParams params;
    params.driveId = -1;
    filesController->QueueDefaultJob(std::move(job), params);
}

void MasterTransferJob::FinishKeptJob() {
    EndTransfer(JobState::COMPLETED);
    Finish();
}

bool MasterTransferJob::IsActive() const {
    // A job that keeps its peers for the clean-up runs, also when restored.
    return TransferJob::IsActive() || (state < JobState::ARCHIVING_LOGS && !StopsOnState(state));
}

std::string MasterTransferJob::GetStatusText() const {
    if (state != JobState::CLEANING_UP_SRC) return TransferJob::GetStatusText();
    return AllResolversDone() ? "cleaning up source folder" : "resolving peers availability before cleanup";
}

void MasterTransferJob::OnLeaderPassedTransferState() {
    const bool deferred = deferredCommand != nullptr;
    const JobState before = state;
    TransferJob::OnLeaderPassedTransferState();
    if (!deferred || before != JobState::CLEANING_UP_SRC) return;
    LogPrint(kSourceCleanupLogMask, "TRANSFER[%R]: completing cleanup as leader did", &GetLogIdentity());
    LogPrintMasked(kSourceCleanupLogMask, "TRANSFER[%R]: cleanup complete", &GetLogIdentity());
    FinishKeptJob();
}

void MasterTransferJob::OnFilesControllerReady(SyncFilesController* controller) {
    if (controller == nullptr) return;
    TransferJob::OnFilesControllerReady(controller);
    if (pathsAwaitController) AddPathsToFilesController(*controller);
    if (state == JobState::CLEANING_UP_SRC) StartCleanup(false);
}
