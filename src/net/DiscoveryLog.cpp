#include "net/DiscoveryLog.h"

#include <cstring>

#include "net/DataPipe.h"
#include "net/DataPipeInfo.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

int64_t DiscoveryLogNow() { return CoreWallNow.load(std::memory_order_relaxed); }

// The dictionary under key, replacing a value of another type.
BencodedDict& DiscoveryLogDict(BencodedDict& parent, const std::string& key) {
    BencEntity* e = parent.Get(key);
    if (e != nullptr && e->GetType() == BENC_DICT) return static_cast<BencodedDict&>(*e);
    return static_cast<BencodedDict&>(*parent.Set(std::string(key), BencodedDict()).first);
}

BencodedList& DiscoveryLogList(BencodedDict& parent, const char* key) {
    BencEntity* e = parent.Get(key);
    if (e != nullptr && e->GetType() == BENC_LIST) return static_cast<BencodedList&>(*e);
    return static_cast<BencodedList&>(parent.Set(key, BencodedList()));
}

bool DiscoveryLogListHas(const BencodedList& list, const char* text) {
    for (const BencEntity& e : list)
        if (e.GetType() == BENC_STRING && e.GetString() == text) return true;
    return false;
}

struct DiscoveryLogSourceName {
    uint32_t bit;
    const char* name;
};
constexpr DiscoveryLogSourceName kDiscoveryLogSourceNames[] = {
    {DiscoveryLog::kSourceIncoming, "incoming"},
    {DiscoveryLog::kSourceLan, "lan"},
    {DiscoveryLog::kSourceTracker, "tracker"},
    {DiscoveryLog::kSourceKnownHosts, "known_hosts"},
};

}  // namespace

DiscoveryLog::Record& DiscoveryLog::Slot(const SockAddr& address, TRANSPORT transport, int32_t direction) {
    return entries_[address].records[RecordKey(transport, direction)];
}

void DiscoveryLog::AddSource(const SockAddr& address, uint32_t sources) { entries_[address].sources |= sources; }

void DiscoveryLog::LogOutgoingTunnel(const SockAddr& address, TRANSPORT transport) {
    Slot(address, transport, kOutgoing) = Record{DiscoveryLogNow(), SE_NO_ERROR, {}};
}

void DiscoveryLog::LogFailure(const SockAddr& address, TRANSPORT transport, SYNC_ERROR error,
                              std::string_view message) {
    Slot(address, transport, kOutgoing) = Record{DiscoveryLogNow(), error, std::string(message)};
}

void DiscoveryLog::ClearFailure(const SockAddr& address, TRANSPORT transport) {
    const auto entry = entries_.find(address);
    if (entry == entries_.end()) return;
    const auto record = entry->second.records.find(RecordKey(transport, kOutgoing));
    if (record != entry->second.records.end() && record->second.error != SE_NO_ERROR)
        entry->second.records.erase(record);
}

void DiscoveryLog::LogIncomingTunnel(const DataPipe& tunnel) {
    LogIncomingTunnel(tunnel.info() ? tunnel.info()->remote().GetOrEmpty() : SockAddr::MakeNone(),
                      tunnel.GetTransport());
}

void DiscoveryLog::LogIncomingTunnel(const SockAddr& address, TRANSPORT transport) {
    Entry& entry = entries_[address];
    entry.records[RecordKey(transport, kIncoming)] = Record{DiscoveryLogNow(), SE_NO_ERROR, {}};
    entry.sources |= kSourceIncoming;
    if (transport != TCP) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& other = it->second;
        const bool earlierPort = std::memcmp(it->first.addr, address.addr, sizeof(address.addr)) == 0 &&
                                 !(it->first == address) && (other.sources & kSourceIncoming) != 0;
        if (earlierPort) {
            other.records.erase(RecordKey(TCP, kIncoming));
            if (other.records.empty()) {
                it = entries_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void DiscoveryLog::Report(BencodedDict& out, const DataPipe* active) const {
    SockAddr activeAddress;
    TRANSPORT activeTransport = UNKNOWN;
    int32_t activeDirection = kIncoming;
    const DataPipeInfo* activeInfo = nullptr;
    if (active != nullptr && active->info()) {
        activeInfo = active->info().get();
        activeAddress = activeInfo->remote().GetOrEmpty();
        activeTransport = active->GetTransport();
        activeDirection = active->IsEncrypted() ? kOutgoing : kIncoming;
    }
    for (const auto& [address, entry] : entries_) {
        BencodedDict& e = DiscoveryLogDict(out, StrFormat("%A", &address));
        BencodedList& discovery = DiscoveryLogList(e, "discovery");
        // Logs merged into one report name a source once.
        for (const DiscoveryLogSourceName& source : kDiscoveryLogSourceNames)
            if ((entry.sources & source.bit) != 0 && !DiscoveryLogListHas(discovery, source.name))
                discovery.AppendString(source.name, std::strlen(source.name));
        for (const auto& [key, record] : entry.records) {
            BencodedDict& byTransport = DiscoveryLogDict(e, TransportName(key.first));
            BencodedDict& r = DiscoveryLogDict(byTransport, key.second == kOutgoing ? "out" : "in");
            BencEntity value;
            value.SetInt64(record.time);
            r.Set("t", std::move(value));
            const std::string errorName = SyncErrorName(record.error);
            value.SetString(errorName.data(), int64_t(errorName.size()));
            r.Set("error", std::move(value));
            if (!record.message.empty()) {
                value.SetString(record.message.data(), int64_t(record.message.size()));
                r.Set("msg", std::move(value));
            }
            if (activeInfo != nullptr && activeAddress == address && activeTransport == key.first &&
                activeDirection == key.second) {
                value.SetBool(true);
                r.Set("active", std::move(value));
                value.SetInt64(activeInfo->GetSendRate());
                r.Set("up_speed", std::move(value));
                value.SetInt64(activeInfo->GetReceiveRate());
                r.Set("down_speed", std::move(value));
            }
        }
    }
}

void WriteConnectivityReport(BencodedDict& out, const std::vector<ConnectivityReportPeer>& peers,
                             const std::vector<ConnectivityReportUnknown>& unknownPeers,
                             std::map<PeerID, std::shared_ptr<const DiscoveryLog>>& expired) {
    for (const ConnectivityReportPeer& peer : peers) {
        BencodedDict& d = DiscoveryLogDict(out, peer.id.ToBase32());
        if (peer.log) peer.log->Report(d, peer.activeTunnel);
        // A peer that is back has no expired log any more.
        expired.erase(peer.id);
    }
    if (!unknownPeers.empty()) {
        BencodedDict& d = DiscoveryLogDict(out, "unknown_peers");
        for (const ConnectivityReportUnknown& unknown : unknownPeers)
            if (unknown.log) unknown.log->Report(d, unknown.activeTunnel);
    }
    for (const auto& [id, log] : expired) {
        BencodedDict& d = DiscoveryLogDict(out, id.ToBase32());
        if (log) log->Report(d, nullptr);
    }
}
