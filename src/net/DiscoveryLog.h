#pragma once
// What a discovered peer went through, per address: where the address came
// from and, per transport and direction, the last attempt's time, error and
// message. The connectivity report turns the logs of a folder's peers into
// one dictionary, the only place that shows why a connection does or does
// not exist.
//
// Threads: core thread only; no lock. An active pipe handed to a report is
// only read (its addresses, transport, mode and rates).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class BencodedDict;
class DataPipe;

class DiscoveryLog {
public:
    // Source bits of an address.
    static constexpr uint32_t kSourceIncoming = 1;  // a plain tunnel from it was accepted
    static constexpr uint32_t kSourceLan = 2;
    static constexpr uint32_t kSourceTracker = 4;
    static constexpr uint32_t kSourceKnownHosts = 8;

    static constexpr int32_t kIncoming = 0;
    static constexpr int32_t kOutgoing = 1;

    struct Record {
        int64_t time = 0;  // Unix seconds of the core's clock
        SYNC_ERROR error = SE_NO_ERROR;
        std::string message;
    };
    // (transport, direction), ordered by transport, then direction.
    using RecordKey = std::pair<TRANSPORT, int32_t>;
    struct Entry {
        uint32_t sources = 0;
        std::map<RecordKey, Record> records;
    };
    // Ordered by SockAddr::Compare.
    using Entries = std::map<SockAddr, Entry>;

    void AddSource(const SockAddr& address, uint32_t sources);
    void LogOutgoingTunnel(const SockAddr& address, TRANSPORT transport);
    void LogFailure(const SockAddr& address, TRANSPORT transport, SYNC_ERROR error, std::string_view message);
    // Drops a failed outgoing record; a success or an absent one stays. The
    // entry stays, even when it is left empty.
    void ClearFailure(const SockAddr& address, TRANSPORT transport);
    // An accepted tunnel (plain mode): its remote address gets an incoming
    // record and the incoming source. A new TCP connection from a host
    // supersedes the ones logged from its earlier source ports.
    void LogIncomingTunnel(const DataPipe& tunnel);
    void LogIncomingTunnel(const SockAddr& remote, TRANSPORT transport);

    // Writes every entry into `out`, keyed by the address text, merging with
    // what `out` already holds. The active pipe, when given, marks the record
    // of its route with its rates.
    void Report(BencodedDict& out, const DataPipe* active) const;

    const Entries& entries() const { return entries_; }

private:
    Record& Slot(const SockAddr& address, TRANSPORT transport, int32_t direction);

    Entries entries_;
};

// One folder's connectivity report, from what its discovery holds.
struct ConnectivityReportPeer {
    PeerID id;
    std::shared_ptr<const DiscoveryLog> log;
    const DataPipe* activeTunnel = nullptr;  // the peer's front tunnel
};
struct ConnectivityReportUnknown {
    std::shared_ptr<const DiscoveryLog> log;
    const DataPipe* activeTunnel = nullptr;
};
// Known peers under their base32 id, in the given order; the logs of unknown
// peers merged under "unknown_peers"; the logs of expired peers under their
// ids without an active pipe. A peer that is known again loses its expired
// log from `expired`.
void WriteConnectivityReport(BencodedDict& out, const std::vector<ConnectivityReportPeer>& peers,
                             const std::vector<ConnectivityReportUnknown>& unknownPeers,
                             std::map<PeerID, std::shared_ptr<const DiscoveryLog>>& expired);
