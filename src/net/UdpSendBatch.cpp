#include "net/UdpSendBatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/print/LogPrint.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// Room for the larger of the two control messages a datagram may carry.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int));

// The errors of a segmented send that the same datagrams sent one by one
// would not meet: a system, device or socket without segmentation.
bool RefusesSegmentation(int error) {
    switch (error) {
    case EINVAL:
    case EIO:
    case EMSGSIZE:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

}  // namespace

UdpSendBatch::UdpSendBatch(bool segmentation) : segmentation_(segmentation), bytes_(kMaxBytes) {
    entries_.reserve(kMaxDatagrams);
}

uint32_t UdpSendBatch::AddressIndex(const sockaddr* to, socklen_t toLength) {
    // Most datagrams of a pass go to the peer of the one before.
    for (size_t i = addresses_.size(); i-- > 0;) {
        const Address& known = addresses_[i];
        if (known.length == toLength && std::memcmp(&known.native, to, toLength) == 0) return uint32_t(i);
    }
    Address added{};
    std::memcpy(&added.native, to, std::min<size_t>(toLength, sizeof added.native));
    added.length = std::min<socklen_t>(toLength, sizeof added.native);
    addresses_.push_back(added);
    return uint32_t(addresses_.size() - 1);
}

void UdpSendBatch::Add(int fd, const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length,
                       bool dontFragment) {
    if (length > kMaxBytes) return;
    if (entries_.size() == kMaxDatagrams || used_ + length > kMaxBytes) Flush(fd);
    if (length != 0) std::memcpy(bytes_.data() + used_, data, length);
    entries_.push_back(Entry{uint32_t(used_), uint32_t(length), AddressIndex(to, toLength), dontFragment});
    used_ += length;
}

size_t UdpSendBatch::Build(size_t from, Message* messages) {
    size_t count = 0;
    size_t at = from;
    while (at < entries_.size() && count < kMaxMessages) {
        const Entry& first = entries_[at];
        size_t run = 1;
        size_t bytes = first.length;
        if (segmentation_ && !first.dontFragment && first.length != 0) {
            // The entries lie back to back, so a run is one stretch of bytes;
            // only its last datagram may be shorter than the first.
            while (at + run < entries_.size() && run < kMaxSegments) {
                const Entry& next = entries_[at + run];
                if (next.address != first.address || next.dontFragment || next.length > first.length ||
                    next.length == 0 || bytes + next.length > kMaxSegmentedBytes)
                    break;
                bytes += next.length;
                ++run;
                if (next.length < first.length) break;
            }
        }
        messages[count++] = Message{at, run, run > 1};
        at += run;
    }
    return count;
}

size_t UdpSendBatch::Flush(int fd) {
    size_t taken = 0;
    size_t from = 0;
    Message messages[kMaxMessages];
    mmsghdr headers[kMaxMessages];
    iovec pieces[kMaxMessages];
    alignas(cmsghdr) uint8_t control[kMaxMessages][kControlSpace];
    while (fd >= 0 && from < entries_.size()) {
        const size_t count = Build(from, messages);
        for (size_t i = 0; i < count; ++i) {
            const Message& m = messages[i];
            const Entry& first = entries_[m.first];
            const Entry& last = entries_[m.first + m.count - 1];
            Address& to = addresses_[first.address];
            pieces[i] = iovec{bytes_.data() + first.offset, last.offset + last.length - first.offset};
            msghdr& h = headers[i].msg_hdr;
            h = msghdr{};
            headers[i].msg_len = 0;
            h.msg_name = &to.native;
            h.msg_namelen = to.length;
            h.msg_iov = &pieces[i];
            h.msg_iovlen = 1;
            const bool ipv6DontFragment = first.dontFragment && to.native.ss_family == AF_INET6;
            if (!m.segmented && !ipv6DontFragment) continue;
            std::memset(control[i], 0, kControlSpace);
            h.msg_control = control[i];
            h.msg_controllen = m.segmented ? CMSG_SPACE(sizeof(uint16_t)) : CMSG_SPACE(sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            if (m.segmented) {
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t segment = uint16_t(first.length);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            } else {
                c->cmsg_level = IPPROTO_IPV6;
                c->cmsg_type = IPV6_DONTFRAG;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                const int on = 1;
                std::memcpy(CMSG_DATA(c), &on, sizeof on);
            }
        }
        size_t at = 0;
        bool rebuild = false;
        while (at < count) {
            ++sendCalls_;
            const int sent = ::sendmmsg(fd, headers + at, unsigned(count - at), MSG_NOSIGNAL);
            if (sent > 0) {
                for (int i = 0; i < sent; ++i) taken += messages[at + size_t(i)].count;
                at += size_t(sent);
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == ENOBUFS) {
                // The socket's buffer is full: the rest is lost like datagrams
                // dropped on the way.
                entries_.clear();
                break;
            }
            if (messages[at].segmented && RefusesSegmentation(error)) {
                LogPrint(LOG_NET, "UDP: segmented send refused (%d), sending datagrams one by one", error);
                segmentation_ = false;
                rebuild = true;
                break;
            }
            ++at;  // this datagram is lost; the others go on
        }
        if (entries_.empty()) break;
        from = rebuild ? messages[at].first : messages[count - 1].first + messages[count - 1].count;
    }
    entries_.clear();
    addresses_.clear();
    used_ = 0;
    return taken;
}
