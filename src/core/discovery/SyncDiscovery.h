#pragma once
// The discovery of one shared folder: it finds and keeps the other agents of
// the folder from four sources (LAN pings, tracker peer lists, incoming
// tunnel requests, addresses handed in by known hosts and by agents of the
// same process), lets its peers check their addresses and reports the best
// route to its owner. Its mode decides whom it admits inside a cluster.
// The statics tick every discovery together, hand every LAN packet to all
// of them and make a folder reachable in-process.
//
// Threads: everything runs on the core thread without locks, except the
// share lookups of the registry base (network threads, under the registry
// mutex) and the owner's OnTunnelSocketAcceptedNT (a tunnel's network
// thread). The pending pings are core-thread state. A discovery is held by
// shared pointer; walks over all discoveries keep the visited one alive, so
// an owner may drop it (or others) from inside a callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/discovery/Discovery.h"
#include "core/discovery/SyncDiscoveryMode.h"
#include "core/discovery/SyncDiscoveryModeHost.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TrackerController.h"

class FolderConfig;
class FolderKey;
class SyncDiscoveryStateListener;
class TunnelledSocket;
struct SyncPacketMeta;

class SyncDiscovery final : public Discovery,
                            public SyncDiscoveryRegistration,
                            public SyncDiscoveryModeHost,
                            public Tracker::IMessageListener,
                            public SyncDiscoveryModes,
                            public std::enable_shared_from_this<SyncDiscovery> {
public:
    // A request without "v" comes from 1.3.0.
    static constexpr uint32_t kUnversionedRequest = 0x01030000;
    static constexpr size_t kMaxSharesPerPing = 39;
    // Announcements of a folder between two resets of its ping count.
    static constexpr uint32_t kPingsPerReset = 3;
    static constexpr int32_t kDefaultRemotePriority = 100;
    // Debug feature bit: every LAN packet is ignored.
    static constexpr uint32_t kIgnoreLanPacketsFeature = 0x1;
    static constexpr uint8_t kPingPacketKind = 2;

    // The sender of composed pings; by default LAN discovery's multicast and
    // broadcast.
    using PingSink = std::function<void(ByteVector&& packet, uint32_t lanMode)>;
    // Where the management console connection goes (empty address without one).
    using ConsoleAddressSource = std::function<SockAddr()>;
    // Makes the listener of a stream opened in a peer's tunnel.
    using ListenerFactory = std::function<DataPipe*(TunnelConnection& tunnel)>;

    // The trackers and relays the folder uses while it runs; null before it
    // registered.
    const std::shared_ptr<FolderConfig>& GetFolderConfig() const { return folderConfig_; }

    // cluster: the folder's cluster identity (null, or one without key,
    // outside a cluster); the mode follows its type.
    static std::shared_ptr<SyncDiscovery> Create(std::shared_ptr<RunContext> context, std::shared_ptr<FolderKey> key,
                                                 SyncDiscoveryCallback* callback, DiscoverySettings* settings,
                                                 bool inProc, const Scaleout::ClusterID* cluster = nullptr);
    // The discovery among a cluster's members: key made from the cluster's
    // secret, internal follower mode, no cluster type.
    static std::shared_ptr<SyncDiscovery> CreateForCluster(std::shared_ptr<RunContext> context,
                                                           const Scaleout::RemoteClusterID& cluster,
                                                           std::shared_ptr<FolderKey> clusterKey,
                                                           SyncDiscoveryCallback* callback,
                                                           DiscoverySettings* settings, bool inProc);
    ~SyncDiscovery() override;

    void SetStateListener(std::weak_ptr<SyncDiscoveryStateListener> listener) { stateListener_ = std::move(listener); }
    void ExpirePeers(int role);
    void SetApprovedLeaders(std::vector<PeerID> leaders);
    // A stream inside the peer's active tunnel, or null.
    TunnelledSocket* OpenTunnelledConnection(const PeerID& id, const ListenerFactory& makeListener, uint8_t command,
                                             const ByteVector& extra);
    std::vector<std::shared_ptr<TunnelConnection>> GetTunnels(const PeerID& id) const;
    // A peer known only by the address; empty when some peer has it already.
    DiscoveryPeerRef AddUnknownPeer(const SockAddr& address);
    // A new peer, not yet in the table; empty when the settings or the mode
    // refuse the id.
    DiscoveryPeerRef CreatePeer(const PeerID& id);
    void RemoveDeadPeers(bool all);
    void ScheduleLanPing();
    void ListenInproc();
    void RegisterWithTracker();

    // A LAN packet; true when it concerned this folder and was a ping.
    bool OnPacket(const BencodedDict& packet, const SyncPacketMeta& meta);
    void OnPing(const BencodedDict& packet, const SyncPacketMeta& meta);

    // ---- Tracker::IMessageListener
    void OnTrackerError(const SockAddr& ipv4, const SockAddr& ipv6, const Tracker::SlotErrors& errors) override;
    void OnPeersList(const SockAddr& ipv4, const SockAddr& ipv6, const BencodedDict& message) override;

    // ---- Incoming checks the registry routed here
    void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) override;
    void OnTunnelCheckFailed(TunnelCheckConnection& check) override;

    // ---- SyncDiscoveryPeerCallback
    std::shared_ptr<TunnelCheckConnection> OpenTunnelCheck(BasicDiscoveryPeer* peer, const PeerID& id,
                                                           const PeerAddrPtr& address, TRANSPORT transport,
                                                           uint16_t tag) override;
    void MergeUnknownPeer(DiscoveryPeer* peer) override;
    bool CheckConnectionMode(TunnelCheckConnection* check, const PeerID& id, const BencodedDict& packet) override;
    void AddModeKeys(BencodedDict& packet) override;
    SyncPeerType ClassifyPeer(const Scaleout::RemoteClusterID* cluster, bool leader) override;

    // ---- SyncDiscoveryModeHost
    const ByteVector* LogRef() const override;
    void ExpirePeersRefusedBy(const Mode& mode) override;
    void RestartAnnouncing() override;

    const PeerID& GetOwnPeerID() const override { return SyncDiscoveryRegistration::GetOwnPeerID(); }
    const Mode& GetMode() const { return *mode_; }
    uint32_t GetPingCount() const { return pingCount_; }
    const std::list<DiscoveryPeerRef>& GetUnknownPeers() const { return unknown_; }
    const std::optional<Scaleout::RemoteClusterID>& GetRemoteClusterID() const { return remoteCluster_; }

    // ---- All discoveries
    // The discovery clock, every discovery's tick, the pings, the trackers.
    static void TickAll();
    // Every discovery is asked, also after one took the packet.
    static bool DispatchPacket(const BencodedDict& packet, const SyncPacketMeta& meta);
    // Every folder announces itself again; the pending pings go.
    static void ResetAllPingCounts();
    static SyncDiscovery* FindForIncoming(const ByteVector& shareId, const PeerID& wantedLocal);
    // One packet of at most 39 shares per local id; the rest wait for the
    // next call.
    static void SendPings();
    static size_t PendingPingCount();
    static uint64_t GetPingsReceived();
    static uint64_t GetTrackerListsReceived();

    // Core start-up (or a test) installs them; empty restores the default.
    static void SetPingSink(PingSink sink);
    // The management client tells where its connection goes.
    static void SetConsoleAddressSource(ConsoleAddressSource source);

protected:
    void Tick() override;

private:
    SyncDiscovery(std::shared_ptr<RunContext> context, std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* callback,
                  DiscoverySettings* settings, bool inProc, std::unique_ptr<Mode> mode);
    void Register();
    const ByteVector& ShareId() const;
    bool UseTracker() const;
    // Drops a peer from the table as an expired one (log kept).
    void ExpireEntry(PeerTable::iterator it);
    // True at most once per source per recheck interval: a new peer or a
    // new burst of checks. The source is the address the ping announces
    // (one agent: several agents of one host announce their own ports), or
    // the sender's host when it announces none.
    bool AdmitBurstFrom(const SockAddr& source);

    std::unique_ptr<Mode> mode_;
    std::shared_ptr<FolderConfig> folderConfig_;
    SyncDiscoveryCallback* callback_;
    std::weak_ptr<SyncDiscoveryStateListener> stateListener_;
    std::optional<Scaleout::RemoteClusterID> remoteCluster_;
    std::optional<uint8_t> clusterType_;
    uint32_t pingCount_ = 0;
    bool restart_ = true;
    const bool inProc_;
    // Source -> discovery second of its last admitted burst.
    std::map<SockAddr, int64_t> burstFrom_;
};
