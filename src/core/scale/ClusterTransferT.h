/*
 * Keeps one member's side of a scale-out cluster: the shared cluster object, a table of the other
 * members with their sockets, and two scheduled tasks for the storage check. Init finds the
 * cluster by identity, or makes and registers it, before it fills the table and creates the tasks;
 * Shutdown takes this down and leaves a serialized copy behind. Sockets enter a member's record
 * when opened here or accepted, and the listener moves or drops them as their state changes.
 * Handlers that depend on the leader look it up when they run, since it can change between a
 * request and its reply.
 */
#pragma once
// A folder's coordinator in its scale-out cluster. Every transfer owns one:
// it finds or makes the cluster object the transfer shares with the other
// transfers of the same cluster configuration (the registry `clusters`),
// keeps a record per other member with the cluster-transfer sockets to it,
// and runs the exchanges carried on them: the leader's transfer state, the
// same-storage probe and, in a gateway cluster, the announcements of complete
// files. Core start-up makes one more coordinator, without a transfer.
//
// The transfer type gives: GetRunContext, GetFolderKey, GetShareContext,
// GetFilesController, GetSiblingDiscovery, FindPeer, GetSettings, GetLogIdentity,
// IsPastTransferState and OnLeaderPassedTransferState.
//
// Threads: core thread under the core lock, all of it: the transfer's hooks,
// the tasks, the socket listener (the sockets deliver there) and the
// registry, which has no lock of its own.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/files/folder/GatewayCache.h"
#include "core/base/RunContext.h"
#include "core/files/folder/SameStorageCheck.h"
#include "core/files/jobs/SelectForDownloadJob.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/FilesAvailability.h"
#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "net/DataPipe.h"
#include "net/PipeConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "core/scale/AlignmentConnection.h"
#include "core/scale/Cluster.h"
#include "core/base/ClusterID.h"
#include "core/scale/ClusterTransferDispatch.h"
#include "core/scale/ClusterTransferPkt.h"
#include "core/scale/ClusterTransferShared.h"
#include "core/scale/ClusterTransferSocket.h"
#include "core/base/SameStorageCheckRequest.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace Scaleout {

template <class BaseTransfer>
class ClusterTransferT final : private PipeConnection<ClusterTransferPkt>::ConnectionListener {
public:
    using Cluster = ClusterT<BaseTransfer>;
    using SocketPtr = std::shared_ptr<ClusterTransferSocket>;

    struct PeerConnection {
        // Finds the shared pointer that holds the socket.
        struct EqOp {
            // Callbacks hand over a raw pointer while the lists hold shared ones, so entries are
            // matched by address and no reference is taken for the search.
            const ClusterTransferSocket* socket;
            bool operator()(const SocketPtr& p) const { return p.get() == socket; }
        };
    };

    // What is known of one other member. A socket opened here starts in `opening` and moves to
    // `connected`; an accepted one goes to `connected` at once. The record outlives its sockets,
    // so a member that is out of reach still counts as unanswered in the storage check.
    struct PeerInfo {
        // Reached state 1 or were adopted; the last is the current one.
        std::vector<SocketPtr> connected;
        // Opened by this coordinator, not yet in state 1.
        std::vector<SocketPtr> opening;
        // 1 when the member reported the same storage.
        uint8_t probeAnswer = 0;
        // 1 once the member answered the current check.
        uint8_t probeAnswered = 0;

        // Null while the member has no connected socket, even if one is being opened. The order of
        // `connected` carries meaning: code that adds a socket puts it at the back only if it runs
        // over the member's active tunnel.
        ClusterTransferSocket* GetConnection() const { return connected.empty() ? nullptr : connected.back().get(); }
    };

    // Every coordinator's cluster; new clusters go to the end.
    inline static std::list<std::weak_ptr<Cluster>> clusters;

    // A transfer's: the local peer id is "local_peerid" when set, else the
    // folder key's.
    ClusterTransferT(const BencodedDict& config, BaseTransfer* owner) : transfer(owner) {
        shareContext = owner->GetShareContext();
        const std::string& local = config.GetString("local_peerid");
        const std::shared_ptr<FolderKey> key = owner->GetFolderKey();
        const PeerID localPeer = !local.empty() ? PeerID::FromString(local) : key ? key->GetPeerID() : PeerID();
        Init(config, owner->GetRunContext(), localPeer);
        // Comes after Init because the key is altered by the cluster, and without one
        // AlterTransferKey does nothing.
        if (key) AlterTransferKey(*key);
        // Listed only now: a network thread reads the key of a listed transfer.
        cluster->AddTransfer(owner);
    }
    // Without a transfer: the folder key gives the local peer id.
    ClusterTransferT(const BencodedDict& config, std::shared_ptr<RunContext> context,
                     const std::shared_ptr<FolderKey>& key, std::shared_ptr<ShareContext> share)
        : shareContext(std::move(share)) {
        Init(config, std::move(context), key ? key->GetPeerID() : PeerID());
    }
    // Core start-up's: no configuration, the agent's own peer id.
    ClusterTransferT(std::shared_ptr<RunContext> context, const PeerID& peer) {
        // The empty dictionary carries no secret of its own.
        Init(BencodedDict(), std::move(context), peer);
    }
    ~ClusterTransferT() { Shutdown(); }
    // Not copyable: both tasks and the sockets it adopts hold a raw pointer to this object.
    ClusterTransferT(const ClusterTransferT&) = delete;
    ClusterTransferT& operator=(const ClusterTransferT&) = delete;

    // Common part of the constructors. Needs `transfer` set beforehand when there is one, because
    // the log identity is read from it.
    void Init(const BencodedDict& config, std::shared_ptr<RunContext> context, PeerID localPeer) {
        runContext = context;
        localPeer = localPeer.GetDevicePeerID();
        BencodedDict copy(config);
        ClusterIdentityParts parts = ReadClusterIdentity(copy);
        if (parts.refused) {
            LogPrint(LOG_GENERAL, "CT[%R]: refusing cluster configuration with \"peerid\" but no \"secret\"",
                     &LogId());
            // A refused dictionary is not passed on: a cluster created below starts from an empty
            // one.
            copy = BencodedDict();
        }
        // The secret and the name are moved out of `parts` here, so neither may be read from it
        // afterwards.
        ClusterID identity(parts.type, localPeer, std::move(parts.secret), parts.clusterPeer, parts.kind,
                           std::move(parts.name));
        // Searching before creating is what makes transfers of the same configuration share one
        // object instead of holding separate elections.
        cluster = FindShared(identity);
        if (!cluster) {
            std::shared_ptr<ElectionWitness> witness;
            // Looked up before the cluster is made, since `identity` is moved into the constructor
            // on the next line. An identity without a key gets no witness.
            if (identity.HasKey()) witness = GetClusterWitness(identity);
            cluster = std::make_shared<Cluster>(&copy, context, std::move(identity), std::move(witness));
            // The list keeps a weak pointer only: the coordinators own the cluster, and it goes
            // away with the last of them.
            clusters.push_back(cluster);
        }
        // A shared cluster may know its members already, so their records are made now, without
        // sockets. Connections follow when a peer is found or connects.
        for (const PeerID& peer : cluster->GetPeers()) members.try_emplace(peer);
        // The raw pointer is kept so that a request can be stored in the callback later; the task
        // created next takes ownership of it.
        followerProbe = new FollowerProbeTask(this);
        followerProbeTask = std::make_unique<ScheduledTask>(1, followerProbe, "FollowerProbeTask");
        std::weak_ptr<RunContext> weakContext = context;
        // The interval is a function, so it reads `raft_hb_sec` when called and not once at
        // creation. The weak pointer keeps the task from prolonging the run context's life;
        // without context or settings it falls back to 7.
        leaderProbeTask = std::make_unique<ScheduledTask>(
            [weakContext] {
                const std::shared_ptr<RunContext> c = weakContext.lock();
                return c && c->settings ? c->settings->Get<int>(tsid::raft_hb_sec) : kDefaultHeartbeat;
            },
            new LeaderProbeTask(this), "LeaderProbeTask");
    }

    // Ends the coordinator's part in the cluster. A second call returns at once because `cluster`
    // is null by then, so the destructor may follow an explicit call.
    void Shutdown() {
        if (!cluster) return;
        // The tasks go first: their callbacks use this object and its members, which are taken
        // apart below. The raw callback pointer is cleared with its owner, and OnSameStorageReq
        // checks it for null.
        followerProbeTask.reset();
        followerProbe = nullptr;
        leaderProbeTask.reset();
        // Must precede the release of the cluster; from then on Serialize answers from this copy.
        keptConfig = cluster->Serialize();
        // `transfer` is null before the cluster is told, so anything that calls back during the
        // removal finds a coordinator without a transfer.
        BaseTransfer* owner = std::exchange(transfer, nullptr);
        if (owner != nullptr) cluster->RemoveTransfer(owner);
        // Released before the list is swept: if this was the last reference, the weak entry has
        // expired by now and the sweep removes it. In the other order a dead entry would stay
        // behind.
        cluster.reset();
        clusters.remove_if([](const std::weak_ptr<Cluster>& c) { return c.expired(); });
        members.clear();
    }

    // ---- Queries and forwarding
    const std::shared_ptr<Cluster>& GetCluster() const { return cluster; }
    // Needs a cluster, so it may be called only between Init and Shutdown.
    const ClusterID& GetClusterID() const { return cluster->GetClusterID(); }
    uint8_t GetClusterType() const { return cluster ? cluster->GetClusterType() : ClusterID::kTypeNone; }
    // A cluster object exists even for an agent that is not clustered; the missing key is what
    // tells the two apart.
    bool IsSinglePeer() const { return !cluster || !cluster->GetClusterID().HasKey(); }
    // The kind byte and the cluster part (bytes 0 to 9) are this member's.
    bool IsClusterMember(const PeerID& peer) const {
        // Compares the first ten bytes with this member's cluster peer id and ignores the rest, so
        // two members that differ only from byte 10 on are both accepted.
        if (!cluster) return false;
        const PeerID own = cluster->GetClusterPeerID();
        return std::equal(peer.bytes.begin(), peer.bytes.begin() + 10, own.bytes.begin());
    }
    std::vector<PeerID> GetAlignedPeers() const { return cluster ? cluster->GetAlignedPeers() : std::vector<PeerID>(); }
    // Null means either that the peer has no record or that its record has no connected socket;
    // callers treat both as out of reach.
    ClusterTransferSocket* GetConnectionTo(const PeerID& peer) const {
        const auto it = members.find(peer);
        return it == members.end() ? nullptr : it->second.GetConnection();
    }
    BencodedDict Serialize() const { return cluster ? cluster->Serialize() : keptConfig; }
    // Without a cluster the key is left as it is.
    void AlterTransferKey(FolderKey& key) {
        if (cluster) cluster->AlterTransferKey(key);
    }
    void OnTransferActive(BaseTransfer* active) {
        if (cluster) cluster->OnTransferActive(active);
    }
    void OnPeerClusterLeaderFound(const PeerID& peer, const RemoteClusterID& remote, TunnelConnection& tunnel) {
        if (cluster) cluster->OnPeerClusterLeaderFound(peer, remote, &tunnel, ShareId());
    }
    // Without a cluster the connection is released.
    void AcceptConnection(const PeerID& peer, const RemoteClusterID& remote, std::shared_ptr<AlignmentConnection> c) {
        if (cluster) cluster->AcceptPeerAlignmentConnection(peer, remote, std::move(c));
    }
    // Another leader's check is not this one's.
    void OnClusterLeaderChanged(const std::optional<PeerID>&, const std::optional<PeerID>&) { ResetProbeAnswers(); }
    void OnSecondsTick() {}
    // Entries are passed as weak pointers and may have expired, so the function has to lock them.
    // It must not shut a coordinator down, because Shutdown erases from the list being walked.
    static void ForAll(const std::function<void(const std::weak_ptr<Cluster>&)>& fn) {
        for (const std::weak_ptr<Cluster>& c : clusters) fn(c);
    }
    const std::unordered_map<PeerID, PeerInfo>& GetMembers() const { return members; }
    ScheduledTask* GetLeaderProbeTask() const { return leaderProbeTask.get(); }
    ScheduledTask* GetFollowerProbeTask() const { return followerProbeTask.get(); }

    // The share context when the transfer has a files controller: its role
    // byte and leader. Otherwise the cluster's own view.
    bool IsLeader() const {
        // With a files controller the role comes from the share context even if the cluster holds
        // another view at that moment, which keeps the answer in line with what the file code
        // reads there.
        if (HasFilesController() && shareContext) return shareContext->clusterRole == ClusterRole::kLeader;
        return cluster && cluster->IsLeader();
    }
    std::optional<PeerID> GetLeaderPeerID() const {
        if (HasFilesController() && shareContext) return shareContext->clusterLeader;
        return cluster ? cluster->GetLeaderPeerID() : std::nullopt;
    }

    // Drops the socket from whichever list holds it and leaves the record in place. Unlike the
    // error path of OnStateChanged, it does not open a replacement.
    void RemoveSocket(ClusterTransferSocket* socket) {
        LogPrint(LOG_GENERAL, "CT[%R]: lost connection %p", &LogId(), socket);
        const auto it = members.find(socket->GetRemotePeer());
        if (it == members.end()) return;
        if (!Erase(it->second.connected, socket)) Erase(it->second.opening, socket);
    }

    // ---- Connections and configuration
    void OnClusterPeerFound(const PeerID& peer) {
        // Both members find each other, but only the one whose id sorts first opens a connection.
        // Without this rule each pair could end up with two channels, one from each side.
        if (!cluster || !ClusterPeerSortsBefore(cluster->GetClusterPeerID(), peer)) return;
        BuildSocketOverBestTunnel(peer);
    }

    // Opens a socket to the member over the tunnel discovery names now. The record is created
    // first, so the member is known even if no tunnel is found and the method returns early.
    void BuildSocketOverBestTunnel(const PeerID& peer) {
        PeerInfo& info = members[peer];
        const std::shared_ptr<SyncDiscovery>& discovery = MembersDiscovery();
        if (!discovery) return;
        TunnelConnection* tunnel = discovery->LookupPeerTunnel(peer);
        if (tunnel == nullptr) return;
        const auto over = [tunnel](const SocketPtr& s) { return RunsOver(*s, tunnel); };
        // One socket per tunnel: a connected or opening one over the same tunnel makes this call a
        // no-op, so repeated discovery does no harm. A socket over a different tunnel does not
        // block a new one.
        if (std::any_of(info.connected.begin(), info.connected.end(), over) ||
            std::any_of(info.opening.begin(), info.opening.end(), over))
            return;
        ConnectionPool* pool = tunnel->owner();
        if (pool == nullptr || !pool->accepting()) return;
        SocketPtr socket = ClusterTransferSocket::Create(pool);
        // The socket learns its peer and its listener before it is connected, because the listener
        // finds the record through the socket's remote peer.
        socket->Adopt(peer, this);
        // The channel is quiet between announcements; only its tunnel's end
        // may end it, not an idle time-out.
        if (tunnel->ConnectVirtualSocket(socket.get(), ClusterTransferSocket::kTunnelCommand, ShareId(),
                                         kTunnelSocketNoTimeout) == nullptr)
            return;
        LogPrint(LOG_GENERAL, "CT[%R]: opening connection %p to %04X", &LogId(), socket.get(), peer.ShortId());
        // Stored only once the tunnel has taken the socket. On the failed path above, the local
        // pointer is the coordinator's only reference and is dropped on return.
        info.opening.push_back(std::move(socket));
    }

    // An incoming stream of command 21; a peer without a record gets none.
    void AcceptConnection(const PeerID& peer, SocketPtr socket) {
        if (!cluster) return;
        const auto it = members.find(peer);
        if (it == members.end()) return;
        // Taken before the shared pointer is moved into the list; Adopt below needs it.
        ClusterTransferSocket* raw = socket.get();
        // A stream over the active tunnel becomes the current connection. Any other goes to the
        // front as a spare, and is current only if the list was empty.
        if (RunsOver(*raw, ActiveTunnel(peer))) it->second.connected.push_back(std::move(socket));
        else it->second.connected.insert(it->second.connected.begin(), std::move(socket));
        raw->Adopt(peer, this);
    }

    // Brings the records in line with the cluster's present peer list. Removing a member releases
    // its sockets, and a peer that stays keeps its sockets and probe answers, since try_emplace
    // leaves existing records alone.
    void UpdateClusterVersion(uint64_t version) {
        if (!cluster) return;
        if (shareContext) shareContext->clusterVersion = version;
        std::vector<PeerID> peers = cluster->GetPeers();
        std::erase_if(members, [&peers](const auto& item) {
            return std::find(peers.begin(), peers.end(), item.first) == peers.end();
        });
        for (const PeerID& peer : peers) members.try_emplace(peer);
        // Added after the records are synchronized, so that this member gets no record of itself,
        // while the stored member list below does include it.
        peers.push_back(cluster->GetClusterPeerID());
        if (shareContext && shareContext->peerIds) {
            const RemoteClusterID remote(cluster->GetClusterID());
            shareContext->peerIds->SetClusterMembers(peers, std::string(remote.View()));
        }
    }

    // True when the dictionary is this coordinator's cluster's and was handed
    // to it.
    bool ApplyConfig(const BencodedDict& config) {
        if (!cluster) return false;
        BencodedDict copy(config);
        ClusterIdentityParts parts = ReadClusterIdentity(copy);
        if (parts.refused) {
            LogPrint(LOG_GENERAL, "CT[%R]: refusing cluster configuration with \"peerid\" but no \"secret\"",
                     &LogId());
            return false;
        }
        // The local peer id is left empty, as the dictionary describes the cluster and not this
        // member.
        const ClusterID identity(parts.type, PeerID(), std::move(parts.secret), parts.clusterPeer, parts.kind,
                                 std::move(parts.name));
        for (const std::weak_ptr<Cluster>& weak : clusters) {
            const std::shared_ptr<Cluster> c = weak.lock();
            if (!c || !c->Matches(identity)) continue;
            // The first live cluster that matches decides. If it belongs to other coordinators,
            // the dictionary is not for this one and nothing is changed.
            if (c != cluster) return false;
            cluster->UpdateFrom(std::move(copy));
            return true;
        }
        return false;
    }

    // This member leads now: a new term asks every member again.
    void OnClusterLeader() {
        // Cleared before the task is scheduled: answers left from an earlier term would make it
        // skip those members.
        ResetProbeAnswers();
        if (Settings() && Settings()->template Get<bool>(tsid::ha_same_storage_check))
            leaderProbeTask->Schedule("on leader");
    }

    // ---- Same-storage probe and the leader's transfer state
    bool OnLeaderProbeTask() {
        // Leadership may have been lost since scheduling; the task then ends without sending and
        // without another retry.
        if (!IsLeader()) return true;
        const std::shared_ptr<SyncFilesController> fc = FilesController();
        std::optional<SameStorageCheckRequest> request;
        bool unanswered = false;
        for (auto& [peer, info] : members) {
            if (info.probeAnswered != 0) continue;
            // Set even for a member without a connection, so the retry below goes on until that
            // member can be reached and has answered.
            unanswered = true;
            ClusterTransferSocket* socket = info.GetConnection();
            if (socket == nullptr) continue;
            // The request is built once, when the first reachable member needs it, and the same
            // one goes to the others. If the controller or its own probe data is not available
            // yet, the run reports false with nothing sent.
            if (!request) {
                SameStorageCheckRequest made;
                if (!fc || !fc->StorageProbe().GetOwn(made)) return false;
                request = std::move(made);
            }
            BencodedDict body;
            request->WriteTo(body);
            socket->SendDict(body, ClusterTransferPkt::SameStorageReq);
        }
        // With three members of which one has answered, the other two are asked in this run and
        // again in the next. Once all have answered, or if there are none, nothing is scheduled.
        if (unanswered) leaderProbeTask->Schedule("retry");
        return true;
    }

    // Accepts a check only from the current leader. The check itself runs in the task, so the
    // socket's callback is not held up by it.
    void OnSameStorageReq(const PeerID& sender, std::span<const uint8_t> body) {
        const std::optional<PeerID> leader = GetLeaderPeerID();
        if (!leader || !(*leader == sender)) {
            LogPrint(LOG_GENERAL, "CT[%R]: ignore storage probe request from %04X, not my leader", &LogId(),
                     sender.ShortId());
            return;
        }
        std::optional<SameStorageCheckRequest> request = SameStorageCheckRequest::Decode(body, sender);
        if (!request || followerProbe == nullptr) return;
        // There is one slot: a newer request replaces a pending one, which suits the leader's
        // habit of repeating itself until it is answered.
        followerProbe->request = std::move(*request);
        followerProbeTask->Schedule("leader request");
    }

    // Runs the check the leader asked for and reports true once there is nothing more to do, or
    // false while no controller or finished result is at hand.
    bool OnFollowerProbeTask(const SameStorageCheckRequest& request) {
        // Checked again although OnSameStorageReq did so: the leader may have changed between the
        // request and this run, and the new one must not get an answer meant for the old.
        const std::optional<PeerID> leader = GetLeaderPeerID();
        if (!leader || !(*leader == request.peer)) {
            LogPrint(LOG_GENERAL, "CT[%R]: cancelling probe task for %04X, not leader anymore", &LogId(),
                     request.peer.ShortId());
            return true;
        }
        const std::shared_ptr<SyncFilesController> fc = FilesController();
        if (!fc) return false;
        // The controller examines a failed check again instead of answering
        // it (the storage may be mounted meanwhile); the leader still hears
        // of the finished one.
        const std::shared_ptr<SameStorageCheck>& done = fc->StorageProbe().Current();
        // Bit 0x100 says the check is finished and the low byte carries its result: 0x101 is
        // finished with the same storage, 0x100 finished with a different one. Values below 0x100
        // mean there is no result yet.
        const uint16_t answer =
            done && done->Describes(request) && !done->result ? kProbeDone : fc->StorageProbe().Check(request);
        if (answer < kProbeDone) return false;
        PeerInfo& info = members[*leader];
        info.probeAnswer = static_cast<uint8_t>(answer & 0xFF);
        info.probeAnswered = 1;
        // The reply is a text in which empty means success, the form OnSameStorageResp expects.
        // Any low byte other than 1 is sent as different storage.
        const std::string_view text = info.probeAnswer == 1 ? std::string_view() : std::string_view(kDifferentStorage);
        const std::string err(text);
        LogPrint(LOG_GENERAL, "CT[%R]: same storage check complete with err=%s", &LogId(), err.c_str());
        if (ClusterTransferSocket* socket = info.GetConnection())
            socket->SendString(text, ClusterTransferPkt::SameStorageResp);
        // True even if there was no connection to reply on; the leader still counts this member as
        // unanswered and asks again.
        return true;
    }

    // Records one member's answer on the leader's side. The body is an error text, so an empty one
    // is the good result.
    void OnSameStorageResp(const PeerID& sender, std::span<const uint8_t> body) {
        const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
        LogPrint(LOG_GENERAL, "CT[%R]: storage probe %s on %04X, err=%s", &LogId(),
                 text.empty() ? "succeeded" : "failed", sender.ShortId(), text.c_str());
        PeerInfo& info = members[sender];
        info.probeAnswer = text.empty() ? 1 : 0;
        info.probeAnswered = 1;
        // The check ends only when the last member has answered, and a failed answer counts as
        // well. With answers 1, 1 and none, the method returns here and the leader's task goes on.
        for (const auto& [peer, other] : members)
            if (other.probeAnswered == 0) return;
        if (const std::shared_ptr<SyncFilesController> fc = FilesController()) fc->StorageProbe().Finish(false);
        leaderProbeTask->Cancel();
    }

    // Sends nothing when no leader is known or it is not connected, and does not tell the caller.
    void RequestLeaderTransferState(const std::string& state) {
        const std::optional<PeerID> leader = GetLeaderPeerID();
        if (!leader) return;
        if (ClusterTransferSocket* socket = GetConnectionTo(*leader))
            socket->SendString(state, ClusterTransferPkt::LeaderMinTransferStateReq);
    }

    // Replies only when this member leads and its transfer is past the named state. There is no
    // negative reply: to the asking member, silence covers both "not yet" and "not the leader".
    void OnLeaderMinTransferStateReq(ClusterTransferSocket& socket, std::span<const uint8_t> body) {
        const std::string state(reinterpret_cast<const char*>(body.data()), body.size());
        if (IsLeader() && transfer != nullptr && transfer->IsPastTransferState(state))
            socket.SendCmd(ClusterTransferPkt::LeaderMinTransferStateResp);
    }

    // A reply from a member that has lost the lead meanwhile is dropped, as its state says nothing
    // about the present leader's.
    void OnLeaderMinTransferStateResp(const PeerID& sender) {
        const std::optional<PeerID> leader = GetLeaderPeerID();
        if (leader && *leader == sender && transfer != nullptr) transfer->OnLeaderPassedTransferState();
    }

    // ---- Gateway file availability
    void NotifyFileAvailable(SyncFileEntry& entry) {
        // Only complete, non-empty files and streams in a gateway cluster are announced; a partly
        // fetched one would be offered to members as a whole.
        if (GetClusterType() != ClusterID::kTypeGws || !IsEligible(entry) || !entry.IsComplete()) return;
        const std::shared_ptr<SyncFilesController> fc = FilesController();
        if (!fc || !shareContext) return;
        const std::shared_ptr<GatewayCache>& cache = fc->GetGatewayCache();
        // An owned entry the cache already lists as available is not announced again. An entry
        // without an owner skips this check and is announced on every call.
        if (!entry.HasNoOwner() && cache && cache->IsAvailable(&entry)) return;
        BencodedDict body;
        entry.WriteBencoded(body, *shareContext);
        std::vector<PeerID> chosen;
        chosen.reserve(members.size());
        for (const auto& [peer, info] : members) chosen.push_back(peer);
        const std::shared_ptr<TransferSettings> settings = Settings();
        const int copies = settings ? settings->Get<int>(tsid::gws_extra_file_copies) : 0;
        // With five members and a setting of 2, a random choice is made. With 0, or with 5 and
        // above, every member stays on the list.
        if (copies > 0 && static_cast<size_t>(copies) < chosen.size())
            ClusterPickRandom(chosen, static_cast<size_t>(copies));
        // A chosen member without a connection is passed over and no other is picked in its place.
        for (const PeerID& peer : chosen)
            if (ClusterTransferSocket* socket = GetConnectionTo(peer))
                socket->SendDict(body, ClusterTransferPkt::ClusterFileAvailable);
    }

    // Handles another member's announcement. The entry is decoded and checked for consistency
    // before the cache sees it, and an announcement from a peer the transfer does not know is
    // ignored.
    void OnClusterFileAvailable(const PeerID& sender, std::span<const uint8_t> body) {
        if (transfer == nullptr || !shareContext) return;
        const auto peer = transfer->FindPeer(sender);
        if (!peer) return;
        BencodedDict dict;
        if (body.empty() || !Bencoding::DecodeAll(body.data(), body.size(), dict) || dict.GetType() != BENC_DICT)
            return;
        auto announced = std::make_shared<SyncFileEntry>(*shareContext, dict);
        if (!announced->CheckConsistency(*shareContext)) {
            LogPrint(LOG_GENERAL, "CT[%R]: failed to create FileEntry from received data", &LogId());
            return;
        }
        const std::shared_ptr<SyncFilesController> fc = FilesController();
        if (!fc || !fc->GetGatewayCache()) return;
        GatewayCache& cache = *fc->GetGatewayCache();
        SyncFileEntry* local = fc->FindEntry(announced->GetPathVector());
        if (local == nullptr) {
            // The file is not known here yet, so the announcement itself is kept in the cache.
            cache.AddAnnounced(std::move(announced));
            return;
        }
        if (local->IsDehydrated()) return;
        // Marked before the comparison, so a local entry that differs from the announced one is
        // marked too; only the piece availability and the download selection need a match.
        cache.MarkAvailable(local);
        if (!cache.Matches(*local, *announced)) return;
        if (FilesAvailability* availability = peer->GetAvailability())
            availability->SetAvailability(*local, announced->GetTotalPieces(), {}, 0);
        // The job selects in a selective folder only (it stops the agent in
        // any other); a folder that syncs everything has the file selected.
        if (!fc->IsSelectiveSync()) return;
        fc->QueueDefaultJob(std::make_unique<SelectForDownloadJob>(fc.get(), local,
                                                                   local->IsAlwaysSelectedForDownload(false),
                                                                   "GatewayScaleoutSelectForDownloadJob"),
                            QueueJobParams());
    }

    // Answers no unless the remote entry is an existing, non-empty file or stream and the gateway
    // cache finds it available in the cluster. `local` is handed to the cache as it comes.
    bool ShouldDownload(const SyncFileEntry* local, const SyncFileEntry& remote) const {
        if (GetClusterType() != ClusterID::kTypeGws || !IsEligible(remote) || !remote.IsCreated(false)) return false;
        const std::shared_ptr<SyncFilesController> fc = FilesController();
        return fc && fc->GetGatewayCache() && fc->GetGatewayCache()->IsAvailableInCluster(local, &remote);
    }

    // True when the remote entry was selected for this member to fetch.
    bool OnGotFileFromRemote(const SyncFileEntry* local, SyncFileEntry& remote) {
        if (!ShouldDownload(local, remote)) return false;
        // The controller is used without a null check because ShouldDownload returns true only
        // when there is one.
        FilesController()->SetEntryState(&remote, 1);
        return true;
    }

private:
    static constexpr int kDefaultHeartbeat = 7;
    // Lies just above the low byte, so a finished flag and an eight-bit result fit in one value.
    static constexpr uint16_t kProbeDone = 0x100;

    // The raw pointer stays valid because Shutdown destroys both tasks before the coordinator
    // goes.
    struct ClusterTask : ScheduledTaskCallbackBase {
        explicit ClusterTask(ClusterTransferT* owner) : coordinator(owner) {}
        ClusterTransferT* coordinator;
    };
    struct FollowerProbeTask final : ClusterTask {
        using ClusterTask::ClusterTask;
        bool Invoke() override { return this->coordinator->OnFollowerProbeTask(request); }
        SameStorageCheckRequest request;
    };
    struct LeaderProbeTask final : ClusterTask {
        using ClusterTask::ClusterTask;
        bool Invoke() override { return this->coordinator->OnLeaderProbeTask(); }
    };

    // ---- Socket listener (core thread)
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError&) override {
        auto* socket = static_cast<ClusterTransferSocket*>(pipe);
        const PeerID peer = socket->GetRemotePeer();
        // A record dropped with its member released its sockets; a late
        // report about one of them brings no record back.
        const auto record = members.find(peer);
        if (record == members.end()) return;
        PeerInfo& info = record->second;
        if (state == DataPipe::kConnected) {
            const auto it = std::find_if(info.opening.begin(), info.opening.end(), typename PeerConnection::EqOp{socket});
            // A socket that was accepted is in `connected` already and is not found here, so its
            // report has no effect.
            if (it == info.opening.end()) return;
            SocketPtr moved = std::move(*it);
            info.opening.erase(it);
            // The active tunnel may have changed while the socket was opening, so it is looked up
            // again now; a socket over an older tunnel becomes a spare at the front.
            if (RunsOver(*socket, ActiveTunnel(peer))) info.connected.push_back(std::move(moved));
            else info.connected.insert(info.connected.begin(), std::move(moved));
            return;
        }
        if (state != DataPipe::kError) return;
        LogPrint(LOG_GENERAL, "CT[%R]: lost connection %p", &LogId(), socket);
        // The last reference may be the one erased: nothing of the socket is
        // read after this.
        if (!Erase(info.connected, socket)) Erase(info.opening, socket);
        // A replacement is opened only when no socket is left and this member's id sorts first.
        // The other side follows the same rule, so just one of them reconnects.
        if (info.connected.empty() && info.opening.empty() && cluster &&
            ClusterPeerSortsBefore(cluster->GetClusterPeerID(), peer))
            BuildSocketOverBestTunnel(peer);
    }

    void OnData(DataPipe* pipe, ClusterTransferPkt&& packet) override {
        DispatchClusterTransferPkt(*this, LogId(), *static_cast<ClusterTransferSocket*>(pipe), packet);
    }

    // ---- Helpers
    void ResetProbeAnswers() {
        for (auto& item : members) {
            item.second.probeAnswer = 0;
            item.second.probeAnswered = 0;
        }
    }
    // Two identities without a secret match whatever their local peer ids, so unclustered
    // coordinators share one object. With a secret the local peer id must be equal too: two
    // different local ids under one secret get two clusters.
    std::shared_ptr<Cluster> FindShared(const ClusterID& identity) const {
        const Secrets::String secret = identity.GetSecret();
        for (const std::weak_ptr<Cluster>& weak : clusters) {
            std::shared_ptr<Cluster> c = weak.lock();
            if (!c) continue;
            const ClusterID& other = c->GetClusterID();
            if (other.GetSecret().View() != secret.View()) continue;
            if (!secret.View().empty() && !(other.GetLocalPeerId() == identity.GetLocalPeerId())) continue;
            return c;
        }
        return nullptr;
    }
    // Returns whether the list held the socket, which lets callers try `connected` first and
    // `opening` only after a miss.
    static bool Erase(std::vector<SocketPtr>& sockets, const ClusterTransferSocket* socket) {
        const auto it = std::find_if(sockets.begin(), sockets.end(), typename PeerConnection::EqOp{socket});
        if (it == sockets.end()) return false;
        // Released after the vector no longer holds it.
        SocketPtr held = std::move(*it);
        sockets.erase(it);
        return true;
    }
    static bool RunsOver(ClusterTransferSocket& socket, const TunnelConnection* tunnel) {
        // Without an active tunnel no socket counts as running over it, so a new connection is
        // filed as a spare.
        if (tunnel == nullptr) return false;
        const auto* bottom = dynamic_cast<const TunnelledSocket*>(socket.GetTerminalPipe());
        return bottom != nullptr && bottom->tunnel() == tunnel;
    }
    // Members are reached through the cluster's discovery, not the folder's:
    // a folder's discovery in a cluster admits no sibling.
    const std::shared_ptr<SyncDiscovery>& MembersDiscovery() const {
        if (transfer != nullptr) return transfer->GetSiblingDiscovery();
        return cluster ? cluster->GetDiscovery() : BaseTransfer::GetDiscoveryRef();
    }
    TunnelConnection* ActiveTunnel(const PeerID& peer) const {
        const std::shared_ptr<SyncDiscovery>& discovery = MembersDiscovery();
        return discovery ? discovery->LookupPeerTunnel(peer) : nullptr;
    }
    static bool IsEligible(const SyncFileEntry& entry) {
        const FileType type = entry.GetType();
        return (type == FT_FILE || type == FT_STREAM) && entry.GetSize() > 0;
    }
    bool HasFilesController() const { return transfer != nullptr && transfer->GetFilesController() != nullptr; }
    std::shared_ptr<SyncFilesController> FilesController() const {
        return transfer != nullptr ? transfer->GetFilesController() : nullptr;
    }
    std::shared_ptr<TransferSettings> Settings() const {
        if (transfer != nullptr) return transfer->GetSettings();
        return runContext ? runContext->settings : nullptr;
    }
    // Falls back to an empty static vector so that a reference can always be returned. The local
    // key pointer ends with the call, so the result lasts only while another owner holds the key.
    const ByteVector& ShareId() const {
        static const ByteVector kNone;
        const std::shared_ptr<FolderKey> key = transfer != nullptr ? transfer->GetFolderKey() : nullptr;
        return key && key->secret ? key->secret->GetShareID() : kNone;
    }
    const ByteVector& LogId() const {
        static const ByteVector kNone;
        return transfer != nullptr ? transfer->GetLogIdentity() : kNone;
    }

    // Set by Init and null after Shutdown; most methods test it to tell whether the coordinator is
    // still active.
    std::shared_ptr<Cluster> cluster;
    // Not owned. Null for a coordinator without a transfer and after Shutdown.
    BaseTransfer* transfer = nullptr;
    std::shared_ptr<ShareContext> shareContext;
    BencodedDict keptConfig;
    // References to a record survive insertions into the map but not the removal of that record.
    std::unordered_map<PeerID, PeerInfo> members;
    std::unique_ptr<ScheduledTask> followerProbeTask;
    std::unique_ptr<ScheduledTask> leaderProbeTask;
    // Owned by its task; carries the pending request.
    FollowerProbeTask* followerProbe = nullptr;
    // Source of the settings when there is no transfer.
    std::shared_ptr<RunContext> runContext;
};

}  // namespace Scaleout
