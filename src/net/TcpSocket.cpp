/*
 * Wraps the system calls of a TCP socket and keeps its poll entry in step with its state.
 * Connecting, listening and flow control change bits in pollFlags, and EventsFor turns those bits
 * into poll events. Calls report failure by their result and leave the error number in lastError_,
 * which IsTransient sorts into retry or real failure.
 */
#include "net/TcpSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <memory>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetCoreLink.h"
#include "net/SocketOptions.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kTcpLog = LOG_INFO | LOG_NET;

}  // namespace

TcpSocket::TcpSocket(const SockAddr& address) { Create(address.family, SOCK_STREAM, IPPROTO_TCP); }

// EINPROGRESS is the normal answer of a non-blocking connect. Zero counts as transient too, so
// after Recv returns 0 an end of stream must be told apart by testing for error 0 first.
bool TcpSocket::IsTransient(int error) {
    return error == 0 || error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS ||
           error == ENOBUFS;
}

short TcpSocket::EventsFor(uint32_t flags) {
    short events = 0;
    // Either pause bit alone stops reading, so both must be clear before it resumes. Listening
    // overrides them: kListening with kReadPaused still gives POLLIN, while kConnecting with
    // kReadPaused gives just POLLOUT.
    if ((flags & kListening) != 0 || (flags & (kReadPaused | kReadHeld)) == 0) events |= POLLIN;
    if ((flags & (kConnecting | kWaitWritable)) != 0) events |= POLLOUT;
    return events;
}

void TcpSocket::UpdatePollEvents() {
    // Once kFailed is set the entry is no longer touched, and it may be null before the socket
    // joins a poll.
    if ((pollFlags & kFailed) != 0 || pollEntry == nullptr) return;
    pollEntry->events = EventsFor(pollFlags);
}

void TcpSocket::SetFlags(uint32_t set, uint32_t clear) {
    const uint32_t before = pollFlags;
    // Clearing comes last, so a bit named in both arguments ends up off. From 0x02, setting 0x08
    // and clearing 0x02 leaves 0x08.
    pollFlags = (pollFlags | set) & ~clear;
    if (pollFlags != before) UpdatePollEvents();
}

bool TcpSocket::StartConnection(const SockAddr& remote, const SockAddr& local) {
    if (fd_ == -1) return false;
    if (local.IsSpecified()) {
        // Address reuse only: port sharing would let another process of the
        // same user take over the connections of this local address.
        if (!SetReuseAddr(fd_, &lastError_, true)) {
            LogPrintAlways("Can't make socket %d to reuse addr - %d %S", fd_, lastError_, GetErrorText().c_str());
            return false;
        }
        if (Bind(local) != 0) {
            LogPrintAlways("Can't bind connecting socket %d to IP %A - %d %S", fd_, &local, lastError_,
                           GetErrorText().c_str());
            return false;
        }
    }
    // Set before connect and kept on success, even when connect finishes at once: the caller
    // learns of completion through POLLOUT. The failures above return without touching the flags.
    SetFlags(kConnecting, 0);
    sockaddr_storage native{};
    const uint32_t length = remote.ToNative(&native);
    // A length of zero means the address has no native form to connect to.
    if (length == 0) {
        lastError_ = EAFNOSUPPORT;
        SetFlags(kFailed, 0);
        return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&native), length) != 0 && !IsTransient(errno)) {
        lastError_ = errno;
        SetFlags(kFailed, 0);
        return false;
    }
    return true;
}

bool TcpSocket::Listen(const SockAddr& address, bool reuse) {
    if (!Socket::Listen(address, reuse)) {
        LogPrintMasked(kTcpLog, "%S::%S[%p][%d] TcpSocket::Listen FAILED", "TcpSocket", "Listen", this, fd_);
        return false;
    }
    LogPrintMasked(kTcpLog, "%S::%S[%p][%d] TcpSocket::Listen OK socket=%d address=%A poll=0x%X", "TcpSocket",
                   "Listen", this, fd_, fd_, &address, pollFlags);
    // A plain assignment, not SetFlags, so bits from earlier use are dropped; the poll entry then
    // has to be updated by hand.
    pollFlags = kListening | kReadPaused;
    UpdatePollEvents();
    return true;
}

void TcpSocket::SetNoDelay(bool on) {
    const int value = on ? 1 : 0;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        LogPrintMasked(kTcpLog, "%S::%S[%p][%d] failed to set TCP_NODELAY to %d - error: %d", "TcpSocket",
                       "SetNoDelay", this, fd_, value, errno);
    }
}

void TcpSocket::ApplyBufferSettings() {
    // These stand when there is no core link or no settings, and are then turned into 0 below.
    int sendSize = kDefaultSendBuffer;
    int receiveSize = kDefaultReceiveBuffer;
    if (NetCoreLink* link = Net::GetCoreLink()) {
        if (std::shared_ptr<TransferSettings> settings = link->GetRootSettings()) {
            sendSize = settings->Get<int>(tsid::net_tcp_so_sndbuf);
            receiveSize = settings->Get<int>(tsid::net_tcp_so_rcvbuf);
        }
    }
    // On Linux any size set on a TCP socket turns the kernel's automatic
    // sizing off and becomes a ceiling: the registered defaults would cap a
    // long path at a few megabytes in flight. So a size is set only when the
    // user chose one; the defaults (and 0) leave the kernel to size it.
    if (sendSize == kDefaultSendBuffer) sendSize = 0;
    // The test is by value: a chosen 5242880 counts as the default, while 8388608 is passed on.
    if (receiveSize == kDefaultReceiveBuffer) receiveSize = 0;
    SetSocketBuffers(sendSize, receiveSize, kProtocolTcp);
    const int lowWater = kNotSentLowWater;
    // Set whatever the buffer sizes are; a failure is logged and the socket stays usable.
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater)) != 0) {
        LogPrintMasked(kTcpLog, "%S::%S[%p][%d] failed to set TCP_NOTSENT_LOWAT to %d - error: %d", "TcpSocket",
                       "ApplyBufferSettings", this, fd_, lowWater, errno);
    }
}

// A result of 0 has two meanings, told apart by lastError_: 0 when the peer has ended the stream,
// otherwise the receive's error, such as EAGAIN when nothing has arrived.
size_t TcpSocket::Recv(uint8_t* buffer, size_t size) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got < 0) {
        lastError_ = errno;
        return 0;
    }
    lastError_ = 0;
    return static_cast<size_t>(got);
}

// The kernel may take fewer bytes than offered, even stopping inside a piece. For pieces of 4 and
// 1000 bytes, a result of 600 means the first went whole with 596 bytes of the second; the caller
// must resume from there.
size_t TcpSocket::SendGather(const iovec* pieces, size_t count) {
    lastError_ = 0;
    msghdr message{};
    // The msghdr field is not const, but sendmsg does not write to the pieces.
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    // A peer that has gone must not end the process: no SIGPIPE.
    const ssize_t went = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (went < 0) {
        lastError_ = errno;
        return 0;
    }
    return static_cast<size_t>(went);
}
