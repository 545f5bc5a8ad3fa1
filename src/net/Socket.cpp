#include "net/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "net/BindState.h"
#include "net/NetCoreLink.h"
#include "net/SocketOptions.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kSocketLog = LOG_INFO | LOG_NET;

struct BufferRow {
    int option;
    int protocol;
    std::atomic<int> allocated{0};
    std::atomic<int> required{0};
};

BufferRow g_rows[4] = {
    {SO_SNDBUF, Socket::kProtocolTcp},
    {SO_RCVBUF, Socket::kProtocolTcp},
    {SO_SNDBUF, Socket::kProtocolUdp},
    {SO_RCVBUF, Socket::kProtocolUdp},
};

const char* OptionName(int option) { return option == SO_SNDBUF ? "SO_SNDBUF" : "SO_RCVBUF"; }
const char* ProtocolName(int protocol) { return protocol == Socket::kProtocolTcp ? "TCP" : "UDP"; }

// Listeners hear of a protocol's shortfall once for the life of the process.
std::atomic<bool> g_toldTcp{false};
std::atomic<bool> g_toldUdp{false};

BufferRow& RowFor(int protocol, int option) {
    for (BufferRow& row : g_rows) {
        if (row.option == option && row.protocol == protocol) return row;
    }
    AssertFailed(QS_ASSERT_SOURCE("net/NetSocket"), 370, kAssertCode);
}

}  // namespace

bool SocketOptionLayer::GetBufferSize(int fd, int option, int* value) {
    int raw = 0;
    socklen_t length = sizeof(raw);
    if (getsockopt(fd, SOL_SOCKET, option, &raw, &length) != 0) return false;
    *value = raw / 2;
    return true;
}

bool SocketOptionLayer::SetBufferSize(int fd, int option, int value) {
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

SocketOptionLayer& SocketOptionLayer::System() {
    static SocketOptionLayer layer;
    return layer;
}

std::string NetErrorText(int error) { return Net::ErrorText(error); }

Socket::Socket(Socket&& other) noexcept
    : pollFlags(other.pollFlags), pollEntry(other.pollEntry), fd_(other.fd_), options_(other.options_) {
    other.fd_ = -1;
    std::swap(lastError_, other.lastError_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this == &other) return *this;
    Close();
    pollFlags = other.pollFlags;
    pollEntry = other.pollEntry;
    fd_ = other.fd_;
    other.fd_ = -1;
    std::swap(lastError_, other.lastError_);
    options_ = other.options_;
    return *this;
}

void Socket::Close() {
    if (fd_ == -1) return;
    ::close(fd_);
    fd_ = -1;
}

bool Socket::Create(int family, int type, int protocol) {
    const int nativeFamily = family == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6;
    fd_ = ::socket(nativeFamily, type, protocol);
    if (fd_ == -1) {
        lastError_ = errno;
        return false;
    }
    if (SetNonBlocking(fd_) == -1) {
        lastError_ = errno;
        LogPrintAlways("can't set created socket %d (%d,%d,%d) to nonblocking", fd_, family, type, protocol);
        return false;
    }
    // Linux has no per-socket SIGPIPE switch: every send passes MSG_NOSIGNAL.
    return true;
}

int64_t Socket::Send(const void* data, uint64_t length) {
    const ssize_t sent = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
        lastError_ = errno;
        return -1;
    }
    lastError_ = 0;
    return sent;
}

int64_t Socket::Recv(void* data, uint64_t length) {
    const ssize_t got = ::recv(fd_, data, length, 0);
    if (got < 0) {
        lastError_ = errno;
        return -1;
    }
    lastError_ = 0;
    return got;
}

int Socket::Bind(const SockAddr& address) {
    sockaddr_storage native{};
    const uint32_t length = address.ToNative(&native);
    if (length == 0) {
        lastError_ = EAFNOSUPPORT;
        return -1;
    }
    const int result = ::bind(fd_, reinterpret_cast<const sockaddr*>(&native), length);
    if (result != 0) {
        lastError_ = errno;
        // The core keeps failures on its listening port for the busy-port error.
        if (NetCoreLink* link = Net::GetCoreLink())
            link->OnBindFailed(address, GetTypeName(), lastError_, NetErrorText(lastError_));
    }
    return result;
}

bool Socket::Listen(const SockAddr& address, bool reuse) {
    if (fd_ == -1) return false;
    // SO_REUSEADDR only: SO_REUSEPORT would let another process of the same
    // user share the agent's port and take part of its connections.
    int error = 0;
    if (!SetReuseAddr(fd_, &error, reuse)) {
        LogPrintAlways("Can't make socket %d to reuse addr - %d %S", fd_, error, NetErrorText(error).c_str());
        lastError_ = 0;
    }
    if (address.family == SockAddr::kFamilyIPv6) {
        const int on = 1;
        if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
            LogPrintMasked(kSocketLog, "failed to set IPV6_V6ONLY for %A: %d", &address, errno);
    }
    if (Bind(address) != 0) {
        // A busy port stays a failure: moving to a port the system picks
        // would leave the agent listening where no peer looks for it.
        LogPrintAlways("failed to bind for %A: %d", &address, lastError_);
        return false;
    }
    LogPrintMasked(kSocketLog, "bound listening socket %d to IP %A", fd_, &address);
    if (::listen(fd_, 10) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

int Socket::Accept(SockAddr* peer) {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    const int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&native), &length);
    if (fd == -1) {
        lastError_ = errno;
        return -1;
    }
    if (peer != nullptr) *peer = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&native));
    return fd;
}

SockAddr Socket::GetLocalAddress() const {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    if (fd_ == -1 || getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return SockAddr::MakeAny(SockAddr::kIPv6Available);
    return SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&native));
}

SockAddr Socket::GetPeerAddress() const {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    if (fd_ == -1 || getpeername(fd_, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        LogPrintMasked(kSocketLog, "failed to getpeername(): %d", errno);
        return SockAddr::MakeAny(SockAddr::kIPv6Available);
    }
    return SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&native));
}

bool Socket::TryBufferSize(int option, int value, const char* optionName) {
    if (!options_->SetBufferSize(fd_, option, value)) {
        LogPrintMasked(kSocketLog, "setsockopt(%S, %d) failed: %d", optionName, value, errno);
        return false;
    }
    int read = 0;
    if (!options_->GetBufferSize(fd_, option, &read)) {
        LogPrintMasked(kSocketLog, "getsockopt(%S) failed: %d", optionName, errno);
        return false;
    }
    return read >= value;
}

int Socket::SetBufferSize(int size, int option, int protocol) {
    if (size == 0) return 0;
    const char* name = OptionName(option);
    int had = 0;
    if (!options_->GetBufferSize(fd_, option, &had)) {
        LogPrintMasked(kSocketLog, "getsockopt(%S) failed: %d", name, errno);
        return 0;
    }
    if (had >= size) return size;
    const int step = size < 20 ? 1 : size / 10;
    for (int attempt = size; attempt >= had; attempt -= step) {
        if (TryBufferSize(option, attempt, name)) {
            if (attempt < size) RecordSocketBufferShortfall(protocol, option, attempt, size);
            return attempt;
        }
    }
    RecordSocketBufferShortfall(protocol, option, had, size);
    return had;
}

void Socket::SetSocketBuffers(int sendSize, int receiveSize, int protocol, bool overrideLimits) {
    const int sendHeld = overrideLimits ? 0 : GetSocketBufferAllocated(protocol, SO_SNDBUF);
    if (sendSize != 0 && sendHeld != 0 && sendHeld < sendSize) sendSize = sendHeld;
    const int receiveHeld = overrideLimits ? 0 : GetSocketBufferAllocated(protocol, SO_RCVBUF);
    if (receiveSize != 0 && receiveHeld != 0 && receiveHeld < receiveSize) receiveSize = receiveHeld;

    const int sendGot = SetBufferSize(sendSize, SO_SNDBUF, protocol);
    const int receiveGot = SetBufferSize(receiveSize, SO_RCVBUF, protocol);
    if (sendSize == 0 || receiveSize == 0) return;
    if (sendGot == sendSize && receiveGot == receiveSize) return;

    const uint64_t total = static_cast<uint64_t>(sendGot) + static_cast<uint64_t>(receiveGot);
    const double smaller = sendSize < receiveSize ? sendSize : receiveSize;
    const double s = sendSize / smaller;
    const double r = receiveSize / smaller;
    const double x = static_cast<double>(total) / (s + r);
    const int newSend = static_cast<int>(s * x);
    const int newReceive = static_cast<int>(r * x);
    LogPrintMasked(kSocketLog, "will try to split allocated socket buffer %z proportionally: %z send and %z recv", total,
                   static_cast<uint64_t>(newSend), static_cast<uint64_t>(newReceive));

    constexpr int kResetSize = 16384;
    TryBufferSize(SO_SNDBUF, kResetSize, "SO_SNDBUF");
    TryBufferSize(SO_RCVBUF, kResetSize, "SO_RCVBUF");
    const int got = SetBufferSize(newSend, SO_SNDBUF, protocol);
    LogPrintMasked(kSocketLog, "proportional set SO_SNDBUF: got %d", got);
    const int got2 = SetBufferSize(newReceive, SO_RCVBUF, protocol);
    LogPrintMasked(kSocketLog, "proportional set SO_RCVBUF: got %d", got2);
    RecordSocketBufferShortfall(protocol, SO_SNDBUF, got, got);
    RecordSocketBufferShortfall(protocol, SO_RCVBUF, got2, got2);
}

void RecordSocketBufferShortfall(int protocol, int option, int allocated, int required) {
    BufferRow& row = RowFor(protocol, option);
    row.required.store(required, std::memory_order_relaxed);
    const int before = row.allocated.exchange(allocated, std::memory_order_acq_rel);
    if (allocated == required || allocated == before) return;
    const std::string message = StrFormat("setsockopt(%S) for %S: Failed increasing to %d, got %d", OptionName(option),
                                          ProtocolName(protocol), required, allocated);
    LogPrintMasked(kSocketLog, "%S", message.c_str());
    std::atomic<bool>& told = protocol == Socket::kProtocolTcp ? g_toldTcp : g_toldUdp;
    if (told.exchange(true, std::memory_order_acq_rel)) return;
    if (NetCoreLink* link = Net::GetCoreLink()) link->OnSocketBufferTooSmall(ProtocolName(protocol), message);
}

int GetSocketBufferAllocated(int protocol, int option) {
    return RowFor(protocol, option).allocated.load(std::memory_order_acquire);
}

int GetSocketBufferRequired(int protocol, int option) {
    return RowFor(protocol, option).required.load(std::memory_order_acquire);
}

void ReportInsufficientSocketBuffers(BencodedDict& report) {
    BencodedList* list = nullptr;
    for (BufferRow& row : g_rows) {
        const int allocated = row.allocated.load(std::memory_order_acquire);
        if (allocated == 0) continue;
        if (list == nullptr) list = &report.InsertList("insufficientSocketBuffers");
        BencodedDict& item = list->AppendDict();
        item.InsertCString("protocol", ProtocolName(row.protocol));
        item.InsertCString("opt", OptionName(row.option));
        item.InsertInt("size required", row.required.load(std::memory_order_acquire));
        item.InsertInt("allocated", allocated);
    }
}

void ResetSocketBufferRecord() {
    for (BufferRow& row : g_rows) row.allocated.store(0, std::memory_order_release);
}

void ResetSocketBufferListenersTold() {
    g_toldTcp.store(false, std::memory_order_release);
    g_toldUdp.store(false, std::memory_order_release);
}
