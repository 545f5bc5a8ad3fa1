#pragma once
// One other agent of a folder as its discovery sees it: the agent-to-agent
// handshake on top of a tunnel check ("tunnel_connect", "tunnel_accept",
// "error"), the choice to drop a connection's encryption, the tunnel made of
// the check's connection, the reports to the folder's owner, the merge of an
// unknown peer into the known one, and relay addresses.
//
// Threads: core thread, except OnTunnelSocketAccepted, which the tunnel's
// network thread calls and which only forwards to the owner.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>

#include "core/discovery/Discovery.h"
#include "core/base/ClusterID.h"
#include "util/memory/ByteVector.h"

class FolderConfig;
class FolderKey;
class SyncDiscoveryCallback;

class DiscoveryPeer : public BasicDiscoveryPeer {
public:
    // 1.2.0: what a peer is taken for until it tells.
    static constexpr uint32_t kDefaultVersion = 0x01020000;
    // A peer that answers without "v".
    static constexpr uint32_t kUnversionedAccept = 0x01030000;
    // The first version that reads "ifp" in an acceptance is above 2.0.8.
    static constexpr uint32_t kLastVersionWithoutIfp = 0x02000008;
    static constexpr int32_t kDefaultRemotePriority = 100;
    // Debug feature bit: no relay addresses.
    static constexpr uint32_t kNoRelayFeature = 0x8;

    DiscoveryPeer(std::shared_ptr<RunContext> context, const PeerID& id, std::shared_ptr<FolderKey> key,
                  SyncDiscoveryCallback* callback, SyncDiscoveryPeerCallback* discovery, DiscoverySettings* settings);
    ~DiscoveryPeer() override;

    // The discovery admitted the request and set the version; address: the
    // requester's "a"; priority: both sides' sum. The check leaves the
    // pending map for this peer.
    void AcceptTunnelRequest(const SockAddr& address, const BencodedDict& request, TunnelCheckConnection& check,
                             int32_t priority);
    // "cm" and "cf" of a handshake packet.
    void ReadModeKeys(const BencodedDict& packet);
    void SetVersion(uint32_t version) { version_.store(version, std::memory_order_relaxed); }

    // The handshake packet this side sends on a check over the transport to
    // or from the address.
    BencodedDict MakeHandshake(const char* message, TRANSPORT transport, const SockAddr& address,
                               const std::optional<SockAddr>& connectedTo, int32_t priority,
                               uint32_t requesterVersion) const;
    // This side's "encryption_required" for a connection to or from the address.
    bool IsEncryptionRequired(TRANSPORT transport, const SockAddr& address) const;

    void CloseAllTunnels();
    // Absorbs an unknown peer that turned out to be this one.
    void Merge(DiscoveryPeer& other);
    // delay: seconds until the relay addresses are due; config: the folder's.
    void UpdateRelayAddresses(int64_t delay, const FolderConfig* config);
    void AddLearntAddress(const SockAddr& address);
    bool HasLearntAddress(const SockAddr& address) const { return learnt_.count(address) != 0; }

    // Whether a lost tunnel's close code stops a process that traps
    // unexpected tunnel errors.
    static bool IsUnexpectedClose(SYNC_ERROR code, bool active);

    uint32_t GetVersion() const { return version_.load(std::memory_order_relaxed); }
    bool IsLeader() const { return leader_; }
    const std::optional<Scaleout::RemoteClusterID>& GetClusterID() const { return cluster_; }
    size_t GetInitializingCount() const { return initializing_.size(); }
    SyncDiscoveryCallback* GetCallback() const { return callback_; }

    // ---- Check and tunnel events
    void OnTunnelCheckExtraData(TunnelCheckConnection& check) override;
    void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) override;
    void OnTunnelCheckConnected(TunnelCheckConnection& check) override;
    void OnTunnelCheckFailed(TunnelCheckConnection& check) override;
    void OnLostConnection(TunnelConnection& tunnel) override;
    bool OnTunnelSocketAccepted(TunnelConnection& tunnel, TunnelledSocket* socket, uint8_t command) override;
    void AllTunnelsLost(TRANSPORT transport) override;

protected:
    void OnScheduleRemove() override;
    void OnBestRouteSelected(const SockAddr& remote, const std::shared_ptr<TunnelConnection>& tunnel) override;
    void RemoveTunnel(TunnelConnection& tunnel) override;
    const ByteVector* LogRef() const override;

private:
    PeerAddrPtr FindAddressServing(const TunnelCheckConnection& check) const;
    void FailCheck(TunnelCheckConnection& check, const PeerAddrPtr& address, const DataPipeError& error);
    std::shared_ptr<TunnelConnection> CreateTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                                                   int32_t priority, const SockAddr& address, bool plain);
    void InitializeTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                          const std::shared_ptr<TunnelConnection>& tunnel);
    // The completion of a tunnel's start, on this peer or the one that took it.
    void TunnelStarted(const std::shared_ptr<TunnelConnection>& tunnel);
    bool EraseInitializing(const TunnelConnection* tunnel);
    void ReportAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                            const DataPipeError& error, bool active);
    unsigned ShortId() const;
    unsigned AddressCount() { return unsigned(GetAddrs().size()); }

    std::shared_ptr<FolderKey> key_;
    ByteVector extra_;
    SyncDiscoveryCallback* callback_;
    // Read by the tunnels' network threads when they forward a stream.
    std::atomic<uint32_t> version_{kDefaultVersion};
    bool leader_ = false;
    bool closing_ = false;
    std::optional<Scaleout::RemoteClusterID> cluster_;
    std::list<std::shared_ptr<TunnelConnection>> initializing_;
    std::set<SockAddr> learnt_;
};
