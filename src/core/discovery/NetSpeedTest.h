#pragma once
// Measures the throughput between this agent and one other agent. Both are
// given the same secret; each runs a test that finds the other through the
// discovery of the folder the secret names, and the two exchange test
// packets through a tunnel stream for a number of seconds. The downloading
// side measures the bytes per second that arrive; the uploading side also
// measures how fast this machine encrypts. Progress and the result go out
// as lines of text through the status slots.
//
// The test keeps a settings layer of its own below the core's: its
// preferences (the transports among them) never touch the global layer.
//
// Threads: everything runs on the core message thread, except the first
// half of OnTunnelSocketAcceptedNT (the tunnel's network thread, which reads
// only the packet size, fixed before Start) and the benchmark's own thread.
// The slot list is guarded by slotsLock_; slots run outside it, on the
// thread that emits (the core message thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/peers/SyncDiscoveryCallback.h"
#include "events/PeerID.h"
#include "net/DiscoverySettings.h"
#include "net/SpeedTestBenchmark.h"
#include "net/SpeedTestSocket.h"
#include "torrent/RequestIssuer.h"
#include "util/net/RatePool.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class CoarseThreadTimer;
class ConnectionPool;
class DataPipe;
class FolderKey;
class KnownHosts;
class SyncDiscovery;
class SyncPeer;
class TransferSettings;
struct RunContext;

// The speed test's reader of the uTP3 statistics of the connection under
// its stream: switches them on for that socket and takes its status line
// each tick. The uTP3 socket is reached only on the stream's network
// thread, down from the stream while the stream lives; the text comes back
// through a shared record, so each line is the one of the second before.
class Utp3Stats {
public:
    // Core thread; stream: the speed test's socket.
    explicit Utp3Stats(const std::shared_ptr<SpeedTestSocket>& stream);
    ~Utp3Stats();
    Utp3Stats(const Utp3Stats&) = delete;
    Utp3Stats& operator=(const Utp3Stats&) = delete;

    // Core thread: the line collected since the last call (empty when
    // none); asks for the next one.
    std::string Take();

private:
    struct Record;
    // Posts to the network thread: switch statistics on, or collect.
    void Post(bool enable);

    ConnectionPool* const pool_;
    const std::weak_ptr<SpeedTestSocket> stream_;
    const std::shared_ptr<Record> record_;
};

// How a speed test reaches its peer: a peers-priority policy of its own,
// three tunnel checks per address, and the hosts of the test's
// "folder_defaults.known_hosts".
class NetSpeedTestDiscoverySettings final : public DiscoverySettings {
public:
    static constexpr uint64_t kCheckCount = 3;

    explicit NetSpeedTestDiscoverySettings(const std::shared_ptr<RunContext>& context);
    ~NetSpeedTestDiscoverySettings() override;

    // Resolves the known hosts and hands their addresses to discovery.
    void Start(SyncDiscovery& discovery);
    const KnownHosts& GetKnownHosts() const { return *knownHosts_; }

private:
    std::shared_ptr<RunContext> context_;
    std::unique_ptr<KnownHosts> knownHosts_;
};

class NetSpeedTest final : public SyncDiscoveryCallback,
                           public SpeedTestSocket::Listener,
                           public RequestSource,
                           public Quota::Transfer {
public:
    using Socket = SpeedTestSocket;
    // (text, ext, complete): ext marks supplementary lines.
    using StatusSlot = std::function<void(const std::string& text, bool ext, bool complete)>;

    static constexpr int kDownload = 1;
    static constexpr int kUpload = 2;
    static constexpr int kBoth = 3;
    static constexpr uint64_t kDefaultSeconds = 20;
    static constexpr int64_t kOpenDelaySeconds = 2;

    NetSpeedTest();
    ~NetSpeedTest();
    NetSpeedTest(const NetSpeedTest&) = delete;
    NetSpeedTest& operator=(const NetSpeedTest&) = delete;

    // ---- Configuration, before Start
    // Keeps a copy of the core's context with a settings layer of the
    // test's own; reads the packet size and the window limit from it.
    void SetContext(const std::shared_ptr<RunContext>& core);
    // A preference of the test's own layer, by setting name; false for an
    // unknown name or a value that does not parse.
    bool SetPreference(const std::string& name, const std::string& value);
    const std::shared_ptr<TransferSettings>& GetSettings() const;
    void SetKey(std::shared_ptr<FolderKey> key);
    // 0 keeps the current duration.
    void SetDuration(uint64_t seconds);
    void SetMaxBdp(uint64_t bytes);
    // Refused (false, nothing changes) below the 5 bytes of a packet header.
    bool SetPacketSize(uint64_t bytes);
    void SetDirection(int direction) { direction_ = direction; }
    // Seconds allowed for finding the peer and opening the stream; 0 keeps it.
    void SetConnectionAllowance(uint64_t seconds);

    // Returns the slot's id for DetachStatusSlot.
    uint64_t AttachStatusSlot(StatusSlot slot);
    void DetachStatusSlot(uint64_t id);

    void Start();
    void Cancel() { Complete("cancelled"); }

    bool IsFinished() const { return finished_; }
    int GetDirection() const { return direction_; }
    uint64_t GetPacketSize() const { return packetSize_; }
    uint64_t GetMaxBdp() const { return maxBdp_; }
    uint64_t GetDuration() const { return duration_; }

    // ---- SyncDiscoveryCallback
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                     TRANSPORT transport, uint32_t version, const ByteVector& extra, TunnelConnection& tunnel,
                     SyncPeerType type) override;
    void OnPeerLost(const PeerID& id) override;
    void OnAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                        const std::string& text) override;
    void OnActiveTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                             const std::string& text) override;
    bool OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t version, TunnelledSocket* socket,
                                  uint8_t command) override;
    // Charges the tunnel's traffic to this test.
    void OnNewTunnel(TunnelConnection& tunnel) override;

    // ---- The test stream
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override;
    void OnData(DataPipe* pipe, NetSpeedTestNS::IncomingPacket&& packet) override;

    // ---- RequestSource: one data packet per call.
    Issued IssueNext() override;

private:
    void Emit(const std::string& text, bool ext, bool complete);
    void OpenTestStream();
    // The opener's socket on the tunnel; null when the pool is not running.
    DataPipe* BuildTestSocket(TunnelConnection& tunnel, std::string* text);
    void OnIncomingStream(std::shared_ptr<DataPipe> socket, const PeerID& id, TRANSPORT transport,
                          const DataPipe* route);
    void StartMeasuring();
    void Tick();
    void Complete(const std::string& text);
    void ReportRoutes();
    std::string ConnectionErrorText(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                    SYNC_ERROR code, const std::string& text) const;
    uint64_t DownloadedBytes();

    bool finished_ = false;
    uint64_t ticksLeft_ = kDefaultSeconds;
    uint64_t duration_ = kDefaultSeconds;
    uint64_t connectionAllowance_ = kDefaultSeconds;
    std::shared_ptr<SyncPeer> peer_;
    PeerID peerId_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<RunContext> context_;
    int direction_ = kDownload;
    std::shared_ptr<SyncDiscovery> discovery_;
    std::shared_ptr<CoarseThreadTimer> tickTimer_;
    std::shared_ptr<CoarseThreadTimer> overallTimer_;
    std::shared_ptr<CoarseThreadTimer> openTimer_;
    std::shared_ptr<Socket> socket_;
    // The terminal pipe that carries the stream; compared, never used.
    const DataPipe* testedRoute_ = nullptr;
    TRANSPORT testedTransport_ = TRANSPORT(0);
    bool statsPrepared_ = false;
    std::unique_ptr<Utp3Stats> utp3Stats_;
    std::unique_ptr<NetSpeedTestDiscoverySettings> discoverySettings_;

    std::mutex slotsLock_;
    std::vector<std::pair<uint64_t, std::shared_ptr<StatusSlot>>> slots_;
    uint64_t nextSlotId_ = 1;

    // The peer opened the stream.
    bool accepted_ = false;
    bool measuring_ = false;
    uint64_t bytesAtLastTick_ = 0;
    uint64_t bytesAtStart_ = 0;
    std::chrono::steady_clock::time_point lastTickTime_;
    std::chrono::steady_clock::time_point measureStart_;
    uint64_t bytesTotal_ = 0;
    uint64_t minSpeed_ = ~uint64_t{0};
    uint64_t maxSpeed_ = 0;
    uint64_t ticks_ = 0;
    uint64_t packetSize_ = 1048576;
    uint64_t maxBdp_ = 314572800;
    uint32_t nextSequence_ = 0;
    std::unordered_set<uint32_t> outstanding_;
    uint64_t random_ = 0;
    std::shared_ptr<RequestIssuer> requestIssuer_;
    SpeedTestBenchmark benchmark_;
    // Posted work holds it weakly: a task that runs after the test went sees
    // it expired. Network threads copy only the const weak reference, which
    // the destructor never writes.
    std::shared_ptr<NetSpeedTest*> selfToken_;
    const std::weak_ptr<NetSpeedTest*> weakSelf_;
};
