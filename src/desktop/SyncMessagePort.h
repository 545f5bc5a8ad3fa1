#pragma once
// A small request-and-reply channel between two processes of one user, over
// an AF_UNIX SOCK_SEQPACKET socket. The local half publishes the socket and
// answers each request through its delegate; the remote half connects to a
// socket another process published, sends requests and waits for replies.
//
// Frames: a 32-bit id in the host's byte order, then at most kMaxData bytes.
// A client's frame is a request whose id is the message id. The server's
// frames carry kReplyFrame (the reply to the client's last request, no data
// meaning no reply data) or kNotificationFrame (sent to every client at any
// time; the remote half keeps them for ReceiveNotification).
//
// The local half serves only peers of its own effective uid (SO_PEERCRED);
// another's connection is logged and closed. A frame shorter than its id or
// longer than the limit is logged and dropped; the connection goes on. The
// socket's folder is made 0700, the socket 0600.
//
// Results of a send: 0 success, -1 send time-out, -2 receive time-out, -3
// the connection is gone (the other process ended), -4 transport error, -5
// no process publishes the name, or the connection ended while waiting.
//
// Threads: the local half is made, served and destroyed on the thread of the
// sd-event loop it is given; the delegate is called there. The remote half
// is used by one thread at a time and blocks it for at most 5 s sending and
// 5 s waiting (twice that with the one resend).

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class SyncMessagePortDelegate {
public:
    virtual ~SyncMessagePortDelegate() = default;
    // The reply's bytes; none for no reply data.
    virtual std::optional<std::string> OnMessageReceive(int64_t messageId, const std::string& data) = 0;
};

class SyncMessagePort {
public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kSendTimeout = -1;
    static constexpr int32_t kReceiveTimeout = -2;
    static constexpr int32_t kPortInvalid = -3;
    static constexpr int32_t kTransportError = -4;
    static constexpr int32_t kPortBecameInvalid = -5;

    static constexpr size_t kMaxData = size_t{1} << 20;
    static constexpr int32_t kReplyFrame = 0;
    static constexpr int32_t kNotificationFrame = 1;
    static constexpr std::chrono::seconds kSendTimeoutSeconds{5};
    static constexpr std::chrono::seconds kReceiveTimeoutSeconds{5};
    // The socket folder under $XDG_RUNTIME_DIR.
    static constexpr const char* kFolderName = "orvanti-quorbel-agent";

    // result, and the reply's bytes (none unless the result is 0 and the
    // other side gave reply data).
    using Callback = std::function<void(int32_t result, const std::optional<std::string>& reply)>;

    // "$XDG_RUNTIME_DIR/orvanti-quorbel-agent/<suffix>"; empty when the
    // variable is unset or not an absolute path.
    static std::string MakePortNameWithSuffix(const std::string& suffix);

    // The local half on that loop: stores the name and publishes it.
    SyncMessagePort(sd_event* loop, std::string localName);
    // The remote half; it connects on the first send.
    explicit SyncMessagePort(std::string remoteName);
    // Closes both halves; a published socket file is removed.
    ~SyncMessagePort();
    SyncMessagePort(const SyncMessagePort&) = delete;
    SyncMessagePort& operator=(const SyncMessagePort&) = delete;

    const std::string& LocalName() const { return localName_; }
    const std::string& RemoteName() const { return remoteName_; }
    // Not owned; null answers nothing.
    void SetDelegate(SyncMessagePortDelegate* delegate) { delegate_ = delegate; }

    // Publishes the socket (replacing one published before). False, with a
    // line, when the name is empty, the folder cannot be made, or another
    // process serves that socket already.
    bool SetupLocalPort(const std::string& name);
    // Connects when there is no live connection. False, with a line, when
    // nobody serves the name.
    bool AttachToRemotePort(const std::string& name);

    void SendToRemote(int64_t messageId, const std::string& data, const Callback& callback) {
        SendToRemote(messageId, data, true, callback);
    }
    // With retry, a lost connection (-3) is made afresh and the request sent
    // once more.
    void SendToRemote(int64_t messageId, const std::string& data, bool retry, const Callback& callback);
    // The next notification frame, waiting up to timeout; none at its end.
    std::optional<std::string> ReceiveNotification(std::chrono::milliseconds timeout);

    // The local half: the frame to every connected client. A client whose
    // queue is full misses it (one line).
    void Broadcast(const std::string& data);
    size_t ClientCount() const { return clients_.size(); }

    bool IsRemotePortValid() const { return remoteFd_ >= 0; }
    bool IsLocalPortValid() const { return listenFd_ >= 0; }
    void InvalidateRemotePort();
    void InvalidateLocalPort();
    void InvalidatePorts();

private:
    struct Client {
        int fd = -1;
        sd_event_source* source = nullptr;
    };

    void Log(const char* fmt, ...) const;
    std::string Description() const;

    static int OnListenReady(sd_event_source* source, int fd, uint32_t revents, void* self);
    static int OnClientReady(sd_event_source* source, int fd, uint32_t revents, void* self);
    void Accept();
    void Serve(int fd);
    void CloseClient(int fd);
    bool SendFrame(int fd, int32_t id, const std::string& data, const char* what);

    struct Frame {
        int32_t kind = 0;
        std::string data;
    };
    enum class ReadResult { kFrame, kNone, kEnded };

    int32_t SendOnce(int32_t id, const std::string& data, std::optional<std::string>& reply);
    // The next frame of the remote half by the deadline; frames outside the
    // bounds are skipped. kEnded: the connection is gone (and closed).
    ReadResult ReadFrame(std::chrono::steady_clock::time_point deadline, Frame& out);

    sd_event* loop_ = nullptr;
    SyncMessagePortDelegate* delegate_ = nullptr;
    std::string localName_;
    std::string remoteName_;

    int listenFd_ = -1;
    sd_event_source* listenSource_ = nullptr;
    std::map<int, Client> clients_;
    std::vector<char> buffer_;

    int remoteFd_ = -1;
    std::vector<char> receiveBuffer_;
    std::deque<std::string> notifications_;
};
