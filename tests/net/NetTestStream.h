#pragma once
// Real-socket helpers for the pipe tests: a message thread of the test's
// own, a pool running its loop on a thread, and a terminal socket pipe over
// a connected stream descriptor (a socket pair or loopback TCP) with the
// bandwidth tickets of a quoted connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/QuotedConnection.h"
#include "net/Socket.h"
#include "net/SocketPipe.h"
#include "net/SocketPipeMsgThread.h"
#include "util/memory/Memory.h"
#include "util/time/MonotonicClock.h"
#include "util/threads/ThreadTimer.h"

// The lines a listener records as its calls arrive (on the message thread),
// read by the test on its own thread.
class NetTestEventLog {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(std::move(line));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    size_t Count() { return Events().size(); }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

// Waits without a tight bound: the deadline only keeps a broken test from
// hanging; under load the event still comes well before it.
inline bool NetTestWaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A message thread: runs posted functions in order on its own thread.
class NetTestMsgThread final : public DataPipeMessageThreadConfig {
public:
    NetTestMsgThread() : thread_([this] { Loop(); }) {}
    ~NetTestMsgThread() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool Post(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return false;
            queue_.push_back(std::move(fn));
        }
        wake_.notify_all();
        return true;
    }
    bool IsRunning() override { return true; }
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override { timers_.push_back(std::move(timer)); }
    bool IsCurrentThread() override { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs fn on the thread and waits for it.
    void Run(std::function<void()> fn) {
        std::promise<void> done;
        Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Every function posted so far has run.
    void Settle() {
        Run([] {});
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            fn();
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<ThreadTimer>> timers_;
    std::thread thread_;
};

// A pool whose loop runs on its own thread from construction to Stop,
// serving its sockets' poll events after each turn.
class NetTestRunningPool {
public:
    // The pool starts at the clock's current second: a pipe stamped before
    // the first tick must not look idle since second 0 in a long run.
    NetTestRunningPool() : pool("pipes", 1, false, int64_t(GetMonotonicMicros() / 1000000), 2) {
        pool.StartNetworkThread([this] {
            while (!pool.stopped()) {
                pool.RunOnce();
                pool.poll().Dispatch();
            }
        });
    }
    ~NetTestRunningPool() { pool.Stop(); }
    // Runs fn on the network thread and waits for it.
    void Run(std::function<void()> fn) {
        std::promise<void> done;
        pool.QueueNT([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    ConnectionPool pool;
};

class NetTestStreamSocket final : public Socket {
public:
    explicit NetTestStreamSocket(int fd) : Socket(fd) {}
    const char* GetTypeName() const override { return "stream"; }
};

// A connected socket as the bottom of a chain. Reads and sends as far as
// its tickets allow; a refusal or a gone peer raises the error on the pipe.
class NetTestStreamPipe final : public SocketDataPipe, public QuotedConnection {
public:
    NetTestStreamPipe(ConnectionPool* pool, int fd, const Quota::Links& links = {})
        : SocketDataPipe(pool, SockAddr(), TCP, true), QuotedConnection(links, 0, TCP), socket_(fd) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    }
    ~NetTestStreamPipe() override {
        for (Memory::ArenaSpan& span : queue_) span.Reset();
    }

    void StackInitialized() override {
        SocketDataPipe::StackInitialized();
        if (IsRateLimited()) owner()->AddPendingWritesPipe(this);
        DataPipeOnState(nullptr, kConnected, DataPipeError());
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        ++writeCalls;
        queue_.push_back(std::move(buffer));
        Flush();
        return true;
    }
    bool CanWrite() override { return true; }
    bool HasPendingWriteData() override { return !queue_.empty(); }
    // Every 50 ms for a limited socket: reading paused for want of an
    // allowance resumes, and what waits is sent.
    void FlushPendingWrites() override {
        if (paused_) {
            paused_ = false;
            OnPollEvents();
            return;
        }
        Flush();
    }
    void AccountTraffic(Quota::Transfer* owner, int flag) override { AccountTickets(owner, flag); }

    void OnPollEvents() override {
        uint8_t buffer[65536];
        while (state() <= kEstablished) {
            const uint64_t want = DownloadAllowance(sizeof(buffer));
            if (want == 0) {
                paused_ = true;
                break;
            }
            const int64_t got = socket_.Recv(buffer, want);
            if (got > 0) {
                ChargeDownload(static_cast<uint64_t>(got));
                DeliverUp(std::span<uint8_t>(buffer, static_cast<size_t>(got)));
                continue;
            }
            if (got == 0) {
                RaiseError(DataPipeError(SE_CONNECTION_EOF, std::string(), std::string()));
                return;
            }
            if (socket_.lastError() != EAGAIN && socket_.lastError() != EINTR) RaiseSocketError();
            break;
        }
        Flush();
    }
    void SetPollEntry(pollfd* entry) override {
        entry_ = entry;
        entry_->fd = socket_.fd();
        UpdateEvents();
    }
    void ClearPollEntry() override {
        if (entry_ != nullptr) {
            entry_->fd = -1;
            entry_->events = 0;
        }
        entry_ = nullptr;
    }

    int writeCalls = 0;

private:
    void Flush() {
        while (!queue_.empty() && state() <= kEstablished) {
            Memory::ArenaSpan& head = queue_.front();
            const uint64_t allowed = UploadAllowance(head.length);
            if (allowed == 0) break;
            const int64_t sent = socket_.Send(head.data, allowed);
            if (sent < 0) {
                if (socket_.lastError() != EAGAIN && socket_.lastError() != EINTR) RaiseSocketError();
                break;
            }
            ChargeUpload(static_cast<uint64_t>(sent));
            head.data += sent;
            head.length -= static_cast<uint64_t>(sent);
            if (head.length != 0) break;
            head.Reset();
            queue_.pop_front();
        }
        UpdateEvents();
    }
    void RaiseSocketError() {
        RaiseError(DataPipeError(SE_NET_TCP_ERROR, socket_.GetErrorText(), std::string()));
    }
    void UpdateEvents() {
        if (entry_ != nullptr)
            entry_->events = static_cast<short>((paused_ ? 0 : POLLIN) | (queue_.empty() ? 0 : POLLOUT));
    }

    NetTestStreamSocket socket_;
    pollfd* entry_ = nullptr;
    bool paused_ = false;
    std::deque<Memory::ArenaSpan> queue_;
};

// A connected pair of stream sockets: [0] for the pipe, [1] for the test.
inline std::pair<int, int> NetTestSocketPair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
    return {fds[0], fds[1]};
}

// A connected TCP pair on a loopback address: [0] for the pipe, [1] for the peer.
inline std::pair<int, int> NetTestTcpPair(int family = AF_INET) {
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    }
    const int listener = ::socket(family, SOCK_STREAM, 0);
    if (listener < 0) return {-1, -1};
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return {-1, -1};
    }
    const int client = ::socket(family, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(client);
        ::close(listener);
        return {-1, -1};
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {client, accepted};
}

// Writes all bytes to a blocking descriptor.
inline bool NetTestSendAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length != 0) {
        const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads exactly length bytes from a blocking descriptor.
inline bool NetTestRecvAll(int fd, void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (length != 0) {
        const ssize_t got = ::recv(fd, bytes, length, 0);
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}
