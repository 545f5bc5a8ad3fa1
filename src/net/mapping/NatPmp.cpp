/*
 * Runs the NAT-PMP exchange from a counter: step_ counts down across UpdateInServiceThread calls,
 * and its value decides whether to release, request, wait or close the socket. Requests leave
 * through SendToGateway on the socket OpenSocket made; the poll loop has ReadDatagrams fetch the
 * replies, and OnAnswer checks them and stores ports and address. step_, port_ and socket_ have no
 * lock, so a change from another thread has to be queued on the pool, as MapPort and Close do.
 */
#include "net/mapping/NatPmp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "net/ConnectionPool.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/SocketOptions.h"
#include "net/mapping/UdpSocketDataPipe.h"
#include "net/util/LocalAddresses.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace {

// An answer carries the request's opcode plus 128: 128 for the address, 129 for a UDP mapping, 130
// for a TCP one.
constexpr uint8_t kNatPmpOpAddress = 0;
constexpr uint8_t kNatPmpOpUdp = 1;
constexpr uint8_t kNatPmpOpTcp = 2;
constexpr uint8_t kNatPmpAnswerBit = 128;
// Long enough to read opcode and result code; OnAnswer checks the exact length again per kind of
// answer.
constexpr size_t kNatPmpShortest = 9;

// Code 0 means success and is not passed in: OnAnswer calls this for nonzero results.
const char* NatPmpResultText(unsigned code) {
    switch (code) {
        case 1:
            return "Unsupported Version";
        case 2:
            return "Not Authorized/Refused (e.g. box supports mapping, but user has turned feature off)";
        case 3:
            return "Network Failure (e.g. NAT box itself has not obtained a DHCP lease)";
        case 4:
            return "Out of resources (NAT box cannot create any more mappings at this time)";
        case 5:
            return "Unsupported opcode";
        default:
            return "Unknown result code (NAT-PMP protocol violation?)";
    }
}

}  // namespace

// ---- NatPmpUdpSocket

int NatPmpUdpSocket::Bind(const SockAddr& address) {
    sockaddr_storage native{};
    const uint32_t length = address.ToNative(&native);
    // The system is not asked in this case, so the error number is set by hand for Setup's log
    // line and the pipe's error state.
    if (length == 0) {
        lastError_ = EAFNOSUPPORT;
        return -1;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        lastError_ = errno;
        return -1;
    }
    return 0;
}

// The sharing option has to be set before the bind to count for it. After a failure the pipe's
// constructor copies lastError_ into its error state.
bool NatPmpUdpSocket::Setup(NatPmp* client, const SockAddr& bindAddress) {
    client_ = client;
    if (!Create(SockAddr::kFamilyIPv4, SOCK_DGRAM, 0)) return false;
    // Exclusive: no other process may share the port and read the answers.
    if (!SetReuseAddr(fd_, &lastError_, true, PortSharing::kExclusive)) return false;
    // Without a bound port the gateway's answers go to a port nobody reads.
    if (Bind(bindAddress) != 0) {
        LogPrint(LOG_MAPPING, "NAT-PMP: Unable to bind to %A: %d", &bindAddress, lastError_);
        return false;
    }
    return true;
}

void NatPmpUdpSocket::ReadDatagrams() {
    uint8_t buffer[NatPmp::kMaxDatagram + 1];
    // Reads until an error other than the two below, so the descriptor must not block once it is
    // empty.
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = ::recvfrom(fd_, buffer, NatPmp::kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
        if (got < 0) {
            if (errno == EMSGSIZE || errno == ECONNRESET) continue;
            return;
        }
        // got is at most 2047, so the terminator fits in the extra byte.
        buffer[got] = 0;
        client_->OnAnswer(SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&from)), buffer,
                          static_cast<size_t>(got));
    }
}

// ---- NatPmp

NatPmp::NatPmp(NatPmpEnvironment environment) : env_(std::move(environment)) {
    // With these defaults the three callbacks can be called untested, though pool may still return
    // null. externalAddress may stay empty and is tested in OnAnswer.
    if (!env_.pool) env_.pool = []() -> ConnectionPool* { return Net::FindServicePool(); };
    if (!env_.localIPv4) env_.localIPv4 = [] { return GetLocalIPv4(); };
    if (!env_.netmaskOf) env_.netmaskOf = [](uint32_t ip) { return GetNetmaskOfIPv4(ip); };
}

NatPmp::~NatPmp() = default;

// Bytes 2 and 3 stay zero. TCP port 6881 (0x1AE1) for 3600 seconds (0x0E10) gives 00 02 00 00 1A
// E1 1A E1 00 00 0E 10.
std::array<uint8_t, 12> NatPmp::MappingRequest(bool tcp, uint16_t port, uint32_t lifetime) {
    std::array<uint8_t, 12> request{0, tcp ? kNatPmpOpTcp : kNatPmpOpUdp};
    ByteOrder::StoreBE16(request.data() + 4, port);  // internal port
    ByteOrder::StoreBE16(request.data() + 6, port);  // suggested external port
    ByteOrder::StoreBE32(request.data() + 8, lifetime);
    return request;
}

// In host order: 0x0A000625 with mask 0xFFFFFC00 gives network 0x0A000400 and gateway 0x0A000401.
uint32_t NatPmp::GatewayGuess(uint32_t localIPv4, uint32_t netmask) { return (localIPv4 & netmask) | 1; }

ConnectionPool* NatPmp::Pool() const { return env_.pool(); }

uint32_t NatPmp::OwnAddress() const { return configured_ != 0 ? configured_ : env_.localIPv4(); }

// Worked out anew on each call from the machine's own address, not from configured_. After a move
// to another network, late answers from the former gateway fail OnAnswer's source check.
uint32_t NatPmp::Gateway() const {
    const uint32_t local = env_.localIPv4();
    return GatewayGuess(local, env_.netmaskOf(local));
}

void NatPmp::MapPort(uint32_t configuredIPv4, uint16_t port) {
    ConnectionPool* pool = Pool();
    if (pool == nullptr) return;
    pool->QueueNT([this, configuredIPv4, port] {
        configured_ = configuredIPv4;
        port_ = port;
        // The next step releases, and the one after it maps.
        step_ = -1;
        requested_.store(true, std::memory_order_release);
    });
}

void NatPmp::Close() {
    ConnectionPool* pool = Pool();
    if (pool == nullptr) return;
    // step_ is left alone, so the next mapping step opens a new socket.
    pool->QueueNT([this] { DropSocket(); });
}

void NatPmp::DropSocket() { socket_.reset(); }

bool NatPmp::OpenSocket() {
    if (socket_) return true;
    ConnectionPool* pool = Pool();
    if (pool == nullptr || pool->paused()) return false;
    auto* pipe = new NatPmpUdpPipe(pool, this, SockAddr::FromIPv4(OwnAddress(), env_.bindPort));
    const std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(pipe);
    // Shares the owner's reference count while pointing at the concrete type, so socket() can be
    // reached without a cast.
    std::shared_ptr<NatPmpUdpPipe> held(owner, pipe);
    // The constructor has already tried to create and bind the socket. On failure both pointers
    // are released here and socket_ stays empty, so the next call tries again.
    if (pipe->state() >= DataPipe::kError) return false;
    socket_ = std::move(held);
    pipe->StackInitialized();
    return true;
}

// Needs an open socket_, so callers test OpenSocket first. The gateway comes in host order and is
// converted here.
long NatPmp::SendToGateway(uint32_t gateway, const uint8_t* data, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(env_.gatewayPort);
    to.sin_addr.s_addr = htonl(gateway);
    return ::sendto(socket_->socket().fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to));
}

// Lifetime 0 asks for removal instead of a lease; with port 0 as well, NAT-PMP takes it as removal
// of all this machine's mappings for that protocol.
void NatPmp::SendMappingPair(uint32_t gateway, uint32_t lifetime) {
    const std::array<uint8_t, 12> tcp = MappingRequest(true, port_, lifetime);
    if (SendToGateway(gateway, tcp.data(), tcp.size()) <= 0) return;
    const std::array<uint8_t, 12> udp = MappingRequest(false, port_, lifetime);
    SendToGateway(gateway, udp.data(), udp.size());
}

// After MapPort, step -1 releases and step 0 maps and sets 2520. Steps 2520 to 2511 leave the
// socket open for answers, 2510 to 1 keep it closed, and 0 maps again.
void NatPmp::UpdateInServiceThread() {
    const int c = step_;
    if (c == -1) {
        const uint32_t gateway = Gateway();
        DropSocket();
        // When the guessed gateway is this machine's own address, there is no other box to ask.
        if (OpenSocket() && gateway != OwnAddress()) {
            SendMappingPair(gateway, 0);
            mappedTcp_.store(0, std::memory_order_release);
            mappedUdp_.store(0, std::memory_order_release);
        }
        step_ = 0;
        return;
    }
    // Nothing to map: step_ stays 0 and later calls end here until MapPort queues another port.
    if (port_ == 0) {
        requested_.store(false, std::memory_order_release);
        return;
    }
    step_ = c - 1;
    if (c > kRenewSteps - kAnswerSteps) return;
    if (c >= 1) {
        // First reached at 2510, after the ten waiting steps. The message appears at most once per
        // MapPort, because requested_ is cleared right below and renewals do not set it.
        if (mappedTcp_.load(std::memory_order_acquire) == 0 && requested_.load(std::memory_order_acquire))
            LogPrint(LOG_MAPPING, "NAT-PMP: Unable to map port with NAT-PMP.");
        requested_.store(false, std::memory_order_release);
        DropSocket();
        return;
    }
    const uint32_t gateway = Gateway();
    step_ = kRenewSteps;
    if (OpenSocket() && gateway != OwnAddress()) {
        SendMappingPair(gateway, kLifetime);
        const uint8_t address[2] = {0, kNatPmpOpAddress};
        SendToGateway(gateway, address, sizeof(address));
    }
}

void NatPmp::OnAnswer(const SockAddr& source, const uint8_t* data, size_t length) {
    // Any host of the network could claim to be the gateway otherwise.
    if (!source.IsIPv4() || source.GetIPv4() != Gateway() || source.port != env_.gatewayPort) return;
    if (length < kNatPmpShortest) return;
    const unsigned result = ByteOrder::LoadBE16(data + 2);
    if (result != 0) {
        LogPrint(LOG_MAPPING, "NAT-PMP: error: %S", NatPmpResultText(result));
        return;
    }
    const uint8_t op = data[1];
    if (op < kNatPmpAnswerBit) LogPrint(LOG_MAPPING, "NAT-PMP: error: Invalid response op");
    if (op == kNatPmpAnswerBit + kNatPmpOpUdp || op == kNatPmpAnswerBit + kNatPmpOpTcp) {
        // The reads below reach byte 15, so any other length is dropped before them.
        if (length != 16) return;
        const bool tcp = op == kNatPmpAnswerBit + kNatPmpOpTcp;
        const uint16_t internal = ByteOrder::LoadBE16(data + 8);
        // The gateway may grant another port than the suggested one; this is the port
        // GetMappedPort reports.
        const uint16_t external = ByteOrder::LoadBE16(data + 10);
        const uint32_t lifetime = ByteOrder::LoadBE32(data + 12);
        (tcp ? mappedTcp_ : mappedUdp_).store(external, std::memory_order_release);
        if (lifetime != 0)
            LogPrintMasked(LOG_MAPPING, "NAT-PMP: %S %S port %d -> %I:%d", "Mapped", tcp ? "TCP" : "UDP",
                           int(external), unsigned(OwnAddress()), int(internal));
    } else if (op == kNatPmpAnswerBit + kNatPmpOpAddress) {
        if (length != 12 && length != 16) return;
        const uint32_t address = ByteOrder::LoadBE32(data + 8);
        externalAddress_.store(address, std::memory_order_release);
        LogPrintMasked(LOG_MAPPING, "NAT-PMP: Got external IP: %I", unsigned(address));
        // Runs for each accepted address answer, so renewals report an unchanged address again.
        if (env_.externalAddress) env_.externalAddress(SockAddr::FromIPv4(address, 0));
    } else {
        LogPrint(LOG_MAPPING, "NAT-PMP: error: Unknown response op");
    }
}
