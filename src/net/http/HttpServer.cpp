#include "net/http/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/NetCoreLink.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpLogMask.h"
#include "net/http/HttpsOrRedirectPipe.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/WebUiConfig.h"
#include "net/util/WebCache.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace HttpServer {

namespace {

constexpr const char kHttpPortFileName[] = "http.port";
// The core error list's type and timing for the server's failures.
constexpr int kServerErrorType = 1;
constexpr int kServerErrorDelay = 5;
constexpr int kServerErrorPriority = 0;

bool ServerPathStartsWith(const std::string& path, std::string_view prefix) {
    return path.size() >= prefix.size() && std::memcmp(path.data(), prefix.data(), prefix.size()) == 0;
}

bool WebUiEnabled() { return g_webUiSettings.webui_enable != 0; }

bool ClientApiEnabled(int* port) {
    NetCoreLink* link = Net::GetCoreLink();
    std::shared_ptr<TransferSettings> settings = link != nullptr ? link->GetRootSettings() : nullptr;
    if (!settings) return false;
    if (port != nullptr) *port = settings->Get<int>(tsid::client_api_port);
    return settings->Get<bool>(tsid::client_api_enabled);
}

// The connection stays open after this request: HTTP/1.1 unless it says
// "close", HTTP/1.0 only when it says "keep-alive".
bool ServerKeepsAlive(const Request& request) {
    std::string value = request.GetHeader("Connection");
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (request.minorVersion != 0) return value != "close";
    return value == "keep-alive";
}

}  // namespace

bool IsLocalApiEnabled() { return g_coreSettings.net_enable_api != 0 || ClientApiEnabled(nullptr); }

// ---- ListenPipe (network thread after construction)

ListenPipe::ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server)
    // A service listener: it listens even when the family is off for peers.
    : TcpListenSocketPipe(pool, address, true, false), server_(server) {}

void ListenPipe::OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) {
    server_->OnAccept(std::move(pipe));
}

// ---- IncomingConnection (network thread)

IncomingConnection::IncomingConnection(ConnectionPool* pool, Server* server) : DataPipe(pool), server_(server) {
    NewRequest();
}

IncomingConnection::~IncomingConnection() { StopCounting(); }

void IncomingConnection::StopCounting() {
    if (!isCounted_) return;
    isCounted_ = false;
    server_->OnConnectionEnded(counted_);
}

void IncomingConnection::NewRequest() {
    request_ = std::make_shared<Request>([this](HttpIncomingMessage*) { OnRequestComplete(); }, owner());
    request_->SetHeadCheck([this](Request&) { return OnRequestHead(); });
}

void IncomingConnection::StartDeadline(Deadline deadline) {
    deadline_ = deadline;
    TouchClock(owner()->currentSecond());
    ArmTimeout(deadline == Deadline::kHead ? kHeadDeadlineSeconds : kIdleDeadlineSeconds);
}

void IncomingConnection::StopDeadline() {
    deadline_ = Deadline::kNone;
    DisarmTimeout();
}

void IncomingConnection::RaiseTimeout(const DataPipeError& error) {
    // An idle keep-alive ending is ordinary; a head that did not come is a
    // slow or stuck client.
    if (deadline_ == Deadline::kHead && isCounted_) server_->OnHeadDeadlineMissed(counted_);
    deadline_ = Deadline::kNone;
    RaiseError(error);
}

bool IncomingConnection::OnRequestHead() {
    StopDeadline();
    std::shared_ptr<IncomingConnection> self = Self();
    if (!self || state() > kEstablished) return false;
    // A reply sent from the head's check is a refusal: the body is not
    // read, so the connection cannot carry another request.
    keepAlive_ = false;
    Admission admission = server_->Admit(request_, self);
    if (!admission.call || finished_) return false;
    request_->SetBodyLimit(admission.bodyLimit);
    admitted_ = std::move(admission.call);
    return true;
}

void IncomingConnection::RunAdmitted() {
    std::function<void()> call = std::move(admitted_);
    admitted_ = nullptr;
    if (call) call();
}

SockAddr IncomingConnection::PeerAddress() const {
    return info() ? info()->remote().GetOrEmpty() : SockAddr::MakeNone();
}

SockAddr IncomingConnection::LocalAddress() const {
    return info() ? info()->local().GetOrEmpty() : SockAddr::MakeNone();
}

void IncomingConnection::DeliverWebcacheEvents() {
    // The task itself does nothing: posting it wakes the loop, whose pass
    // delivers the queued events.
    owner()->QueueNT([] {});
}

void IncomingConnection::ContinueRead(void* object, SocketPipe::WriteContinue* continuation) {
    auto* self = static_cast<IncomingConnection*>(object);
    *continuation = SocketPipe::WriteContinue();
    std::span<uint8_t> none;
    self->DataPipeOnDataStart(nullptr, &none, continuation);
}

void IncomingConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (finished_) {
        *data = std::span<uint8_t>();
        return;
    }
    std::shared_ptr<IncomingConnection> keep = Self();
    if (awaitingResponse_ || !held_.empty()) {
        // Behind bytes already held: keep the order.
        if (held_.size() + data->size() > kMaxHeldBytes) {
            finished_ = true;
            *data = std::span<uint8_t>();
            RaiseError(DataPipeError(SE_HTTP_CLIENT_ERROR, "HTTPSERV", "too many bytes ahead of the response"));
            return;
        }
        held_.insert(held_.end(), data->begin(), data->end());
        *data = std::span<uint8_t>();
        if (!awaitingResponse_) ReadHeldBytes(next);
        return;
    }
    Feed(*data, next);
    if (!data->empty() && awaitingResponse_ && !finished_) {
        held_.insert(held_.end(), data->begin(), data->end());
    }
    *data = std::span<uint8_t>();
}

void IncomingConnection::Feed(std::span<uint8_t>& data, SocketPipe::WriteContinue* next) {
    do {
        if (requestCompleted_ && !data.empty()) {
            // The next request begins (in this delivery too, when pipelined).
            requestCompleted_ = false;
            StartDeadline(Deadline::kHead);
            if (std::shared_ptr<IncomingConnection> self = Self()) server_->OnConnectionBusy(self);
        }
        std::shared_ptr<Request> request = request_;
        const size_t before = data.size();
        if (request->OnData(data, next)) {
            next->callback = &IncomingConnection::ContinueRead;
            next->object = this;
            return;
        }
        if (finished_ || awaitingResponse_) return;
        // A request that neither finished nor took a byte would spin.
        if (request_ == request && data.size() == before) return;
    } while (!data.empty());
}

void IncomingConnection::ReadHeldBytes(SocketPipe::WriteContinue* next) {
    heldReadPosted_ = false;
    if (finished_ || awaitingResponse_ || held_.empty() || state() > kEstablished) return;
    std::shared_ptr<IncomingConnection> keep = Self();
    std::vector<uint8_t> bytes;
    bytes.swap(held_);
    std::span<uint8_t> data(bytes);
    // Outside a delivery a body's window goes to the pipe below, which
    // fills it from the next bytes it receives.
    if (next == nullptr && this->next() != nullptr) next = &this->next()->upperRequest();
    SocketPipe::WriteContinue unused;
    Feed(data, next != nullptr ? next : &unused);
    if (!data.empty() && !finished_) held_.insert(held_.begin(), data.begin(), data.end());
}

void IncomingConnection::OnRequestComplete() {
    requestCompleted_ = true;
    std::shared_ptr<IncomingConnection> self = Self();
    if (!self) return;
    std::shared_ptr<Request> request = request_;
    if (state() > kEstablished) {
        finished_ = true;
        server_->OnConnectionGone(self);
        return;
    }
    const bool failed = request->errorCode != 0;
    if (failed) {
        // The handler admitted at the head holds this connection; it is
        // not called, and goes before self.
        std::function<void()> dropped = std::move(admitted_);
        admitted_ = nullptr;
        // A refused request line answers with its own status; anything else
        // the reader refused (framing, header limits) is the client's fault.
        const int status = request->recordedStatus != 0 ? request->recordedStatus
                           : request->bodyTooLarge      ? 413
                                                        : 400;
        Response reply = request->recordedStatus != 0 ? Response(status, request->errorText) : Response(status);
        // Error replies close: the bytes that follow cannot be trusted to
        // start a request.
        keepAlive_ = false;
        server_->OnRequestDone(self, true);
        SendResponse(std::move(reply));
        finished_ = true;
        held_.clear();
        return;
    }
    keepAlive_ = ServerKeepsAlive(*request);
    awaitingResponse_ = true;
    if (keepAlive_) NewRequest();
    server_->OnRequestDone(self, false);
}

void IncomingConnection::SendResponse(Response&& response) {
    if (state() > kEstablished || finished_) return;
    awaitingResponse_ = false;
    // A handler may end the connection with its answer (a refused address).
    const std::string* connection = response.FindHeader("Connection");
    if (!keepAlive_ || (connection != nullptr && *connection == "close")) {
        response.SetHeader("Connection", "close");
        finished_ = true;
    }
    const ByteVector bytes = response.Serialize();
    Write(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (finished_) {
        held_.clear();
        return;
    }
    // Bytes already held start the next request, and with it its deadline.
    if (held_.empty()) StartDeadline(Deadline::kIdle);
    if (!held_.empty() && !heldReadPosted_) {
        // Not from inside the handler's call: the next request starts on a
        // fresh turn of the loop.
        heldReadPosted_ = true;
        std::weak_ptr<IncomingConnection> weak = self_;
        RunOnNetworkThread([weak] {
            if (std::shared_ptr<IncomingConnection> self = weak.lock()) self->ReadHeldBytes(nullptr);
        });
    }
}

void IncomingConnection::SendInvalidRequestReply(const BencodedDict& params) {
    SendResponse(Response::InvalidRequestReply(params));
}

DataPipe::State IncomingConnection::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    std::shared_ptr<Request> request = request_;
    if (state == kClosing && request) request->DetachUnzip();
    const State before = DataPipe::DataPipeOnState(from, state, error);
    if (state >= kError && before < kError) {
        std::shared_ptr<IncomingConnection> self = Self();
        // The admitted handler holds this connection: it goes unanswered,
        // after self (declared first) no longer needs it.
        std::function<void()> dropped = std::move(admitted_);
        admitted_ = nullptr;
        StopDeadline();
        // Its room goes to the caller's next connection now: the pipe
        // itself is deleted on a later turn, after a burst of accepts.
        StopCounting();
        if (request && !request->delivered && request->HasRequestLine()) {
            // Completes or fails the request; either way it leaves the lists.
            request->FinishAtClose();
        } else if (self) {
            server_->OnConnectionGone(self);
        }
    }
    return before;
}

// ---- Server

Server& Server::Instance() {
    static Server server;
    return server;
}

Server::Server() : listenAddress_(SockAddr::MakeAny(SockAddr::kIPv6Available)) {}

Server::~Server() = default;

void Server::SetWebUiRoute(std::shared_ptr<Route> route) {
    std::lock_guard<std::mutex> hold(routeLock_);
    webUiRoute_ = std::move(route);
}

void Server::SetApiRoute(std::shared_ptr<ApiRoute> route) {
    std::lock_guard<std::mutex> hold(routeLock_);
    apiRoute_ = std::move(route);
}

std::shared_ptr<Route> Server::webUiRoute() const {
    std::lock_guard<std::mutex> hold(routeLock_);
    return webUiRoute_;
}

std::shared_ptr<ApiRoute> Server::apiRoute() const {
    std::lock_guard<std::mutex> hold(routeLock_);
    return apiRoute_;
}

SockAddr Server::ListenAddress() const {
    std::lock_guard<std::mutex> hold(listenLock_);
    return listenAddress_;
}

bool Server::IsListening() const {
    std::lock_guard<std::mutex> hold(listenLock_);
    return listenPipe_ != nullptr;
}

void Server::ReportError(int64_t code, const std::string& text, const std::string& reason) {
    LogPrint(LOG_NET, "HTTPSERV: %s - %s", SyncErrorName(code).c_str(), text.c_str());
    // Nothing else tells the user who started the agent that its page or
    // its API does not answer.
    const std::string why = reason.empty() ? std::string() : " (" + reason + ")";
    ReportToConsole(StrFormat("%s is off: %s%s", code == SE_HTTP_API_INIT_ERROR ? "Local API" : "Web UI", text.c_str(),
                              why.c_str()));
    if (NetCoreLink* link = Net::GetCoreLink()) {
        link->RemoveCoreError(code);
        link->AddCoreError(kServerErrorType, code, text, kServerErrorDelay, kServerErrorPriority);
    }
}

bool Server::Listen(const SockAddr& address, int* error) {
    ServiceConnectionManager* pool = Net::FindServicePool();
    if (pool == nullptr || pool->stopped()) return false;
    auto* pipe = new ListenPipe(pool, address, this);
    std::shared_ptr<ListenPipe> made(DataPipe::MakeShared(pipe), pipe);
    if (made->state() > DataPipe::kEstablished) {
        if (error != nullptr) *error = made->socket().lastError();
        return false;
    }
    listenPipe_ = std::move(made);
    listenAddress_ = listenPipe_->GetBoundAddress();
    return true;
}

void Server::WritePortFile(uint16_t port) {
    std::string path = PlatformApi::GetStorageFolder();
    if (!path.empty() && path.back() != '/') path += '/';
    path += kHttpPortFileName;
    std::shared_ptr<SyncHandle> file = CreateLocalSyncHandle(path, FileType(1));
    if (!file->Open(OpenMode::Overwrite)) {
        LogPrint(LOG_NET, "HTTPSERV: Unable to open file \"http.port\" - %O", &file->GetLastError());
        return;
    }
    const std::string text = StrFormat("%d", static_cast<int>(port));
    if (file->Write(text.data(), static_cast<uint32_t>(text.size())) < text.size())
        LogPrint(LOG_NET, "HTTPSERV: Unable to write listening HTTP port to file \"http.port\" - %O",
                 &file->GetLastError());
    file->Close();
}

void Server::Start() {
    int apiPort = 0;
    const bool clientApi = ClientApiEnabled(&apiPort);
    if (!WebUiEnabled() && g_coreSettings.net_enable_api == 0 && !clientApi) return;

    const WebUiServerConfig& config = GetWebUiServerConfig();
    std::string text;
    int64_t code = 0;
    const char* parseFailure = nullptr;
    if (clientApi) {
        // The API's address wins: with both on, only 127.0.0.1 listens.
        text = StrFormat("127.0.0.1:%d", apiPort);
        code = SE_HTTP_API_INIT_ERROR;
        parseFailure = "Failed to parse API listen address %s";
    } else {
        text = config.listen;
        code = SE_HTTP_UI_INIT_ERROR;
        parseFailure = "Failed to parse WebUI listen address %s";
    }
    bool parsed = false;
    const SockAddr address = SockAddr::Parse(text, &parsed);
    if (!parsed) {
        ReportError(code, StrFormat(parseFailure, text.c_str()));
        return;
    }

    // A certificate or key that does not load refuses HTTPS here: failing
    // each connection instead would redirect the client to itself.
    if (config.forceHttps && CheckHttpsCredentials(config.certificate, config.privateKey) != 0) {
        ReportError(SE_HTTP_UI_INIT_ERROR, StrFormat("Failed to load the HTTPS certificate \"%s\" or private key \"%s\"",
                                                     config.certificate.c_str(), config.privateKey.c_str()));
        return;
    }

    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> hold(listenLock_);
        if (!listenPipe_) {
            int error = 0;
            // Port 0 again on the same address asks for the port it had.
            if (address.port == 0 && address.IsSameHost(listenAddress_) && listenAddress_.port != 0)
                Listen(listenAddress_, &error);
            if (!listenPipe_ && !Listen(address, &error)) {
                ReportError(code, StrFormat("Failed to bind to %A, error = %u", &address, static_cast<unsigned>(error)),
                            std::strerror(error));
                return;
            }
            std::shared_ptr<HttpsConfig> https;
            if (config.forceHttps) {
                https = std::make_shared<HttpsConfig>();
                https->certificateFile = config.certificate;
                https->privateKeyFile = config.privateKey;
                https->listenHostPort = listenAddress_.ToTextWithPort();
            }
            https_ = std::move(https);
            listenPipe_->PostStackInitialized();
        }
        port = listenAddress_.port;
    }
    WritePortFile(port);
    if (std::shared_ptr<ApiRoute> api = apiRoute()) api->CreateAccessTokenIfMissing();
    if (NetCoreLink* link = Net::GetCoreLink()) link->RemoveCoreError(code);
}

CoTask::LazyTask Server::Close(CoUtil::Scheduler& scheduler) {
    std::shared_ptr<ListenPipe> listening;
    {
        std::lock_guard<std::mutex> hold(listenLock_);
        listening = std::move(listenPipe_);
    }
    std::weak_ptr<const void> listenAlive;
    if (listening) listenAlive = listening->Alive();
    // The pipe layer deletes it on its network thread.
    listening.reset();

    auto done = std::make_shared<std::atomic<bool>>(false);
    ServiceConnectionManager* pool = Net::FindServicePool();
    if (pool != nullptr && !pool->stopped()) {
        pool->QueueNT([this, done] { DropConnections(*done); });
    } else {
        // No network thread: nothing else touches the lists, and nothing
        // would delete the listen pipe.
        DropConnections(*done);
        listenAlive.reset();
    }
    while (!done->load(std::memory_order_acquire) || !listenAlive.expired()) co_await scheduler.Yield();
}

void Server::DropConnections(std::atomic<bool>& done) {
    // Parked long polls hold their connections: they go with the server.
    WebCache::ReleaseWaitingRequests();
    // Released outside the lists: a connection's last owner may be here.
    std::list<std::shared_ptr<IncomingConnection>> busy;
    std::list<std::shared_ptr<IncomingConnection>> idle;
    busy.swap(busy_);
    idle.swap(idle_);
    // A connection reading an admitted request's body is also held by its
    // handler: that hold goes too.
    for (const std::shared_ptr<IncomingConnection>& connection : busy) connection->admitted_ = nullptr;
    busy.clear();
    idle.clear();
    done.exchange(true, std::memory_order_acq_rel);
}

bool Server::CountConnection(const SockAddr& host) {
    if (connectionCount_ >= kMaxConnections) {
        if (!fullLogged_) LogPrint(LOG_NET, "HTTPSERV: %u connections open; refusing more", unsigned(connectionCount_));
        fullLogged_ = true;
        return false;
    }
    AddressLoad& load = addressLoad_[host];
    if (load.connections >= kMaxConnectionsPerAddress) {
        if (!load.refusalLogged)
            LogPrint(LOG_NET, "HTTPSERV: IP %a: %u connections open; refusing more from it", &host,
                     unsigned(load.connections));
        load.refusalLogged = true;
        return false;
    }
    ++load.connections;
    ++connectionCount_;
    return true;
}

void Server::OnConnectionEnded(const SockAddr& host) {
    --connectionCount_;
    if (connectionCount_ < kMaxConnections / 2) fullLogged_ = false;
    auto found = addressLoad_.find(host);
    if (found != addressLoad_.end() && --found->second.connections == 0) addressLoad_.erase(found);
}

void Server::OnHeadDeadlineMissed(const SockAddr& host) {
    auto found = addressLoad_.find(host);
    if (found == addressLoad_.end() || found->second.deadlineLogged) return;
    found->second.deadlineLogged = true;
    LogPrint(LOG_NET, "HTTPSERV: IP %a: closed a connection whose request head took over %d s", &host,
             int(IncomingConnection::kHeadDeadlineSeconds));
}

void Server::OnAccept(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> socket) {
    ConnectionPool* pool = socket->owner();
    if (pool == nullptr || pool->stopped()) return;
    SockAddr host = socket->info() ? socket->info()->remote().GetOrEmpty() : SockAddr::MakeNone();
    host.port = 0;
    // Refused here, the socket closes as it goes.
    if (!CountConnection(host)) return;
    std::shared_ptr<const HttpsConfig> https;
    {
        std::lock_guard<std::mutex> hold(listenLock_);
        https = https_;
    }
    auto* connection = new IncomingConnection(pool, this);
    std::shared_ptr<IncomingConnection> shared(DataPipe::MakeShared(connection), connection);
    connection->self_ = shared;
    connection->counted_ = host;
    connection->isCounted_ = true;
    if (https) {
        auto* tls = new HttpsOrRedirectPipe(pool, std::move(https));
        tls->SetNextPipe(socket.release());
        connection->SetNextPipe(tls);
    } else {
        connection->SetNextPipe(socket.release());
    }
    busy_.push_back(shared);
    connection->StackInitialized();
    connection->StartDeadline(IncomingConnection::Deadline::kHead);
}

void Server::OnConnectionBusy(const std::shared_ptr<IncomingConnection>& connection) {
    auto found = std::find(idle_.begin(), idle_.end(), connection);
    if (found == idle_.end()) return;
    idle_.erase(found);
    busy_.push_back(connection);
}

void Server::OnRequestDone(const std::shared_ptr<IncomingConnection>& connection, bool failed) {
    if (!connection->owner()->IsNetworkThread())
        AssertFailed(QS_ASSERT_SOURCE("net/http/HttpServer"), 1, kAssertCode);
    auto found = std::find(busy_.begin(), busy_.end(), connection);
    if (found == busy_.end()) return;
    if (connection->state() <= DataPipe::kEstablished && connection->keepAlive()) idle_.push_back(connection);
    // The list's pointer goes after Dispatch: a connection answered at once
    // is still owned meanwhile.
    std::shared_ptr<IncomingConnection> held = std::move(*found);
    busy_.erase(found);
    if (!failed) Dispatch(held);
}

void Server::OnConnectionGone(const std::shared_ptr<IncomingConnection>& connection) {
    if (!connection->owner()->IsNetworkThread())
        AssertFailed(QS_ASSERT_SOURCE("net/http/HttpServer"), 2, kAssertCode);
    busy_.remove(connection);
    idle_.remove(connection);
}

std::shared_ptr<Route> Server::RouteFor(const Request& request) const {
    const std::string& path = request.path;
    const HttpMethod method = request.method;
    if (WebUiEnabled()) {
        if ((ServerPathStartsWith(path, "/gui") && (method == HTTP_GET || method == HTTP_POST)) ||
            (path == "/favicon.ico" && method == HTTP_GET) || (path == "/" && method == HTTP_GET))
            return webUiRoute();
    }
    if (IsLocalApiEnabled()) {
        // GET takes any path under "/api"; other methods need "/api/".
        if ((method == HTTP_GET && ServerPathStartsWith(path, "/api")) ||
            (method != HTTP_GET && ServerPathStartsWith(path, "/api/")))
            return apiRoute();
    }
    return nullptr;
}

Admission Server::Admit(const std::shared_ptr<Request>& request,
                        const std::shared_ptr<IncomingConnection>& connection) {
    if (std::shared_ptr<Route> route = RouteFor(*request)) return route->Admit(request, connection);
    RejectInvalid(*connection, *request);
    return Admission();
}

void Server::Dispatch(const std::shared_ptr<IncomingConnection>& connection) { connection->RunAdmitted(); }

void Server::RejectInvalid(IncomingConnection& connection, const Request& request) {
    connection.SendInvalidRequestReply(request.params);
    // A refused target may still carry a token or a signature.
    LogPrint(LOG_NET, "HTTPSERV: invalid request: %s", MaskUrlForLog(request.path).c_str());
}

}  // namespace HttpServer
