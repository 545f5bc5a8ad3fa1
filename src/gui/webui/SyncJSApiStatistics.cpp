// The desktop statistics, peer and port commands: speed and drive charts
// and session totals from the core's session statistics, the peers of all
// folders with their connection, removal of an offline peer, and whether a
// local port can be bound.
//
// Threads: the caller's. The chart, session and drive commands hold the API
// mutex and then the statistics' own mutex, never the core lock; the peer
// commands hold the core lock; "isportfree" holds nothing and binds a
// socket on the calling thread.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/CoreLock.h"
#include "core/discovery/Discovery.h"
#include "core/agent/FileSync.h"
#include "core/state/SessionStatController.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncPeer.h"
#include "events/PeerID.h"
#include "gui/webui/SyncJSApi.h"
#include "net/TunnelConnection.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/net/SockAddr.h"
#include "util/string/NumberParse.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kSjStatInvalidChart = "invalid chart type";
// Chart types 0 to 2 are the speed series; 3 passes the check and charts
// nothing here.
constexpr uint64_t kSjStatChartTypes = 4;
constexpr uint64_t kSjStatChartSeries = 3;
constexpr uint64_t kSjStatDiskChartTypes = 5;
// An offline peer stays listed this long while something is left to move.
constexpr int64_t kSjStatOfflineListedSeconds = 30;

// An unsigned number parameter; 0 when missing or not a number.
int64_t SjStatTime(const BencodedDict& request, const char* key) {
    uint64_t value = 0;
    if (ParseUInt64(request.GetStringCopy(key).c_str(), &value) != kNumberParseOk) return 0;
    return static_cast<int64_t>(value);
}

// False when the parameter is not an unsigned number below the limit.
bool SjStatChartType(const BencodedDict& request, uint64_t limit, uint64_t* type) {
    return ParseUInt64(request.GetStringCopy("type").c_str(), type) == kNumberParseOk && *type < limit;
}

SessionStatController* SjStatController() {
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr ? core->GetSessionStats() : nullptr;
}

// A peer is listed while it is online and its state sync has run, and for a
// short while after it went offline while the last statistics pass found
// something to move with it.
bool SjStatPeerListed(const SyncPeer& peer, int64_t now) {
    if (peer.IsOnline()) return peer.lastStateSyncFinish != 0;
    const SyncPeer::SyncStats& stats = peer.GetSyncStats();
    return now - peer.GetLastSeen() <= kSjStatOfflineListedSeconds && (stats.downBytes != 0 || stats.upBytes != 0);
}

bool SjStatFolderRunning(const BaseTransfer& transfer) {
    return !transfer.IsPendingDeletion() && !transfer.IsPaused() && !transfer.IsStopped();
}

// Core lock held. False when the folder's discovery does not know the peer.
bool SjStatAppendPeer(BencodedList& list, const BaseTransfer& transfer, const SyncPeer& peer) {
    const std::shared_ptr<SyncDiscovery>& own = transfer.GetDiscovery();
    const Discovery* discovery = own ? own.get() : BaseTransfer::GetDiscoveryRef().get();
    if (discovery == nullptr) return false;
    // A counted copy: the peer stays while it is read.
    const DiscoveryPeerRef record = discovery->LookupPeer(peer.GetPeerID());
    if (!record) return false;
    const std::shared_ptr<TunnelConnection> tunnel = record->GetActiveTunnel();
    BencodedDict& item = list.AppendDict();
    item.InsertStringChecked("name", peer.GetAddressString());
    item.InsertStringChecked("id", peer.GetPeerID().ToBase32());
    item.InsertBool("direct", peer.HasDirectConnection());
    item.InsertBool("online", peer.IsOnline());
    item.InsertStringChecked("transfer_id", std::to_string(transfer.GetKey()));
    item.InsertInt64("connection_type", tunnel ? tunnel->GetConnectionOrder() : 0);
    item.InsertInt64("ping", tunnel ? 0 : -1);
    item.InsertInt64("loss_rate", -1);
    BencodedDict& speed = item.InsertDict("speed");
    speed.InsertInt64("down", tunnel ? static_cast<int64_t>(peer.GetDownloadSpeed()) : 0);
    speed.InsertInt64("up", tunnel ? static_cast<int64_t>(peer.GetUploadSpeed()) : 0);
    return true;
}

// Whether a socket of the address's family binds to it now.
bool SjStatCanBind(const SockAddr& address, bool tcp) {
    sockaddr_storage native{};
    const uint32_t length = address.ToNative(&native);
    if (length == 0) return false;
    const int fd = socket(native.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&native), length) == 0;
    close(fd);
    return bound;
}

}  // namespace

void SyncJSApi::RegisterStatisticsCommands() {
    RegisterCommand("getchartdata", [this](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
        uint64_t type = 0;
        if (!SjStatChartType(request, kSjStatChartTypes, &type)) return Fail(reply, kSjStatInvalidChart);
        const int64_t from = SjStatTime(request, "from");
        const int64_t to = SjStatTime(request, "to");
        std::lock_guard<std::recursive_mutex> lock(ApiMutex());
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BencodedList& value = reply.InsertList("value");
        SessionStatController* stats = SjStatController();
        if (stats != nullptr && type < kSjStatChartSeries)
            stats->GetChartData(static_cast<int>(type), value, from, to);
        return kOk;
    });

    RegisterCommand("getsessionstats", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        std::lock_guard<std::recursive_mutex> lock(ApiMutex());
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BencodedDict& value = reply.InsertDict("value");
        if (SessionStatController* stats = SjStatController()) stats->GetSessionStats(value);
        return kOk;
    });

    RegisterCommand("resetsessionstats", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        std::lock_guard<std::recursive_mutex> lock(ApiMutex());
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        if (SessionStatController* stats = SjStatController()) stats->ResetSession();
        return kOk;
    });

    RegisterCommand("getdisksinfo", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        std::lock_guard<std::recursive_mutex> lock(ApiMutex());
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BencodedList& value = reply.InsertList("value");
        if (SessionStatController* stats = SjStatController()) stats->GetDisksInfo(value);
        return kOk;
    });

    RegisterCommand("getdiskchartdata", [this](const BencodedDict& request, BencodedDict& reply,
                                               SyncApiActionSource) {
        uint64_t type = 0;
        if (!SjStatChartType(request, kSjStatDiskChartTypes, &type)) return Fail(reply, kSjStatInvalidChart);
        int64_t drive = 0;
        if (ParseInt64(request.GetStringCopy("id").c_str(), &drive) != kNumberParseOk)
            return Fail(reply, "invalid disk id");
        const int64_t from = SjStatTime(request, "from");
        const int64_t to = SjStatTime(request, "to");
        std::lock_guard<std::recursive_mutex> lock(ApiMutex());
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BencodedList& value = reply.InsertList("value");
        if (SessionStatController* stats = SjStatController())
            stats->GetDiskChartData(static_cast<int>(type), drive, value, from, to);
        return kOk;
    });

    RegisterCommand("getpeersstat", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BencodedList& value = reply.InsertList("value");
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr) return kOk;
        const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
        for (BaseTransfer* transfer : core->GetTransfers()) {
            if (transfer == nullptr || !SjStatFolderRunning(*transfer)) continue;
            for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
                if (peer != nullptr && SjStatPeerListed(*peer, now)) SjStatAppendPeer(value, *transfer, *peer);
            }
        }
        return kOk;
    });

    RegisterCommand("removepeer", [this](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        BaseTransfer* transfer = FindTransferForRequest(request);
        if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
        if (request.Get("peerid") == nullptr) return Fail(reply, "peerid is needed");
        const PeerID id = PeerID::FromString(request.GetStringCopy("peerid"));
        const std::shared_ptr<SyncPeer> peer = transfer->FindPeer(id);
        if (peer == nullptr) return Fail(reply, "peer not found");
        if (peer->IsOnline()) return Fail(reply, "peer is online");
        transfer->RemovePeer(peer->GetPeerID());
        return kOk;
    });

    RegisterCommand("isportfree", [](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
        if (request.Get("tcp") == nullptr) return Fail(reply, "TCP/UDP is not specified");
        if (request.Get("interface") == nullptr) return Fail(reply, "Interface is not specified");
        if (request.Get("port") == nullptr) return Fail(reply, "Port is not specified");
        uint64_t port = 0;
        if (ParseUInt64(request.GetStringCopy("port").c_str(), &port) != kNumberParseOk)
            return Fail(reply, "'port' parameter value is invalid");
        const bool tcp = JsApiFlag(request.Get("tcp"));
        const std::string text = request.GetStringCopy("interface") + ":" + std::to_string(port);
        bool parsed = false;
        const SockAddr address = SockAddr::Parse(text, &parsed);
        reply.InsertBool("value", parsed && SjStatCanBind(address, tcp));
        return kOk;
    });
}
