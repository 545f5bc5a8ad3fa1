// The transfer's side of its scale-out cluster role: the cluster asks the
// files controller to switch roles, the controller answers once its strategy
// switched, and the transfer then moves its discovery, its sibling peers and
// its downloads to the new role and tells the coordinator.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/peers/ClusterPeers.h"
#include "core/files/folder/FolderCluster.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/discovery/SyncDiscoveryMode.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "events/SyncCoreListener.h"
#include "fs/ShareContext.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace {

// A 20-byte cluster id written as hex, or a peer id written as Base32.
constexpr size_t kRolesClusterIdTextLength = 40;
constexpr size_t kRolesPeerIdTextLength = 32;

std::optional<PeerID> RolesOptional(const PeerID* id) { return id != nullptr ? std::optional<PeerID>(*id) : std::nullopt; }

const PeerID* RolesPointer(const std::optional<PeerID>& id) { return id ? &*id : nullptr; }

bool RolesSameLeader(const PeerID* a, const PeerID* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

}  // namespace

// ---- What the cluster calls

void BaseTransfer::NotifyClusterLeadership() {
    if (filesController == nullptr) {
        OnBecameClusterLeader();
        return;
    }
    const std::shared_ptr<const ShareContext> share = filesController->GetShareContext();
    const std::optional<PeerID> previous = share ? share->clusterLeader : std::nullopt;
    const PeerID own = clusterTransfer ? clusterTransfer->GetCluster()->GetClusterPeerID() : GetOwnPeerId();
    filesController->ClusterRoles().RequestRole(true, RolesPointer(previous), &own);
}

void BaseTransfer::NotifyClusterLeaderChanged(const std::optional<PeerID>& previous,
                                              const std::optional<PeerID>& next) {
    if (filesController == nullptr) return;
    filesController->ClusterRoles().RequestRole(false, RolesPointer(previous), RolesPointer(next));
}

void BaseTransfer::UpdateClusterVersion(uint64_t version) {
    if (clusterTransfer) clusterTransfer->UpdateClusterVersion(version);
}

void BaseTransfer::NotifyFailover() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferFailover(this); });
}

void BaseTransfer::ReportPeerClusterLeaders() {
    if (!clusterTransfer || !discovery) return;
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot) {
        if (!peer->IsOnline() || peer->GetType() != kPeerOtherClusterLeader) continue;
        const std::shared_ptr<TunnelConnection> tunnel = discovery->LookupPeerTunnelPtr(peer->GetPeerID());
        if (tunnel) clusterTransfer->OnPeerClusterLeaderFound(peer->GetPeerID(), peer->GetClusterId(), *tunnel);
    }
}

void BaseTransfer::OnAlignedPeersChanged(const std::vector<PeerID>& /*aligned*/) {}

// ---- What others ask of the cluster

bool BaseTransfer::HasClusterConfig() const { return clusterTransfer && !clusterTransfer->IsSinglePeer(); }

Scaleout::RemoteClusterID BaseTransfer::GetClusterRemoteId() const {
    if (!HasClusterConfig()) return Scaleout::RemoteClusterID();
    return Scaleout::RemoteClusterID(clusterTransfer->GetClusterID());
}

bool BaseTransfer::IsClusterLeader() const { return clusterTransfer && clusterTransfer->IsLeader(); }

std::shared_ptr<FolderCluster> BaseTransfer::MakeFolderCluster() const {
    auto made = std::make_shared<FolderCluster>();
    if (!HasClusterConfig()) return made;
    made->remoteClusterId = GetClusterRemoteId();
    made->type = clusterTransfer->GetClusterType();
    return made;
}

std::shared_ptr<FolderCluster> BaseTransfer::RecreateCluster(const BencodedDict& config, bool resetLocalPeerId) {
    ResetCluster(config, resetLocalPeerId);
    return MakeFolderCluster();
}

std::string BaseTransfer::GetClusterName() const {
    return HasClusterConfig() ? clusterTransfer->GetClusterID().GetName() : std::string();
}

uint8_t BaseTransfer::GetClusterType() const { return HasClusterConfig() ? clusterTransfer->GetClusterType() : 0; }

// ---- Peer or cluster ids as the folder settings write them

std::optional<BaseTransfer::PeerListEntry> BaseTransfer::ParsePeerOrClusterId(const std::string& text) {
    if (text.size() == kRolesClusterIdTextLength) {
        std::string cluster(kRolesClusterIdTextLength / 2, '\0');
        if (!HexDecode(reinterpret_cast<uint8_t*>(cluster.data()), text.c_str(), text.size(), true))
            return std::nullopt;
        return PeerListEntry(std::in_place_type<Scaleout::RemoteClusterID>, std::move(cluster));
    }
    if (text.size() == kRolesPeerIdTextLength) {
        const PeerID id = PeerID::FromString(text);
        if (id.IsEmpty()) return std::nullopt;
        return PeerListEntry(id);
    }
    return std::nullopt;
}

ByteVector BaseTransfer::PeerOrClusterIdToBytes(const PeerListEntry& id) {
    if (const PeerID* peer = std::get_if<PeerID>(&id)) return ByteVector(peer->bytes.data(), peer->bytes.size());
    return ByteVector(std::get<Scaleout::RemoteClusterID>(id));
}

std::string BaseTransfer::PeerOrClusterIdToText(const PeerListEntry& id) {
    return Base32Encode(PeerOrClusterIdToBytes(id));
}

// ---- What the files controller answers

void BaseTransfer::OnLostClusterLeadership() {
    for (const std::shared_ptr<SyncPeer>& peer : PeerList(peers)) ScheduleStateUpdate(peer);
    if (discovery) discovery->ExpirePeers(SyncDiscoveryModes::kRoleExternalFollower);
    if (clusterTransfer) clusterTransfer->OnClusterLeaderChanged(std::nullopt, std::nullopt);
}

void BaseTransfer::OnBecameClusterLeader() {
    if (filesController == nullptr) return;
    if (discovery) discovery->ExpirePeers(SyncDiscoveryModes::kRoleExternalLeader);
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot) ScheduleStateUpdate(peer);
    if (clusterTransfer) clusterTransfer->OnClusterLeader();
    for (const std::shared_ptr<SyncPeer>& peer : snapshot)
        if (peer->IsOnline()) peer->StartDownloadTasksIfReady();
}

void BaseTransfer::WaitForLeaderConnection(const PeerID* previous, const PeerID* next) {
    if (next == nullptr) {
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "stop all downloads until leader connection is ready");
        for (const std::shared_ptr<SyncPeer>& peer : PeerList(peers)) peer->StopDownloadTasks();
    }
    if (!RolesSameLeader(previous, next)) {
        ChangePeerRoles(previous, next);
        if (clusterTransfer) clusterTransfer->OnClusterLeaderChanged(RolesOptional(previous), RolesOptional(next));
    }
    if (next == nullptr) return;
    // Files that failed while no leader was reachable are tried again.
    for (const std::shared_ptr<SyncPeer>& peer : PeerList(peers))
        if (peer->IsOnline()) peer->StartDownloadTasksIfReady();
    ResetFileError();
}

// ---- Sibling peers

void BaseTransfer::ChangePeerRoles(const PeerID* previous, const PeerID* next) {
    std::shared_ptr<SyncPeer> down;
    if (previous != nullptr) {
        down = FindPeer(*previous);
    } else {
        for (const std::shared_ptr<SyncPeer>& peer : peers)
            if (peer->GetType() == kPeerOwnClusterLeader) {
                down = peer;
                break;
            }
    }
    if (down) ReplacePeerForRole(down, false);
    if (next == nullptr) return;
    const std::shared_ptr<SyncPeer> up = FindPeer(*next);
    if (!up || up->GetType() == kPeerOwnClusterLeader) return;
    ReplacePeerForRole(up, true);
}

void BaseTransfer::ReplacePeerForRole(const std::shared_ptr<SyncPeer>& peer, bool toLeader) {
    const PeerID id = peer->GetPeerID();
    // Only a sibling of the matching class converts; any other peer named by
    // the cluster keeps its object.
    const bool matches = toLeader ? dynamic_cast<ClusterFollowerPeer*>(peer.get()) != nullptr
                                  : dynamic_cast<ClusterLeaderPeer*>(peer.get()) != nullptr;
    if (!matches) {
        TransferLog::PeerPlain(*this, &id, TransferLog::kFolderMask, "named as the %s leader but %s: left as it is",
                               toLeader ? "new" : "old", toLeader ? "no sibling follower" : "no sibling leader");
        return;
    }
    TransferLog::Peer(*this, &id, TransferLog::kPeerMask,
                      toLeader ? "upgrading peer to leader" : "downgrading peer to follower");
    std::shared_ptr<SyncPeer> replacement = toLeader ? peer->UpgradeToLeader() : peer->DowngradeToFollower();
    peer->StopDownloadTasks();
    peer->Detach();
    for (std::shared_ptr<SyncPeer>& slot : peers)
        if (slot == peer) slot = replacement;
    ScheduleStateUpdate(replacement);
}

// ---- Initial syncing state

void BaseTransfer::SetInitialSyncingState(int state) {
    if (state == initialSyncingState) return;
    initialSyncingState = state;
    TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "changed initial syncing state to %d", state);
}
