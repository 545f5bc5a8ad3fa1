#pragma once
// The process-wide pool of HTTP client connections: keep-alive connections
// per server, a bound on asynchronous requests in flight with the excess
// queued, and one reply (real or synthetic) per request. Its own thread,
// the HTTP message thread, receives the connections' replies and keeps the
// pool's lists. The torrent session makes it when the network starts,
// suspends it around a network restart and destroys it when the network
// stops for good.
//
// Threads: the lists belong to the HTTP message thread and have no lock.
// The blocking SendRequest and SuspendForNetworkRestart run on any other
// thread and hand their work over by a posted task.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"

class HttpClientConnection;
class HttpMsgThreadConfig;
class ThreadTimer;
class TransferSettings;
class WorkCompleter;

// What the pool reads of the core: its settings, its worker completions,
// whether the agent quits and whether the network runs. The functions are
// called on the HTTP message thread and on blocking callers' threads.
struct HttpPoolContext {
    std::shared_ptr<TransferSettings> settings;
    std::weak_ptr<WorkCompleter> completer;
    // Empty: never.
    std::function<bool()> isShuttingDown;
    // Empty: always.
    std::function<bool()> isNetworkRunning;
};

class HttpConnectionPool {
public:
    using Callback = std::function<void(HttpServerResponse&&)>;

    explicit HttpConnectionPool(std::shared_ptr<HttpPoolContext> context);
    // Suspends, answers the queued requests with SE_SHUTTING_DOWN, stops
    // the thread.
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // Blocking; any thread but the HTTP message thread. Never waits for
    // capacity. Never null.
    std::shared_ptr<HttpServerResponse> SendRequest(HttpRequest&& request);
    // post false: on the HTTP message thread, handled at once; post true:
    // from any thread. The callback runs once, on the HTTP message thread.
    void SendRequest(HttpRequest&& request, Callback callback, bool post);
    // HTTP message thread: fewer requests in flight than twice
    // disk_worker_pool_size.
    bool HasCapacity() const;
    // Any thread but the HTTP message thread: aborts the requests in flight
    // (SE_NET_RESTART, "aborted"), answers the queued ones, closes the idle
    // connections, and returns once every connection of the pool is gone.
    void SuspendForNetworkRestart();

    // Any thread: runs fn on the HTTP message thread; false once it stopped.
    bool Post(std::function<void()> fn);
    // HTTP message thread: the timer joins the thread's list (held weakly).
    void AddTimer(std::shared_ptr<ThreadTimer> timer);
    bool IsCurrentThread() const;
    // Test and status reading, HTTP message thread.
    size_t inFlightCount() const { return inFlight_.size(); }
    size_t idleCount() const { return idleConnections_.size(); }
    size_t pendingCount() const { return pendingRequests_.size(); }

    // A reply without status that carries only the error code.
    static std::shared_ptr<HttpServerResponse> Synthetic(uint64_t code);

private:
    struct Idle {
        std::string key;
        std::shared_ptr<HttpClientConnection> connection;
    };
    struct Pending {
        HttpRequest request;
        Callback callback;
    };

    void SendRequestInternal(HttpRequest&& request, Callback&& callback);
    // The request's connection key: scheme, host and port, and whether the
    // server's certificate is left unchecked.
    std::string KeyFor(const HttpRequest& request) const;
    std::shared_ptr<HttpClientConnection> GetConnection(const std::string& key);
    // A completion: the connection leaves the in-flight list (back to the
    // idle ones when still open); the caller holds it while it answers.
    std::shared_ptr<HttpClientConnection> Completed(HttpClientConnection& connection, const std::string& key);
    // At most one queued request per completion.
    void StartQueued();
    size_t Capacity() const;
    // The answer while the pool takes no requests; 0 while it does.
    uint64_t RefusalCode() const;
    bool NetworkRunning() const;
    bool ShuttingDown() const;

    std::deque<Idle> idleConnections_;
    std::vector<std::shared_ptr<HttpClientConnection>> inFlight_;
    std::deque<Pending> pendingRequests_;
    std::shared_ptr<HttpMsgThreadConfig> threadConfig_;
    std::shared_ptr<HttpPoolContext> context_;
    // While a suspend runs: requests are answered with SE_NET_RESTART.
    bool suspending_ = false;
};
