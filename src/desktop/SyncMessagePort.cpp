#include "desktop/SyncMessagePort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace message_port {

constexpr size_t kIdSize = sizeof(int32_t);
constexpr size_t kMaxFrame = kIdSize + SyncMessagePort::kMaxData;
constexpr int kBacklog = 16;
// Room for one largest frame and the kernel's overhead; the kernel may give
// less (net.core.wmem_max), and a larger frame then fails to send.
constexpr int kSendBuffer = static_cast<int>(kMaxFrame + 64 * 1024);
// About 50 ms of tries for a frame the kernel had no memory for.
constexpr int kNoBufferRetries = 50;

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int NewSocket(bool nonBlocking) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    return fd;
}

// Whether a process accepts connections at path now.
bool SomebodyServes(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) return false;
    const int fd = NewSocket(false);
    if (fd < 0) return false;
    const bool served = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return served;
}

// The socket's folder, owner-only; one of another owner is not used.
bool MakeOwnFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

std::string ParentOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0) return std::string();
    return path.substr(0, cut);
}

bool IsLostConnection(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED;
}

// The 32-bit id in the host's byte order, then the data.
std::string MakeFrame(int32_t id, const std::string& data) {
    std::string frame(kIdSize, '\0');
    std::memcpy(frame.data(), &id, kIdSize);
    frame += data;
    return frame;
}

// The id and data of a received frame of size bytes; false when it is
// shorter than its id or longer than the limit.
bool UnpackFrame(const std::vector<char>& buffer, size_t size, int32_t& id, std::string& data) {
    if (size < kIdSize || size > kMaxFrame) return false;
    std::memcpy(&id, buffer.data(), kIdSize);
    data.assign(buffer.data() + kIdSize, size - kIdSize);
    return true;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace message_port

std::string SyncMessagePort::MakePortNameWithSuffix(const std::string& suffix) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    return std::string(runtime) + "/" + kFolderName + "/" + suffix;
}

SyncMessagePort::SyncMessagePort(sd_event* loop, std::string localName)
    : loop_(loop), localName_(std::move(localName)) {
    SetupLocalPort(localName_);
}

SyncMessagePort::SyncMessagePort(std::string remoteName) : remoteName_(std::move(remoteName)) {
    Log("initialized with remote port name - \"%s\"", remoteName_.c_str());
}

SyncMessagePort::~SyncMessagePort() { InvalidatePorts(); }

std::string SyncMessagePort::Description() const {
    return "<SyncMessagePort local=\"" + localName_ + "\" remote=\"" + remoteName_ + "\">";
}

void SyncMessagePort::Log(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = StrFormatV(fmt, ap);
    va_end(ap);
    LogPrintAlways("[UI] %s %s", Description().c_str(), text.c_str());
}

// ---------------------------------------------------------------- local half (the loop's thread)

bool SyncMessagePort::SetupLocalPort(const std::string& name) {
    if (name.empty()) {
        Log("Can't setup local port without a name");
        return false;
    }
    if (IsLocalPortValid()) InvalidateLocalPort();
    localName_ = name;
    sockaddr_un address{};
    const std::string folder = message_port::ParentOf(name);
    bool made = loop_ != nullptr && message_port::FillAddress(name, address) && !folder.empty() &&
                message_port::MakeOwnFolder(folder);
    if (made) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0) {
            // A socket nobody serves is what an ended agent leaves behind.
            made = S_ISSOCK(st.st_mode) && !message_port::SomebodyServes(name) && ::unlink(name.c_str()) == 0;
        }
    }
    int fd = made ? message_port::NewSocket(true) : -1;
    if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    ::chmod(name.c_str(), 0600) != 0 || ::listen(fd, message_port::kBacklog) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && sd_event_add_io(loop_, &listenSource_, fd, EPOLLIN, &SyncMessagePort::OnListenReady, this) < 0) {
        ::close(fd);
        ::unlink(name.c_str());
        fd = -1;
    }
    if (fd < 0) {
        Log("Can't setup local port");
        return false;
    }
    listenFd_ = fd;
    buffer_.resize(message_port::kMaxFrame + 1);
    return true;
}

int SyncMessagePort::OnListenReady(sd_event_source*, int, uint32_t, void* self) {
    static_cast<SyncMessagePort*>(self)->Accept();
    return 0;
}

int SyncMessagePort::OnClientReady(sd_event_source*, int fd, uint32_t, void* self) {
    static_cast<SyncMessagePort*>(self)->Serve(fd);
    return 0;
}

void SyncMessagePort::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            // Requests change and remove the user's files: only the user's
            // own programs may send them.
            Log("Refused a connection of uid %u (pid %d)", static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &message_port::kSendBuffer, sizeof message_port::kSendBuffer);
        Client client;
        client.fd = fd;
        if (sd_event_add_io(loop_, &client.source, fd, EPOLLIN, &SyncMessagePort::OnClientReady, this) < 0) {
            ::close(fd);
            continue;
        }
        clients_[fd] = client;
    }
}

void SyncMessagePort::Serve(int fd) {
    for (;;) {
        // MSG_TRUNC: the frame's whole length even when it does not fit.
        const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            CloseClient(fd);
            return;
        }
        const auto size = static_cast<size_t>(got);
        int32_t id = 0;
        std::string data;
        if (!message_port::UnpackFrame(buffer_, size, id, data)) {
            Log("Dropped a frame of %z bytes: a frame is a 32-bit id and at most %z bytes", size, kMaxData);
            continue;
        }
        LogPrint(LOG_UI, "[UI] %s Got message from remote port id %d with %z bytes of data", Description().c_str(), id,
                 data.size());
        std::optional<std::string> reply;
        if (delegate_ != nullptr) reply = delegate_->OnMessageReceive(id, data);
        // The delegate may have closed the port.
        if (clients_.count(fd) == 0) return;
        if (!SendFrame(fd, kReplyFrame, reply.value_or(std::string()), "reply")) return;
    }
}

bool SyncMessagePort::SendFrame(int fd, int32_t id, const std::string& data, const char* what) {
    // The other side reads no more than a frame holds.
    if (data.size() > kMaxData) {
        Log("A %s of %z bytes is more than a frame holds: dropped", what, data.size());
        return true;
    }
    const std::string frame = message_port::MakeFrame(id, data);
    // A client that reads nothing must not stop the loop. A frame the kernel
    // found no memory for (ENOBUFS: a large frame wants one contiguous
    // buffer) goes again shortly: the allocation succeeds once reclaimed.
    for (int attempt = 0;; ++attempt) {
        if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()))
            return true;
        if (errno != ENOBUFS || attempt == message_port::kNoBufferRetries) break;
        ::usleep(1000);
    }
    if (errno == EAGAIN) {
        Log("A client's queue is full: its %s is dropped", what);
        return true;
    }
    // More than the kernel lets this socket send at once (net.core.wmem_max),
    // or no memory for it still: the connection itself is sound.
    if (errno == EMSGSIZE || errno == ENOBUFS) {
        Log("A %s of %z bytes can't be sent here: dropped", what, data.size());
        return true;
    }
    if (!message_port::IsLostConnection(errno))
        Log("Can't send a %s of %z bytes: %s", what, data.size(), std::strerror(errno));
    CloseClient(fd);
    return false;
}

void SyncMessagePort::Broadcast(const std::string& data) {
    std::vector<int> fds;
    for (const auto& entry : clients_) fds.push_back(entry.first);
    for (int fd : fds) SendFrame(fd, kNotificationFrame, data, "notification");
}

void SyncMessagePort::CloseClient(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    sd_event_source_disable_unref(found->second.source);
    ::close(fd);
    clients_.erase(found);
}

void SyncMessagePort::InvalidateLocalPort() {
    while (!clients_.empty()) CloseClient(clients_.begin()->first);
    if (listenFd_ < 0) return;
    sd_event_source_disable_unref(listenSource_);
    listenSource_ = nullptr;
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(localName_.c_str());
}

// ---------------------------------------------------------------- remote half (the caller's thread)

bool SyncMessagePort::AttachToRemotePort(const std::string& name) {
    if (name.empty()) {
        Log("Can't attach to remote port without a name");
        return false;
    }
    if (IsRemotePortValid()) return true;
    InvalidateRemotePort();
    sockaddr_un address{};
    int fd = message_port::FillAddress(name, address) ? message_port::NewSocket(false) : -1;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    remoteFd_ = fd;
    Log(fd >= 0 ? "Successfully attached to remote port" : "Can't attach to remote port");
    return fd >= 0;
}

void SyncMessagePort::SendToRemote(int64_t messageId, const std::string& data, bool retry, const Callback& callback) {
    Log("Sending message %Ld with %z bytes of data.. (retry=%d)", static_cast<int64_t>(messageId), data.size(),
        retry ? 1 : 0);
    if (!AttachToRemotePort(remoteName_)) {
        Log(" Cancelled");
        if (callback) callback(kPortBecameInvalid, std::nullopt);
        return;
    }
    std::optional<std::string> reply;
    const int32_t result = SendOnce(static_cast<int32_t>(messageId), data, reply);
    Log(" Result: %d", result);
    if (retry && result == kPortInvalid) {
        Log(" Lost remote port connection, retry.");
        InvalidateRemotePort();
        SendToRemote(messageId, data, false, callback);
        return;
    }
    if (callback) callback(result, result == kSuccess ? reply : std::nullopt);
}

int32_t SyncMessagePort::SendOnce(int32_t id, const std::string& data, std::optional<std::string>& reply) {
    if (data.size() > kMaxData) return kTransportError;
    // What is still queued: notifications, and the late reply of a request
    // that timed out, which must not answer this one.
    for (Frame left; ReadFrame(std::chrono::steady_clock::now(), left) == ReadResult::kFrame;)
        if (left.kind == kNotificationFrame) notifications_.push_back(std::move(left.data));
    if (!IsRemotePortValid()) return kPortInvalid;
    const std::string frame = message_port::MakeFrame(id, data);
    const auto sendDeadline = std::chrono::steady_clock::now() + kSendTimeoutSeconds;
    for (;;) {
        if (::send(remoteFd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
        const int error = errno;
        if (message_port::IsLostConnection(error)) return kPortInvalid;
        const int left = message_port::RemainingMs(sendDeadline);
        // No memory for the frame yet (see SendFrame): tried again within the deadline.
        if (error == ENOBUFS) {
            if (left == 0) return kSendTimeout;
            ::usleep(1000);
            continue;
        }
        if (error != EAGAIN && error != EINTR) return kTransportError;
        pollfd p{remoteFd_, POLLOUT, 0};
        if (left == 0 || ::poll(&p, 1, left) == 0) return kSendTimeout;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReceiveTimeoutSeconds;
    for (;;) {
        Frame got;
        switch (ReadFrame(deadline, got)) {
            case ReadResult::kNone:
                return kReceiveTimeout;
            case ReadResult::kEnded:
                return kPortBecameInvalid;
            case ReadResult::kFrame:
                break;
        }
        if (got.kind == kNotificationFrame) {
            notifications_.push_back(std::move(got.data));
            continue;
        }
        if (!got.data.empty()) reply = std::move(got.data);
        return kSuccess;
    }
}

SyncMessagePort::ReadResult SyncMessagePort::ReadFrame(std::chrono::steady_clock::time_point deadline, Frame& out) {
    while (IsRemotePortValid()) {
        pollfd p{remoteFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, message_port::RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ReadResult::kNone;
        if (receiveBuffer_.empty()) receiveBuffer_.resize(message_port::kMaxFrame + 1);
        const ssize_t got = ::recv(remoteFd_, receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            // The other side has ended.
            InvalidateRemotePort();
            return ReadResult::kEnded;
        }
        if (message_port::UnpackFrame(receiveBuffer_, static_cast<size_t>(got), out.kind, out.data))
            return ReadResult::kFrame;
    }
    return ReadResult::kEnded;
}

std::optional<std::string> SyncMessagePort::ReceiveNotification(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame got;
    // A reply here answers a request that timed out already.
    while (notifications_.empty() && ReadFrame(deadline, got) == ReadResult::kFrame)
        if (got.kind == kNotificationFrame) notifications_.push_back(std::move(got.data));
    if (notifications_.empty()) return std::nullopt;
    std::string next = std::move(notifications_.front());
    notifications_.pop_front();
    return next;
}

void SyncMessagePort::InvalidateRemotePort() {
    if (remoteFd_ < 0) return;
    ::close(remoteFd_);
    remoteFd_ = -1;
}

void SyncMessagePort::InvalidatePorts() {
    InvalidateLocalPort();
    InvalidateRemotePort();
}
