/*
 * Serves one UDP port for uTP, uTP2 and uTP3 connections and drives the engines from one network
 * thread. Listen binds the sockets and starts the events loop; each round of it feeds received
 * foreign datagrams to uTP2 and then uTP, runs the engines' time-outs and sends the batched
 * output. Without that loop a plainer service loop looks after timers and the pipes that are left.
 * Engine callbacks find their way back here through the shared UtpEngineHost. Settings, sockets
 * and the uTP3 context are replaced while the network thread is stopped, so Listen stops it first
 * and starts it last.
 */
#include "net/UDPSocketManager.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <stdexcept>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/NetGlobals.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/TunnelCheckConnection.h"
#include "net/UdpSendBatch.h"
#include "net/UdpSocket.h"
#include "net/Utp3Glue.h"
#include "net/UtpSocketPipe.h"
#include "net/utp/Utp.h"
#include "net/utp2/Utp2.h"
#include "net/utp3/Utp3Context.h"
#include "util/SyncPlatformApi.h"
#include "util/memory/MemArena.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr int kServiceWaitMillis = 1000;
constexpr const char* kUdpSource = QS_ASSERT_SOURCE("net/udp");
constexpr int kLineUnknownTransport = 851;
constexpr int kLineEngineCreation = 209;
// Header bytes below the payload of one datagram.
constexpr uint32_t kIpv4Overhead = 28;
// 40 bytes of IPv6 header and 8 of UDP, so an MTU of 1500 leaves 1452 bytes of payload. The IPv4
// figure is 20 plus 8 and leaves 1472.
constexpr uint32_t kIpv6Overhead = 48;
// The foreign-datagram ring may hold this many records per unit of
// "net.worker_thread_late_factor", plus one.
constexpr int64_t kRingRecordsPerLateFactor = 180;
// The events loop waits at least this long, and never less than 1 ms.
constexpr int64_t kShortWaitMicros = 2000;
// Milliseconds. RunRound takes this answer from uTP3 to mean that nothing is due soon, and assumes
// it when there is no uTP3 context.
constexpr int kUtp3IdlePass = 20;
constexpr uint32_t kDebugBitUtp2Log = 1;
constexpr uint32_t kFeatureUtp2Debug = 0x1000;
constexpr uint16_t kMaxPort = 65535;
// While draining the foreign ring, the uTP engine's deferred acknowledgements
// leave after every this many datagrams.
constexpr size_t kAckEveryDatagrams = 32;

uint64_t SteadyMillisOf(void*) { return GetMonotonicMillis(); }

uint64_t UtpMillis(utp_callback_arguments*) { return SteadyMillisOf(nullptr); }
uint64_t UtpMicros(utp_callback_arguments*) { return GetMonotonicMicros(); }
uint64_t Utp2Millis(utp2_callback_arguments*) { return SteadyMillisOf(nullptr); }
uint64_t Utp2Micros(utp2_callback_arguments*) { return GetMonotonicMicros(); }
uint64_t UtpReadBufferSize(utp_callback_arguments*) { return 0; }

// A terminal pipe of a manager without its events loop: its stack set-up
// raises SE_NET_PROTOCOL_DISABLED, so a connection fails at once instead of
// waiting for a time-out.
class FaultySocket final : public DataPipe {
public:
    FaultySocket(ConnectionPool* owner, const SockAddr& address, TRANSPORT transport)
        : DataPipe(owner, address, transport, true) {}

    void StackInitialized() override {
        RaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED, "FaultySocket", std::string()));
    }
};

// The userdata is the UtpEngineHost set in RegisterEngineCallbacks, not the manager itself. The
// downcast holds because the constructor stores this in the host's pool.
UDPSocketManager* ManagerOf(struct_utp_context* context) {
    return static_cast<UDPSocketManager*>(static_cast<UtpEngineHost*>(UTP_GetContextUserdata(context))->pool);
}

UDPSocketManager* ManagerOf2(struct_utp2_context* context) {
    return static_cast<UDPSocketManager*>(static_cast<UtpEngineHost*>(UTP2_GetContextUserdata(context))->pool);
}

// While this agent is a relay, what its port accepts serves relay clients.
void HandAcceptedStream(std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
    // The local shared_ptr keeps the relay alive for the length of the call, even if the global
    // one is replaced meanwhile.
    if (std::shared_ptr<RelayServer::Server> relay = Net::GetProxyServer()) {
        relay->OnIncomingConnection(std::move(pipe));
        return;
    }
    TunnelCheckConnection::AcceptFromListener(std::move(pipe), PeerID());
}

// A null address counts as not IPv6, so the MTU callbacks then answer with the IPv4 payload.
bool IsIpv6Native(const sockaddr* address) { return address != nullptr && address->sa_family == AF_INET6; }

}  // namespace

// ---- Construction and settings (controlling thread)

// External poll: the network thread waits on the wake channel alone. The
// engines, not the poll, drive the socket pipes, so their entries never hold
// a descriptor, and a stop with streams still open leaks none of them: the
// service loop serves them until they leave.
UDPSocketManager::UDPSocketManager(std::string name, std::shared_ptr<TransferSettings> settings)
    : ConnectionPool(std::move(name), 0, true, static_cast<int64_t>(GetMonotonicMicros() / kMicrosPerSecond)),
      settings_(std::move(settings)),
      host_(std::make_unique<UtpEngineHost>()),
      ringCapacity_(ForeignDatagramRing::kInitialCapacity) {
    sendBatch_ = std::make_unique<UdpSendBatch>();
    // Both engines get the address of payload32_, not its value; StartThreads and TrimArena
    // rewrite that field later.
    utp_ = UTP_Init(&payload32_);
    utp2_ = UTP2_Init(&payload32_);
    if (utp_ == nullptr || utp2_ == nullptr) AssertFailed(kUdpSource, kLineEngineCreation, kAssertCode);
    // The host must be filled before the callbacks are registered, because ManagerOf and
    // ManagerOf2 reach the manager through its pool.
    host_->pool = this;
    host_->utp = utp_;
    host_->utp2 = utp2_;
    host_->relayServing = [] { return Net::GetProxyServer() != nullptr; };
    // The sink is looked up at each accept, so one installed after construction still takes
    // effect. Without a sink the stream goes to the relay or the tunnel check.
    host_->onAccepted = [this](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
        if (acceptedSink_)
            acceptedSink_(std::move(pipe));
        else
            HandAcceptedStream(std::move(pipe));
    };
    RegisterEngineCallbacks();
    // With no settings given, an object built on null takes their place, so LoadSettings can read
    // every value the same way.
    TransferSettings fallback(nullptr);
    LoadSettings(settings_ ? *settings_ : fallback);
    // Until a Listen succeeds in starting the events loop, CreatePipe hands out FaultySocket
    // pipes.
    StartServiceMode();
}

// The thread ends first, because its loop uses the engines without a lock. StopAndDrain rather
// than Stop is called here: Stop would start a service loop again while pipes remain.
UDPSocketManager::~UDPSocketManager() {
    StopAndDrain();
    // Cleared before the engines are destroyed, so code that goes through the host during those
    // calls finds null and not an engine that is half gone. The sockets go last because the
    // engines' send callbacks use them.
    host_->utp = nullptr;
    host_->utp2 = nullptr;
    UTP2_Destroy(utp2_);
    UTP_Destroy(utp_);
    DestroySockets();
}

// The two engines send differently. OnSendTo puts the datagram in the batch and reports its length
// at once, while OnUtp2SendTo sends immediately so that it can tell the engine when a send would
// block.
void UDPSocketManager::RegisterEngineCallbacks() {
    UTP_SetContextUserdata(utp_, host_.get());
    UTP_SetCallback(utp_, UTP_ON_ACCEPT, &UTPSocketWrapper::OnAccept);
    UTP_SetCallback(utp_, UTP_ON_READ, &UTPSocketWrapper::OnData);
    UTP_SetCallback(utp_, UTP_ON_ERROR, &UTPSocketWrapper::OnError);
    UTP_SetCallback(utp_, UTP_ON_STATE_CHANGE, &UTPSocketWrapper::OnStateChange);
    UTP_SetCallback(utp_, UTP_GET_READ_BUFFER_SIZE, &UtpReadBufferSize);
    UTP_SetCallback(utp_, UTP_SENDTO, &UDPSocketManager::OnSendTo);
    UTP_SetCallback(utp_, UTP_GET_MILLISECONDS, &UtpMillis);
    UTP_SetCallback(utp_, UTP_GET_MICROSECONDS, &UtpMicros);
    UTP_SetCallback(utp_, UTP_GET_UDP_MTU, &UDPSocketManager::OnUtpGetMtu);

    UTP2_SetContextUserdata(utp2_, host_.get());
    UTP2_SetCallback(utp2_, UTP2_ON_ACCEPT, &UTP2SocketWrapper::OnAccept);
    UTP2_SetCallback(utp2_, UTP2_ON_READ, &UTP2SocketWrapper::OnData);
    UTP2_SetCallback(utp2_, UTP2_ON_ERROR, &UTP2SocketWrapper::OnError);
    UTP2_SetCallback(utp2_, UTP2_ON_STATE_CHANGE, &UTP2SocketWrapper::OnStateChange);
    UTP2_SetCallback(utp2_, UTP2_SENDTO, &UDPSocketManager::OnUtp2SendTo);
    UTP2_SetCallback(utp2_, UTP2_LOG, &UDPSocketManager::OnUtp2Log);
    UTP2_SetCallback(utp2_, UTP2_GET_MILLISECONDS, &Utp2Millis);
    UTP2_SetCallback(utp2_, UTP2_GET_MICROSECONDS, &Utp2Micros);
    UTP2_SetCallback(utp2_, UTP2_GET_UDP_MTU, &UDPSocketManager::OnUtp2GetMtu);
    UTP2_SetCallback(utp2_, UTP2_GET_MTU_CEILING, &UDPSocketManager::OnUtp2GetMtu);
}

// Splits at spaces, semicolons and commas and fails on the first bad piece, so a caller gets the
// whole list or none of it. Empty text is a success with an empty list, which BindExtraPorts takes
// as a request for consecutive ports. error may be null.
std::optional<std::vector<uint16_t>> UDPSocketManager::ParseMultiportPorts(const std::string& text,
                                                                          std::string* error) {
    std::vector<uint16_t> ports;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(" ;,", at);
        const std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps past one separator. With "80, 81" the pieces are "80", an empty one between comma
        // and space, and "81"; the empty one is skipped.
        at = end == std::string::npos ? text.size() : end + 1;
        if (piece.empty()) continue;
        char* stop = nullptr;
        // strtoul reports overflow through errno and leaves errno alone on success, so an old
        // ERANGE would spoil a good number.
        errno = 0;
        const unsigned long value = std::strtoul(piece.c_str(), &stop, 10);
        // strtoul accepts a sign and would turn "-1" into a huge value, so signs are refused here.
        // The test on *stop refuses a piece with a tail, such as "80x".
        if (piece[0] == '-' || piece[0] == '+' || stop == piece.c_str() || *stop != '\0' || errno == ERANGE) {
            if (error) *error = "not a number: " + piece;
            return std::nullopt;
        }
        // Checked before the cast to 16 bits, which would turn 65537 into port 1.
        if (value < 1 || value > kMaxPort) {
            if (error) *error = "invalid port value";
            return std::nullopt;
        }
        ports.push_back(static_cast<uint16_t>(value));
    }
    return ports;
}

// Writes engine options and plain fields without a lock, so the network thread must not be
// running. The constructor calls it before the first start, Listen after StopAndDrain.
void UDPSocketManager::LoadSettings(const TransferSettings& settings) {
    const int64_t lateFactor = settings.Get<int>(tsid::net_worker_thread_late_factor);
    // A factor of 2 gives 2 * 180 + 1 = 361 records. Zero or a negative factor gives 1, so the
    // capacity is never zero. The 64-bit factor keeps the product from overflowing an int.
    ringCapacity_ = static_cast<uint64_t>(std::max<int64_t>(0, lateFactor * kRingRecordsPerLateFactor)) + 1;
    if (utp3Handler_) utp3Handler_->SetRingCapacity(ringCapacity_);
    UTP2_ContextSetOption(utp2_, UTP2_OPT_MAX_RATE, static_cast<int>(g_coreSettings.net_utp2_max_rate));
    UTP2_ContextSetOption(utp2_, UTP2_OPT_INITIAL_RATE, static_cast<int>(g_coreSettings.net_utp2_initial_rate));
    UTP2_ContextSetOption(utp2_, UTP2_OPT_RTT_CORRECTION, static_cast<int>(g_coreSettings.net_utp2_rtt_correction));
    UTP2_ContextSetOption(utp2_, UTP2_OPT_MIN_RATE, static_cast<int>(g_coreSettings.net_utp2_min_rate));
    UTP2_ContextSetOption(utp2_, UTP2_OPT_MAX_LOSS, static_cast<int>(g_coreSettings.net_utp2_max_loss));
    const char* congestion = g_coreSettings.net_utp2_congestion;
    // Only the exact text "const" selects the constant mode; null and any other text select cubic.
    const bool constant = congestion != nullptr && std::strcmp(congestion, "const") == 0;
    UTP2_ContextSetOption(utp2_, UTP2_OPT_CONGESTION, constant ? UTP2_CONGESTION_CONST : UTP2_CONGESTION_CUBIC_WAN);
    const int debugLog = (GetDebugLogMask() & kDebugBitUtp2Log) != 0 ? 1 : 0;
    UTP2_ContextSetOption(utp2_, UTP2_OPT_LOG_NORMAL, debugLog);
    UTP2_ContextSetOption(utp2_, UTP2_OPT_LOG_MTU, debugLog);
    UTP2_ContextSetOption(utp2_, UTP2_OPT_LOG_LEVEL4, debugLog);
    UTP2_ContextSetOption(utp2_, UTP2_OPT_LOG_DEBUG, IsFeatureEnabled(kFeatureUtp2Debug) ? 1 : 0);

    ipv4Mtu_ = static_cast<uint32_t>(settings.Get<int>(tsid::net_udp_ipv4_mtu));
    ipv6Mtu_ = static_cast<uint32_t>(settings.Get<int>(tsid::net_udp_ipv6_mtu));
    Net::GetGlobals().SetBatchedDatagrams(settings.Get<bool>(tsid::net_enable_mmsg));
    enableUtp3_ = settings.Get<bool>(tsid::net_enable_utp3);
    LoadUtp3Config(settings);
    // The lower bound of 1 prevents a division by zero. With MTUs of 1500 and 1280, a hard limit
    // setting of 12800 gives a rate limit of 12800 / 1280 = 10.
    const uint32_t smallerMtu = std::max<uint32_t>(1, std::min(ipv4Mtu_, ipv6Mtu_));
    utp3Socket_.rateLimit = static_cast<uint32_t>(settings.Get<int>(tsid::net_speed_hard_limit_kbps)) / smallerMtu;
}

// Fills the two uTP3 configurations but starts nothing: BindListenSockets and BindExtraPorts may
// still lower the thread counts or switch multiport off, and StartThreads then hands the result to
// a new context.
void UDPSocketManager::LoadUtp3Config(const TransferSettings& settings) {
    using Ms = TransferSettings::Duration;
    Utp3::SocketConfig& s = utp3Socket_;
    Utp3::ContextConfig& c = utp3Context_;
    s.initialRecvBufPkts = static_cast<uint32_t>(settings.Get<int>(tsid::net_utp3_initial_recv_buf_pkts));
    s.maxRecvBufPkts = static_cast<uint32_t>(settings.Get<int>(tsid::net_utp3_max_recv_buf_pkts));
    s.initialSendBufPkts = static_cast<uint32_t>(settings.Get<int>(tsid::net_utp3_initial_send_buf_pkts));
    s.maxSendBufPkts = static_cast<uint32_t>(settings.Get<int>(tsid::net_utp3_max_send_buf_pkts));
    s.dispatchRun = static_cast<uint16_t>(settings.Get<int>(tsid::net_utp3_dispatch_queue_run));
    s.maxRecvBytes = static_cast<uint32_t>(settings.Get<int>(tsid::net_utp3_max_recv_bytes));
    s.nagleDelayUs = settings.Get<Ms>(tsid::net_utp3_nagle_delay_max).count() * 1000;
    const int64_t maxRtt = settings.Get<Ms>(tsid::net_utp3_max_expected_rtt_ms).count();
    // Overriding either period makes both come from the settings, so an override is never mixed
    // with a value derived from the expected round trip.
    if (settings.IsOverridden(tsid::net_utp3_rtt_sample_period_usec) ||
        settings.IsOverridden(tsid::net_utp3_rtt_track_period_usec)) {
        s.rttSamplePeriodUs = settings.Get<Ms>(tsid::net_utp3_rtt_sample_period_usec).count();
        s.rttTrackPeriodUs = settings.Get<Ms>(tsid::net_utp3_rtt_track_period_usec).count();
    } else {
        s.rttSamplePeriodUs = maxRtt / 2;
        s.rttTrackPeriodUs = maxRtt * 5;
    }
    c.maxExpectedRttUs = maxRtt * 1000;
    s.ackRepeatTimes = static_cast<uint8_t>(settings.Get<int>(tsid::net_utp3_ack_repeat_times));
    s.sendBufOverCwndFactor = settings.Get<double>(tsid::net_utp3_send_buf_over_cwnd_factor);
    s.maxLossRate = settings.Get<double>(tsid::net_utp3_max_loss_rate);
    s.maxSpeedDiff = settings.Get<double>(tsid::net_utp3_max_speed_diff);
    const uint64_t hundredth = PlatformApi::GetPhysicalMemorySize() / 100;
    s.memoryLimit = hundredth * static_cast<uint64_t>(settings.Get<int>(tsid::net_utp3_max_mem_per_socket_percent));
    // One budget for the whole context, next to the limit per socket above. The context holds it
    // as a raw pointer, so it may be replaced only after StopThread has released the old context.
    utp3Budget_ = std::make_unique<Memory::ArenaBudget>(
        hundredth * static_cast<uint64_t>(settings.Get<int>(tsid::net_utp3_max_total_mem_percent)), nullptr);

    c.maxSendThreads = static_cast<uint8_t>(settings.Get<int>(tsid::net_utp3_max_send_threads));
    c.maxRecvThreads = static_cast<uint8_t>(settings.Get<int>(tsid::net_utp3_max_socket_threads));
    c.speedPerWorker = static_cast<uint16_t>(settings.Get<int>(tsid::net_utp3_speed_per_worker));
    c.maxRecvmmsgPktsPerCall = static_cast<uint16_t>(settings.Get<int>(tsid::net_utp3_max_recvmmsg_pkts_per_call));
    c.maxPacketSize = static_cast<uint16_t>(settings.Get<int>(tsid::net_utp3_max_packet_size_with_headers));
    c.mmsgBufferFactor = static_cast<uint8_t>(settings.Get<int>(tsid::net_utp3_mmsg_buffer_factor));
    c.expectedSendDurationUs = settings.Get<Ms>(tsid::net_utp3_expected_send_duration).count() * 1000;
    c.multiport = settings.Get<bool>(tsid::net_utp3_multiport);

    multiportPorts_.clear();
    if (c.multiport) {
        const std::string text = settings.Get<std::string>(tsid::net_utp3_multiport_ports);
        std::string error;
        // A list that cannot be parsed costs only the extra ports; uTP3 itself goes on with the
        // main port.
        if (std::optional<std::vector<uint16_t>> ports = ParseMultiportPorts(text, &error)) {
            multiportPorts_ = std::move(*ports);
        } else {
            LogPrint(LOG_NET, "UDP: Failed to parse port list=%S, error=%S, multiport feature OFF", text.c_str(),
                     error.c_str());
            c.multiport = false;
        }
    }
    // BindListenSockets opens as many sockets on the port as the larger of the two counts, and the
    // system spreads incoming datagrams over them. With 4 send and 2 receive threads, two sockets
    // would have no reader, so the receive count becomes 4.
    if (c.maxRecvThreads < c.maxSendThreads) {
        c.maxRecvThreads = c.maxSendThreads;
        LogPrint(LOG_NET,
                 "UDP: _utp3.contextConfig.maxRecvThreads increased to %d to match "
                 "_utp3.contextConfig.maxSendThreads due to port reuse; packet loss may happen otherwise",
                 int(c.maxRecvThreads));
    }
}

// ---- Listening (controlling thread)

void UDPSocketManager::DestroySockets() {
    // Declared before the lock guard and therefore destroyed after it: the sockets are closed once
    // the lock is free, and GetPort does not wait for the closing.
    std::vector<std::unique_ptr<WrappedUdpSocket>> gone;
    std::vector<std::unique_ptr<WrappedUdpSocket>> goneExtra;
    std::lock_guard<std::mutex> hold(socketLock_);
    gone.swap(listenSockets_);
    goneExtra.swap(extraSockets_);
}

// Returns -1 when a bind fails, and then no thread has been started. A family that is switched
// off, or for which no socket can be created, counts as success: the answer is 0 and the service
// loop runs in place of the events loop.
int UDPSocketManager::Listen(const SockAddr& address) {
    StopAndDrain();
    TransferSettings fallback(nullptr);
    const TransferSettings& settings = settings_ ? *settings_ : fallback;
    LoadSettings(settings);
    DestroySockets();
    listenIpv6_ = address.family == SockAddr::kFamilyIPv6;

    // A family the bindings switched off gets no socket, as the TCP listener
    // of that family gets none: with "use_only_bind_interface" nothing may
    // listen beyond the bound interface.
    if (IsFamilyDisabled(address.family)) {
        LogPrint(LOG_NET, "UDP: Disable UDP connection pool on %A, protocol disabled", &address);
        StartServiceMode();
        return 0;
    }
    // Tells a system that cannot create a socket of this family from a port that cannot be bound,
    // which is an error for the caller.
    UdpSocket probe;
    if (!probe.Create(listenIpv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
        const int error = probe.lastError();
        LogPrint(LOG_NET, "UDP: Disable UDP connection pool on %A, no socket could be created, error=%d (%s)",
                 &address, error, probe.GetErrorText().c_str());
        StartServiceMode();
        return 0;
    }
    probe.Close();
    // A plain bind first: a port another program holds (without port reuse)
    // must fail here rather than be shared. Port 0 takes the port the plain
    // bind got: the system may give a socket with port reuse a port that
    // other such sockets of the same user hold, and they would then receive
    // part of its datagrams.
    SockAddr bound = address;
    {
        // The inner block closes this socket before the port is bound again with reuse; left open,
        // it would stand in the way of those binds.
        WrappedUdpSocket exclusive(address, false, settings);
        if (exclusive.fd() == -1) return -1;
        bound.port = exclusive.GetLocalAddress().port;
    }
    if (!BindListenSockets(bound, settings)) {
        DestroySockets();
        return -1;
    }
    // Must follow BindListenSockets, which may have switched multiport off or reduced the number
    // of receive threads that sets how many ports are opened.
    BindExtraPorts(bound, settings);
    // Listen registers them again after a StopListening.
    UTP_SetCallback(utp_, UTP_ON_ACCEPT, &UTPSocketWrapper::OnAccept);
    UTP2_SetCallback(utp2_, UTP2_ON_ACCEPT, &UTP2SocketWrapper::OnAccept);
    // Last, because the new thread reads the sockets, the port list and the engine callbacks
    // without a lock.
    StartThreads(address);
    return 0;
}

// Opens one socket per thread on the same port. The first one must succeed; if a later one fails,
// the manager goes on with those it has.
bool UDPSocketManager::BindListenSockets(const SockAddr& address, const TransferSettings& settings) {
    LogPrint(LOG_NET, "UDP: binding UDP sockets");
    const int wanted = std::max<int>(utp3Context_.maxSendThreads, utp3Context_.maxRecvThreads);
    // With no threads configured there is nothing to bind, and that is a success with an empty
    // listenSockets_. This is why the code that sends or reads the local address checks for an
    // empty list.
    if (wanted == 0) return true;
    auto primary = std::make_unique<WrappedUdpSocket>(address, true, settings);
    if (primary->fd() == -1) return false;
    std::vector<std::unique_ptr<WrappedUdpSocket>> sockets;
    sockets.push_back(std::move(primary));
    for (int i = 1; i < wanted; ++i) {
        auto sibling = std::make_unique<WrappedUdpSocket>(address, true, settings);
        if (sibling->fd() == -1) {
            // If 4 sockets are wanted and the third fails, 2 are bound and both thread counts are
            // cut to at most 2, so no thread is left without a socket.
            const int bound = static_cast<int>(sockets.size());
            LogPrint(LOG_NET, "UDP: only part of sockets bound, using %d threads max, multiport mode off", bound);
            utp3Context_.maxRecvThreads = static_cast<uint8_t>(std::min<int>(utp3Context_.maxRecvThreads, bound));
            utp3Context_.maxSendThreads = static_cast<uint8_t>(std::min<int>(utp3Context_.maxSendThreads, bound));
            utp3Context_.multiport = false;
            break;
        }
        sockets.push_back(std::move(sibling));
    }
    // The list is built aside and put in place under the lock, so GetPort sees either no sockets
    // or the finished list.
    std::lock_guard<std::mutex> hold(socketLock_);
    listenSockets_ = std::move(sockets);
    return true;
}

void UDPSocketManager::BindExtraPorts(const SockAddr& address, const TransferSettings& settings) {
    if (!utp3Context_.multiport) return;
    const uint16_t port = listenSockets_.empty() ? address.port : listenSockets_.front()->GetLocalAddress().port;
    if (multiportPorts_.empty()) {
        // With main port 5000 and 3 receive threads the list becomes 5000, 5001, 5002. A
        // configured list keeps its ports and gets the main port in front.
        for (int i = 0; i < utp3Context_.maxRecvThreads; ++i) multiportPorts_.push_back(static_cast<uint16_t>(port + i));
    } else {
        multiportPorts_.insert(multiportPorts_.begin(), port);
    }
    std::vector<std::unique_ptr<WrappedUdpSocket>> extra;
    // Entry 0 is the main port, which the listen sockets already hold, so binding starts at entry
    // 1.
    for (size_t i = 1; i < multiportPorts_.size(); ++i) {
        SockAddr at = address;
        at.port = multiportPorts_[i];
        auto socket = std::make_unique<WrappedUdpSocket>(at, false, settings);
        // All or nothing: leaving here destroys extra and closes the ports bound so far. The list
        // is cleared as well because StartThreads passes it to the uTP3 context.
        if (socket->fd() == -1) {
            LogPrint(LOG_NET, "UDP: failed to bind extra port, multiport mode off");
            multiportPorts_.clear();
            utp3Context_.multiport = false;
            return;
        }
        extra.push_back(std::move(socket));
    }
    std::lock_guard<std::mutex> hold(socketLock_);
    extraSockets_ = std::move(extra);
}

uint32_t UDPSocketManager::UdpPayloadFor(bool ipv6) const {
    return ipv6 ? ipv6Mtu_ - kIpv6Overhead : ipv4Mtu_ - kIpv4Overhead;
}

// Builds the uTP3 side and then starts the thread. The order matters: the handler needs the
// sockets, the context needs the handler, and the host must point to the context before a pipe can
// ask for it.
void UDPSocketManager::StartThreads(const SockAddr& address) {
    const bool ipv6 = listenSockets_.empty() ? address.family == SockAddr::kFamilyIPv6
                                             : listenSockets_.front()->GetAddress().family == SockAddr::kFamilyIPv6;
    const uint32_t payload = UdpPayloadFor(ipv6);
    utp3Socket_.packetSize = static_cast<uint16_t>(payload);
    payload64_ = payload;
    payload32_ = payload;
    Net::GetGlobals().RaiseLargestUdpPayload(payload);

    utp3_ = std::make_shared<Utp3::Context>(utp3Context_, utp3Budget_.get(), multiportPorts_);
    // The handler borrows these as raw pointers. The sockets must outlive it, so StopThread
    // releases the handler before DestroySockets runs.
    std::vector<UdpSocket*> sockets;
    for (const auto& socket : listenSockets_) sockets.push_back(socket.get());
    for (const auto& socket : extraSockets_) sockets.push_back(socket.get());
    // The callback lets the handler end the loop's wait early through the wake channel instead of
    // leaving a datagram until the wait runs out.
    utp3Handler_ = std::make_unique<Utp3CtxHandler>(std::move(sockets), ringCapacity_, [this] { poll().Wake(); });
    utp3_->SetEventHandler(utp3Handler_.get());
    host_->utp3 = utp3_.get();
    host_->utp3Config = utp3Socket_;
    const bool enableUtp3 = enableUtp3_;
    // Pipes made once this returns find the events loop running.
    StartNetworkThread([this, enableUtp3] { EventsLoop(enableUtp3); }, true);
    WaitUntilStarted();
}

// ---- The network thread's loops

void UDPSocketManager::StartServiceMode() {
    // Runs the loop that serves timers and remaining pipes. It leaves eventsLoop_ false, so new
    // pipes are still refused.
    StartNetworkThread([this] { ServiceLoop(); });
    WaitUntilStarted();
}

void UDPSocketManager::ServiceLoop() {
    if (stopped()) return;
    do {
        ServicePass(kServiceWaitMillis);
        RunTimers(GetMonotonicMicros());
        // Pipes that outlived the events loop may still close their engine
        // connections.
        FlushDatagrams();
    } while (!stopped());
}

void UDPSocketManager::EventsLoop(bool enableUtp3) {
    // Set before MarkStarted, since StartThreads waits for that mark and its caller may create
    // pipes right after. A pipe made while the flag is false would be a FaultySocket.
    eventsLoop_.store(true, std::memory_order_release);
    MarkStarted();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const bool ipv4 = !listenSockets_.empty() && listenSockets_.front()->GetAddress().family == SockAddr::kFamilyIPv4;
    SetCurrentThreadName(ipv4 ? "udp4" : "udp6");
    try {
        const SockAddr local = listenSockets_.empty() ? SockAddr::MakeNone() : listenSockets_.front()->GetAddress();
        // Created and released on the network thread, on the normal way out and after an
        // exception, so it is gone before StopThread releases the context and the handler.
        utp3Listener_ = std::make_unique<Utp3Listener>(host_.get(), utp3Handler_.get(),
                                                       !listenSockets_.empty() && enableUtp3, local,
                                                       [this] { DrainForeignDatagrams(); });
        uint64_t last = GetMonotonicMicros();
        int64_t wanted = 0;
        while (!stopped()) {
            const uint64_t now = GetMonotonicMicros();
            // The wait counts from the start of the last round, so the time that round took is
            // subtracted. If 20000 microseconds were wanted and 5000 have passed, the loop waits
            // 15 ms; if nothing remains, it does not wait at all.
            const int64_t remaining = wanted - static_cast<int64_t>(now - last);
            if (remaining > 0)
                poll().WaitExternal(remaining < kShortWaitMicros ? 1 : static_cast<int>(remaining / 1000));
            if (poll().dirty()) poll().Compact();
            last = GetMonotonicMicros();
            wanted = RunRound(last);
            RunTimers(GetMonotonicMicros());
            FlushDatagrams();
        }
        utp3Listener_.reset();
    } catch (const std::exception& e) {
        // An exception ends only this loop. The flag is then cleared below, and later pipes fail
        // at once with SE_NET_PROTOCOL_DISABLED.
        LogPrint(LOG_NET, "UDP: UDPSocketManagerEventsLoop terminated, %S", e.what());
        utp3Listener_.reset();
    }
    // What the last run's closing connections sent leaves with its sockets.
    FlushDatagrams();
    eventsLoop_.store(false, std::memory_order_release);
}

// One pass over all the work; returns how many microseconds after its start the next pass is due.
// Tasks queued by other threads run first, so what they write can leave in the same round.
int64_t UDPSocketManager::RunRound(uint64_t now) {
    RunCrossThreadTasks();
    const bool wrote = FlushWrites();
    const bool keptWrites = pendingBatchCount() != 0;
    // Before the time-out checks, so that an acknowledgement already received counts before an
    // engine decides that a packet was lost.
    DrainForeignDatagrams();
    const int u3 = utp3_ ? utp3_->CheckTimeoutsAt(static_cast<int64_t>(now)) : kUtp3IdlePass;
    const size_t u2 = UTP2_CheckTimeouts(utp2_);
    if (UTP_CheckTimeouts(utp_) != 0) UTP_IssueDeferredAcks(utp_);
    RunDeferred(0);
    int64_t next;
    // With writes left over, the next round follows at once if this one got something out, and
    // after 1 ms if it did not, which keeps a blocked write from spinning the loop. Otherwise
    // uTP3's answer holds, except that a nonzero uTP2 result shortens an idle 20 ms to 1 ms.
    if (keptWrites)
        next = wrote ? 0 : 1;
    else
        next = (u3 == kUtp3IdlePass && u2 != 0) ? 1 : u3;
    // Packets kept back for their rate go at the next entry.
    if (UTP_PacedSockets(utp_) != 0 && next > 1) next = 1;
    // Milliseconds to microseconds: an idle pass of 20 becomes 20000.
    return next * 1000;
}

void UDPSocketManager::DrainForeignDatagrams() {
    size_t taken = 0;
    if (!utp3Handler_) return;
    utp3Handler_->DrainForeign([this, &taken](const SockAddr& source, const SockAddr& destination,
                                              std::span<const uint8_t> bytes) {
        // A long drain acknowledges as it goes: the sender's window opens
        // while the rest is still being delivered, instead of at the end.
        if (++taken % kAckEveryDatagrams == 0) {
            UTP_IssueDeferredAcks(utp_);
            // The acknowledgements only went into the batch, so without this flush they would
            // still wait for the end of the round.
            FlushDatagrams();
        }
        sockaddr_storage from;
        const socklen_t fromLength = source.ToNative(&from);
        const sockaddr* fromNative = reinterpret_cast<const sockaddr*>(&from);
        // uTP2 is asked first, and a nonzero answer means it took the datagram. Only what it
        // leaves goes on to uTP, which is also told the address the datagram was sent to.
        if (UTP2_ProcessUdp(utp2_, bytes.data(), bytes.size(), fromNative, fromLength) != 0) return;
        sockaddr_storage to;
        const socklen_t toLength = destination.ToNative(&to);
        UTP_ProcessUdp(utp_, bytes.data(), bytes.size(), fromNative, fromLength, reinterpret_cast<const sockaddr*>(&to),
                       toLength);
    });
}

// ---- Pipes

DataPipe* UDPSocketManager::CreatePipe(TRANSPORT transport, const SockAddr& address, const Quota::Links& links,
                                       bool service) {
    if (!IsUdpTransport(transport) || transport == PROXY_UTP3) AssertFailed(kUdpSource, kLineUnknownTransport, 0);
    // The caller always gets a pipe and never null; without the events loop the failure reaches it
    // as an error once the stack is set up.
    if (!EventsLoopRunning()) return new FaultySocket(this, address, transport);
    switch (transport) {
        case uTP3:
            return new UTP3SocketWrapper(host_.get(), address, links, service);
        case uTP2:
            return new UTP2SocketWrapper(host_.get(), address, links, service);
        default:
            return new UTPSocketWrapper(host_.get(), address, links, service);
    }
}

void UDPSocketManager::StopListening() {
    // On the network thread the wait below would never end, because the queued task runs on that
    // same thread.
    if (!inLoop() || IsNetworkThread()) return;
    std::promise<void> done;
    std::future<void> waited = done.get_future();
    // Runs on the network thread because the engines are used there without a lock. It captures
    // done by reference, so this function must not return before the task has run. Only new
    // connections are refused; the read, error and state callbacks stay in place for existing
    // ones.
    QueueNT([this, &done] {
        UTP_SetCallback(utp_, UTP_ON_ACCEPT, nullptr);
        UTP2_SetCallback(utp2_, UTP2_ON_ACCEPT, nullptr);
        if (utp3Listener_) utp3Listener_->CloseListener();
        done.set_value();
    });
    // Ends the loop's current wait, so the caller does not sit through the rest of it.
    poll().Wake();
    waited.wait();
}

int UDPSocketManager::GetPort() const {
    std::lock_guard<std::mutex> hold(socketLock_);
    if (listenSockets_.empty() || listenSockets_.front()->fd() == -1) return -1;
    return listenSockets_.front()->GetLocalAddress().port;
}

// ---- Sending for uTP and uTP2 (network thread)

int UDPSocketManager::SendDatagram(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length,
                                   uint32_t flags, Quota::Ticket* upload) {
    // Without a listen socket nothing is sent; 0 is neither an error nor a count of bytes.
    if (listenSockets_.empty()) return 0;
    // Too little quota looks to the caller just like a full socket, -1 with EAGAIN, so
    // OnUtp2SendTo handles both in one way.
    if (upload != nullptr && upload->Available() < length) {
        errno = EAGAIN;
        return -1;
    }
    iovec part{const_cast<uint8_t*>(data), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = toLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Per datagram only: the send threads of uTP3 share the socket, so a
    // socket option switched on around one send could reach their datagrams.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    if ((flags & kSendDontFragment) != 0 && IsIpv6Native(to)) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_DONTFRAG;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int on = 1;
        std::memcpy(CMSG_DATA(header), &on, sizeof on);
    }
    const ssize_t sent = ::sendmsg(listenSockets_.front()->fd(), &message, MSG_NOSIGNAL);
    // Charged only after the system took the datagram, so a failed send uses up no quota.
    if (upload != nullptr && sent != -1) upload->Consume(length);
    return static_cast<int>(sent);
}

int UDPSocketManager::QueueDatagram(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length,
                                    uint32_t flags) {
    if (listenSockets_.empty()) return 0;
    // The datagram leaves with a later FlushDatagrams, so the length returned below means queued
    // and not sent. Errors of the real send do not reach the engine through this result.
    sendBatch_->Add(listenSockets_.front()->fd(), to, toLength, data, length, (flags & kSendDontFragment) != 0);
    return static_cast<int>(length);
}

void UDPSocketManager::FlushDatagrams() {
    if (!sendBatch_->empty() && !listenSockets_.empty()) sendBatch_->Flush(listenSockets_.front()->fd());
}

uint64_t UDPSocketManager::OnSendTo(utp_callback_arguments* args) {
    // No ticket here: the pipe charged the payload when it wrote it into the
    // engine, within the ticket's credit, as a TCP pipe charges what it
    // writes. The engine resends nothing before its time-outs, so a datagram
    // refused here was a loss: a refused connection request (a new ticket
    // has no credit until the quota thread's next tick) cost the 3-second
    // connect time-out, a refused data packet a halved window.
    const int result = ManagerOf(args->context)->QueueDatagram(args->address, args->address_len, args->buf, args->len,
                                                               args->flags);
    return static_cast<uint64_t>(static_cast<int64_t>(result));
}

uint64_t UDPSocketManager::OnUtp2SendTo(utp2_callback_arguments* args) {
    UDPSocketManager* self = ManagerOf2(args->context);
    // An engine socket may have no wrapper attached; its datagrams are then sent without a quota
    // check.
    const auto* wrapper = static_cast<const UTP2SocketWrapper*>(UTP2_GetUserdata(args->socket));
    Quota::Ticket* ticket = wrapper != nullptr ? wrapper->tickets().first : nullptr;
    const int result = self->SendDatagram(args->address, args->address_len, args->buf, args->len, 0, ticket);
    const int error = errno;
    args->status = result > 0 ? UTP2_SEND_OK : (error == EAGAIN ? UTP2_SEND_WOULD_BLOCK : UTP2_SEND_FAILED);
    // Widened through a signed type, so -1 arrives as a value with all 64 bits set and not as
    // 4294967295.
    return static_cast<uint64_t>(static_cast<int64_t>(result));
}

uint64_t UDPSocketManager::OnUtpGetMtu(utp_callback_arguments* args) {
    // The size follows the family of the peer's address, not that of the listen socket.
    return ManagerOf(args->context)->UdpPayloadFor(IsIpv6Native(args->address));
}

uint64_t UDPSocketManager::OnUtp2GetMtu(utp2_callback_arguments* args) {
    return ManagerOf2(args->context)->UdpPayloadFor(IsIpv6Native(args->address));
}

uint64_t UDPSocketManager::OnUtp2Log(utp2_callback_arguments* args) {
    LogPrint(LOG_NET, "UDP: [UTP2]: %S", reinterpret_cast<const char*>(args->buf));
    return 0;
}

// ---- Stopping and the per-second work

bool UDPSocketManager::StopThread() {
    // The thread has to end before anything below is released, since its loop uses the context and
    // the handler without a lock.
    const bool stoppedThread = ConnectionPool::Stop();
    if (stoppedThread) {
        std::lock_guard<std::mutex> hold(socketLock_);
        if (!listenSockets_.empty()) {
            const SockAddr local = listenSockets_.front()->GetLocalAddress();
            LogPrint(LOG_NET, "UDP: Stopped UDP threads for %A", &local);
        }
    }
    // The listener of the last run is gone with the loop; the context goes
    // after its handler's threads were joined there.
    host_->utp3 = nullptr;
    // Before the handler, because the context was given a raw pointer to it in StartThreads.
    utp3_.reset();
    utp3Handler_.reset();
    return stoppedThread;
}

// The listen sockets stay open, so the remaining pipes can still send their closing datagrams from
// the service loop. StopAsync closes the sockets as well.
bool UDPSocketManager::Stop() {
    const bool stoppedThread = StopThread();
    ServeRemainingPipes();
    return stoppedThread;
}

void UDPSocketManager::ServeRemainingPipes() {
    // Pipes still open need a network thread to finish on. With none left, no thread is started.
    if (pipeCount() != 0) StartServiceMode();
}

void UDPSocketManager::StopAndDrain() {
    StopThread();
    if (utp3Handler_) utp3Handler_->DrainForeign([](const SockAddr&, const SockAddr&, std::span<const uint8_t>) {});
}

void UDPSocketManager::StopAsync() {
    StopAndDrain();
    // Closed before the service loop starts again, so what uTP pipes send from then on is no
    // longer put in the batch: QueueDatagram returns 0 without a socket.
    DestroySockets();
    ServeRemainingPipes();
}

void UDPSocketManager::TrimArena(int64_t second) {
    if (utp3_) {
        utp3_->TickSockets();
        if (utp3Listener_) utp3Listener_->LogStatus();
    }
    // The pool's own trim runs at most once for each value of second: after a call with 100,
    // further calls with 100 skip it and 101 runs it again. The uTP3 work above is done on every
    // call.
    if (second >= nextTrim_) {
        ConnectionPool::TrimArena(second);
        nextTrim_ = second + 1;
    }
    const uint64_t limit = Net::GetGlobals().GetUdpPayloadLimit();
    // Computed from packetSize each time and not from the previous result, so the payload rises
    // again when the limit does. With a packet size of 1472, a limit of 1400 gives 1400 and a
    // limit of 9000 gives 1472.
    payload64_ = std::min<uint64_t>(limit, utp3Socket_.packetSize);
    payload32_ = static_cast<uint32_t>(payload64_);
}
