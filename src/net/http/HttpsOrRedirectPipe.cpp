#include "net/http/HttpsOrRedirectPipe.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/DataPipeInfo.h"
#include "net/SocketOptions.h"
#include "net/http/HTTPSEncryptHandler.h"
#include "net/http/HttpsServerContext.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "util/print/LogPrint.h"

namespace {

// The state of EncryptHandlerPipe once its handshake has completed.
constexpr const char* kHttpsRedirectTlsState = "Initialized";

bool HttpsRedirectIsWildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]" || host == "*";
}

}  // namespace

namespace HttpServer {

uint64_t CheckHttpsCredentials(const std::string& certificateFile, const std::string& privateKeyFile) {
    // The generated certificate is made when the first connection needs it.
    if (certificateFile.empty() && privateKeyFile.empty()) return 0;
    SSL_CTX* ctx = AcquireHttpsServerContext(certificateFile, privateKeyFile);
    if (ctx == nullptr) return uint64_t(SE_HTTP_UI_INIT_ERROR);
    SSL_CTX_free(ctx);
    return 0;
}

}  // namespace HttpServer

// ---- Network thread

HttpsOrRedirectPipe::HttpsOrRedirectPipe(ConnectionPool* pool, std::shared_ptr<const HttpServer::HttpsConfig> config)
    : EncryptHandlerPipe(pool, nullptr,
                         std::make_unique<HTTPSEncryptHandler>(config->certificateFile, config->privateKeyFile)),
      config_(std::move(config)) {}

HttpsOrRedirectPipe::~HttpsOrRedirectPipe() {
    plain_.reset();
    raw_ = ByteVector();
}

void HttpsOrRedirectPipe::StackInitialized() {
    EncryptHandlerPipe::StackInitialized();
    if (state() > kEstablished) return;
    TakeOwnClock();
    ArmTimeout(kHandshakeLimitSeconds);
}

void HttpsOrRedirectPipe::DropRawCopy() {
    copying_ = false;
    raw_ = ByteVector();
    if (plain_ || state() > kEstablished) return;
    DisarmTimeout();
    if (next() != nullptr) {
        clock.active = false;
        clock.next = &next()->clock;
    }
}

void HttpsOrRedirectPipe::DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data,
                                              SocketPipe::WriteContinue* next) {
    if (plain_) {
        std::span<uint8_t> bytes = *data;
        *data = std::span<uint8_t>();
        FeedPlain(bytes);
        return;
    }
    if (copying_) {
        if (raw_.size() + data->size() > kMaxRawCopy) {
            *data = std::span<uint8_t>();
            DropRawCopy();
            RaiseError(DataPipeError(SE_ENC_NEGOTIATION_ERROR, "HttpsOrRedirect", "no TLS handshake in 16 KiB"));
            return;
        }
        raw_.Append(data->data(), data->size());
    }
    EncryptHandlerPipe::DataPipeOnDataStart(from, data, next);
    if (copying_ && std::strcmp(stateName(), kHttpsRedirectTlsState) == 0) DropRawCopy();
    if (closedWithHandshake_) {
        // Now that the connection is up and what came with the handshake has
        // gone up, the close follows it, as on an established connection.
        closedWithHandshake_ = false;
        EncryptHandlerPipe::EncryptHandlerError();
        return;
    }
    if (plain_ && copying_) {
        // The handler refused the bytes: all of them, from the first, are
        // a plain request.
        ByteVector raw = std::move(raw_);
        DropRawCopy();
        FeedPlain(std::span<uint8_t>(raw.data(), raw.size()));
    }
}

void HttpsOrRedirectPipe::DeliverDecrypted(uint8_t* data, size_t length) {
    if (copying_) DropRawCopy();
    EncryptHandlerPipe::DeliverDecrypted(data, length);
}

void HttpsOrRedirectPipe::EncryptHandlerError() {
    // Once TLS has been chosen a failure is a failure: only the first bytes
    // may turn out to be plain HTTP.
    if (!copying_) {
        if (!plain_) EncryptHandlerPipe::EncryptHandlerError();
        return;
    }
    if (plain_) return;
    // The handler made in the constructor, never replaced.
    const auto* https = static_cast<const HTTPSEncryptHandler*>(handler());
    // The peer's close_notify: it has finished a TLS handshake, in the same
    // read as its close. Reported only after the handshake call returns.
    if (https->GetError().code() == SE_CONNECTION_EOF) {
        closedWithHandshake_ = true;
        return;
    }
    // A handshake the peer began and then failed (its alert, a bad message)
    // was TLS all the same: it has been answered in TLS.
    if (https->PeerBeganTls()) {
        DropRawCopy();
        EncryptHandlerPipe::EncryptHandlerError();
        return;
    }
    plain_ = std::make_unique<HttpServer::Request>([this](HttpIncomingMessage*) { plainComplete_ = true; }, owner());
}

void HttpsOrRedirectPipe::FeedPlain(std::span<uint8_t> bytes) {
    // The request consumes from the front or asks for a window into its body.
    while (!plainComplete_ && !bytes.empty()) {
        if (plainWindow_._nextWrite != 0 && plainWindow_.destination != nullptr) {
            const size_t n = size_t(std::min<uint64_t>(plainWindow_._nextWrite, bytes.size()));
            std::memcpy(plainWindow_.destination, bytes.data(), n);
            plainWindow_.destination += n;
            plainWindow_._nextWrite -= n;
            bytes = bytes.subspan(n);
            if (plainWindow_._nextWrite != 0) break;
            plainWindow_ = SocketPipe::WriteContinue();
            std::span<uint8_t> none;
            SocketPipe::WriteContinue again;
            plain_->OnData(none, &again);
            if (again._nextWrite != 0) plainWindow_ = again;
            continue;
        }
        const size_t offered = bytes.size();
        SocketPipe::WriteContinue window;
        plain_->OnData(bytes, &window);
        if (window._nextWrite != 0)
            plainWindow_ = window;
        else if (bytes.size() == offered)
            break;
    }
    if (plainComplete_ && !redirected_) SendRedirect();
}

std::string HttpsOrRedirectPipe::RedirectHostPort() const {
    const std::pair<std::string, uint16_t> configured = SplitHostPort(config_->listenHostPort);
    if (!HttpsRedirectIsWildcard(configured.first)) return config_->listenHostPort;
    // A server on every address is reached here at the address the client used.
    const DataPipeInfo* connection = info().get();
    if (connection == nullptr || !connection->local().has_value()) return config_->listenHostPort;
    SockAddr local = connection->local().GetOrEmpty();
    if (configured.second != 0) local.port = configured.second;
    return local.ToTextWithPort();
}

void HttpsOrRedirectPipe::SendRedirect() {
    redirected_ = true;
    // The request's own path is not carried over: a plain request is not
    // trusted to name where to go.
    const HttpServer::Response redirect = HttpServer::Response::MakeRedirect(*plain_, "", RedirectHostPort());
    const ByteVector bytes = redirect.Serialize();
    if (next() != nullptr) next()->Write(std::span<const uint8_t>(bytes.data(), bytes.size()));
    RaiseError(DataPipeError(SE_ENC_NEGOTIATION_ERROR, "HttpsOrRedirect", "plain HTTP on the HTTPS port"));
}
