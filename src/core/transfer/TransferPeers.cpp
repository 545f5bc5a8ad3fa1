#include "core/transfer/BaseTransfer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/state/CoreStateFile.h"
#include "core/base/RunContext.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "settings/TransferSettingsRegistry.h"
#include "events/SyncCoreListener.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "core/scale/ClusterTransferT.h"
#include "net/BindState.h"
#include "core/transfer/TransferLog.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"

namespace {

constexpr uint32_t kPeersFolderMask = TransferLog::kFolderMask;
constexpr uint32_t kPeersPeerMask = TransferLog::kPeerMask;
constexpr int kPeersLocksServerLine = 711;

const char* PeerTypeName(SyncPeerType type) {
    switch (int(type)) {
    case 0:
        return "sibling leader";
    case 1:
        return "a sibling";
    case 2:
        return "cluster leader";
    case 3:
        return "cluster member";
    case 4:
        return "peer";
    case 5:
        return "torrent helper dst";
    default:
        return "unknown";
    }
}

// One entry of "priority_peers" or "shared_locks_server_peer"; none for a
// text of another length or one that does not decode.
bool PeerMatchesEntry(const PeerID& id, const BaseTransfer::PeerListEntry& entry) {
    if (const PeerID* peer = std::get_if<PeerID>(&entry)) return *peer == id;
    return id.IsMemberOfCluster(std::get<Scaleout::RemoteClusterID>(entry).View());
}

bool PeerMatchesAny(const PeerID& id, const std::vector<BaseTransfer::PeerListEntry>& entries) {
    for (const BaseTransfer::PeerListEntry& entry : entries)
        if (PeerMatchesEntry(id, entry)) return true;
    return false;
}

}  // namespace

// ---- Discovery

void BaseTransfer::InitDiscovery() {
    if (Net::GetBindState().IsNetworkDisabled()) return;
    TransferLog::Folder(*this, kPeersFolderMask, "init discovery");
    CoreLockGuard lock;
    // A folder of a cluster talks to the outside in its cluster's role; its
    // siblings are reached through the cluster's own discovery.
    const Scaleout::ClusterID* cluster = HasClusterConfig() ? &clusterTransfer->GetClusterID() : nullptr;
    discovery = SyncDiscovery::Create(runContext, key, this, discoverySettings.get(), false, cluster);
    discovery->SetStateListener(folderState);
    if (GetClusterRole() == ClusterRole::kLeader) discovery->ExpirePeers(2);
    // The known hosts are looked up now, not at the next second's offer: the
    // first dial of a folder that just loaded would wait up to a second.
    knownHosts->OfferHosts(*discovery);
}

void BaseTransfer::DisableDiscovery(bool keepCluster) {
    CoreLockGuard lock;
    TransferLog::Folder(*this, kPeersFolderMask, "disable discovery, keep_cluster = %d", keepCluster ? 1 : 0);
    discovery.reset();
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        if (!peer->IsOnline()) continue;
        if (keepCluster && int(peer->GetType()) <= 1) continue;
        peer->OnDisconnected();
    }
    RecountPeers();
}

void BaseTransfer::RestartDiscovery(bool keepCluster) {
    DisableDiscovery(keepCluster);
    if (filesController && filesController->IsReady() && !IsStopped()) InitDiscovery();
}

// ---- Cluster and folder id

void BaseTransfer::CreateCluster(const BencodedDict& info) {
    // The description is written back whole; the coordinator reads its part.
    clusterInfo = std::make_shared<BencodedDict>(info);
    clusterTransfer.reset();
    clusterTransfer = std::make_unique<ClusterCoordinator>(info, this);
}

void BaseTransfer::ResetCluster(const BencodedDict& info, bool resetLocalPeerId) {
    // The key goes back to the agent's own id, not to none: the new
    // coordinator derives this agent's cluster peer id from it (a
    // configuration without "local_peerid" would otherwise give every member
    // the same one), and a folder that left its cluster presents it again.
    // The old cluster lets go of the transfer first: its network thread reads
    // a listed transfer's key.
    clusterTransfer.reset();
    if (resetLocalPeerId && key)
        key->FormatShortPeerId(syncManager != nullptr ? syncManager->GetStateFile().GetPeerId() : PeerID());
    for (const std::shared_ptr<SyncPeer>& peer : peers) peer->stateTask.reset();
    CreateCluster(info);
    ComputeFolderId();
    ApplySharedLocksServerPeer(runContext->settings->Get<std::string>(tsid::shared_locks_server_peer));
}

void BaseTransfer::ComputeFolderId() {
    // Without a cluster id the folder id is random, from 1 to the largest
    // signed value: the local API writes and reads it as a positive number.
    uint64_t random = 0;
    RandomBytesMt(&random, sizeof(random));
    random &= static_cast<uint64_t>(INT64_MAX);
    folderId = random == 0 ? 1 : static_cast<int64_t>(random);
}

// ---- Peers reported by discovery

void BaseTransfer::OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                               TRANSPORT transport, uint32_t version, const ByteVector& extra, TunnelConnection&,
                               SyncPeerType type) {
    OnFoundPeer(id, cluster, address, transport, version, extra, type);
}

void BaseTransfer::OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                               TRANSPORT transport, uint32_t version, const ByteVector& extra, TunnelConnection*,
                               SyncPeerType type) {
    OnFoundPeer(id, cluster, address, transport, version, extra, type);
}

void BaseTransfer::OnFoundPeer(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                               TRANSPORT transport, uint32_t version, const ByteVector& extra, SyncPeerType type) {
    // A peer that has the folder: the secret is not in doubt any more.
    if (folderState)
        folderState->RemoveErrorsIf(
            [](const TransferError* error) { return error != nullptr && error->error == SE_ENC_UNKNOWN_SHARE_ERROR; });
    if (!filesController) return;
    if (discovery) {
        const std::shared_ptr<const ShareContext> share = filesController->GetShareContext();
        if (share && share->clusterLeader && *share->clusterLeader == id) {
            if (type != kPeerOwnClusterFollower) {
                // Only a member of this agent's own cluster can lead it.
                TransferLog::PeerPlain(*this, &id, kPeersFolderMask,
                                       "refused %s named as the cluster leader: it must be a sibling",
                                       PeerTypeName(type));
                return;
            }
            type = kPeerOwnClusterLeader;
        }
    }
    TransferLog::Peer(*this, &id, kPeersPeerMask, "Found %s %H %A transport:%s version: %d.%d.%d",
                      PeerTypeName(type), id.bytes.data(), &address, TransportName(transport),
                      int(version >> 24 & 0xFF), int(version >> 16 & 0xFF), int(version & 0xFF));
    bool changed = false;
    std::shared_ptr<SyncPeer> peer = AddOrUpdatePeer(id, address, transport, version, extra, type, cluster, changed);
    if (!peer) return;
    peer->OnBetterTunnel();
    ScheduleStateUpdate(peer);
    if (changed) NotifyPeerFound(peer);
    if (type == kPeerOwnClusterFollower || type == kPeerOwnClusterLeader) {
        if (clusterTransfer) clusterTransfer->OnClusterPeerFound(id);
    } else if (type == kPeerOtherClusterLeader && cluster != nullptr && clusterTransfer && discovery) {
        const std::shared_ptr<TunnelConnection> tunnel = discovery->LookupPeerTunnelPtr(id);
        if (tunnel) clusterTransfer->OnPeerClusterLeaderFound(id, *cluster, *tunnel);
    }
}

void BaseTransfer::OnPeerLost(const PeerID& id) {
    TransferLog::Peer(*this, &id, kPeersPeerMask, "peer lost");
    const std::shared_ptr<SyncPeer> peer = FindPeer(id);
    if (!peer) return;
    NotifyPeerLost(peer);
    peer->OnDisconnected();
    SchedulePeersStat("OnPeerLost");
    RecountPeers();
}

void BaseTransfer::OnAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT, SYNC_ERROR code,
                                  const std::string& text) {
    if (code == SE_ENC_UNKNOWN_SHARE_ERROR) {
        // The peer we reached has no folder of this secret: most often the
        // same folder set up with another secret, which a log line alone
        // would leave unseen. It blocks nothing else of the folder.
        if (folderState)
            folderState->AddError(std::make_shared<TransferError>(
                kErrorScopeNonBlocking, code,
                StrFormat("the peer at %s has no folder with this folder's secret; check that both use the same secret",
                          address.ToTextWithPort().c_str())));
        return;
    }
    if (code != SE_NET_TUNNEL_COMPRESSION_MISCONFIG && code != SE_ENC_FORBIDDEN_BY_REMOTE) return;
    const std::shared_ptr<SyncPeer> peer = FindPeer(id);
    if (!peer) return;
    if (code == SE_ENC_FORBIDDEN_BY_REMOTE)
        TransferLog::Folder(*this, kPeersFolderMask,
                            "Access to the peer \"%H\" has been denied, access certificate was revoked by the owner",
                            id.bytes.data());
    if (peer->syncErrorCode == code) return;
    peer->syncErrorCode = code;
    peer->syncErrorText =
        code == SE_ENC_FORBIDDEN_BY_REMOTE ? "Access denied. Certificate was revoked by the owner." : text;
    NotifyPeerError(peer);
}

std::shared_ptr<SyncPeer> BaseTransfer::AddOrUpdatePeer(const PeerID& id, const SockAddr& address,
                                                        TRANSPORT transport, uint32_t version,
                                                        const ByteVector& extra, SyncPeerType type,
                                                        const Scaleout::RemoteClusterID* cluster, bool& changed) {
    std::shared_ptr<SyncPeer> peer = FindPeer(id);
    const bool isPriority = PeerMatchesAny(id, priorityPeers);
    const bool isLocksServer = PeerMatchesAny(id, sharedLocksServerPeers);
    if (peer && peer->IsCompatibleType(type)) {
        const bool priorityChanged = peer->IsPriorityServer() != isPriority;
        peer->SetPriorityServer(isPriority);
        peer->SetSharedLocksServer(isLocksServer);
        if (!(peer->GetEndpoint() == address)) {
            peer->OnDisconnected();
            changed = true;
        }
        const uint32_t oldVersion = peer->GetVersion();
        peer->UpdateEndpoint(address, transport, version, extra, type);
        if (oldVersion != version) {
            ForEachListener([&](SyncCoreListener& listener) { listener.OnPeerChanged(this, peer.get()); });
        }
        if (priorityChanged) SortPeers();
    } else {
        // A change between sibling and ordinary peer needs another class.
        if (peer) RemovePeer(id);
        peer = SyncPeer::Create(runContext->settings, id, this, type, cluster);
        peer->SetPriorityServer(isPriority);
        peer->SetSharedLocksServer(isLocksServer);
        peer->UpdateEndpoint(address, transport, version, extra, type);
        AddKnownPeer(id);
        peers.push_back(peer);
        SortPeers();
        changed = true;
        stats.everConnected = true;
    }
    peer->UpdateLastSeen();
    RecountPeers();
    return peer;
}

void BaseTransfer::RemovePeer(const PeerID& id) {
    auto it = std::find_if(peers.begin(), peers.end(),
                           [&](const std::shared_ptr<SyncPeer>& peer) { return peer->GetPeerID() == id; });
    if (it == peers.end()) return;
    TransferLog::Peer(*this, &id, kPeersPeerMask, "Peer removed");
    (*it)->stateTask.reset();
    knownPeers.erase(id.GetDevicePeerID());
    // The next sort restores the order.
    *it = std::move(peers.back());
    peers.pop_back();
}

void BaseTransfer::AddKnownPeer(const PeerID& id) { knownPeers[id.GetDevicePeerID()] = id; }

bool BaseTransfer::IsKnownPeer(const PeerID& id) const {
    const auto known = knownPeers.find(id.GetDevicePeerID());
    return known != knownPeers.end() && known->second == id;
}

void BaseTransfer::SortPeers() {
    // Peers stay in the order they were found until peer statistics rank them.
}

void BaseTransfer::RecountPeers() {
    TransferPeerCounts counts;
    counts.priorityPeersConfigured = static_cast<uint32_t>(priorityPeers.size());
    counts.lockServersConfigured = static_cast<uint32_t>(sharedLocksServerPeers.size());
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        if (!peer->IsOnline()) continue;
        ++counts.connectedPeers;
        if (peer->IsPriorityServer()) ++counts.priorityPeersConnected;
        if (peer->IsSharedLocksServer()) ++counts.lockServersConnected;
    }
    counts.priorityPeersConnected = std::min(counts.priorityPeersConnected, counts.priorityPeersConfigured);
    const bool wasConnected = stats.peerCounts.connectedPeers != 0;
    stats.peerCounts = counts;
    if (wasConnected != (counts.connectedPeers != 0))
        ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferStatusChanged(this); });
}

// ---- Priority peers and the shared-locks server

void BaseTransfer::ApplyPriorityPeers(const std::string& value) {
    if (value.empty() && priorityPeers.empty()) return;
    selfIsPriorityPeer = false;
    priorityPeers.clear();
    const PeerID own = GetOwnPeerId();
    for (const std::string& piece : SplitStringByChar(value, ';', false)) {
        std::optional<PeerListEntry> entry = ParsePeerOrClusterId(piece);
        if (!entry) {
            TransferLog::FolderPlain(*this, kPeersFolderMask, "ignored priority peer entry \"%s\"", piece.c_str());
            continue;
        }
        if (PeerMatchesEntry(own, *entry)) {
            selfIsPriorityPeer = true;
            continue;
        }
        priorityPeers.push_back(std::move(*entry));
    }
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->IsOnline()) peer->SetPriorityServer(PeerMatchesAny(peer->GetPeerID(), priorityPeers));
    SchedulePeersStat("ApplyReferencePeers");
    RecountPeers();
}

void BaseTransfer::ApplySharedLocksServerPeer(const std::string& value) {
    if (value.empty() && sharedLocksServerPeers.empty()) return;
    // A server made for the old list does not outlive it.
    DropSharedLocksServer("shared locks server list applied");
    sharedLocksServerPeers.clear();
    selfIsSharedLocksServer = false;
    const PeerID own = GetOwnPeerId();
    for (const std::string& piece : SplitStringByChar(value, ';', false)) {
        std::optional<PeerListEntry> entry = ParsePeerOrClusterId(piece);
        if (!entry) {
            TransferLog::FolderPlain(*this, kPeersFolderMask, "ignored shared locks server entry \"%s\"",
                                     piece.c_str());
            continue;
        }
        if (PeerMatchesEntry(own, *entry)) selfIsSharedLocksServer = true;
        sharedLocksServerPeers.push_back(std::move(*entry));
    }
    if (sharedLocksServerPeers.size() > 1)
        ReportAssertFailure(QS_ASSERT_SOURCE("transfer/BaseTransfer"), kPeersLocksServerLine, kAssertCode);
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        peer->SetSharedLocksServer(PeerMatchesAny(peer->GetPeerID(), sharedLocksServerPeers));
    UpdateSharedLocksServer();
    if (filesController) RecountPeers();
}

// ---- Lookups

const FilesControllerListener::PeerRef& BaseTransfer::FindPeer(const PeerID& id) {
    for (const PeerRef& peer : peers)
        if (peer->GetPeerID() == id) return peer;
    static const PeerRef kNone;
    return kNone;
}

const FilesControllerListener::PeerRef& BaseTransfer::FindPeerForMessageConnection(const PeerID& id) {
    const PeerRef& peer = FindPeer(id);
    if (!peer) TransferLog::FolderPlain(*this, kPeersFolderMask, "PeerMessageConnection for unknown peer");
    return peer;
}

const FilesControllerListener::PeerRef& BaseTransfer::FindPeerOrKnown(const PeerID& id) {
    const PeerRef& peer = FindPeer(id);
    if (peer) return peer;
    const auto known = knownPeers.find(id.GetDevicePeerID());
    if (known != knownPeers.end()) return FindPeer(known->second);
    return peer;
}

std::vector<PeerID> BaseTransfer::ParsePeerIdList(const std::string& value) {
    std::vector<PeerID> ids;
    for (const std::string& piece : SplitStringByChar(value, ';', false)) {
        const PeerID id = PeerID::FromString(piece);
        if (id.IsSet()) ids.push_back(id);
    }
    return ids;
}

// ---- Listener notices

void BaseTransfer::NotifyPeerFound(const std::shared_ptr<SyncPeer>& peer) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnPeerFound(this, peer.get()); });
}

void BaseTransfer::NotifyPeerLost(const std::shared_ptr<SyncPeer>& peer) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnPeerLost(this, peer.get()); });
}

void BaseTransfer::NotifyPeerError(const std::shared_ptr<SyncPeer>& peer) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnPeerError(this, peer.get()); });
}

// ---- Tunnel events

void BaseTransfer::OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) {}
