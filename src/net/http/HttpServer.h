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
// never calls the core. A route sees each request twice: at its head, before
// any body byte is read, it checks what the head carries (address,
// credentials, token, Origin) and either refuses at once or names the most
// body bytes it takes; with the whole request, the call it admitted runs. A
// refused request, or one for no registered route, is answered at its head
// and the connection closes without reading the body.
//
// Limits on what a caller holds before it is checked: at most kMaxConnections
// connections per server and kMaxConnectionsPerAddress per remote address
// (more are closed as they are accepted, logged once per address); a
// connection counts from its accept until it ends, not until the pipe layer
// deletes it a turn later; the head
// of each request must be in within kHeadDeadlineSeconds of the connection's
// accept or of the request's first byte, and a kept-alive connection may
// wait kIdleDeadlineSeconds for its next request. A connection whose
// response is outstanding has no deadline (the web UI's long polls).
//
// Threads:
// - Start and Close run on the caller's thread (the core thread); the listen
//   pipe, the listen address and the HTTPS settings are guarded by
//   listenLock_ (OnAccept copies the HTTPS settings under it).
// - Accepting, reading, Admit, Dispatch, the lists, the connection counts,
//   SendResponse and the routes' calls run on the service pool's network
//   thread only; the lists and counts have no lock (OnRequestDone and
//   OnConnectionGone assert the thread).
// - The route pointers are set on any thread under routeLock_ and copied
//   out under it.
// - A handler that answers from another thread posts to the connection's
//   network thread (DataPipe::RunOnNetworkThread) and sends there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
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

struct HttpsConfig;
class Request;
class Response;
class Server;
class IncomingConnection;

// A route's answer to a request's head.
struct Admission {
    // Runs on the network thread once the whole request is read; empty when
    // the route refused the request.
    std::function<void()> call;
    // The most body bytes the request may carry: a longer body is refused
    // (413) before it is read.
    uint64_t bodyLimit = 0;
};

// The entry of the web UI bridge or of the local API. Admit runs at the
// request's head (the query and credentials parsed, no body read): a refused
// request is answered there and an empty call returned; an admitted one
// gets its handler in the call, which keeps the connection (and the request)
// alive until it has answered. Network thread.
class Route {
public:
    virtual ~Route() = default;
    virtual Admission Admit(std::shared_ptr<Request> request, std::shared_ptr<IncomingConnection> connection) = 0;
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
    // From the accept, or from a request's first byte, to its whole head
    // (a TLS handshake below included).
    static constexpr int64_t kHeadDeadlineSeconds = 10;
    // A kept-alive connection's wait for its next request.
    static constexpr int64_t kIdleDeadlineSeconds = 15;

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
    void RaiseTimeout(const DataPipeError& error) override;

private:
    friend class Server;
    enum class Deadline { kNone, kHead, kIdle };

    void NewRequest();
    // The deadline runs from now on the connection's own clock, which
    // nothing else touches: a trickle of bytes does not put it off.
    void StartDeadline(Deadline deadline);
    void StopDeadline();
    // The head check of the current request: the route's admission.
    bool OnRequestHead();
    // The admitted call, once the whole request is in.
    void RunAdmitted();
    // Feeds bytes to the current request until they are used up, a
    // request waits for its response, or the request asks for a window.
    void Feed(std::span<uint8_t>& data, SocketPipe::WriteContinue* next);
    // The bytes held while a response was outstanding, once it is written.
    // next: the delivery's window request, or null outside a delivery.
    void ReadHeldBytes(SocketPipe::WriteContinue* next);
    void OnRequestComplete();
    // Once, when the connection ends (an error or close from either side)
    // or at the latest when it is destroyed.
    void StopCounting();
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
    // The call the route admitted for the current request; it holds the
    // handler, which holds this connection, until it runs or the
    // connection fails.
    std::function<void()> admitted_;
    Deadline deadline_ = Deadline::kNone;
    // The remote address without its port, counted by the server while set.
    SockAddr counted_ = SockAddr::MakeNone();
    bool isCounted_ = false;
};

class Server {
public:
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxConnectionsPerAddress = 64;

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

    // Network thread, at the request's head: the route's admission, or the
    // invalid-request reply and an empty call when no route takes it.
    Admission Admit(const std::shared_ptr<Request>& request, const std::shared_ptr<IncomingConnection>& connection);
    // Network thread, with the whole request: runs the admitted call.
    void Dispatch(const std::shared_ptr<IncomingConnection>& connection);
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
    void OnRequestDone(const std::shared_ptr<IncomingConnection>& connection, bool failed);
    void OnConnectionGone(const std::shared_ptr<IncomingConnection>& connection);
    void OnConnectionBusy(const std::shared_ptr<IncomingConnection>& connection);
    // A counted connection has ended.
    void OnConnectionEnded(const SockAddr& host);
    // A connection missed its head deadline; logged once per address.
    void OnHeadDeadlineMissed(const SockAddr& host);

private:
    // The connections of one remote address, and whether its refusals and
    // missed deadlines were logged since it last had none.
    struct AddressLoad {
        size_t connections = 0;
        bool refusalLogged = false;
        bool deadlineLogged = false;
    };

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Network thread (or no thread at all): empties both lists, then sets done.
    void DropConnections(std::atomic<bool>& done);
    // listenLock_ held. True when a new pipe listens.
    bool Listen(const SockAddr& address, int* error);
    // Logged, on the console, and in the core's error list; reason (the
    // system's text) goes to the console line only.
    void ReportError(int64_t code, const std::string& text, const std::string& reason = std::string());
    void WritePortFile(uint16_t port);
    std::shared_ptr<Route> webUiRoute() const;
    std::shared_ptr<ApiRoute> apiRoute() const;
    // The route for the request's method and path; null when none is on.
    std::shared_ptr<Route> RouteFor(const Request& request) const;
    // True when the connection from host may be taken; counts it then.
    bool CountConnection(const SockAddr& host);

    mutable std::mutex listenLock_;
    std::shared_ptr<ListenPipe> listenPipe_;
    SockAddr listenAddress_;
    // Set while the listen pipe serves HTTPS; each accepted connection takes a copy.
    std::shared_ptr<const HttpsConfig> https_;

    mutable std::mutex routeLock_;
    std::shared_ptr<Route> webUiRoute_;
    std::shared_ptr<ApiRoute> apiRoute_;

    std::list<std::shared_ptr<IncomingConnection>> busy_;
    std::list<std::shared_ptr<IncomingConnection>> idle_;
    // Counted from accept to destruction, whichever list holds them (a
    // connection being answered may be in none).
    size_t connectionCount_ = 0;
    std::map<SockAddr, AddressLoad> addressLoad_;
    // The server's own limit was logged; cleared once half the room is free.
    bool fullLogged_ = false;
};

// Whether the local API is on: "client_api_enabled" in the core's settings
// or the configuration's "net.enable_api".
bool IsLocalApiEnabled();

}  // namespace HttpServer
