/*
 * Opens, configures and binds a datagram descriptor, then moves datagrams through it with sendto
 * and recvmsg. The order is MakeSocket, buffer sizes if wanted, then Bind, which stores the
 * address and runs the virtual Setup before binding. Setup asks the system to attach the local
 * destination address to arriving datagrams as control data, and both receive calls parse it
 * through the same helper. The WrappedUdpSocket constructor runs the whole sequence and closes the
 * descriptor again when binding fails.
 */
#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/print/LogPrint.h"

namespace {

bool SetIntOption(int fd, int level, int option) {
    const int on = 1;
    return setsockopt(fd, level, option, &on, sizeof(on)) == 0;
}

// The first packet-information message's destination address, port 0; false
// when none came.
bool DestinationOf(msghdr& message, SockAddr* destination) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            // Copied out instead of read through a cast pointer, because CMSG_DATA does not
            // promise alignment for this structure.
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            *destination = SockAddr::FromBytes(info.ipi6_addr.s6_addr, 0);
            return true;
        }
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            // ipi_addr is the destination from the packet's header, in network byte order, hence
            // the ntohl.
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            *destination = SockAddr::FromIPv4(ntohl(info.ipi_addr.s_addr), 0);
            return true;
        }
    }
    return false;
}

// One recvmsg into the buffer with the source in `source` (kNativeAddressSize
// bytes); on a positive result the destination, if any, is in *destination.
ssize_t ReceiveOne(int fd, void* source, void* buffer, size_t capacity, SockAddr* destination, bool* found) {
    // Aligned because the CMSG macros read headers in place. The buffer puts 64 KiB on the stack
    // for each receive, so a reading thread needs a stack with that much to spare.
    alignas(cmsghdr) char control[UdpSocket::kControlBufferSize];
    iovec vector{buffer, capacity};
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = UdpSocket::kNativeAddressSize;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // recvmsg answers 0 for an empty datagram too, so such a datagram counts as not positive and
    // its control data is not parsed.
    const ssize_t result = ::recvmsg(fd, &message, 0);
    *found = result > 0 && DestinationOf(message, destination);
    return result;
}

}  // namespace

bool UdpSocket::MakeSocket(const SockAddr& address) {
    if (Create(address.family, SOCK_DGRAM, 0)) return true;
    // Logged before Close, which may overwrite errno.
    LogPrint(LOG_NET, "UDP: UDP make_socket failed %A: %d", &address, errno);
    Close();
    return false;
}

int UdpSocket::Bind(const SockAddr& address) {
    // Stored first because Setup chooses its options by address_.family. It stays stored when a
    // later step fails.
    address_ = address;
    if (!Setup()) return -1;
    if (Socket::Bind(address) != 0) {
        LogPrint(LOG_NET, "UDP: UDP port bind failed %A: %d", &address, lastError_);
        return -1;
    }
    // With port 0 the system picks the port at bind time; if it picks 50123, address_.port becomes
    // 50123.
    if (address_.port == 0) address_.port = GetLocalAddress().port;
    LogPrint(LOG_NET, "UDP: UDP: bound listening socket %d to IP %A", fd_, &address_);
    return 0;
}

bool UdpSocket::Setup() {
    if (address_.family == SockAddr::kFamilyIPv6) {
        // Has to happen before the bind, since the system refuses to change this option on a bound
        // socket. With it on, the socket takes no IPv4 traffic, and a separate IPv4 socket can use
        // the same port.
        if (!SetIntOption(fd_, IPPROTO_IPV6, IPV6_V6ONLY)) {
            LogPrint(LOG_NET, "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: %d", errno);
            return false;
        }
        // This option turns the delivery on; the control messages that then arrive carry the type
        // IPV6_PKTINFO, which is what DestinationOf looks for.
        if (!SetIntOption(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO)) {
            LogPrint(LOG_NET, "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_RECVPKTINFO) failed: %d", errno);
            return false;
        }
        return true;
    }
    if (address_.family == SockAddr::kFamilyIPv4) {
        if (!SetIntOption(fd_, IPPROTO_IP, IP_PKTINFO)) {
            LogPrint(LOG_NET, "UDP: UDP setsockopt(IPPROTO_IP, IP_PKTINFO) failed: %d", errno);
            return false;
        }
        return true;
    }
    LogPrint(LOG_NET, "UDP: Udp socket setup is failed: unknown address family");
    return false;
}

ssize_t UdpSocket::SendTo(const SockAddr& destination, const void* bytes, size_t length, int flags) {
    sockaddr_storage native{};
    const uint32_t nativeLength = destination.ToNative(&native);
    // MSG_NOSIGNAL turns a possible SIGPIPE, which would end the process by default, into an EPIPE
    // result.
    return ::sendto(fd_, bytes, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&native),
                    nativeLength);
}

ssize_t UdpSocket::SendToNative(const void* bytes, size_t length, int flags, const void* native,
                                uint32_t nativeLength) {
    return ::sendto(fd_, bytes, length, flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(native), nativeLength);
}

int UdpSocket::RecvFromTo(SockAddr* source, SockAddr* destination, void* buffer, size_t capacity) {
    alignas(sockaddr_storage) char native[kNativeAddressSize];
    SockAddr found = SockAddr::MakeNone();
    bool hasDestination = false;
    const ssize_t result = ReceiveOne(fd_, native, buffer, capacity, &found, &hasDestination);
    if (result <= 0) return static_cast<int>(result);
    *source = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(native));
    *destination = hasDestination ? found : SockAddr::MakeNone();
    return static_cast<int>(result);
}

long UdpSocket::RecvFromToNative(void* nativeSource, SockAddr* destination, uint16_t localPort, void* buffer,
                                 size_t capacity) {
    SockAddr found;
    bool hasDestination = false;
    const ssize_t result = ReceiveOne(fd_, nativeSource, buffer, capacity, &found, &hasDestination);
    // Without packet information the caller's destination keeps its former value, so a caller that
    // reuses the variable must reset it between datagrams.
    if (hasDestination) {
        found.port = localPort;
        *destination = found;
    }
    return static_cast<long>(result);
}

WrappedUdpSocket::WrappedUdpSocket(const SockAddr& address, bool reusePort, const TransferSettings& settings)
    : reusePort_(reusePort) {
    if (!MakeSocket(address)) return;
    // Sized before Bind, so the sizes are in place before the first datagram can arrive.
    ApplyUdpBufferSizes(*this, settings);
    // Bind calls Setup while this constructor runs, so it reaches WrappedUdpSocket::Setup; an
    // override in a class derived further would not be called here.
    if (Bind(address) != 0) {
        Close();
        // Bind stored the requested address before it failed, so the wildcard has to be put back.
        address_ = SockAddr::MakeAny(SockAddr::kIPv6Available);
    }
}

bool WrappedUdpSocket::Setup() {
    // Sharing works only if the option is set before the bind, which is why it belongs in Setup.
    if (reusePort_ && !SetIntOption(fd_, SOL_SOCKET, SO_REUSEPORT)) {
        // Kept aside because logging may change errno before the comparison below.
        const int error = errno;
        LogPrint(LOG_NET, "UDP: UDP setsockopt(SO_REUSEPORT/SO_REUSEADDR) failed: opt=%d err=%d", SO_REUSEPORT,
                 error);
        if (error != ENOPROTOOPT) return false;
    }
    return UdpSocket::Setup();
}

int GetUdpBufferSetting(const TransferSettings& settings, uint64_t oldId, uint64_t newId) {
    // An explicit new key always wins; an explicit old key only over the new key's default.
    const uint64_t id = !settings.IsOverridden(newId) && settings.IsOverridden(oldId) ? oldId : newId;
    return settings.Get<int>(id);
}

void ApplyUdpBufferSizes(Socket& socket, const TransferSettings& settings) {
    // The old key comes first and the new key second; swapped, the net_max_so keys would win over
    // the net_udp_so ones.
    const int sendSize = GetUdpBufferSetting(settings, tsid::net_max_so_sndbuf, tsid::net_udp_so_sndbuf);
    const int receiveSize = GetUdpBufferSetting(settings, tsid::net_max_so_rcvbuf, tsid::net_udp_so_rcvbuf);
    const bool overrideLimits = settings.Get<bool>(tsid::net_override_os_sockbuf_limit);
    socket.SetSocketBuffers(sendSize, receiveSize, Socket::kProtocolUdp, overrideLimits);
}
