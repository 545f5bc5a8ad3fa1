#pragma once
// The incoming half of the HTTP messages: HttpIncomingMessage parses one
// HTTP/1.1 message as its bytes arrive (start line through the subclass,
// header lines, a body by Content-Length, chunks or the end of the
// connection), inflates gzip bodies and hands the finished message to its
// completion once. HttpServerResponse is the reply the client receives;
// the embedded server's request derives from HttpIncomingMessage too.
//
// Limits: a header block of more than kMaxHttpHeaderBlock bytes or
// kMaxHttpHeaderCount fields, a body over the message's body limit (at most
// kMaxHttpBodyLength), a bad Content-Length or chunk line, and a second Host
// or Origin field fail the message with SE_HTTP_CLIENT_ERROR before anything
// large is allocated. Only a response may say "Content-Length: -1" for no
// length; in a request it is refused like any other negative length.
//
// The head: once the header section is read and the framing known, OnHead
// runs before a byte of the body is taken; a subclass may refuse the
// message there or lower its body limit.
//
// Threads: OnData, Finish, Fail, DetachUnzip and Deliver run on the network
// thread of the message's ConnectionPool; the message has no lock. Only the
// inflate of a gzip body of kHttpInlineGunzipLimit bytes or more runs on a
// worker of the core's pool: it touches only its own buffer, and its result
// comes back through the pool's QueueNT and is applied only while the stage
// still names the message (DetachUnzip cuts that link). The pool must
// outlive the inflate jobs its messages started. Without a worker pool from
// the core's link (tests, tools) the body is inflated at once.
//
// Not done here: a close-delimited body (no length, no chunks) ends with
// Finish(false); the connection tells a clean close from a failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/DataPipe.h"
#include "net/http/HttpHeaderMap.h"
#include "util/memory/ByteVector.h"

class ConnectionPool;
class HttpClientConnection;
class HttpRequest;

inline constexpr size_t kMaxHttpHeaderBlock = 64 * 1024;
inline constexpr size_t kMaxHttpHeaderCount = 100;
inline constexpr size_t kMaxHttpChunkLine = 4096;
// Bodies are held in memory whole: anything larger is refused up front.
inline constexpr uint64_t kMaxHttpBodyLength = 256ull * 1024 * 1024;
// Body storage taken before the bytes arrive; beyond it storage doubles
// as bytes come in.
inline constexpr uint64_t kHttpBodyUpfront = 8ull * 1024 * 1024;
// Gzip bodies from this size on are inflated on a worker.
inline constexpr size_t kHttpInlineGunzipLimit = 51200;
// JSON bodies from this size on are logged by size only.
inline constexpr size_t kHttpLogJsonLimit = 131072;

// Log every exchange, whatever the request's own flag says.
void SetHttpLogAll(bool on);
bool HttpLogAll();

class HttpIncomingMessage {
public:
    using Completion = std::function<void(HttpIncomingMessage*)>;
    class Unzip;

    // pool: the network thread's pool, null for a message parsed without one
    // (large gzip bodies then inflate inline).
    HttpIncomingMessage(Completion onComplete, ConnectionPool* pool);
    // A synthetic message that carries an error; it never parses.
    HttpIncomingMessage(uint64_t errorCode, std::string errorText);
    virtual ~HttpIncomingMessage();
    HttpIncomingMessage(const HttpIncomingMessage&) = delete;
    HttpIncomingMessage& operator=(const HttpIncomingMessage&) = delete;

    // Consumes from the front of data. True: a receive window for the body
    // was set in next (completion fields cleared); the caller installs a
    // completion that calls OnData with an empty span once it is full. May
    // return false with bytes left (after the start line); the caller offers
    // them again. The completion may run inside this call and may destroy
    // the message.
    bool OnData(std::span<uint8_t>& data, SocketPipe::WriteContinue* next);
    // endOfMessage: the framing ended the message (false: the stream ended).
    void Finish(bool endOfMessage);
    // SE_HTTP_CLIENT_ERROR with the text, then Finish(false).
    void Fail(const std::string& text);
    void FinishAtClose() { Finish(false); }
    // The connection starts closing: a later inflate result is thrown away.
    void DetachUnzip();
    // A large gzip body is being inflated on a worker.
    bool IsUnzipping() const { return unzip_ != nullptr; }
    // The most body bytes the message may carry, capped at
    // kMaxHttpBodyLength; takes effect when set before the body is read.
    void SetBodyLimit(uint64_t limit) { bodyLimit_ = limit < kMaxHttpBodyLength ? limit : kMaxHttpBodyLength; }

    // The value, or a shared empty text when absent; any letter case.
    const std::string& GetHeader(std::string_view name) const;
    std::string GetBodyAsString() const { return std::string(body.begin(), body.end()); }
    // Sound, not told to close, and not delimited by the end of the stream.
    bool IsKeepAlive() const;

    uint64_t errorCode = 0;
    std::string errorText;
    ByteVector body;
    HttpHeaderMap headers;
    bool headersComplete = false;
    bool chunked = false;
    bool gzip = false;
    bool delivered = false;
    // The message failed because its body was over the body limit.
    bool bodyTooLarge = false;
    // The body runs until the peer closes.
    bool untilClose = false;
    uint64_t contentLength = 0;

protected:
    enum class LineResult { kNone, kReady, kTooLong };
    // A line without its CR/LF ending: a view into data or into lineBuffer_
    // (clear it with DoneWithLine). kTooLong: more than limit bytes.
    LineResult TakeLine(std::span<uint8_t>& data, std::string_view* line, size_t limit);
    void DoneWithLine() { lineBuffer_.clear(); }

    virtual void Deliver();
    // The header section is read and the framing known, no body byte taken
    // yet. False: the message has been failed (it may be gone then).
    virtual bool OnHead() { return true; }
    // "Content-Length: -1" reads as no length (some servers send it).
    virtual bool TakesMinusOneLength() const { return false; }
    // True while the start line was being read in this call.
    virtual bool ParseStartLine(std::span<uint8_t>& data) = 0;
    virtual bool ExpectsBody() const { return contentLength != 0; }
    // A message without length or chunks reads to the end of the stream.
    virtual bool BodyUntilClose() const { return false; }
    // The stream may carry another message after this one (a server's
    // pipelined requests): bytes past the end are left in the caller's span
    // and a chunked body's trailer is read to its end.
    virtual bool KeepsBytesAfterMessage() const { return false; }
    bool hasContentLength() const { return hasContentLength_; }
    bool HasCompletion() const { return static_cast<bool>(onComplete_); }

private:
    friend class Unzip;
    enum class ChunkState { kSize, kData };

    // Each returns true when the message was finished (it may be gone then).
    bool ReadHeaders(std::span<uint8_t>& data);
    bool ParseHeaderLine(std::string_view line);
    bool OnHeadersComplete();
    // True when a receive window was set.
    bool ReadChunks(std::span<uint8_t>& data, SocketPipe::WriteContinue* next);
    bool ReadTrailer(std::span<uint8_t>& data);
    bool FillBody(std::span<uint8_t>& data, uint64_t end, SocketPipe::WriteContinue* next);
    void GrowBody(uint64_t end);
    bool ReadKnownLength(std::span<uint8_t>& data, SocketPipe::WriteContinue* next);
    bool ReadUntilClose(std::span<uint8_t>& data);
    void CheckComplete(bool endOfMessage);
    void InflateInline();
    void ApplyUnzipResult(ByteVector&& inflated, bool ok);
    void SetError(uint64_t code, std::string text);
    void FailTooLarge();

    std::string lineBuffer_;
    size_t headerBytes_ = 0;
    size_t headerCount_ = 0;
    uint64_t received_ = 0;
    bool hasContentLength_ = false;
    bool windowPending_ = false;
    bool inChunk_ = false;
    bool inTrailer_ = false;
    uint64_t chunkEnd_ = 0;
    uint64_t bodyLimit_ = kMaxHttpBodyLength;
    Completion onComplete_;
    std::shared_ptr<Unzip> unzip_;
    ConnectionPool* pool_ = nullptr;
};

class HttpServerResponse : public HttpIncomingMessage {
public:
    // HEAD, the log flags and logUrl come from the request; pool is the
    // receiving connection's.
    HttpServerResponse(const HttpRequest& request, HttpClientConnection* connection, Completion onComplete,
                       ConnectionPool* pool);
    // Synthetic error response (status 0).
    HttpServerResponse(uint64_t errorCode, std::string errorText);
    // Synthetic response with a status and no error.
    HttpServerResponse(int status, std::string text);

    // An error code, or a status outside 200-299.
    bool IsError() const;
    // The caller should send the request again.
    void SetRequestRestart();
    // The debug-log report: status, headers (secret ones masked), body line.
    std::string ReportResponse() const;

    int status = 0;
    // The reason phrase.
    std::string statusText;
    bool isHeadRequest = false;
    bool logEnabled = true;
    bool hideResponseBody = false;
    std::string logUrl;
    // Only for log lines; null for synthetic responses.
    HttpClientConnection* connection = nullptr;

protected:
    void Deliver() override;
    bool ParseStartLine(std::span<uint8_t>& data) override;
    bool ExpectsBody() const override;
    bool BodyUntilClose() const override;
    bool TakesMinusOneLength() const override { return true; }

private:
    bool NoBodyStatus() const;
};
