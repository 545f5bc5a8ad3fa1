#pragma once
// One HTTP/1.1 connection to one server, plain or over TLS, one request at
// a time: it writes the request, parses the reply on the network thread and
// hands the finished reply to the caller's completion function on its
// message thread (the core's by default, the HTTP thread for pooled ones),
// then stays open for the next request (keep-alive) or is finished.
//
// Threads: the public operations, the state, the request, the result and
// the completion function belong to the message thread; the parser to the
// network thread of the owning pool. The hand-over down is a posted task,
// up the reader's packet queue; writeMutex_ guards only the two buffers
// waiting to be written.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/PipeConnection.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/memory/ByteVector.h"

class EncryptHandler;
class TransferSettings;

class HttpClientConnection : public DataPipePktReader<std::shared_ptr<HttpServerResponse>> {
public:
    // Closed: finished normally (no keep-alive, closed by either side,
    // aborted); Failed: ended by a transport error.
    enum class ConnState : uint8_t { New = 0, Connecting = 1, Connected = 2, Closed = 3, Failed = 4 };
    using Callback = std::function<void(HttpClientConnection&)>;
    using Factory = std::function<std::shared_ptr<HttpClientConnection>(ConnectionPool*)>;

    static constexpr uint64_t kBodySlice = 0x100000;
    static constexpr const char* kDefaultUserAgent = "Orvanti Quorbel Agent";

    // config: the message thread results are delivered on; null for the
    // core's. The connection counts as one of its users while it lives.
    HttpClientConnection(ConnectionPool* pool, bool keepAlive, DataPipeMessageThreadConfig* config = nullptr);
    ~HttpClientConnection() override;

    // A shared pointer whose release deletes the pipe on its network thread.
    static std::shared_ptr<HttpClientConnection> MakeShared(HttpClientConnection* connection);
    // A one-shot request on the network's main pool with the core's message
    // thread; empty when there is no running pool. The caller closes it with
    // ForceClose when done.
    static std::shared_ptr<HttpClientConnection> SendRequest(HttpRequest&& request, Callback callback,
                                                             bool keepAlive);
    // Runs the factory with the main pool on the core message thread and
    // waits for it there; at once on that thread or under the core lock.
    // Empty without a pool or when the core thread takes no more tasks.
    static std::shared_ptr<HttpClientConnection> MakeConnectionInt(const Factory& factory);

    // Message thread. Opens the connection first when it is new. On a
    // finished or failed connection the callback gets the error at once.
    void SendRequest(HttpRequest&& request, Callback callback);
    // Message thread. For a connection whose pipes the caller binds itself;
    // on a finished or failed connection the callback gets the error at once.
    void SendRequestWhenConnected(HttpRequest&& request, Callback callback);
    // Message thread: closes at once; the completion function is not called.
    void ForceClose();
    // Message thread: ends the exchange with a reply carrying code and
    // "aborted"; the completion function runs before this returns.
    void Abort(uint64_t code);
    bool IsOpen() const { return state_ < ConnState::Closed; }
    ConnState connectionState() const { return state_; }
    // A TLS handler for host; unchecked when the settings or the connection
    // allow untrusted certificates.
    std::unique_ptr<EncryptHandler> MakeHttpsHandler(const std::string& host) const;

    // The reply of the last exchange (message thread).
    HttpServerResponse& result() { return *result_; }
    // The reply handed over; the connection keeps an empty synthetic one.
    std::shared_ptr<HttpServerResponse> TakeResult();
    // Message thread: the storage of a body its caller left behind, kept for
    // the next reply when small enough. Freeing and faulting in the same
    // pages for every reply costs more than the exchange on a fast link.
    void RecycleBody(ByteVector&& body);

    // Set before the request is written / the connection opened.
    std::string userAgent;
    bool allowUntrustedCertificate = false;
    // Checked whatever the settings and allowUntrustedCertificate say.
    bool checkCertificate = false;
    // Where the trusted CAs of an https connection are (empty: the system's).
    std::string caPath;
    bool exemptFromRateLimits = true;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    DataPipe::State DataPipeOnState(DataPipe* from, DataPipe::State state, const DataPipeError& error) override;

protected:
    bool OnPacketMT(std::shared_ptr<HttpServerResponse>&& reply) override;
    void OnStateMT(DataPipe::State state, const DataPipeError& error) override;

private:
    void OpenConnection(const Url& url);
    // parser: installed with the bytes (null when already in place).
    void SendRequestInternal(std::shared_ptr<HttpServerResponse> parser);
    void SendRequestData(ByteVector&& head, std::shared_ptr<HttpServerResponse> parser);
    void CallCompletion();
    void AnswerClosed(Callback callback);
    void SetResult(uint64_t code, const std::string& text);
    void InstallParser(std::shared_ptr<HttpServerResponse> parser);
    // Network thread.
    void ParserDone(HttpServerResponse* parser);
    void WriteBuffered();
    static void ContinueReceive(void* object, SocketPipe::WriteContinue* continuation);
    void LogRequest(const ByteVector& head) const;
    bool LogWanted() const;
    // The request's own time-out, else the setting's.
    int TimeoutSeconds() const;

    std::mutex writeMutex_;
    ByteVector pendingHeader_;
    Memory::ArenaSpan pendingBody_;
    std::shared_ptr<TransferSettings> settings_;
    std::optional<HttpRequest> request_;
    // Network thread; parserDone_ once it delivered.
    std::shared_ptr<HttpServerResponse> parser_;
    bool parserDone_ = true;
    std::unique_ptr<DataPipeError> pendingError_;
    // Message thread.
    std::shared_ptr<HttpServerResponse> result_;
    ByteVector spareBody_;
    ConnState state_ = ConnState::New;
    bool keepAlive_;
    Callback callback_;
    std::string logUrl_;
};
