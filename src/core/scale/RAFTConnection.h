#pragma once
// One election connection with a member of the cluster, carried in a
// tunnel: election packets both ways. What arrives goes to the cluster (the
// listener) on the core thread; packets of no known type and configurations
// that are not one bencoded dictionary are dropped on arrival, logged, and
// the stream goes on.
//
// Threads: reading on the pool's network thread; sends, the last version
// sent and the listener calls on the core thread.

#include <cstdint>
#include <optional>
#include <span>

#include "events/PeerID.h"
#include "net/CmdAndDataPeerConnection.h"
#include "core/scale/RAFTPkt.h"

class BencodedDict;

namespace Scaleout {

class RAFTConnection final : public CmdAndDataPeerConnection<RAFTPkt, RAFTConnection> {
public:
    // peer: the member at the other end. config: null for the core thread.
    RAFTConnection(ConnectionPool* pool, Listener* listener, const PeerID& peer, bool plain,
                   DataPipeMessageThreadConfig* config = nullptr);
    ~RAFTConnection() override;

    const PeerID& GetPeerId() const { return peer_; }

    // ---- Core thread. False when nothing went to the pipe.
    // A header-only packet with the term.
    bool SendTerm(uint8_t type, uint64_t version, uint32_t counter);
    // The ids, 20 bytes each, after a header with the term.
    bool SendPeers(uint8_t type, uint64_t version, uint32_t counter, std::span<const PeerID> peers);
    // A packet without term (types 5 and 6).
    bool SendUntermed(uint8_t type, std::span<const uint8_t> payload);
    // The dictionary once per version on this connection: false when this
    // version went already, or when it could not be sent.
    bool SendConfig(uint64_t version, const BencodedDict& config);
    const std::optional<uint64_t>& GetLastConfigVersion() const { return lastConfigVersion_; }

    // Any thread: whether an arrived packet means anything to the election.
    static bool IsMeaningful(const RAFTPkt& packet);
    // Network thread, by the framing.
    bool AcceptPacketNT(const RAFTPkt& packet);

private:
    PeerID peer_;
    std::optional<uint64_t> lastConfigVersion_;
};

}  // namespace Scaleout
