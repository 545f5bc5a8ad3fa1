/*
 * Measures the transfer speed between this agent and one peer over a tunnelled stream, and reports
 * progress and a result to status slots. Start creates a discovery for the test; the first peer
 * found becomes the tested one, and the stream is either opened here or accepted from the peer,
 * both ways leading to StartMeasuring. The request issuer then pulls numbered packets through
 * IssueNext, the receiver acknowledges them in OnData, and a one-second Tick turns byte counts
 * into speeds. A timeout, a lost peer, a closed stream or the last tick ends in Complete, where
 * finished_ lets the first caller win. The measuring state belongs to the core thread;
 * network-thread code hands over its results by posting or through a locked record.
 */
#include "core/discovery/NetSpeedTest.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/state/CoreStateFile.h"
#include "core/base/CoreServices.h"
#include "core/discovery/KnownHosts.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ConnectionPool.h"
#include "net/NetGlobals.h"
#include "net/PeersPolicy.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "net/UtpSocketPipe.h"
#include "net/utp3/Utp3Socket.h"
#include "util/net/Transport.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint32_t kNetSpeedLogMask = 2;
constexpr const char* kNetSpeedAssertSource = QS_ASSERT_SOURCE("net/NetSpeedTest");
constexpr int kNetSpeedSecondPeerLine = 110;

const char* NetSpeedDirectionName(int direction) {
    if (direction == NetSpeedTest::kDownload) return "download";
    if (direction == NetSpeedTest::kUpload) return "upload";
    return "upload/download";
}

// Bits 8 to 15 are left out: 0x02000008 becomes "2.0.8" and 0x01020000 becomes "1.2.0".
std::string NetSpeedVersionText(uint32_t version) {
    return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

}  // namespace

// ---- NetSpeedTestDiscoverySettings

NetSpeedTestDiscoverySettings::NetSpeedTestDiscoverySettings(const std::shared_ptr<RunContext>& context)
    : DiscoverySettings(context->settings, std::make_shared<PeersPolicy>(nullptr), kCheckCount),
      context_(context),
      knownHosts_(std::make_unique<KnownHosts>(context)) {
    // Read once, when Start builds these settings; a later change of the setting does not alter
    // the list of a running test.
    knownHosts_->SetHosts(context->settings->Get<std::string>(tsid::folder_defaults_known_hosts));
}

NetSpeedTestDiscoverySettings::~NetSpeedTestDiscoverySettings() = default;

// Takes the path that ignores the use_known_hosts switch. The switch is off in a fresh KnownHosts,
// so OfferHosts would return at once.
void NetSpeedTestDiscoverySettings::Start(SyncDiscovery& discovery) { knownHosts_->ResolveAllAndAdd(discovery); }

// ---- Utp3Stats

struct Utp3Stats::Record {
    // Shared by the core thread and the tasks on the pool. Each task holds its own reference, so
    // one that runs after the Utp3Stats has gone still has a record to write to.
    std::mutex lock;
    std::string text;
};

Utp3Stats::Utp3Stats(const std::shared_ptr<SpeedTestSocket>& stream)
    : pool_(stream->owner()), stream_(stream), record_(std::make_shared<Record>()) {
    Post(true);
}

Utp3Stats::~Utp3Stats() = default;

// Returns what an earlier call's task left and then asks for the next text, so the core thread
// does not wait for the network thread. The first Take therefore returns an empty string, and the
// second can return what the first asked for. The swap empties the record, so a text is handed out
// once.
std::string Utp3Stats::Take() {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(record_->lock);
        text.swap(record_->text);
    }
    Post(false);
    return text;
}

void Utp3Stats::Post(bool enable) {
    if (pool_ == nullptr) return;
    pool_->QueueNT([pool = pool_, weak = stream_, record = record_, enable] {
        // A live stream keeps the chain below it; the tunnel cuts its link
        // to the stream before it goes.
        const std::shared_ptr<SpeedTestSocket> stream = weak.lock();
        if (!stream) return;
        auto* below = dynamic_cast<TunnelledSocket*>(stream->next());
        // upper() must still name this stream before tunnel() is used: once the link is cut, the
        // tunnel may be gone.
        TunnelConnection* tunnel = below != nullptr && below->upper() == stream.get() ? below->tunnel() : nullptr;
        auto* wrapper = tunnel != nullptr ? dynamic_cast<UTP3SocketWrapper*>(tunnel->GetTerminalPipe()) : nullptr;
        // A socket that belongs to another pool is left alone, because this task runs on the
        // thread of its own pool.
        Utp3::Socket* socket = wrapper != nullptr && wrapper->owner() == pool ? wrapper->GetSocket() : nullptr;
        if (socket == nullptr) return;
        if (enable) {
            if (!socket->StatisticsEnabled()) socket->EnableStatistics();
            return;
        }
        std::string text = socket->TakeStatisticsText();
        // An empty text does not overwrite one that Take has yet to collect.
        if (text.empty()) return;
        std::lock_guard<std::mutex> hold(record->lock);
        record->text = std::move(text);
    });
}

// ---- Configuration (core thread)

NetSpeedTest::NetSpeedTest() : selfToken_(std::make_shared<NetSpeedTest*>(this)), weakSelf_(selfToken_) {
    // Seeds the filler; xorshift never leaves 0, so 0 is replaced.
    ReadRandomBytes(&random_, sizeof(random_));
    if (random_ == 0) random_ = 0x9E3779B97F4A7C15ull;
    // Opens the byte account that DownloadedBytes reads and to which OnNewTunnel books the
    // tunnels' pipes, under the same pointer.
    Net::GetTransferLinks().RegisterOwner(this);
}

NetSpeedTest::~NetSpeedTest() {
    // Goes first, so that an accepted stream still waiting in a posted task finds no token and is
    // dropped instead of reaching a freed test.
    selfToken_.reset();
    Net::GetTransferLinks().UnregisterOwner(this);
    if (requestIssuer_) requestIssuer_->RemoveSource(this);
    // A test destroyed while it runs (never completed): the thread goes
    // before the handlers it uses.
    benchmark_.Stop();
    tickTimer_.reset();
    overallTimer_.reset();
    openTimer_.reset();
    utp3Stats_.reset();
    Socket::Release(std::move(socket_));
    socket_.reset();
    // The discovery holds this object as its callback and a bare pointer to discoverySettings_, so
    // it has to go while both still exist.
    discovery_.reset();
    requestIssuer_.reset();
    peer_.reset();
}

void NetSpeedTest::SetContext(const std::shared_ptr<RunContext>& core) {
    // The context is copied before its settings are replaced, so the caller's context keeps its
    // own settings object. SetPreference writes to the child.
    context_ = std::make_shared<RunContext>(*core);
    context_->settings = TransferSettings::CreateChild(*core->settings);
    const int32_t size = context_->settings->Get<int32_t>(tsid::net_speed_test_pkt_size);
    // A negative size becomes 0 before the widening, since -1 cast straight to 64 bits would be a
    // huge number.
    if (!SetPacketSize(uint64_t(std::max<int32_t>(size, 0))))
        LogPrint(kNetSpeedLogMask, "NET_SPEED: packet size %d refused, %d kept", int(size), int(packetSize_));
    // Widened through 32 unsigned bits: -1 becomes 4294967295, not 18446744073709551615.
    SetMaxBdp(uint64_t(uint32_t(context_->settings->Get<int32_t>(tsid::net_speed_test_max_bdp))));
}

bool NetSpeedTest::SetPreference(const std::string& name, const std::string& value) {
    if (!context_) return false;
    const int64_t id = context_->settings->FindIdByName(name);
    if (id < 0) return false;
    return context_->settings->SetFromString(uint64_t(id), value);
}

const std::shared_ptr<TransferSettings>& NetSpeedTest::GetSettings() const {
    // The function returns a reference, so the case without a context needs an empty pointer that
    // outlives the call.
    static const std::shared_ptr<TransferSettings> kNone;
    return context_ ? context_->settings : kNone;
}

void NetSpeedTest::SetKey(std::shared_ptr<FolderKey> key) {
    key_ = std::move(key);
    if (!key_) return;
    // Reads the test's settings, so SetContext has to come before SetKey; without a context the
    // key keeps the flag it came with.
    if (context_) key_->allowOlderKex = !context_->settings->Get<bool>(tsid::net_tls_require_mc_tokens);
    // The test's folder presents this agent's id, as every folder does.
    if (CoreServices::Get() != nullptr) key_->FormatShortPeerId(CoreServices::Get()->GetStateFile().GetPeerId());
}

void NetSpeedTest::SetDuration(uint64_t seconds) {
    // Zero is ignored because Tick counts down before it compares: a count of 0 would step past
    // zero and not end the test.
    if (seconds == 0) return;
    ticksLeft_ = seconds;
    duration_ = seconds;
}

void NetSpeedTest::SetMaxBdp(uint64_t bytes) {
    maxBdp_ = bytes;
    // Reaches an existing issuer at once. Before a peer is found the value waits in maxBdp_ for
    // OnPeerFound.
    if (requestIssuer_) requestIssuer_->SetMaxWindow(bytes);
}

bool NetSpeedTest::SetPacketSize(uint64_t bytes) {
    if (!NetSpeedTestNS::IsValidPacketSize(bytes)) return false;
    packetSize_ = bytes;
    return true;
}

void NetSpeedTest::SetConnectionAllowance(uint64_t seconds) {
    if (seconds != 0) connectionAllowance_ = seconds;
}

uint64_t NetSpeedTest::AttachStatusSlot(StatusSlot slot) {
    std::lock_guard<std::mutex> hold(slotsLock_);
    const uint64_t id = nextSlotId_++;
    slots_.emplace_back(id, std::make_shared<StatusSlot>(std::move(slot)));
    return id;
}

void NetSpeedTest::DetachStatusSlot(uint64_t id) {
    std::lock_guard<std::mutex> hold(slotsLock_);
    slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [id](const auto& entry) { return entry.first == id; }),
                 slots_.end());
}

void NetSpeedTest::Emit(const std::string& text, bool ext, bool complete) {
    // Complete logs the final text itself.
    if (!complete) LogPrint(kNetSpeedLogMask, "NET_SPEED: STATUS: %s", text.c_str());
    std::vector<std::shared_ptr<StatusSlot>> live;
    {
        std::lock_guard<std::mutex> hold(slotsLock_);
        for (const auto& entry : slots_) live.push_back(entry.second);
    }
    // Called without slotsLock_, so a slot may attach or detach slots from inside the call. One
    // detached after the copy was taken can still receive this text.
    for (const std::shared_ptr<StatusSlot>& slot : live) (*slot)(text, ext, complete);
}

// ---- Start and discovery (core thread)

void NetSpeedTest::Start() {
    // Slots must be attached before Start, as this failure is reported to them from inside the
    // call.
    if (!context_ || !key_) {
        Complete("test failed");
        return;
    }
    discoverySettings_ = std::make_unique<NetSpeedTestDiscoverySettings>(context_);
    discovery_ = SyncDiscovery::Create(context_, key_, this, discoverySettings_.get(), false);
    if (discovery_) discoverySettings_->Start(*discovery_);
    // Bounds the whole test, the search for a peer included: with an allowance of 20 and a
    // duration of 30, a test still running after 50 seconds ends as failed.
    overallTimer_ = SyncMessageThread::Get().GetTimers().Add(std::make_shared<CoarseThreadTimer>(
        [this] {
            if (!finished_) Complete("test failed");
            overallTimer_.reset();
        },
        int64_t(connectionAllowance_ + duration_), 0));
    if (direction_ == kUpload && CoreServices::Get() != nullptr)
        benchmark_.Start(CoreServices::Get()->GetStateFile().GetPeerId());
    Emit(StrFormat("starting speed test, direction: %s", NetSpeedDirectionName(direction_)), false, false);
}

void NetSpeedTest::OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT,
                               uint32_t version, const ByteVector&, TunnelConnection&, SyncPeerType) {
    // The first peer is kept for the whole test. A repeated report of it is ignored, and a
    // different id is reported as an assertion failure without replacing it.
    if (peer_) {
        if (!(id == peerId_)) ReportAssertFailure(kNetSpeedAssertSource, kNetSpeedSecondPeerLine, kAssertCode);
        return;
    }
    if (finished_) return;
    peerId_ = id;
    peer_ = std::make_shared<SyncPeer>(context_->settings, id, nullptr, kPeerPlain, nullptr);
    peer_->SetVersion(version);
    requestIssuer_ = peer_->GetRequestIssuer();
    if (requestIssuer_) requestIssuer_->SetMaxWindow(maxBdp_);
    const PeerID own = discovery_ ? discovery_->GetOwnPeerID() : PeerID();
    // Decides whether this side opens the stream. When both sides run upload/download they compare
    // the same two ids, so just the smaller one opens: with ids 3 and 7, 3 < 7 holds on one side
    // and 7 < 3 fails on the other. A downloading side waits for OnTunnelSocketAcceptedNT.
    const bool opens = direction_ == kUpload || (direction_ == kBoth && peerId_ < own);
    if (!opens) return;
    openTimer_ = SyncMessageThread::Get().GetTimers().Add(std::make_shared<CoarseThreadTimer>(
        [this] {
            openTimer_.reset();
            OpenTestStream();
        },
        kOpenDelaySeconds, 0));
}

void NetSpeedTest::OnPeerLost(const PeerID& id) {
    if (!peer_ || !(id == peerId_)) return;
    // The text makes Complete report the loss instead of an average, even if some seconds were
    // measured.
    Complete(StrFormat("lost peer [%04X]", id.ShortId()));
}

std::string NetSpeedTest::ConnectionErrorText(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                              SYNC_ERROR code, const std::string& text) const {
    return StrFormat("conn error [%04X] %A transport:%s %s (%s)", id.ShortId(), &address, TransportName(transport),
                     SyncErrorName(code).c_str(), text.c_str());
}

void NetSpeedTest::OnAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                                  const std::string& text) {
    const std::string line = ConnectionErrorText(id, address, transport, code, text);
    // Before a peer is found, a refused connection may explain why nothing happens, so it is shown
    // as status. Later ones concern additional connections and go to the log alone.
    if (!peer_) {
        Emit(line, false, false);
        return;
    }
    LogPrint(kNetSpeedLogMask, "NET_SPEED: NetSpeed supplementary tunnel/tunnelCheck error: %s", line.c_str());
}

void NetSpeedTest::OnActiveTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                       SYNC_ERROR code, const std::string& text) {
    Emit(ConnectionErrorText(id, address, transport, code, text), false, false);
}

void NetSpeedTest::OnNewTunnel(TunnelConnection& tunnel) {
    // Traffic is booked at the tunnel's terminal pipe and for each tunnel reported, so the
    // measured bytes are not limited to the test stream's payload.
    if (DataPipe* bottom = tunnel.GetTerminalPipe()) bottom->AccountTraffic(this, 0);
}

// ---- Opening the stream (core thread)

void NetSpeedTest::OpenTestStream() {
    if (!discovery_ || !peer_ || finished_) return;
    // Without a tunnel nothing opens; the overall timer ends the test.
    if (discovery_->GetTunnels(peerId_).empty()) return;
    std::string text;
    static const ByteVector kNoShare;
    const ByteVector& share = key_->secret ? key_->secret->GetShareID() : kNoShare;
    // text is captured by reference, so the builder has to run before this call returns.
    TunnelledSocket* opened = discovery_->OpenTunnelledConnection(
        peerId_, [this, &text](TunnelConnection& tunnel) { return BuildTestSocket(tunnel, &text); },
        NetSpeedTestNS::kTunnelCommand, share);
    // The builder may have set socket_ before the opening failed. Dropping it first keeps Complete
    // from releasing it as a working stream and from listing routes.
    if (opened == nullptr) {
        socket_.reset();
        Complete("connect attempt failed");
        return;
    }
    Emit(text, false, false);
}

DataPipe* NetSpeedTest::BuildTestSocket(TunnelConnection& tunnel, std::string* text) {
    const SockAddr remote = tunnel.GetRemoteAddr();
    *text = StrFormat("connecting to peer [%04X] %A transport:%s version: %s", peerId_.ShortId(), &remote,
                      TransportName(tunnel.GetTransport()),
                      NetSpeedVersionText(peer_ ? peer_->GetVersion() : 0).c_str());
    ConnectionPool* pool = tunnel.owner();
    // No stream is built on a missing or paused pool; socket_ and the tested route then keep their
    // old values.
    if (pool == nullptr || pool->paused()) return nullptr;
    auto* raw = new Socket(pool, this, packetSize_, tunnel.config());
    socket_ = std::static_pointer_cast<Socket>(DataPipe::MakeShared(raw));
    // Serves as the route's identity: ReportRoutes compares the pointer and Tick tests it for
    // null, but neither follows it.
    testedRoute_ = tunnel.GetTerminalPipe();
    testedTransport_ = tunnel.GetTransport();
    return raw;
}

// Network thread: the peer opened the stream.
bool NetSpeedTest::OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t, TunnelledSocket* stream, uint8_t command) {
    if (command != NetSpeedTestNS::kTunnelCommand) return false;
    ConnectionPool* pool = stream->owner();
    if (pool == nullptr || pool->paused()) return false;
    TunnelConnection* tunnel = stream->tunnel();
    auto* raw = new Socket(pool, packetSize_, tunnel != nullptr ? tunnel->config() : nullptr);
    // This reference moves into the posted task. If the test is gone or does not take the stream,
    // it is given up when the task ends.
    std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
    raw->SetNextPipe(stream);
    // Read while the tunnel is at hand, since it may be gone when the core thread runs the task.
    const TRANSPORT transport = tunnel != nullptr ? tunnel->GetTransport() : stream->GetTransport();
    const DataPipe* route = tunnel != nullptr ? tunnel->GetTerminalPipe() : nullptr;
    raw->config()->Post([weak = weakSelf_, socket = std::move(socket), id, transport, route]() mutable {
        const std::shared_ptr<NetSpeedTest*> self = weak.lock();
        if (!self || *self == nullptr) return;
        (*self)->OnIncomingStream(std::move(socket), id, transport, route);
    });
    return true;
}

void NetSpeedTest::OnIncomingStream(std::shared_ptr<DataPipe> socket, const PeerID& id, TRANSPORT transport,
                                    const DataPipe* route) {
    // One stream is measured per test; a second one, or one that arrives after the end, is not
    // taken.
    if (finished_ || socket_) return;
    Emit(StrFormat("got incoming connection from peer [%04X]", id.ShortId()), false, false);
    socket_ = std::static_pointer_cast<Socket>(std::move(socket));
    accepted_ = true;
    testedRoute_ = route;
    testedTransport_ = transport;
    if (socket_->GetListener() == nullptr) socket_->SetListenerMT(this);
    StartMeasuring();
}

// ---- The stream (core thread)

void NetSpeedTest::OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) {
    if (state == DataPipe::kConnected) {
        // The accepting side announced its stream already.
        if (accepted_) return;
        Emit("connected", false, false);
        StartMeasuring();
        return;
    }
    // States past kEstablished mean the stream is ending. The empty text lets Complete report what
    // was measured so far, and an end of file is a normal close that needs no log line.
    if (state > DataPipe::kEstablished) {
        if (!error.empty() && error.code() != SE_CONNECTION_EOF)
            LogPrint(kNetSpeedLogMask, "NET_SPEED: stream ended: %s", error.ToString().c_str());
        Complete(std::string());
    }
}

// A packet can be acknowledged once: the first acknowledgement of packet 7 removes it from
// outstanding_, and a second finds nothing and ends the test as failed.
void NetSpeedTest::OnData(DataPipe*, NetSpeedTestNS::IncomingPacket&& packet) {
    if (finished_) return;
    if (packet.type == NetSpeedTestNS::kDataPacket) {
        if (socket_) socket_->SendAck(packet.sequence);
        return;
    }
    // An acknowledgement of nothing this side sent breaks the protocol.
    if (outstanding_.erase(packet.sequence) == 0)
        Complete(StrFormat("test failed: acknowledgement of packet %u that was not sent", unsigned(packet.sequence)));
}

void NetSpeedTest::StartMeasuring() {
    if (measuring_ || finished_) return;
    measuring_ = true;
    lastTickTime_ = std::chrono::steady_clock::now();
    measureStart_ = lastTickTime_;
    // The account already holds bytes from before the stream, such as handshakes, so speeds are
    // computed as differences from this start.
    bytesAtStart_ = DownloadedBytes();
    bytesAtLastTick_ = bytesAtStart_;
    bytesTotal_ = bytesAtStart_;
    tickTimer_ = SyncMessageThread::Get().GetTimers().Add(std::make_shared<CoarseThreadTimer>([this] { Tick(); }, 1, 1));
    // Comes last because the issuer may ask for packets once the source is added, and IssueNext
    // needs the socket. A downloading side is not added and just sends acknowledgements.
    if ((direction_ == kUpload || direction_ == kBoth) && requestIssuer_) requestIssuer_->AddSource(this);
}

RequestSource::Issued NetSpeedTest::IssueNext() {
    if (!socket_ || finished_) return Issued{0, kIdle};
    Memory::ArenaSpan packet = Socket::BuildDataPacket(nextSequence_, packetSize_, &random_, requestIssuer_);
    if (packet.empty()) return Issued{0, kIdle};
    // Recorded before the write, so that the acknowledgement finds its number. An empty packet
    // returned earlier, so a failed build uses up no sequence number.
    outstanding_.insert(nextSequence_);
    socket_->QueueWrite(std::move(packet));
    ++nextSequence_;
    return Issued{packetSize_, kQueued};
}

uint64_t NetSpeedTest::DownloadedBytes() { return Net::GetTransferLinks().GetOwnerBytes(this).first; }

void NetSpeedTest::Tick() {
    if (finished_) return;
    // Done once, at the first tick with a known route. Over transports other than uTP3 no
    // statistics object is made and stats stays empty.
    if (!statsPrepared_ && discovery_ && peer_ && testedRoute_ != nullptr) {
        statsPrepared_ = true;
        if (testedTransport_ == uTP3 && socket_) utp3Stats_ = std::make_unique<Utp3Stats>(socket_);
    }
    const std::string stats = utp3Stats_ ? utp3Stats_->Take() : std::string();
    if (direction_ == kDownload || direction_ == kBoth) {
        const auto now = std::chrono::steady_clock::now();
        // The timer is coarse, so the divisor is the time that really passed: 5000000 bytes in
        // 1.25 seconds give 4000000 per second.
        const auto elapsed = now - lastTickTime_;
        lastTickTime_ = now;
        bytesTotal_ = DownloadedBytes();
        const uint64_t delta = bytesTotal_ - bytesAtLastTick_;
        bytesAtLastTick_ = bytesTotal_;
        // Keeps the division away from a near-zero time. Such a tick yields no speed, minimum or
        // maximum, but its bytes still count in the final average.
        if (elapsed > std::chrono::milliseconds(1)) {
            const uint64_t speed = uint64_t(double(delta) / std::chrono::duration<double>(elapsed).count());
            Emit(StrFormat("%Y/s", speed), false, false);
            if (!stats.empty()) Emit(stats, true, false);
            minSpeed_ = std::min(minSpeed_, speed);
            maxSpeed_ = std::max(maxSpeed_, speed);
            ++ticks_;
        }
    }
    // The account is read for received bytes, so an uploading side shows no transfer speed here,
    // just the stream's statistics and the benchmark's result once there is one.
    if (direction_ == kUpload) {
        if (!stats.empty()) Emit(stats, true, false);
        uint64_t speed = 0;
        if (benchmark_.TakeResult(&speed)) Emit(StrFormat("SSL: %Y/s", speed), true, false);
    }
    // With a duration of 10 the tenth tick ends the test.
    if (--ticksLeft_ == 0) Complete(std::string());
}

// ---- The end (core thread)

void NetSpeedTest::Complete(const std::string& text) {
    if (finished_) return;
    // Set before the teardown, which can raise events such as a closed stream or a lost peer;
    // their calls to Complete then return at once.
    finished_ = true;
    overallTimer_.reset();
    tickTimer_.reset();
    benchmark_.Stop();
    openTimer_.reset();
    if (requestIssuer_) requestIssuer_->RemoveSource(this);
    // Needs the tunnels and socket_, which are both given up further down.
    if (direction_ == kUpload && socket_ && peer_ && discovery_) ReportRoutes();
    std::string result = text;
    // A text from the caller is reported as it stands. An empty one is replaced by figures on a
    // receiving side and stays empty for an upload.
    if (result.empty() && (direction_ == kDownload || direction_ == kBoth)) {
        // An early end divides by the time it measured, not the duration.
        uint64_t average = 0;
        if (measuring_) {
            // Read again so that bytes since the last tick count: 90000000 bytes in 9 seconds give
            // an average of 10000000 per second.
            bytesTotal_ = DownloadedBytes();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart_).count();
            if (seconds > 0.001) average = uint64_t(double(bytesTotal_ - bytesAtStart_) / seconds);
        }
        // Without a tick that gave a speed, minSpeed_ holds no measured value.
        const std::string minimum = ticks_ != 0 ? StrFormat("%Y/s", minSpeed_) : std::string("n/a");
        result = StrFormat("average speed: %Y/s, min speed: %s, max speed: %Y/s", average, minimum.c_str(),
                           maxSpeed_);
    }
    // The stream's queued packets and its close go into the tunnel before
    // the discovery lets the tunnel go: the peer sees the stream end, not
    // its peer lost.
    Socket::Release(std::move(socket_));
    socket_.reset();
    discovery_.reset();
    LogPrint(kNetSpeedLogMask, "NET_SPEED: COMPLETE: %s", result.c_str());
    Emit(result, false, true);
}

void NetSpeedTest::ReportRoutes() {
    const std::vector<std::shared_ptr<TunnelConnection>> tunnels = discovery_->GetTunnels(peerId_);
    // With fewer than two tunnels there is no choice of route to show.
    if (tunnels.size() < 2) return;
    struct Group {
        SockAddr address;
        const char* transport = "";
        bool outgoing = false;
        bool incoming = false;
        bool best = false;
        bool tested = false;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < tunnels.size(); ++i) {
        const TunnelConnection& tunnel = *tunnels[i];
        const SockAddr address = tunnel.GetRemoteAddr();
        // Tunnels to one address share a line. If one is outgoing and another incoming, both flags
        // are set and the line names no side.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.address == address; });
        if (it == groups.end()) {
            groups.push_back(Group{address, TransportName(tunnel.GetTransport())});
            it = groups.end() - 1;
        }
        (tunnel.IsOutgoing() ? it->outgoing : it->incoming) = true;
        // The first tunnel of the discovery's list is taken as the best route.
        if (i == 0) it->best = true;
        if (testedRoute_ != nullptr && tunnels[i]->GetTerminalPipe() == testedRoute_) it->tested = true;
    }
    Emit("Possible routes:", true, false);
    for (const Group& g : groups) {
        // The two marks fall on different lines when the stream ran over another route than the
        // one now first in the list.
        const char* prefix = g.best && g.tested ? "Tested (best): "
                             : g.best           ? "Best: "
                             : g.tested         ? "Tested (might not be used for transfer): "
                                                : "";
        const char* side = g.outgoing && !g.incoming ? "(outgoing)" : g.incoming && !g.outgoing ? "(incoming)" : "";
        Emit(StrFormat("- %s%A %s %s", prefix, &g.address, g.transport, side), true, false);
    }
}
