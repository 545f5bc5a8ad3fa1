#pragma once
// HTTPS and plain HTTP on one port. With the web UI's HTTPS flag on, every
// accepted connection of the embedded server gets this pipe between the
// socket pipe and the server's connection: a client that speaks TLS is
// served over TLS; one that sends plain HTTP gets a 301 to the "https://"
// form of this server's address, and the connection closes.
//
// The pipe keeps a copy of the raw bytes until the TLS layer decides: a
// completed handshake or decrypted data drops the copy; a handler error
// (the bytes are no TLS) replays the copy into a plain request. A handler
// error after the peer's ClientHello (its alert, or its close_notify read
// with its last handshake message) closes the connection as TLS does. The copy is bounded at kMaxRawCopy: a client that
// sends more without the handshake deciding is disconnected.
//
// A client has kHandshakeLimitSeconds from the accept to finish its TLS
// handshake (or its plain request): bytes that trickle in do not extend it,
// and then the connection closes. From the handshake on, the chain's clock
// is the socket's again.
//
// Certificate and key are checked once when the server starts
// (CheckHttpsCredentials, which builds the shared server context): a pair
// that does not load refuses HTTPS there, rather than failing each
// connection into a redirect to itself.
//
// Threads: everything runs on the network thread of the service pool, like
// the rest of the connection's pipes; no lock. CheckHttpsCredentials runs on
// any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/EncryptHandlerPipe.h"
#include "util/memory/ByteVector.h"

namespace HttpServer {

class Request;

// What the pipe needs of the web UI configuration.
struct HttpsConfig {
    // PEM files; both empty: the certificate generated for this process.
    std::string certificateFile;
    std::string privateKeyFile;
    // "host:port" a redirect names when the request's Host does not name
    // this server; a wildcard host is replaced by the connection's local
    // address.
    std::string listenHostPort;
};

// 0 when the pair can serve TLS (both empty: the generated certificate);
// SE_HTTP_UI_INIT_ERROR (logged) when a file is missing, unreadable, not
// PEM, or the key does not match the certificate, or only one is given.
uint64_t CheckHttpsCredentials(const std::string& certificateFile, const std::string& privateKeyFile);

}  // namespace HttpServer

class HttpsOrRedirectPipe final : public EncryptHandlerPipe {
public:
    // A ClientHello fits many times over; more raw bytes without a decision
    // are no TLS client worth waiting for.
    static constexpr size_t kMaxRawCopy = 16 * 1024;
    // A browser's handshake takes milliseconds; one that has not ended by
    // then only holds the connection.
    static constexpr int64_t kHandshakeLimitSeconds = 10;

    HttpsOrRedirectPipe(ConnectionPool* pool, std::shared_ptr<const HttpServer::HttpsConfig> config);
    ~HttpsOrRedirectPipe() override;

    void StackInitialized() override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    void DeliverDecrypted(uint8_t* data, size_t length) override;
    void EncryptHandlerError() override;

private:
    // TLS is spoken: the copy goes, and so does the handshake deadline.
    void DropRawCopy();
    void FeedPlain(std::span<uint8_t> bytes);
    void SendRedirect();
    std::string RedirectHostPort() const;

    std::shared_ptr<const HttpServer::HttpsConfig> config_;
    ByteVector raw_;
    bool copying_ = true;
    // Exists once the handler has failed: the bytes are plain HTTP.
    std::unique_ptr<HttpServer::Request> plain_;
    SocketPipe::WriteContinue plainWindow_;
    bool plainComplete_ = false;
    bool redirected_ = false;
    // The handshake ended with the peer's close_notify in the same bytes.
    bool closedWithHandshake_ = false;
};
