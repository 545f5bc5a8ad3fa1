#include "net/http/HttpIncomingMessage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"
#include "net/NetCoreLink.h"
#include "net/http/HttpLogMask.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/archive/GzipBody.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/process/UnexpectedErrors.h"

namespace {

std::atomic<bool> g_httpLogAll{false};
const std::string kHttpEmptyHeaderValue;

constexpr uint64_t kHttpClientError = uint64_t(SE_HTTP_CLIENT_ERROR);

bool IncomingIsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

uint8_t IncomingHexValue(uint8_t c) { return c <= '9' ? uint8_t(c - '0') : uint8_t((c | 0x20) - 'a' + 10); }

std::string_view IncomingTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Digits only. -1 is the "no length" some servers send (minusOneAbsent);
// any other sign, a non-number or a value over the cap is refused.
enum class LengthRead { kValue, kAbsent, kBad };
LengthRead ReadContentLength(std::string_view text, bool minusOneAbsent, uint64_t* value) {
    text = IncomingTrim(text);
    if (minusOneAbsent && text == "-1") return LengthRead::kAbsent;
    if (text.empty() || text.size() > 19) return LengthRead::kBad;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return LengthRead::kBad;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > kMaxHttpBodyLength) return LengthRead::kBad;
    *value = v;
    return LengthRead::kValue;
}

void ClearWindow(SocketPipe::WriteContinue* next) {
    next->callback = nullptr;
    next->object = nullptr;
}

}  // namespace

void SetHttpLogAll(bool on) { g_httpLogAll.store(on, std::memory_order_relaxed); }
bool HttpLogAll() { return g_httpLogAll.load(std::memory_order_relaxed); }

// The inflate of a large gzip body, owned by the message while it runs and
// by the posted result; the message pointer is the one link back.
class HttpIncomingMessage::Unzip {
public:
    std::weak_ptr<Unzip> self;
    HttpIncomingMessage* message = nullptr;

    // Network thread: the body goes to a worker; the result comes back
    // through ApplyNT on this thread.
    static void ProcessNT(const std::shared_ptr<Unzip>& stage, std::shared_ptr<WorkerPool> workers,
                          ByteVector&& compressed, HttpIncomingMessage* message);
    // ran: the worker ran the job (false: the pool refused it while stopping).
    static void ApplyNT(const std::weak_ptr<Unzip>& stage, ByteVector&& inflated, bool ran, bool ok);
};

// ---- Network thread: parsing

HttpIncomingMessage::HttpIncomingMessage(Completion onComplete, ConnectionPool* pool)
    : onComplete_(std::move(onComplete)), pool_(pool) {}

HttpIncomingMessage::HttpIncomingMessage(uint64_t code, std::string text) : errorCode(code), errorText(std::move(text)) {}

HttpIncomingMessage::~HttpIncomingMessage() { DetachUnzip(); }

const std::string& HttpIncomingMessage::GetHeader(std::string_view name) const {
    const std::string* value = headers.Find(name);
    return value != nullptr ? *value : kHttpEmptyHeaderValue;
}

bool HttpIncomingMessage::IsKeepAlive() const {
    if (errorCode != 0 || untilClose) return false;
    const std::string* connection = headers.Find("Connection");
    return connection == nullptr || !HttpHeaderNameEquals(IncomingTrim(*connection), "close");
}

void HttpIncomingMessage::SetError(uint64_t code, std::string text) {
    errorCode = code;
    errorText = std::move(text);
}

HttpIncomingMessage::LineResult HttpIncomingMessage::TakeLine(std::span<uint8_t>& data, std::string_view* line,
                                                              size_t limit) {
    if (data.empty()) return LineResult::kNone;
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data.data(), '\n', data.size()));
    size_t take = lf != nullptr ? size_t(lf - data.data()) + 1 : data.size();
    if (lineBuffer_.size() + take > limit) return LineResult::kTooLong;
    if (!headersComplete) headerBytes_ += take;
    const char* bytes = reinterpret_cast<const char*>(data.data());
    data = data.subspan(take);
    if (lf == nullptr) {
        lineBuffer_.append(bytes, take);
        return LineResult::kNone;
    }
    std::string_view text;
    if (lineBuffer_.empty()) {
        // The common case: the whole line is in this delivery, no copy.
        text = std::string_view(bytes, take);
    } else {
        lineBuffer_.append(bytes, take);
        text = lineBuffer_;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    *line = text;
    return LineResult::kReady;
}

bool HttpIncomingMessage::OnData(std::span<uint8_t>& data, SocketPipe::WriteContinue* next) {
    if (errorCode != 0 || delivered || unzip_) {
        data = data.subspan(data.size());
        return false;
    }
    if (windowPending_) {
        // The window set last time, up to the end of the storage, is full.
        windowPending_ = false;
        received_ = body.size();
    }
    if (ParseStartLine(data)) return false;
    if (errorCode != 0 || delivered) return false;
    if (!headersComplete) {
        ReadHeaders(data);
        return false;
    }
    if (chunked) return ReadChunks(data, next);
    if (untilClose) {
        ReadUntilClose(data);
        return false;
    }
    return ReadKnownLength(data, next);
}

bool HttpIncomingMessage::ReadHeaders(std::span<uint8_t>& data) {
    while (!data.empty()) {
        std::string_view line;
        LineResult got = TakeLine(data, &line, kMaxHttpHeaderBlock);
        if (got == LineResult::kTooLong || headerBytes_ > kMaxHttpHeaderBlock) {
            Fail("HTTP header block over 64 KiB");
            return true;
        }
        if (got == LineResult::kNone) return false;
        bool finished = ParseHeaderLine(line);
        if (finished) return true;
        DoneWithLine();
        if (headersComplete) return false;
    }
    return false;
}

bool HttpIncomingMessage::ParseHeaderLine(std::string_view line) {
    if (line.empty()) return OnHeadersComplete();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        // Taking it for the end of the headers would read the rest as a body.
        Fail("HTTP header line without ':'");
        return true;
    }
    if (++headerCount_ > kMaxHttpHeaderCount) {
        Fail("more than 100 HTTP header lines");
        return true;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (HttpHeaderNameEquals(name, "Content-Length")) {
        const std::string* earlier = headers.Find(name);
        if (earlier != nullptr && IncomingTrim(*earlier) != IncomingTrim(value)) {
            Fail("conflicting HTTP Content-Length headers");
            return true;
        }
    }
    // One value is kept per name: a second Host or Origin would let a
    // request be checked as coming from one site and read as another's.
    if ((HttpHeaderNameEquals(name, "Host") || HttpHeaderNameEquals(name, "Origin")) && headers.Contains(name)) {
        Fail("repeated HTTP Host or Origin header");
        return true;
    }
    headers.Set(name, value);
    return false;
}

bool HttpIncomingMessage::OnHeadersComplete() {
    DoneWithLine();
    headersComplete = true;
    const std::string* transfer = headers.Find("Transfer-Encoding");
    const std::string* length = headers.Find("Content-Length");
    if (transfer != nullptr) {
        // Both framings at once is how requests get smuggled past a proxy.
        if (length != nullptr) {
            Fail("HTTP Transfer-Encoding with Content-Length");
            return true;
        }
        if (!HttpHeaderNameEquals(IncomingTrim(*transfer), "chunked")) {
            Fail("unsupported HTTP Transfer-Encoding");
            return true;
        }
        chunked = true;
    }
    const std::string* encoding = headers.Find("Content-Encoding");
    gzip = encoding != nullptr && *encoding == "gzip";
    if (!chunked && length != nullptr) {
        switch (ReadContentLength(*length, TakesMinusOneLength(), &contentLength)) {
            case LengthRead::kValue:
                hasContentLength_ = true;
                break;
            case LengthRead::kAbsent:
                contentLength = 0;
                break;
            case LengthRead::kBad:
                Fail("invalid HTTP Content-Length");
                return true;
        }
    }
    untilClose = !chunked && !hasContentLength_ && BodyUntilClose();
    if (!OnHead()) return true;
    if (hasContentLength_ && contentLength > bodyLimit_) {
        FailTooLarge();
        return true;
    }
    if (!ExpectsBody()) {
        Finish(true);
        return true;
    }
    return false;
}

void HttpIncomingMessage::GrowBody(uint64_t end) {
    // Storage follows the bytes that came: a server that announces more than
    // it sends makes us hold at most kHttpBodyUpfront beyond them.
    uint64_t step = std::max<uint64_t>(kHttpBodyUpfront, body.size());
    body.resize(size_t(body.size() + std::min(end - body.size(), step)));
}

bool HttpIncomingMessage::FillBody(std::span<uint8_t>& data, uint64_t end, SocketPipe::WriteContinue* next) {
    for (;;) {
        if (received_ == end) return false;
        if (received_ == body.size()) GrowBody(end);
        size_t n = size_t(std::min<uint64_t>(data.size(), body.size() - received_));
        if (n == 0) break;
        std::memcpy(body.data() + received_, data.data(), n);
        received_ += n;
        data = data.subspan(n);
    }
    // The pipe writes the rest in place and tells us when the window is full.
    next->destination = body.data() + received_;
    next->_nextWrite = body.size() - received_;
    ClearWindow(next);
    windowPending_ = true;
    return true;
}

bool HttpIncomingMessage::ReadKnownLength(std::span<uint8_t>& data, SocketPipe::WriteContinue* next) {
    if (FillBody(data, contentLength, next)) return true;
    // Bytes past the end of a response are not ours to keep.
    if (!KeepsBytesAfterMessage()) data = data.subspan(data.size());
    Finish(true);
    return false;
}

bool HttpIncomingMessage::ReadUntilClose(std::span<uint8_t>& data) {
    if (body.size() + data.size() > bodyLimit_) {
        FailTooLarge();
        return true;
    }
    body.Append(data.data(), data.size());
    received_ = body.size();
    data = data.subspan(data.size());
    return false;
}

bool HttpIncomingMessage::ReadChunks(std::span<uint8_t>& data, SocketPipe::WriteContinue* next) {
    for (;;) {
        if (inTrailer_) return ReadTrailer(data);
        if (inChunk_) {
            if (FillBody(data, chunkEnd_, next)) return true;
            inChunk_ = false;
        }
        if (data.empty()) return false;
        std::string_view line;
        LineResult got = TakeLine(data, &line, kMaxHttpChunkLine);
        if (got == LineResult::kNone) return false;
        if (got == LineResult::kTooLong) {
            Fail("HTTP chunk-size line too long");
            return false;
        }
        if (line.empty()) {
            DoneWithLine();  // the CRLF after a chunk's data
            continue;
        }
        if (!IncomingIsHexDigit(uint8_t(line.front()))) {
            // A size line that is no size is damage, not the last chunk.
            Fail("invalid HTTP chunk-size line");
            return false;
        }
        size_t i = 0;
        uint64_t size = 0;
        for (; i < line.size() && IncomingIsHexDigit(uint8_t(line[i])); ++i) {
            size = size * 16 + IncomingHexValue(uint8_t(line[i]));
            if (size > kMaxHttpBodyLength) {
                Fail("HTTP chunk over the size limit");
                return false;
            }
        }
        if (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t') {
            Fail("invalid HTTP chunk-size line");
            return false;
        }
        DoneWithLine();
        if (size == 0) {
            if (KeepsBytesAfterMessage()) {
                // The next message starts after the trailer's empty line.
                inTrailer_ = true;
                continue;
            }
            // The trailer section is not read; what follows is dropped.
            data = data.subspan(data.size());
            Finish(true);
            return false;
        }
        if (received_ + size > bodyLimit_) {
            FailTooLarge();
            return false;
        }
        chunkEnd_ = received_ + size;
        inChunk_ = true;
    }
}

bool HttpIncomingMessage::ReadTrailer(std::span<uint8_t>& data) {
    // Trailer fields are not used; only their end is looked for.
    for (;;) {
        std::string_view line;
        LineResult got = TakeLine(data, &line, kMaxHttpChunkLine);
        if (got == LineResult::kNone) return false;
        if (got == LineResult::kTooLong) {
            Fail("HTTP trailer line too long");
            return false;
        }
        const bool end = line.empty();
        DoneWithLine();
        if (end) {
            inTrailer_ = false;
            Finish(true);
            return false;
        }
        if (++headerCount_ > kMaxHttpHeaderCount) {
            Fail("more than 100 HTTP header lines");
            return false;
        }
    }
}

void HttpIncomingMessage::Fail(const std::string& text) {
    if (unzip_) return;
    SetError(kHttpClientError, text);
    Finish(false);
}

void HttpIncomingMessage::FailTooLarge() {
    bodyTooLarge = true;
    Fail("HTTP body over the size limit");
}

void HttpIncomingMessage::CheckComplete(bool endOfMessage) {
    if (!headersComplete) {
        SetError(uint64_t(SE_HTTP_CLIENT_INCOMPLETE_HEADER), "Incomplete HTTP header");
    } else if (ExpectsBody() && !untilClose &&
               (!endOfMessage || (!chunked && received_ < contentLength))) {
        SetError(uint64_t(SE_HTTP_CLIENT_INCOMPLETE_BODY), "Incomplete HTTP response body");
        // Storage taken ahead of bytes that never came is no part of the body.
        body.resize(size_t(std::min<uint64_t>(received_, body.size())));
    } else {
        return;
    }
    UnexpectedErrors::Check(UnexpectedErrors::kHTTPIncompleteResponse);
}

void HttpIncomingMessage::Finish(bool endOfMessage) {
    if (unzip_ || delivered) return;
    if (errorCode == 0) CheckComplete(endOfMessage);
    if (errorCode == 0 && gzip && !body.empty()) {
        std::shared_ptr<WorkerPool> workers;
        if (body.size() >= kHttpInlineGunzipLimit && pool_ != nullptr && Net::GetCoreLink() != nullptr)
            workers = Net::GetCoreLink()->GetWorkerPool();
        // Without a completion queue the pool cannot take jobs yet.
        if (workers && workers->GetDefaultCompletionQueue() != -1) {
            // The length was judged on the compressed bytes above.
            unzip_ = std::make_shared<Unzip>();
            unzip_->self = unzip_;
            Unzip::ProcessNT(unzip_, std::move(workers), std::move(body), this);
            return;
        }
        InflateInline();
    }
    Deliver();
}

void HttpIncomingMessage::InflateInline() {
    size_t length = 0;
    uint8_t* inflated = Gunzip(body.data(), body.size(), &length);
    ByteVector out;
    if (inflated != nullptr) {
        out.Assign(inflated, length);
        std::free(inflated);
    }
    ApplyUnzipResult(std::move(out), inflated != nullptr);
}

void HttpIncomingMessage::ApplyUnzipResult(ByteVector&& inflated, bool ok) {
    gzip = false;
    body = std::move(inflated);
    if (!ok) {
        // Handing on compressed or damaged bytes as the body would pass garbage as data.
        SetError(kHttpClientError, "HTTP gzip body cannot be inflated");
        body.clear();
    }
}

void HttpIncomingMessage::DetachUnzip() {
    if (!unzip_) return;
    unzip_->message = nullptr;
    unzip_.reset();
}

void HttpIncomingMessage::Deliver() {
    if (!onComplete_) return;
    Completion callback = std::move(onComplete_);
    onComplete_ = nullptr;
    delivered = true;
    callback(this);
}

// ---- Worker, then network thread: the large gzip body

namespace {

// The inflated body on its way back to the network thread. The job posts
// it when done; a job the pool refused while stopping posts it unrun when it
// is dropped, so the message is never left waiting.
struct HttpUnzipTicket {
    ConnectionPool* pool;
    std::weak_ptr<HttpIncomingMessage::Unzip> stage;
    ByteVector buffer;
    bool posted = false;

    void Post(bool ran, bool ok) {
        posted = true;
        auto result = std::make_shared<ByteVector>(std::move(buffer));
        pool->QueueNT([stage = stage, result, ran, ok] {
            HttpIncomingMessage::Unzip::ApplyNT(stage, std::move(*result), ran, ok);
        });
    }
    ~HttpUnzipTicket() {
        if (!posted) Post(false, false);
    }
};

}  // namespace

void HttpIncomingMessage::Unzip::ProcessNT(const std::shared_ptr<Unzip>& stage, std::shared_ptr<WorkerPool> workers,
                                            ByteVector&& compressed, HttpIncomingMessage* message) {
    stage->message = message;
    auto ticket = std::make_shared<HttpUnzipTicket>();
    ticket->pool = message->pool_;
    ticket->stage = stage->self;
    ticket->buffer = std::move(compressed);
    workers->RunAsync(
        [ticket] {
            size_t length = 0;
            uint8_t* inflated = Gunzip(ticket->buffer.data(), ticket->buffer.size(), &length);
            const bool ok = inflated != nullptr;
            if (ok) {
                ticket->buffer.Assign(inflated, length);
                std::free(inflated);
            } else {
                ticket->buffer.clear();
            }
            ticket->Post(true, ok);
        },
        [] {});
}

void HttpIncomingMessage::Unzip::ApplyNT(const std::weak_ptr<Unzip>& stage, ByteVector&& inflated, bool ran,
                                          bool ok) {
    std::shared_ptr<Unzip> alive = stage.lock();
    if (!alive || alive->message == nullptr) return;
    HttpIncomingMessage* target = alive->message;
    target->unzip_.reset();
    if (ran) {
        target->ApplyUnzipResult(std::move(inflated), ok);
    } else {
        target->gzip = false;
        target->body.clear();
        target->SetError(uint64_t(SE_SHUTTING_DOWN), "HTTP gzip body not inflated: shutting down");
    }
    target->Deliver();
}

// ---- Responses

HttpServerResponse::HttpServerResponse(const HttpRequest& request, HttpClientConnection* conn, Completion onComplete,
                                       ConnectionPool* pool)
    : HttpIncomingMessage(std::move(onComplete), pool),
      isHeadRequest(request.method == HTTP_HEAD),
      logEnabled(request.logEnabled),
      hideResponseBody(request.hideResponseBody),
      logUrl(request.logUrl),
      connection(conn) {}

HttpServerResponse::HttpServerResponse(uint64_t code, std::string text) : HttpIncomingMessage(code, std::move(text)) {}

HttpServerResponse::HttpServerResponse(int s, std::string text) : HttpIncomingMessage(0, std::move(text)), status(s) {}

bool HttpServerResponse::IsError() const { return errorCode != 0 || status < 200 || status > 299; }

void HttpServerResponse::SetRequestRestart() { errorCode = uint64_t(SE_NET_REQUEST_RESTART); }

bool HttpServerResponse::ParseStartLine(std::span<uint8_t>& data) {
    if (status != 0) return false;
    std::string_view line;
    LineResult got = TakeLine(data, &line, kMaxHttpHeaderBlock);
    if (got == LineResult::kNone) return true;
    if (got == LineResult::kTooLong) {
        Fail("HTTP status line too long");
        return true;
    }
    // "HTTP/1.x" is eight characters: the first space stands right after it.
    constexpr size_t kStatusCodeAt = 9;
    size_t firstSpace = line.find(' ');
    size_t secondSpace = line.find(' ', kStatusCodeAt);
    bool digits = line.size() >= kStatusCodeAt + 3;
    for (size_t i = kStatusCodeAt; digits && i < kStatusCodeAt + 3; ++i) digits = line[i] >= '0' && line[i] <= '9';
    // Three digits, or the status would stay 0 and the next header line be
    // read as a status line again.
    if (firstSpace != kStatusCodeAt - 1 || secondSpace != kStatusCodeAt + 3 || !digits || line[kStatusCodeAt] == '0') {
        DoneWithLine();
        Fail("invalid http reply");
        return true;
    }
    status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    statusText.assign(line.substr(secondSpace + 1));
    DoneWithLine();
    return true;
}

bool HttpServerResponse::NoBodyStatus() const {
    return isHeadRequest || status < 200 || status == 204 || status == 304;
}

bool HttpServerResponse::ExpectsBody() const {
    if (NoBodyStatus()) return false;
    if (chunked || untilClose) return true;
    return contentLength != 0;
}

bool HttpServerResponse::BodyUntilClose() const { return !NoBodyStatus(); }

std::string HttpServerResponse::ReportResponse() const {
    std::string out = StrFormat("HTTP[%p][%S]: RESP_CODE: %d\n", static_cast<const void*>(connection), logUrl.c_str(),
                                status);
    for (const HttpHeaderMap::Field& field : headers) {
        out += field.name;
        out += ": ";
        // A redirection's target may authorise by itself (a download
        // address handed out): its query stays out.
        if (HttpHeaderNameEquals(field.name, "Location")) out += UrlWithoutQueryForLog(field.value);
        else out += HttpHeaderValueForLog(field.name, field.value);
        out += "\n";
    }
    std::string sizeOnly = "RESP_BODY: {...} size " + std::to_string(body.size());
    if (hideResponseBody || body.empty()) return out + sizeOnly;
    const std::string& type = GetHeader("Content-type");
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (type.find("application/xml") != std::string::npos) {
        if (text.size() >= 4 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        return out + "RESP_BODY: " + std::string(text);
    }
    if (type.find("application/json") != std::string::npos && text.size() < kHttpLogJsonLimit)
        return out + "RESP_BODY: " + std::string(text);
    return out + sizeOnly;
}

void HttpServerResponse::Deliver() {
    if (HasCompletion() && (logEnabled || HttpLogAll()) && IsLogMaskEnabled(LOG_NET))
        LogPrint(LOG_NET, "%s", ReportResponse().c_str());
    HttpIncomingMessage::Deliver();
}
