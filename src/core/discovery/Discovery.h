#pragma once
// The machinery that turns the addresses where a peer may be into a working
// tunnel: a peer keeps its candidate addresses, checks each over every usable
// transport at a bounded pace, keeps the tunnels that came up best first and
// picks the best route; a folder's discovery keeps its peers, ticks them and
// admits or refuses tunnel checks. Folder discovery and the discovered peer
// derive from these and supply the protocol.
//
// Threads: core thread only, no locks. Peers are deleted on the next
// message-thread cycle once their last reference goes. The interface
// priority reads the bind state under its reader side.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/ClusterID.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "core/base/SyncMessageThread.h"
#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "net/ConnectionOrder.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class BasicDiscoveryPeer;
class BencodedDict;
class ByteVector;
class DataPipe;
class DiscoveryLog;
class DiscoveryPeer;
class DiscoverySettings;
struct RunContext;

namespace Net {
// An address as it is handed to a peer.
struct ListenAddr {
    SockAddr address;
    uint16_t tag = 0;
};
}  // namespace Net

// One transport towards one address.
struct PeerTunnelCheck {
    int64_t lastCheck = 0;  // discovery clock seconds
    uint64_t remaining = 0;
    std::shared_ptr<TunnelCheckConnection> pending1;
    std::shared_ptr<TunnelCheckConnection> pending2;
    std::shared_ptr<TunnelConnection> tunnel;

    bool IsDead() const { return !pending1 && !pending2 && !tunnel && remaining == 0; }
    bool Serves(const TunnelCheckConnection* check) const;
    std::shared_ptr<TunnelCheckConnection> TakePendingConnection(const TunnelCheckConnection* check);
    void LostTunnel() { tunnel.reset(); }
    void MoveTo(TunnelCheckConnectionCallback* callback);
};

class PeerAddr {
public:
    enum Type : int32_t {
        kUnspecified = 0,  // the wildcard
        kLocal = 1,
        kRemote = 2,
        kInProc = 3,
        kRelayed = 4,  // a relay server through which the peer is reached
    };
    using Checks = std::map<TRANSPORT, PeerTunnelCheck>;

    // Type kUnspecified: derived from the address. Checks armed at once.
    PeerAddr(const Net::ListenAddr& address, Type type, BasicDiscoveryPeer* owner, uint16_t stream);

    static Type GuessType(const SockAddr& address);
    void SetAddr(const SockAddr& address, Type type);

    // Arms every check the address's type has (creating missing ones) and
    // drops those the settings refuse; only relayed checks honour the delay.
    void ResetCheckCount(int64_t delay);
    uint64_t GetMaxCheckCount() const;
    void RemoveDisabledChecks();
    void LogFailure(TRANSPORT transport, SYNC_ERROR error, std::string_view text);
    void Drop() { checks_.clear(); }

    bool IsDead() const;
    bool ShouldBeRemoved() const { return !IsRelayed() && IsDead(); }
    bool IsTunnelDead(TRANSPORT transport) const;
    bool IsRelayed() const { return type_ == kRelayed; }
    Type GetType() const { return type_; }
    bool IsReset() const { return reset_; }
    void ClearReset() { reset_ = false; }
    // TCP, or the primary entry of the address.
    bool IsPrimaryOrMultistreamCheck(TRANSPORT transport) const { return transport == TCP || stream_ == 0; }

    PeerTunnelCheck* LookUpTunnelCheck(const TunnelCheckConnection* check);
    PeerTunnelCheck* LookUpTunnelCheck(const TunnelConnection* tunnel);
    bool RemoveTunnel(const TunnelConnection& tunnel);
    void MoveTo(BasicDiscoveryPeer* owner);

    const SockAddr& GetAddr() const { return address_; }
    uint16_t GetTag() const { return tag_; }
    uint16_t GetStream() const { return stream_; }
    BasicDiscoveryPeer* GetOwner() const { return owner_; }
    Checks& GetChecks() { return checks_; }
    const Checks& GetChecks() const { return checks_; }

    friend bool operator==(const PeerAddr& a, const PeerAddr& b) { return a.address_ == b.address_; }
    friend bool operator<(const PeerAddr& a, const PeerAddr& b) { return SockAddr::Compare(a.address_, b.address_) < 0; }

private:
    bool IsAlive(TRANSPORT transport) const { return !IsTunnelDead(transport); }

    SockAddr address_;
    BasicDiscoveryPeer* owner_;
    Checks checks_;
    uint16_t tag_;
    uint16_t stream_;
    bool reset_ = false;
    Type type_ = kUnspecified;
};

using PeerAddrPtr = std::shared_ptr<PeerAddr>;

// Candidate addresses, best first.
class PeerAddrList {
public:
    using List = std::list<PeerAddrPtr>;

    // Finds or creates `count` entries of the address (one per stream); empty
    // when the address is absent and count is 0.
    PeerAddrPtr Emplace(const Net::ListenAddr& address, PeerAddr::Type type, BasicDiscoveryPeer* owner,
                        uint32_t count, std::optional<int64_t> resetDelay);
    // Same address, port and family.
    bool Has(const SockAddr& address) const;
    void Merge(const PeerAddrPtr& entry, BasicDiscoveryPeer* newOwner);
    // The port is not compared.
    bool SelectBestAddr(const SockAddr& address);
    PeerAddrPtr GetBestAddr() const { return list_.empty() ? PeerAddrPtr() : list_.front(); }

    List& entries() { return list_; }
    const List& entries() const { return list_; }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

private:
    List list_;
};

// The protocol half a peer calls on its folder discovery.
class SyncDiscoveryPeerCallback {
public:
    // A new outgoing check, or empty when no socket could be opened.
    virtual std::shared_ptr<TunnelCheckConnection> OpenTunnelCheck(BasicDiscoveryPeer* peer, const PeerID& id,
                                                                   const PeerAddrPtr& address, TRANSPORT transport,
                                                                   uint16_t tag) = 0;
    // An unknown peer learnt its id: merged into the known peer of that id
    // or filed under it.
    virtual void MergeUnknownPeer(DiscoveryPeer* peer) = 0;
    // True when the cluster mode refuses the connection; the check is then
    // answered and closed already.
    virtual bool CheckConnectionMode(TunnelCheckConnection* check, const PeerID& id, const BencodedDict& packet) = 0;
    // The mode's keys for a handshake packet.
    virtual void AddModeKeys(BencodedDict& packet) = 0;
    virtual SyncPeerType ClassifyPeer(const Scaleout::RemoteClusterID* cluster, bool leader) = 0;
    virtual bool IsOutgoingConnectionCheckAllowed(TunnelCheckConnection* check, const PeerID& id) = 0;

protected:
    ~SyncDiscoveryPeerCallback() = default;
};

class BasicDiscoveryPeer : public TunnelCheckConnectionCallback,
                           public TunnelConnectionListener,
                           public RemoveNextMtCycle {
public:
    using Tunnels = OrderedTunnelList<TunnelConnection>;

    BasicDiscoveryPeer(std::shared_ptr<RunContext> context, const PeerID& id, SyncDiscoveryPeerCallback* callback,
                       DiscoverySettings* settings);
    ~BasicDiscoveryPeer() override;

    // Empty for the wildcard, an all-zero address or an unknown family.
    // Seen: one entry per stream, re-armed at once.
    PeerAddrPtr AddAddress(const Net::ListenAddr& address, bool seen);
    int GetStreamsPerAddr() const;

    void OpenNewTunnelChecks();
    void RemoveDeadAddresses();
    void SecondsTick();
    void RetryChecks();

    void OnTunnelReady(const std::shared_ptr<TunnelConnection>& tunnel);
    void OnLostConnection(TunnelConnection& tunnel) override;
    void StartBestRouteSelection(bool) { SelectBestRoute(); }
    void SelectBestRoute();

    void RecheckAllAddresses(int64_t seconds);
    // Re-arms every address after the last tunnel went.
    virtual void AllTunnelsLost(TRANSPORT transport);

    std::shared_ptr<TunnelConnection> GetActiveTunnel() const;
    bool IsConnected() const { return !tunnels_.empty(); }
    size_t GetTunnelCount() const { return tunnels_.size(); }
    // Core thread.
    const PeerID& GetID() const { return id_; }
    // Any thread: the core thread changes the id while tunnels may be
    // handing over streams on their network threads.
    PeerID GetIDCopy() const {
        std::lock_guard<std::mutex> hold(idLock_);
        return id_;
    }
    // An unknown peer takes its id; a merged one loses it.
    void SetID(const PeerID& id) {
        std::lock_guard<std::mutex> hold(idLock_);
        id_ = id;
    }
    bool HasNonRelayAddrs() const;
    bool HasAddr(const SockAddr& address) const { return addrs_.Has(address); }
    bool IsDead() const;
    // A cost (lower is better): 10000 for PROXY, 1000 for an address on a
    // wireless interface, else 100.
    static int GetInterfacePriority(TRANSPORT transport, const SockAddr& local);
    static int GetInterfacePriority(const DataPipe& pipe);

    void Expire();
    void Clear();

    void GetConnectivityReport(BencodedDict& out) const;
    std::shared_ptr<DiscoveryLog> GetConnLog() const { return log_; }

    PeerAddrList& GetAddrs() { return addrs_; }
    const Tunnels& GetTunnels() const { return tunnels_; }
    DiscoverySettings* GetSettings() const { return settings_; }
    const std::shared_ptr<RunContext>& GetRunContext() const { return context_; }
    const TunnelConnection* GetBestTunnel() const { return bestTunnel_; }

    // DiscoveryPeerRef's count.
    void AddRef() { ++refs_; }
    void Release();

protected:
    SyncDiscoveryPeerCallback* GetDiscovery() const { return callback_; }
    Tunnels& MutableTunnels() { return tunnels_; }
    int64_t GetRecheckInterval() const { return recheckInterval_; }

    // The derived peer's part.
    virtual void OnBestRouteSelected(const SockAddr& remote, const std::shared_ptr<TunnelConnection>& tunnel) = 0;
    // A lost tunnel this peer does not hold.
    virtual void RemoveTunnel(TunnelConnection& tunnel) = 0;
    // The folder's log reference for "PD[%R]" lines.
    virtual const ByteVector* LogRef() const = 0;

private:
    void TryCheck(const PeerAddrPtr& address, TRANSPORT transport);
    unsigned ShortId() const { return id_.ShortId(); }

    int refs_ = 0;
    std::shared_ptr<RunContext> context_;
    mutable std::mutex idLock_;
    PeerID id_;
    SyncDiscoveryPeerCallback* callback_;
    const TunnelConnection* bestTunnel_ = nullptr;  // identity only
    PeerAddrList addrs_;
    DiscoverySettings* settings_;
    Tunnels tunnels_;  // best first
    std::shared_ptr<DiscoveryLog> log_;
    int64_t recheckInterval_;
};

// A counted reference to a peer; the last one hands the peer to the next
// cycle's removal.
class DiscoveryPeerRef {
public:
    DiscoveryPeerRef() = default;
    explicit DiscoveryPeerRef(BasicDiscoveryPeer* peer) : peer_(peer) {
        if (peer_ != nullptr) peer_->AddRef();
    }
    DiscoveryPeerRef(const DiscoveryPeerRef& other) : DiscoveryPeerRef(other.peer_) {}
    DiscoveryPeerRef(DiscoveryPeerRef&& other) noexcept : peer_(other.peer_) { other.peer_ = nullptr; }
    DiscoveryPeerRef& operator=(DiscoveryPeerRef other) noexcept {
        std::swap(peer_, other.peer_);
        return *this;
    }
    ~DiscoveryPeerRef() { reset(); }

    void reset() {
        if (peer_ != nullptr) std::exchange(peer_, nullptr)->Release();
    }
    BasicDiscoveryPeer* get() const { return peer_; }
    BasicDiscoveryPeer* operator->() const { return peer_; }
    explicit operator bool() const { return peer_ != nullptr; }

private:
    BasicDiscoveryPeer* peer_ = nullptr;
};

struct PeerIDHash {
    size_t operator()(const PeerID& id) const { return std::hash<uint64_t>()(id.GetShortKey()); }
};

class Discovery : public TunnelCheckConnectionCallback, public SyncDiscoveryPeerCallback {
public:
    using PeerTable = std::unordered_map<PeerID, DiscoveryPeerRef, PeerIDHash>;
    using ExpiredLogs = std::map<PeerID, std::shared_ptr<const DiscoveryLog>>;

    Discovery(std::shared_ptr<RunContext> context, DiscoverySettings* settings);
    ~Discovery() override;

    // The clock the peers pace their checks by.
    static int64_t Now();
    static void SecondsTick();
    void DoSecondsTick(int64_t now);
    void DoSecondsTick();
    void TickPeers();

    // An empty reference when absent.
    const DiscoveryPeerRef& LookupPeer(const PeerID& id) const;
    TunnelConnection* LookupPeerTunnel(const PeerID& id) const;
    std::shared_ptr<TunnelConnection> LookupPeerTunnelPtr(const PeerID& id) const;
    size_t GetTunnelCount(const PeerID& id) const;
    std::vector<DiscoveryPeerRef> GetPeers() const;
    size_t GetPeerCount() const { return peers_.size() + unknown_.size(); }

    bool IsIncomingConnectionCheckAllowed(TunnelCheckConnection* check, const PeerID& id);
    bool IsOutgoingConnectionCheckAllowed(TunnelCheckConnection* check, const PeerID& id) override;
    void PeerDisallowed(const PeerID& id, TunnelCheckConnection* check);

    void OnPolicyUpdated();
    void GetConnectivityReport(BencodedDict& out);
    void Clear();

protected:
    // The folder discovery's own tick.
    virtual void Tick() = 0;
    virtual const PeerID& GetOwnPeerID() const = 0;
    // The folder's log reference for "SD[%R]" lines.
    virtual const ByteVector* LogRef() const = 0;

    std::shared_ptr<RunContext> context_;
    PeerTable peers_;
    std::list<DiscoveryPeerRef> unknown_;
    ExpiredLogs expired_;
    DiscoverySettings* settings_;
};
