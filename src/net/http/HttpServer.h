#pragma once
// The embedded HTTP server: one listening socket on the service pool ("scm")
// that answers the local web UI and the local API over HTTP/1.1.
//
// Server: the one instance, its listen pipe and two lists of connections:
// busy (reading or being answered) and idle (kept alive after a request,
// front = idle longest). The lists hold the connections' shared pointers.
// IncomingConnection: the top pipe of one accepted connection; it reads one
// request at a time, hands it to a route and writes the response.
//
// Routes: the web UI bridge and the local API live in libraries above this
// one and hand in their entries (SetWebUiRoute, SetApiRoute); the server
// never calls the core. A route that is not registered answers as an
// invalid request.
//
// Threads:
// - Start and Close run on the caller's thread (the core thread); the listen
//   pipe and the listen address are guarded by listenLock_.
// - Accepting, reading, Dispatch, the lists, SendResponse and the routes'
//   Handle calls run on the service pool's network thread only; the lists
//   have no lock (OnRequestDone and OnConnectionGone assert the thread).
// - The route pointers are set on any thread under routeLock_ and copied
//   out under it.
// - A handler that answers from another thread posts to the connection's
//   network thread (DataPipe::RunOnNetworkThread) and sends there.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/DataPipe.h"
#include "net/TcpSocketPipe.h"
#include "util/net/SockAddr.h"
#include "util/threads/CoTask.h"

class BencodedDict;
class ConnectionPool;

namespace HttpServer {

class Request;
class Response;
class Server;
class IncomingConnection;

// The entry of the web UI bridge or of the local API: builds that side's
// handler for the request and starts it. The handler keeps the connection
// (and the request) alive until it has answered. Network thread.
class Route {
public:
    virtual ~Route() = default;
    virtual void Handle(std::shared_ptr<Request> request, std::shared_ptr<IncomingConnection> connection) = 0;
};

// The local API's entry, with its access token.
class ApiRoute : public Route {
public:
    // Makes the API's access token when it has none; called by Start on the
    // caller's thread.
    virtual void CreateAccessTokenIfMissing() {}
};

class ListenPipe final : public TcpListenSocketPipe {
public:
    ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server);
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override;
    // Expires once the pipe, and with it the listening socket, is gone.
    std::weak_ptr<const void> Alive() const { return LifeToken(); }

private:
    Server* server_;
};

class IncomingConnection final : public DataPipe {
public:
    // Bytes that arrive while a response is outstanding are kept for the
    // next request up to this count; a client that sends more is cut off.
    static constexpr size_t kMaxHeldBytes = 1048576;

    IncomingConnection(ConnectionPool* pool, Server* server);
    ~IncomingConnection() override;

    // Network thread. Only while the connection is open (state 2 or
    // lower); otherwise the response is dropped. A connection that does not
    // stay open says "Connection: close" and reads nothing more.
    void SendResponse(Response&& response);
    // The invalid-request reply for the request's query parameters.
    void SendInvalidRequestReply(const BencodedDict& params);
    // Any thread: wakes the service pool's loop, which delivers the web
    // UI's queued events on each pass.
    void DeliverWebcacheEvents();

    SockAddr PeerAddress() const;
    SockAddr LocalAddress() const;
    // Null once the last owner has let go.
    std::shared_ptr<IncomingConnection> Self() const { return self_.lock(); }
    bool keepAlive() const { return keepAlive_; }

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

private:
    friend class Server;

    void NewRequest();
    // Feeds bytes to the current request until they are used up, a
    // request waits for its response, or the request asks for a window.
    void Feed(std::span<uint8_t>& data, SocketPipe::WriteContinue* next);
    // The bytes held while a response was outstanding, once it is written.
    // next: the delivery's window request, or null outside a delivery.
    void ReadHeldBytes(SocketPipe::WriteContinue* next);
    void OnRequestComplete();
    static void ContinueRead(void* object, SocketPipe::WriteContinue* continuation);

    Server* server_;
    std::weak_ptr<IncomingConnection> self_;
    std::shared_ptr<Request> request_;
    // Set when a request has been completed, cleared by the next bytes.
    bool requestCompleted_ = false;
    bool keepAlive_ = false;
    // A request went to a route and its response is not written yet: the
    // next request is not read until it is, so answers keep their order.
    bool awaitingResponse_ = false;
    // The connection answers nothing more (an error reply or a response
    // that closes it went out).
    bool finished_ = false;
    bool heldReadPosted_ = false;
    std::vector<uint8_t> held_;
};

class Server {
public:
    static Server& Instance();

    // Starts listening when the web UI or the local API is on (at the
    // local API's port when that is on, else at the web UI's listen
    // address). Nothing new is bound while a listen pipe exists. Failures
    // go to the core's error list under SE_HTTP_API_INIT_ERROR or
    // SE_HTTP_UI_INIT_ERROR. Caller's thread.
    void Start();
    // Stops listening and drops every connection in the lists; done once
    // the network thread has emptied them and the listening socket is
    // closed, so that a new Start may bind the same port.
    CoTask::LazyTask Close(CoUtil::Scheduler& scheduler);

    // Network thread: hands the request to its route.
    void Dispatch(std::shared_ptr<Request> request, std::shared_ptr<IncomingConnection> connection);
    // Network thread: the invalid-request reply and its log line.
    void RejectInvalid(IncomingConnection& connection, const Request& request);

    void SetWebUiRoute(std::shared_ptr<Route> route);
    void SetApiRoute(std::shared_ptr<ApiRoute> route);

    // The address of the last successful bind, with its port.
    SockAddr ListenAddress() const;
    bool IsListening() const;
    // Network thread: the list sizes (tests and log lines).
    size_t busyCount() const { return busy_.size(); }
    size_t idleCount() const { return idle_.size(); }

    // Network thread.
    void OnAccept(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> socket);
    void OnRequestDone(const std::shared_ptr<IncomingConnection>& connection, const std::shared_ptr<Request>& request,
                       bool failed);
    void OnConnectionGone(const std::shared_ptr<IncomingConnection>& connection);
    void OnConnectionBusy(const std::shared_ptr<IncomingConnection>& connection);

private:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Network thread (or no thread at all): empties both lists, then sets done.
    void DropConnections(std::atomic<bool>& done);
    // listenLock_ held. True when a new pipe listens.
    bool Listen(const SockAddr& address, int* error);
    void ReportError(int64_t code, const std::string& text);
    void WritePortFile(uint16_t port);
    std::shared_ptr<Route> webUiRoute() const;
    std::shared_ptr<ApiRoute> apiRoute() const;

    mutable std::mutex listenLock_;
    std::shared_ptr<ListenPipe> listenPipe_;
    SockAddr listenAddress_;

    mutable std::mutex routeLock_;
    std::shared_ptr<Route> webUiRoute_;
    std::shared_ptr<ApiRoute> apiRoute_;

    std::list<std::shared_ptr<IncomingConnection>> busy_;
    std::list<std::shared_ptr<IncomingConnection>> idle_;
};

// Whether the local API is on: "client_api_enabled" in the core's settings
// or the configuration's "net.enable_api".
bool IsLocalApiEnabled();

}  // namespace HttpServer
