/*
 * Sends and receives LAN discovery datagrams over IPv4 and IPv6 multicast and IPv4 broadcast.
 * LANDiscovery holds up to one listening socket per IP family on a fixed port, plus sending
 * sockets bound to interface addresses, each wrapped in a DatagramSocketPipe for the service pool
 * to poll. InitNT builds this set from the mode bits and FreeNT drops it; a mode change on open
 * sockets does both in turn. Functions ending in NT belong on the pool's network thread, which
 * guards the socket members in place of a lock. Received packets go from ReadPackets to the core
 * link.
 */
#include "net/LANDiscovery.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/NetCoreLink.h"
#include "net/SocketOptions.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/util/InterfaceBindings.h"
#include "net/util/NetworkInterfaces.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int kUnicastTtl = 255;
// Each router takes one off the count and discards the packet at zero, so a multicast datagram
// crosses at most two routers.
constexpr int kMulticastTtl = 3;

bool SetOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

// The address texts carry no port, so the discovery port is filled in here and the result can be
// used directly as a send destination.
SockAddr ParseConstant(const char* text) {
    SockAddr address = SockAddr::Parse(text);
    address.port = LANDiscovery::kPort;
    return address;
}

// The IPv4 wildcard, the "nothing" value of a destination.
SockAddr Wildcard() { return SockAddr::MakeAny(false); }

bool IsAllZero(const SockAddr& address) {
    if (address.IsIPv4()) return address.GetIPv4() == 0;
    static const uint8_t kZero[16] = {};
    return std::memcmp(address.addr, kZero, sizeof(kZero)) == 0;
}

in_addr IPv4Of(const SockAddr& address) {
    in_addr out{};
    out.s_addr = htonl(address.GetIPv4());
    return out;
}

// A plain pointer: never destroyed by static destruction, which may already
// have taken the service pool it waits for.
std::mutex g_instanceLock;
LANDiscovery* g_instance = nullptr;

}  // namespace

// ---- DatagramSocket

bool DatagramSocket::Setup() {
    int error = 0;
    // The discovery port is shared with other agents on this host.
    if (!SetReuseAddr(fd_, &error, true, PortSharing::kShared)) {
        LogPrint(LOG_NET, "%S::%S SetReuseAddr() failed for %A: %d", ClassName(), "Setup", &address_, error);
        return false;
    }
    return UdpSocket::Setup();
}

// Throws because the constructors of both socket classes call it and have no return value;
// CreateSocketNT catches the exception and returns a null pipe.
void DatagramSocket::CreateAndBind(const SockAddr& bindAddress) {
    if (!MakeSocket(bindAddress) || Bind(bindAddress) != 0) throw std::runtime_error("bind failed");
}

bool DatagramSocket::Send(const void* bytes, size_t length) { return SendTo(bytes, length, defaultDestination_); }

// IPv6 has no broadcast, so DatagramSocketV6 inherits this no-op and the one below. Reporting
// success lets callers broadcast over a mixed list of sockets without asking for the family.
bool DatagramSocket::SendBroadcast(const void*, size_t) { return true; }

bool DatagramSocket::EnableBroadcast() { return true; }

bool DatagramSocket::SendTo(const void* bytes, size_t length, const SockAddr& destination) {
    const ssize_t sent = UdpSocket::SendTo(destination, bytes, length, 0);
    // A datagram sent short counts as a failure, just like an error return.
    if (sent >= 0 && static_cast<size_t>(sent) >= length) return true;
    LogPrint(LOG_NET, "%S::%S failed to send packet to %A: %d", ClassName(), "Send", &destination, errno);
    return false;
}

// One wakeup drains the socket: the loop goes on until RecvFromTo returns zero or less, and then
// keeps errno for later inspection.
void DatagramSocket::ReadPackets() {
    uint8_t buffer[kMaxDatagram];
    for (;;) {
        SockAddr source;
        SockAddr destination;
        const int length = RecvFromTo(&source, &destination, buffer, sizeof(buffer));
        if (length <= 0) {
            lastError_ = errno;
            return;
        }
        // The port listens on every address: only LAN peers may reach the core.
        if (!Net::IsLanAddress(source)) continue;
        // The buffer is reused for the next datagram, so the link must copy whatever it keeps
        // beyond this call. Without a link the packet is dropped, but reading goes on so that the
        // socket still drains.
        if (NetCoreLink* link = Net::GetCoreLink())
            link->OnUdpPacket(source, destination, static_cast<uint64_t>(fd_), buffer, static_cast<size_t>(length));
    }
}

// ---- DatagramSocketV4

DatagramSocketV4::DatagramSocketV4(const SockAddr& bindAddress, const SockAddr& multicast, const SockAddr& broadcast)
    : DatagramSocket(multicast), broadcast_(broadcast) {
    CreateAndBind(bindAddress);
}

bool DatagramSocketV4::SendBroadcast(const void* bytes, size_t length) {
    // A broadcast has nobody to reach from a loopback address, so it is skipped and reported as
    // sent.
    if (GetAddress().IsLoopback()) return true;
    return SendTo(bytes, length, broadcast_);
}

bool DatagramSocketV4::EnableBroadcast() { return SetOption(fd_, SOL_SOCKET, SO_BROADCAST, 1); }

// Called on the listening socket once for each joined interface, since a membership holds for one
// interface. The group is the socket's default destination, so the socket must have been created
// in multicast mode.
bool DatagramSocketV4::AddMulticastMembership(const SockAddr& interfaceAddress, bool loop) {
    const SockAddr& group = GetDefaultDestination();
    LogPrint(LOG_NET, "Joining to the multicast group %A on interface %a", &group, &interfaceAddress);
    ip_mreq request{};
    request.imr_multiaddr = IPv4Of(group);
    request.imr_interface = IPv4Of(interfaceAddress);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        LogPrint(LOG_NET, "%S::%S failed to set IP_ADD_MEMBERSHIP for %A: %d", ClassName(), "AddMulticastMembership",
                 &group, errno);
        return false;
    }
    // This option traditionally takes a single byte, so it does not go through SetOption, which
    // passes an int.
    const unsigned char on = loop ? 1 : 0;
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)) != 0) {
        LogPrint(LOG_NET, "%S::%S failed to set IP_MULTICAST_LOOP for %A: %d", ClassName(), "AddMulticastMembership",
                 &group, errno);
        return false;
    }
    return true;
}

// Binding to an address does not by itself choose where multicast leaves, so the interface is set
// explicitly. The remaining options are applied in order and the first failure ends the call,
// leaving the earlier ones in force.
bool DatagramSocketV4::SetOutgoingMulticastInterface(const SockAddr& interfaceAddress) {
    static constexpr const char* kName = "SetOutgoingMulticastInterface";
    // Nothing is read on a sending socket.
    SetOption(fd_, SOL_SOCKET, SO_RCVBUF, 1);
    const in_addr local = IPv4Of(interfaceAddress);
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0) {
        LogPrint(LOG_NET, "%S::%S failed to set IP_MULTICAST_IF: %d", ClassName(), kName, errno);
        return false;
    }
    if (!SetOption(fd_, IPPROTO_IP, IP_TTL, kUnicastTtl)) {
        LogPrint(LOG_NET, "%S::%S failed to set IP_TTL: %d", ClassName(), kName, errno);
        return false;
    }
    if (!SetOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTtl)) {
        LogPrint(LOG_NET, "%S::%S failed to set IP_MULTICAST_TTL: %d", ClassName(), kName, errno);
        return false;
    }
    return true;
}

// ---- DatagramSocketV6

DatagramSocketV6::DatagramSocketV6(const SockAddr& bindAddress, const SockAddr& multicast)
    : DatagramSocket(multicast) {
    CreateAndBind(bindAddress);
}

bool DatagramSocketV6::AddMulticastMembership(const SockAddr& interfaceAddress, bool loop) {
    const SockAddr& group = GetDefaultDestination();
    LogPrint(LOG_NET, "Joining to the multicast group %A on interface %a", &group, &interfaceAddress);
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.addr, sizeof(group.addr));
    // IPv6 names the interface by index rather than by address, hence the lookup. Index 0 in the
    // request would leave the choice to the kernel.
    request.ipv6mr_interface = GetInterfaceIndexByAddress(interfaceAddress);
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) != 0) {
        LogPrint(LOG_NET, "%S::%S failed to set IPV6_JOIN_GROUP for %A: %d", ClassName(), "AddMulticastMembership",
                 &group, errno);
        return false;
    }
    if (!SetOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop ? 1 : 0)) {
        LogPrint(LOG_NET, "%S::%S failed to set IPV6_MULTICAST_LOOP for %A: %d", ClassName(),
                 "AddMulticastMembership", &group, errno);
        return false;
    }
    return true;
}

bool DatagramSocketV6::SetOutgoingMulticastInterface(const SockAddr& interfaceAddress) {
    static constexpr const char* kName = "SetOutgoingMulticastInterface";
    // The kernel raises this tiny receive buffer to its own minimum. The result is ignored because
    // sending does not depend on it.
    SetOption(fd_, SOL_SOCKET, SO_RCVBUF, 1);
    if (!SetOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF,
                   static_cast<int>(GetInterfaceIndexByAddress(interfaceAddress)))) {
        LogPrint(LOG_NET, "%S::%S failed to set IPV6_MULTICAST_IF: %d", ClassName(), kName, errno);
        return false;
    }
    if (!SetOption(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kUnicastTtl)) {
        LogPrint(LOG_NET, "%S::%S failed to set IPV6_UNICAST_HOPS: %d", ClassName(), kName, errno);
        return false;
    }
    if (!SetOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kMulticastTtl)) {
        LogPrint(LOG_NET, "%S::%S failed to set IPV6_MULTICAST_HOPS: %d", ClassName(), kName, errno);
        return false;
    }
    return true;
}

// ---- DatagramSocketPipe

DatagramSocketPipe::DatagramSocketPipe(ConnectionPool* owner, std::unique_ptr<DatagramSocket> socket)
    : SocketDataPipe(owner, true), socket_(std::move(socket)) {
    // Reading is on from the start, which is what the listening sockets need; AddSendSocketNT
    // turns it off again for multicast senders.
    socket_->SetReadingEnabled(true);
}

DatagramSocketPipe::~DatagramSocketPipe() = default;

// Reapplies the reading flag to the poll entry in use, so a change takes effect without waiting
// for the loop to ask. With no entry there is nothing to update, and the next SetPollEntry reads
// the flag anyway.
void DatagramSocketPipe::UpdatePollEvents() {
    if (entry_ != nullptr) SetPollEntry(entry_);
}

void DatagramSocketPipe::SetPollEntry(pollfd* entry) {
    entry_ = entry;
    // A socket that is not read stays out of poll's view: a pending error
    // on it would otherwise wake the loop for nothing.
    entry->fd = socket_->IsReadingEnabled() ? socket_->fd() : -1;
    entry->events = POLLIN;
}

void DatagramSocketPipe::ClearPollEntry() {
    if (entry_ != nullptr) entry_->fd = -1;
    entry_ = nullptr;
    // SetPollEntry does not lift this flag, so an event the loop had already collected, or one
    // that comes later, no longer reaches the socket.
    detached_ = true;
}

void DatagramSocketPipe::OnPollEvents() {
    if (!detached_ && socket_->IsReadingEnabled()) socket_->ReadPackets();
}

// ---- LANDiscovery

const SockAddr& LANDiscovery::MulticastGroupV4() {
    // Parsed once, on first use; the language makes the initialisation of a local static
    // thread-safe.
    static const SockAddr group = ParseConstant("239.192.0.0");
    return group;
}

const SockAddr& LANDiscovery::MulticastGroupV6() {
    static const SockAddr group = ParseConstant("ff08::f:5f:1c:6f");
    return group;
}

const SockAddr& LANDiscovery::BroadcastDestination() {
    static const SockAddr destination = ParseConstant("255.255.255.255");
    return destination;
}

// The lock is held during construction, so concurrent first callers share one instance. The
// reference is valid until ReleaseInstance, so callers must not keep it past that point.
LANDiscovery& LANDiscovery::Instance() {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    if (g_instance == nullptr) g_instance = new LANDiscovery(&Net::GetServicePool());
    return *g_instance;
}

void LANDiscovery::ReleaseInstance() {
    LANDiscovery* released = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_instanceLock);
        std::swap(released, g_instance);
    }
    // Deleted outside the lock: the destructor can wait for the network thread, and a task there
    // that calls Instance would otherwise block on the lock for good.
    delete released;
}

LANDiscovery::LANDiscovery(ConnectionPool* pool)
    : multicastV4_(Wildcard()), multicastV6_(Wildcard()), broadcast_(Wildcard()), pool_(pool) {
    // Opening is left to the network thread. If no mode bit is set when the task runs, InitNT
    // returns without opening a socket.
    pool_->QueueNT([this] { InitNT(); });
}

LANDiscovery::~LANDiscovery() {
    // Waiting keeps this object alive until the network thread has dropped the sockets.
    RunAndWait([this] { FreeNT(); });
}

// Runs fn inline on the network thread, where waiting for a task queued to that same thread would
// never end, and on a stopped pool, where a queued task might not run. Otherwise it blocks until
// fn has finished, which is why callers may capture their locals by reference.
void LANDiscovery::RunAndWait(const std::function<void()>& fn) {
    if (pool_->IsNetworkThread() || pool_->stopped()) {
        fn();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    pool_->QueueNT([&fn, &done] {
        fn();
        done.set_value();
    });
    finished.wait();
}

void LANDiscovery::SendMulticast(ByteVector&& packet) {
    // The packet is moved into shared storage, so the queued task can be copied without copying
    // the bytes and owns them until it has run.
    auto bytes = std::make_shared<ByteVector>(std::move(packet));
    pool_->QueueNT([this, bytes] { AddModeAndSendNT(MODE_MULTICAST, *bytes); });
}

void LANDiscovery::SendBroadcast(ByteVector&& packet) {
    auto bytes = std::make_shared<ByteVector>(std::move(packet));
    pool_->QueueNT([this, bytes] { AddModeAndSendNT(MODE_BROADCAST, *bytes); });
}

// The first send of a kind also switches its mode on. With mode_ at 0, a multicast send sets the
// bit, InitNT opens the sockets and the packet goes out at once; the next one finds the bit set
// and goes straight to the loop. Open sockets are rebuilt because their destinations were fixed at
// creation, under the old mode.
void LANDiscovery::AddModeAndSendNT(ModeMask bit, const ByteVector& bytes) {
    const ModeMask before = mode_.fetch_or(bit, std::memory_order_acq_rel);
    if ((before | bit) != before) {
        if (initialised_) FreeNT();
        InitNT();
    }
    // A failed send is logged by the socket and does not keep the packet from the other
    // interfaces.
    for (const std::shared_ptr<DatagramSocketPipe>& pipe : sendSockets_) {
        if (bit == MODE_MULTICAST) {
            pipe->socket().Send(bytes.data(), bytes.size());
        } else {
            pipe->socket().SendBroadcast(bytes.data(), bytes.size());
        }
    }
}

void LANDiscovery::SetMode(ModeMask mask, bool start) {
    // The current mode is read inside the task rather than at the call, so each queued change
    // builds on the one run before it instead of overwriting it.
    pool_->QueueNT([this, mask, start] { ChangeModeNT(GetMode() | mask, start); });
}

void LANDiscovery::UnsetMode(ModeMask mask, bool start) {
    pool_->QueueNT([this, mask, start] { ChangeModeNT(GetMode() & ~mask, start); });
}

// An unchanged mode leaves the sockets alone. Open ones are rebuilt whatever start says; start
// matters only while nothing is initialised, where false just stores the mode. When the new mode
// is 0, FreeNT closes the sockets and InitNT returns early, so nothing stays open.
void LANDiscovery::ChangeModeNT(ModeMask mode, bool start) {
    const ModeMask before = mode_.exchange(mode, std::memory_order_acq_rel);
    if (before == mode) return;
    if (initialised_) {
        FreeNT();
        InitNT();
    } else if (start) {
        InitNT();
    }
}

void LANDiscovery::Free() {
    // The mode bits are kept, so a later InitNT opens sockets for the same modes.
    RunAndWait([this] { FreeNT(); });
}

// Calls both steps directly with no hop to another thread, so the caller must already be on the
// network thread, the one place where InitNT agrees to run.
void LANDiscovery::Reinit() {
    if (initialised_) FreeNT();
    InitNT();
}

void LANDiscovery::FreeNT() {
    initialised_ = false;
    listenV4_.reset();
    listenV6_.reset();
    sendSockets_.clear();
}

LANDiscovery::Sockets LANDiscovery::Describe() {
    Sockets out;
    // The socket members have no lock, so the snapshot is taken on the network thread; out is
    // complete once RunAndWait returns.
    RunAndWait([this, &out] {
        out.initialised = initialised_;
        out.listeningV4 = listenV4_ != nullptr;
        out.listeningV6 = listenV6_ != nullptr;
        for (const std::shared_ptr<DatagramSocketPipe>& pipe : sendSockets_)
            out.sendAddresses.push_back(pipe->socket().GetAddress());
    });
    return out;
}

void LANDiscovery::InitNT() {
    if (!pool_->IsNetworkThread()) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/FileSyncBroadcast"), 1, kAssertCode);
        return;
    }
    // A repeated call changes nothing; picking up new settings or interfaces takes FreeNT first.
    if (initialised_) return;
    const ModeMask mode = GetMode();
    if (mode == 0) return;
    const SockAddr bindAddress = Net::GetBindState().GetBindAddress();
    const std::string bindInterface = g_coreSettings.bind_interface != nullptr ? g_coreSettings.bind_interface : "";

    if ((mode & MODE_MULTICAST) != 0) {
        multicastV4_ = MulticastGroupV4();
        multicastV6_ = MulticastGroupV6();
    }
    if ((mode & MODE_BROADCAST) != 0) broadcast_ = BroadcastDestination();

    // A listener that cannot be opened is not fatal: the other family and the sending sockets are
    // still set up.
    if (g_coreSettings.net_disable_ipv4 == 0) {
        SockAddr any = SockAddr::MakeAny(false);
        any.port = kPort;
        listenV4_ = CreateSocketNT(any);
        if (!listenV4_)
            LogPrint(LOG_NET, "%S::%S can't initialize IPv4 listening socket - error: %d", "LANDiscovery", "InitNT",
                     errno);
    }
    if (g_coreSettings.net_disable_ipv6 == 0) {
        SockAddr any = SockAddr::MakeAny(true);
        any.port = kPort;
        listenV6_ = CreateSocketNT(any);
        if (!listenV6_)
            LogPrint(LOG_NET, "%S::%S can't initialize IPv6 listening socket - error: %d", "LANDiscovery", "InitNT",
                     errno);
    }

    // A configured interface together with a non-zero bind address confines discovery to that one.
    // It is wrapped in a NetworkInterface of its own so that JoinInterfaceNT can treat it like a
    // listed one; the wildcard is a filler for the netmask, which that method does not use. If
    // either setting is missing, the system's interfaces are listed instead.
    if (!bindInterface.empty() && !IsAllZero(bindAddress)) {
        NetworkInterface bound;
        bound.name = bindInterface;
        SockAddr address = bindAddress;
        address.port = 0;
        bound.addresses.emplace(address, SockAddr::MakeAny(!address.IsIPv4()));
        JoinInterfaceNT(bound);
        initialised_ = true;
        return;
    }
    for (const auto& [name, item] : ListNetworkInterfaces(0)) {
        LogPrint(LOG_NET, "Joining on interface %s", name.c_str());
        JoinInterfaceNT(item);
    }
    // Set even if some sockets failed to open, so the next send does not try to open them again.
    initialised_ = true;
}

// Uses at most one IPv4 and one IPv6 address of the interface, the first of each that qualifies.
// An interface with neither is passed over silently.
void LANDiscovery::JoinInterfaceNT(const NetworkInterface& item) {
    const SockAddr* ipv4 = nullptr;
    const SockAddr* ipv6 = nullptr;
    // 2001:0::/32: a Teredo tunnel never leads onto the LAN.
    static const uint8_t kTeredoPrefix[4] = {0x20, 0x01, 0x00, 0x00};
    for (const auto& [address, netmask] : item.addresses) {
        if (ipv4 == nullptr && address.IsIPv4() && address.IsLocal() && !address.IsIPv4LinkLocal()) ipv4 = &address;
        if (ipv6 == nullptr && address.family == SockAddr::kFamilyIPv6 && !address.IsIPv6LinkLocal() &&
            std::memcmp(address.addr, kTeredoPrefix, sizeof(kTeredoPrefix)) != 0)
            ipv6 = &address;
    }
    const ModeMask mode = GetMode();
    if (ipv4 != nullptr && g_coreSettings.net_disable_ipv4 == 0) {
        // The shared listener joins the group on this interface, while a separate socket bound to
        // the interface's address does the sending. Port 0 lets the kernel pick a free port for
        // it.
        if (listenV4_ && (mode & MODE_MULTICAST) != 0) listenV4_->socket().AddMulticastMembership(*ipv4, true);
        SockAddr bind = *ipv4;
        bind.port = 0;
        if (std::shared_ptr<DatagramSocketPipe> pipe = CreateSocketNT(bind)) AddSendSocketNT(std::move(pipe));
    }
    if (ipv6 != nullptr && g_coreSettings.net_disable_ipv6 == 0) {
        // No mode check is needed here: CreateSocketNT makes no IPv6 socket without multicast, so
        // an existing listener implies that the mode is on.
        if (listenV6_) listenV6_->socket().AddMulticastMembership(*ipv6, true);
        SockAddr bind = *ipv6;
        bind.port = 0;
        if (std::shared_ptr<DatagramSocketPipe> pipe = CreateSocketNT(bind)) AddSendSocketNT(std::move(pipe));
    }
}

// Returns null when the mode has no use for this address family, when the socket cannot be created
// or bound, and when the pool is paused, so callers must test the result.
std::shared_ptr<DatagramSocketPipe> LANDiscovery::CreateSocketNT(const SockAddr& bindAddress) {
    const ModeMask mode = GetMode();
    std::unique_ptr<DatagramSocket> socket;
    try {
        if (bindAddress.IsIPv4()) {
            if ((mode & (MODE_MULTICAST | MODE_BROADCAST)) == 0) return nullptr;
            // A destination whose mode is off is set to the wildcard. A broadcast-only socket thus
            // has the wildcard as its default destination, and sends go through SendBroadcast.
            socket = std::make_unique<DatagramSocketV4>(
                bindAddress, (mode & MODE_MULTICAST) != 0 ? MulticastGroupV4() : Wildcard(),
                (mode & MODE_BROADCAST) != 0 ? BroadcastDestination() : Wildcard());
        } else {
            if ((mode & MODE_MULTICAST) == 0) return nullptr;
            socket = std::make_unique<DatagramSocketV6>(bindAddress, MulticastGroupV6());
        }
    } catch (const std::runtime_error&) {
        return nullptr;
    }
    if (!pool_->IsNetworkThread()) ReportAssertFailure(QS_ASSERT_SOURCE("net/FileSyncBroadcast"), 2, kAssertCode);
    // The socket exists by now but has no pipe yet; returning lets the unique_ptr destroy it.
    if (pool_->paused()) return nullptr;
    auto* pipe = new DatagramSocketPipe(pool_, std::move(socket));
    const std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(pipe);
    // The aliasing constructor shares ownership with the DataPipe pointer while exposing the
    // derived type, so both keep the same object alive under one reference count.
    std::shared_ptr<DatagramSocketPipe> shared(owner, pipe);
    pipe->StackInitialized();
    return shared;
}

void LANDiscovery::AddSendSocketNT(std::shared_ptr<DatagramSocketPipe> pipe) {
    DatagramSocket& socket = pipe->socket();
    const ModeMask mode = GetMode();
    if ((mode & MODE_MULTICAST) != 0) {
        // Group traffic arrives at the listeners, so a multicast sender need not read.
        // UpdatePollEvents has to follow, or a poll entry already in use would keep watching the
        // socket. In broadcast-only mode reading stays on, and the socket also receives datagrams
        // sent to its own port.
        socket.SetReadingEnabled(false);
        pipe->UpdatePollEvents();
        // The result is not checked: the socket joins the sending list even if an option could not
        // be set.
        socket.SetOutgoingMulticastInterface(socket.GetAddress());
        if ((mode & MODE_BROADCAST) != 0) socket.EnableBroadcast();
    } else if ((mode & MODE_BROADCAST) != 0) {
        socket.EnableBroadcast();
    }
    sendSockets_.push_back(std::move(pipe));
}

bool LANDiscovery::IsPacketAllowedInMode(ModeMask mode, const SockAddr& destination) {
    const auto same = [&destination](const SockAddr& constant) {
        return std::memcmp(destination.addr, constant.addr, sizeof(destination.addr)) == 0;
    };
    if ((mode & (MODE_MULTICAST | MODE_BROADCAST)) == (MODE_MULTICAST | MODE_BROADCAST)) return true;
    if (same(MulticastGroupV4()) || same(MulticastGroupV6())) return (mode & MODE_MULTICAST) != 0;
    if (same(BroadcastDestination())) return (mode & MODE_BROADCAST) != 0;
    return true;
}

// The mode comes from the given settings and not from mode_, so a packet can be refused here
// although the sockets are open for its kind.
bool LANDiscovery::IsPacketAllowed(const TransferSettings& settings, const SockAddr& destination) {
    const int mode = settings.Get<int>(tsid::folder_defaults_lan_discovery_mode);
    return IsPacketAllowedInMode(static_cast<ModeMask>(mode), destination);
}
