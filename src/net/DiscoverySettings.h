#pragma once
// How one folder, job or cluster reaches its peers: which transports it may
// use towards an address, how many tunnel checks an address gets, how many
// peers it may have, which peers its policy admits and whether it searches
// the local network. It reads the owner's settings layers, a few global
// settings and the debug features mask, and owns nothing but references.
//
// Threads: core thread only; no lock of its own. The settings layers guard
// their values themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/net/Transport.h"

class PeersPolicy;
class TransferSettings;
struct PeerID;
struct SockAddr;

class DiscoverySettings {
public:
    // Bit t set: TRANSPORT value t may be used.
    using TransportMask = uint64_t;

    // The policy may be null. maxCheckCount: tunnel checks a direct address
    // gets per reset (all bits set: never runs out).
    DiscoverySettings(std::shared_ptr<TransferSettings> settings, std::shared_ptr<PeersPolicy> policy,
                      uint64_t maxCheckCount);
    virtual ~DiscoverySettings();
    DiscoverySettings(const DiscoverySettings&) = delete;
    DiscoverySettings& operator=(const DiscoverySettings&) = delete;

    // Reads tunnel_protocols, the features and the uTP switches again and
    // caches the mask; the other calls compute it on first use only.
    TransportMask RecomputeTransports();
    // False when the address filter refuses the address (local addresses
    // without net.allow_lan_connections, a switched-off family); else the
    // transport's bit.
    virtual bool IsTransportAllowed(TRANSPORT transport, const SockAddr& remote);

    uint64_t GetMaxCheckCount() const { return maxCheckCount_; }
    // The global transfer_peers_limit.
    int32_t GetPeersLimit() const;
    // Only a policy that does not admit the peer disallows it.
    bool IsPeerDisallowed(const PeerID& peer) const;
    std::optional<std::vector<PeerID>> GetPriorityPeers() const;

    // Off under features bit 0x1, else folder_defaults.lan_discovery_mode
    // not 0.
    bool IsSearchLan() const;
    // Mode 3 or 0 into this object's own layer, unless the value in effect
    // is read-only (logged, left alone).
    void SetSearchLan(bool on);

private:
    TransportMask Transports();

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<PeersPolicy> policy_;
    const uint64_t maxCheckCount_;
    TransportMask transports_ = 0;
    bool cached_ = false;
};
