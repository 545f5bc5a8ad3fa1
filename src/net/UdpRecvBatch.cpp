#include "net/UdpRecvBatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

// Packet information of either family and the train's segment size.
constexpr size_t kControlBytes = 128;
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) <= kControlBytes);

}  // namespace

UdpRecvBatch::UdpRecvBatch(size_t messages, size_t messageBytes)
    : messages_(messages == 0 ? 1 : messages), messageBytes_(messageBytes == 0 ? 1 : messageBytes) {}

bool UdpRecvBatch::EnableCoalescing(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void UdpRecvBatch::Allocate() {
    bytes_ = std::make_unique<uint8_t[]>(messages_ * messageBytes_);
    control_ = std::make_unique<uint8_t[]>(messages_ * kControlBytes + alignof(cmsghdr));
    headers_.resize(messages_);
    vectors_.resize(messages_);
    slots_.resize(messages_);
}

int UdpRecvBatch::Receive(int fd) {
    if (!bytes_) Allocate();
    count_ = message_ = offset_ = 0;
    auto* control = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(control_.get()) + alignof(cmsghdr) - 1) & ~(uintptr_t(alignof(cmsghdr)) - 1));
    for (size_t i = 0; i < messages_; ++i) {
        vectors_[i] = iovec{bytes_.get() + i * messageBytes_, messageBytes_};
        msghdr& m = headers_[i].msg_hdr;
        m.msg_name = &slots_[i].source;
        m.msg_namelen = sizeof slots_[i].source;
        m.msg_iov = &vectors_[i];
        m.msg_iovlen = 1;
        m.msg_control = control + i * kControlBytes;
        m.msg_controllen = kControlBytes;
        m.msg_flags = 0;
        headers_[i].msg_len = 0;
    }
    int got = -1;
    do {
        got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(messages_), MSG_DONTWAIT, nullptr);
    } while (got < 0 && (errno == EINTR || errno == ECONNREFUSED));
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < got; ++i) {
        msghdr& m = headers_[i].msg_hdr;
        Slot& slot = slots_[i];
        slot.destination = SockAddr::MakeNone();
        slot.segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) slot.segment = size_t(size);
            } else if (slot.destination.family != SockAddr::kFamilyNone) {
                continue;  // the first packet information counts
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                slot.destination = SockAddr::FromBytes(info.ipi6_addr.s6_addr, 0);
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                slot.destination = SockAddr::FromIPv4(ntohl(info.ipi_addr.s_addr), 0);
            }
        }
        if ((m.msg_flags & MSG_TRUNC) != 0) {
            ++truncated_;
            headers_[i].msg_len = 0;
            slot.segment = 1;  // an empty train: nothing to hand out
        }
    }
    count_ = size_t(got);
    return got;
}

bool UdpRecvBatch::Next(Datagram* out) {
    while (message_ < count_) {
        const mmsghdr& header = headers_[message_];
        const Slot& slot = slots_[message_];
        const size_t length = header.msg_len;
        if (offset_ < length || (offset_ == 0 && slot.segment == 0)) {
            const size_t piece = slot.segment == 0 ? length : std::min(slot.segment, length - offset_);
            out->source = reinterpret_cast<const sockaddr*>(&slot.source);
            out->sourceLength = header.msg_hdr.msg_namelen;
            out->destination = slot.destination;
            out->data = static_cast<const uint8_t*>(vectors_[message_].iov_base) + offset_;
            out->length = piece;
            offset_ += piece;
            // A single datagram (an empty one too) is handed out once.
            if (slot.segment == 0 || offset_ >= length) {
                ++message_;
                offset_ = 0;
            }
            return true;
        }
        ++message_;
        offset_ = 0;
    }
    return false;
}
