#include "net/http/HttpClientConnection.h"

#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "net/ConnectionPool.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/Network.h"
#include "net/ServiceConnection.h"
#include "net/TCPSocketManager.h"
#include "net/http/HTTPSEncryptHandler.h"
#include "net/http/HttpLogMask.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kHttpConnLog = 1;
constexpr int kHttpConnDefaultTimeout = 120;
// What an idle kept-alive connection may hold on to between replies.
constexpr size_t kHttpConnReusedBodyBytes = 256 * 1024;

[[noreturn]] void HttpConnAssert(int line) {
    AssertFailed(QS_ASSERT_SOURCE("net/http/HttpClientConnection"), line, kAssertCode);
}

void HttpConnAppend(ByteVector& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A heap block the span owns, holding a copy of the bytes.
Memory::ArenaSpan HttpConnHeapSpan(const uint8_t* data, uint64_t length) {
    void* block = MemAlloc(length);
    if (block == nullptr) return {};
    std::memcpy(block, data, length);
    return Memory::ArenaSpan(static_cast<uint8_t*>(block), length, Memory::Arena::Ptr::Heap(block, length));
}

std::shared_ptr<TransferSettings> HttpConnRootSettings() {
    NetCoreLink* link = Net::GetCoreLink();
    return link != nullptr ? link->GetRootSettings() : nullptr;
}

}  // namespace

HttpClientConnection::HttpClientConnection(ConnectionPool* pool, bool keepAlive, DataPipeMessageThreadConfig* config)
    : DataPipePktReader(pool, true, config), settings_(HttpConnRootSettings()), keepAlive_(keepAlive) {}

HttpClientConnection::~HttpClientConnection() {
    if (LogWanted()) LogPrintMasked(kHttpConnLog, "HTTP[%p][%S]: destroying", this, logUrl_.c_str());
}

std::shared_ptr<HttpClientConnection> HttpClientConnection::MakeShared(HttpClientConnection* connection) {
    return std::static_pointer_cast<HttpClientConnection>(DataPipe::MakeShared(connection));
}

int HttpClientConnection::TimeoutSeconds() const {
    if (request_ && request_->timeoutSeconds > 0) return request_->timeoutSeconds;
    return settings_ ? settings_->Get<int>(tsid::net_http_timeout) : kHttpConnDefaultTimeout;
}

bool HttpClientConnection::LogWanted() const {
    return (request_ ? request_->logEnabled : true) || HttpLogAll();
}

// ---- one-shot requests

std::shared_ptr<HttpClientConnection> HttpClientConnection::SendRequest(HttpRequest&& request, Callback callback,
                                                                        bool keepAlive) {
    // The factory runs at once or on the core thread while this frame waits.
    auto held = std::make_shared<std::pair<HttpRequest, Callback>>(std::move(request), std::move(callback));
    return MakeConnectionInt([held, keepAlive](ConnectionPool* pool) -> std::shared_ptr<HttpClientConnection> {
        if (!pool->accepting() || pool->stopped()) return nullptr;
        std::shared_ptr<HttpClientConnection> connection = MakeShared(new HttpClientConnection(pool, keepAlive));
        connection->SendRequest(std::move(held->first), std::move(held->second));
        return connection;
    });
}

std::shared_ptr<HttpClientConnection> HttpClientConnection::MakeConnectionInt(const Factory& factory) {
    const std::vector<TCPSocketManager*> pools = Net::CopyPools(Net::PoolList::Tcp);
    if (pools.empty()) return nullptr;
    ConnectionPool* pool = pools.front();
    DataPipeMessageThreadConfig* core = DataPipeMessageThreadConfig::GetDefault();
    if (core == nullptr) return nullptr;
    // Waiting for the core thread while holding its lock would never end.
    if (core->IsCurrentThread() || CurrentThreadHoldsCoreLock()) return factory(pool);
    // The answer is set once: by the task, or by the task's end when the
    // core thread drops it unrun.
    struct Answer {
        std::promise<std::shared_ptr<HttpClientConnection>> promise;
        bool set = false;
        void Set(std::shared_ptr<HttpClientConnection> value) {
            if (set) return;
            set = true;
            promise.set_value(std::move(value));
        }
        ~Answer() { Set(nullptr); }
    };
    auto answer = std::make_shared<Answer>();
    std::future<std::shared_ptr<HttpClientConnection>> future = answer->promise.get_future();
    {
        auto task = [answer = std::move(answer), &factory, pool]() mutable {
            answer->Set(factory(pool));
            answer.reset();
        };
        if (!core->Post(std::move(task))) return nullptr;
    }
    return future.get();
}

// ---- requests (message thread)

void HttpClientConnection::SendRequest(HttpRequest&& request, Callback callback) {
    switch (state_) {
    case ConnState::Connected:
        SendRequestWhenConnected(std::move(request), std::move(callback));
        return;
    case ConnState::New: {
        const Url url = request.url;
        SendRequestWhenConnected(std::move(request), std::move(callback));
        OpenConnection(url);
        return;
    }
    case ConnState::Closed:
    case ConnState::Failed:
        AnswerClosed(std::move(callback));
        return;
    case ConnState::Connecting:
        break;
    }
    HttpConnAssert(73);
}

void HttpClientConnection::SendRequestWhenConnected(HttpRequest&& request, Callback callback) {
    if (!IsOpen()) {
        AnswerClosed(std::move(callback));
        return;
    }
    logUrl_ = request.logUrl;
    request_.emplace(std::move(request));
    callback_ = std::move(callback);
    auto parser = std::make_shared<HttpServerResponse>(
        *request_, this, [this](HttpIncomingMessage* done) { ParserDone(static_cast<HttpServerResponse*>(done)); },
        owner());
    parser->body = std::move(spareBody_);
    parser->body.clear();
    // On an open connection the parser goes down with the request bytes.
    if (state_ == ConnState::Connected) {
        SendRequestInternal(std::move(parser));
    } else {
        InstallParser(std::move(parser));
    }
}

void HttpClientConnection::AnswerClosed(Callback callback) {
    if (!callback) return;
    const DataPipeError stored = error();
    if (!stored.empty() && stored.code() != SE_CONNECTION_EOF) {
        SetResult(uint64_t(stored.code()), stored.message());
    } else {
        SetResult(uint64_t(SE_CONNECTION_EOF), "connection closed");
    }
    callback(*this);
}

void HttpClientConnection::InstallParser(std::shared_ptr<HttpServerResponse> parser) {
    // Through the same ordered queue as the request bytes: a reply never
    // arrives before its parser.
    RunOnNetworkThread([this, alive = LifeToken(), parser = std::move(parser)]() mutable {
        if (alive.expired()) return;
        parser_ = std::move(parser);
        parserDone_ = false;
    });
}

void HttpClientConnection::OpenConnection(const Url& url) {
    if (state_ != ConnState::New) HttpConnAssert(115);
    ServiceConnectRequest connect(settings_, Net::GetServiceLinks(), ConfigAddress(url.GetHostPort()), TCP, nullptr);
    connect.pool = owner();
    connect.details.flags = exemptFromRateLimits ? 1 : 0;
    if (url.IsSecure()) {
        connect.handler = MakeHttpsHandler(url.GetHost());
    } else {
        connect.plain = true;
    }
    EncryptHandlerPipe* top = CreateServiceConnection(connect);
    // Without a pipe below, the bind raises the error that ends the exchange.
    BindWithNext(top);
    if (top != nullptr) {
        const int seconds = TimeoutSeconds();
        SetTimeoutMT(std::chrono::seconds(seconds), true);
    }
    state_ = ConnState::Connecting;
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired() && !stackInitialized()) StackInitialized();
    });
}

std::unique_ptr<EncryptHandler> HttpClientConnection::MakeHttpsHandler(const std::string& host) const {
    const bool untrusted =
        !checkCertificate && (g_coreSettings.allow_untrusted_https != 0 || allowUntrustedCertificate);
    return std::make_unique<HTTPSEncryptHandler>(host, untrusted, caPath);
}

void HttpClientConnection::SendRequestInternal(std::shared_ptr<HttpServerResponse> parser) {
    const HttpRequest& request = *request_;
    ByteVector head;
    head.reserve(256);
    HttpConnAppend(head, HttpMethodName(request.method));
    HttpConnAppend(head, " ");
    const std::string target = request.url.GetPathAndQuery();
    HttpConnAppend(head, target.empty() ? std::string_view("/") : std::string_view(target));
    HttpConnAppend(head, " HTTP/1.1\r\n");
    for (const auto& field : request.headers) {
        HttpConnAppend(head, field.name);
        HttpConnAppend(head, ": ");
        HttpConnAppend(head, field.value);
        HttpConnAppend(head, "\r\n");
    }
    HttpConnAppend(head, keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    HttpConnAppend(head, "User-Agent: ");
    HttpConnAppend(head, userAgent.empty() ? std::string_view(kDefaultUserAgent) : std::string_view(userAgent));
    HttpConnAppend(head, "\r\nAccept-Encoding: gzip\r\n\r\n");
    if (LogWanted() && IsLogMaskEnabled(kHttpConnLog)) LogRequest(head);
    SendRequestData(std::move(head), std::move(parser));
}

void HttpClientConnection::LogRequest(const ByteVector&) const {
    const HttpRequest& request = *request_;
    std::string text = "HTTP[";
    char self[32];
    std::snprintf(self, sizeof(self), "%p", static_cast<const void*>(this));
    text += self;
    text += "][";
    text += logUrl_;
    text += "]: ";
    text += HttpMethodName(request.method);
    text += " ... HTTP/1.1\nParams: ";
    std::string query = request.url.GetQuery();
    if (!query.empty() && (query[0] == '?' || query[0] == '#')) query.erase(0, 1);
    if (request.secretQuery && !query.empty()) text += kHttpLogMask;
    else text += MaskUrlForLog("http://h/?" + query).substr(10);
    text += "\n";
    for (const auto& field : request.headers) {
        text += field.name;
        text += ": ";
        const std::string* shown = request.logValues.Find(field.name);
        text += shown != nullptr ? std::string_view(*shown) : HttpHeaderValueForLog(field.name, field.value);
        text += "\n";
    }
    text += keepAlive_ ? "Connection: keep-alive" : "Connection: close";
    text += "\nUser-Agent: ";
    text += userAgent.empty() ? std::string(kDefaultUserAgent) : userAgent;
    text += "\nAccept-Encoding: gzip";
    LogPrintMasked(kHttpConnLog, "%S", text.c_str());
}

void HttpClientConnection::SendRequestData(ByteVector&& head, std::shared_ptr<HttpServerResponse> parser) {
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        pendingHeader_ = std::move(head);
        pendingBody_ = std::move(request_->body);
    }
    const int seconds = TimeoutSeconds();
    // One task per request: the parser (when not yet there), the idle
    // clock restarted for this exchange, the bytes.
    RunOnNetworkThread([this, alive = LifeToken(), parser = std::move(parser), seconds]() mutable {
        if (alive.expired()) return;
        if (parser) {
            parser_ = std::move(parser);
            parserDone_ = false;
        }
        if (state() < kError) {
            TouchEffectiveClock(owner()->currentSecond());
            ArmTimeout(seconds);
        }
        WriteBuffered();
    });
}

void HttpClientConnection::WriteBuffered() {
    ByteVector head;
    Memory::ArenaSpan body;
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        head = std::move(pendingHeader_);
        body = std::move(pendingBody_);
    }
    if (state() >= kError) return;
    if (!head.empty()) QueueWriteData(HttpConnHeapSpan(head.data(), head.size()));
    uint64_t offset = 0;
    // Slices point into the body; the last one carries its storage.
    while (body.length - offset > kBodySlice) {
        QueueWriteData(Memory::ArenaSpan(body.data + offset, kBodySlice, Memory::Arena::Ptr()));
        offset += kBodySlice;
    }
    if (body.length > offset) {
        body.data += offset;
        body.length -= offset;
        QueueWriteData(std::move(body));
    }
}

// ---- closing (message thread)

void HttpClientConnection::ForceClose() {
    if (LogWanted()) LogPrintMasked(kHttpConnLog, "HTTP[%p][%S]: closing", this, logUrl_.c_str());
    callback_ = nullptr;
    DataPipeRaiseErrorMT(DataPipeError(SE_CONNECTION_EOF, std::string(), std::string()));
    state_ = ConnState::Closed;
}

void HttpClientConnection::Abort(uint64_t code) {
    if (LogWanted()) LogPrintMasked(kHttpConnLog, "HTTP[%p][%S]: aborting", this, logUrl_.c_str());
    DataPipeRaiseErrorMT(DataPipeError(SE_CONNECTION_EOF, std::string(), std::string()));
    state_ = ConnState::Closed;
    SetResult(code, "aborted");
    CallCompletion();
}

void HttpClientConnection::RecycleBody(ByteVector&& body) {
    if (body.capacity() <= kHttpConnReusedBodyBytes) spareBody_ = std::move(body);
}

std::shared_ptr<HttpServerResponse> HttpClientConnection::TakeResult() {
    std::shared_ptr<HttpServerResponse> taken = std::move(result_);
    result_ = std::make_shared<HttpServerResponse>(uint64_t(0), std::string());
    return taken;
}

void HttpClientConnection::SetResult(uint64_t code, const std::string& text) {
    result_ = std::make_shared<HttpServerResponse>(code, text);
}

void HttpClientConnection::CallCompletion() {
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(*this);
}

// ---- deliveries (message thread)

bool HttpClientConnection::OnPacketMT(std::shared_ptr<HttpServerResponse>&& reply) {
    result_ = std::move(reply);
    const DataPipe::State pipe = state();
    if (keepAlive_ && result_->IsKeepAlive() && pipe >= kConnected && pipe <= kEstablished) {
        state_ = ConnState::Connected;
    } else if (IsOpen()) {
        state_ = ConnState::Closed;
    }
    CallCompletion();
    return true;
}

void HttpClientConnection::OnStateMT(DataPipe::State state, const DataPipeError& error) {
    if (state == kConnected) {
        if (state_ == ConnState::New || state_ == ConnState::Connecting) state_ = ConnState::Connected;
        if (request_ && request_->url.IsValid() && callback_) SendRequestInternal(nullptr);
        return;
    }
    if (state == kEstablished) return;
    if (IsOpen()) state_ = error.empty() || error.code() == SE_CONNECTION_EOF ? ConnState::Closed : ConnState::Failed;
    if (!callback_) return;
    if (error.empty()) {
        SetResult(uint64_t(SE_CONNECTION_EOF), "connection closed");
    } else {
        SetResult(uint64_t(error.code()), error.message());
    }
    CallCompletion();
}

// ---- receiving (network thread)

void HttpClientConnection::ParserDone(HttpServerResponse* parser) {
    if (parser_.get() != parser || parserDone_) return;
    parserDone_ = true;
    // The exchange is over: an idle connection has no time-out; the next
    // request arms it again.
    DisarmTimeout();
    QueuePacket(std::shared_ptr<HttpServerResponse>(parser_));
    if (pendingError_ && state() <= kEstablished) {
        const DataPipeError raised = *pendingError_;
        pendingError_.reset();
        DataPipeOnState(nullptr, kError, raised);
    }
}

void HttpClientConnection::ContinueReceive(void* object, SocketPipe::WriteContinue* continuation) {
    auto* self = static_cast<HttpClientConnection*>(object);
    *continuation = SocketPipe::WriteContinue();
    std::span<uint8_t> none;
    self->DataPipeOnDataStart(nullptr, &none, continuation);
}

void HttpClientConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (!parser_ || parserDone_) {
        // Nothing asked for these bytes.
        *data = std::span<uint8_t>();
        return;
    }
    std::shared_ptr<HttpServerResponse> keep = parser_;
    if (keep->OnData(*data, next)) {
        next->callback = &HttpClientConnection::ContinueReceive;
        next->object = this;
    }
}

DataPipe::State HttpClientConnection::DataPipeOnState(DataPipe* from, DataPipe::State state,
                                                      const DataPipeError& error) {
    const bool parsing = parser_ && !parserDone_;
    if (state == kError && parsing && parser_->IsUnzipping()) {
        pendingError_ = std::make_unique<DataPipeError>(error);
        return this->state();
    }
    if (state == kError && parsing && error.code() == SE_CONNECTION_EOF) {
        // A body that runs to the end of the connection ends here.
        std::shared_ptr<HttpServerResponse> keep = parser_;
        if (keep->untilClose) keep->FinishAtClose();
        if (parser_ && !parserDone_ && parser_->IsUnzipping()) {
            pendingError_ = std::make_unique<DataPipeError>(error);
            return this->state();
        }
    }
    if (state >= kClosing && parsing) parser_->DetachUnzip();
    return DataPipePktReader::DataPipeOnState(from, state, error);
}
