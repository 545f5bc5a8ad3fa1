#include "net/http/HttpOutgoingMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "net/http/HttpLogMask.h"
#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kHttpMethodNames[] = {"GET", "HEAD", "POST", "PUT", "LIST", "DELETE", "OPTIONS", "PATCH",
                                            "!!INVALID!!"};
constexpr int kHttpMethodCount = HTTP_INVALID;
// Bit per method value that carries a body: POST, PUT, DELETE, PATCH.
constexpr uint32_t kHttpMethodsWithBody = 0xAC;

constexpr const char* kContentTypeNames[] = {"", "application/octet-stream", "application/json",
                                             "application/x-www-form-urlencoded", "application/directory"};

constexpr uint16_t kHttpDefaultPort = 80;
constexpr uint16_t kHttpsDefaultPort = 443;

bool OutgoingSchemeIsHttps(const std::string& scheme) {
    return scheme.size() == 5 && (scheme[0] | 0x20) == 'h' && (scheme[1] | 0x20) == 't' &&
           (scheme[2] | 0x20) == 't' && (scheme[3] | 0x20) == 'p' && (scheme[4] | 0x20) == 's';
}

}  // namespace

const char* HttpMethodName(HttpMethod method) {
    if (method < 0 || method > kHttpMethodCount) return kHttpMethodNames[HTTP_INVALID];
    return kHttpMethodNames[method];
}

HttpMethod HttpMethodFromText(std::string_view text) {
    // Whole words only: a prefix match would take "GEX" or "PUTX" for a method.
    for (int m = 0; m < kHttpMethodCount; ++m)
        if (text == kHttpMethodNames[m]) return HttpMethod(m);
    return HTTP_INVALID;
}

bool HttpMethodHasBody(HttpMethod method) {
    return method >= 0 && method < kHttpMethodCount && ((kHttpMethodsWithBody >> method) & 1) != 0;
}

std::string ContentTypeName(ContentType type) {
    if (type < 0 || type > CONTENT_TYPE_DIRECTORY) return std::string();
    return kContentTypeNames[type];
}

std::string FormatRangeHeader(int64_t first, int64_t last) {
    if (first == -1) return std::string();
    char text[64];
    if (last == -1)
        std::snprintf(text, sizeof(text), "bytes=%" PRId64 "-", first);
    else
        std::snprintf(text, sizeof(text), "bytes=%" PRId64 "-%" PRId64, first, last);
    return text;
}

void HttpOutgoingMessage::SetBody(Memory::ArenaSpan&& bytes, ContentType type) {
    if (bytes.length == 0) {
        // Dropping a body the caller already set would send a request it never meant.
        if (body.length != 0) AssertFailed(QS_ASSERT_SOURCE("net/http/HttpOutgoingMessage"), 42, kAssertCode);
        return;
    }
    body = std::move(bytes);
    headers.Set("Content-Length", std::to_string(body.length));
    if (type != CONTENT_TYPE_NONE) headers.Set("Content-Type", ContentTypeName(type));
}

void HttpOutgoingMessage::SetBody(ByteVector&& bytes, ContentType type) {
    Memory::ArenaSpan span;
    if (!bytes.empty()) {
        void* block = MemAlloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        span = Memory::ArenaSpan(static_cast<uint8_t*>(block), bytes.size(),
                                 Memory::Arena::Ptr::Heap(block, bytes.size()));
        ByteVector().swap(bytes);
    }
    SetBody(std::move(span), type);
}

void HttpOutgoingMessage::SetBody(std::string_view text) {
    Memory::ArenaSpan span;
    if (!text.empty()) {
        void* block = MemAlloc(text.size());
        std::memcpy(block, text.data(), text.size());
        span = Memory::ArenaSpan(static_cast<uint8_t*>(block), text.size(),
                                 Memory::Arena::Ptr::Heap(block, text.size()));
    }
    SetBody(std::move(span), CONTENT_TYPE_JSON);
}

void HttpOutgoingMessage::SetRange(int64_t first, int64_t last) {
    std::string range = FormatRangeHeader(first, last);
    if (range.empty())
        headers.Remove("Range");
    else
        headers.Set("Range", range);
}

HttpRequest::HttpRequest(HttpMethod m, const std::string& text) : method(m), url(text) { SetDefaultHeaders(); }

HttpRequest::HttpRequest(HttpMethod m, const std::string& text, std::string&& log, bool logOn)
    : method(m), url(text), logUrl(std::move(log)) {
    logEnabled = logOn;
    SetDefaultHeaders();
}

void HttpRequest::SetDefaultHeaders() {
    uint16_t defaultPort = OutgoingSchemeIsHttps(url.GetScheme()) ? kHttpsDefaultPort : kHttpDefaultPort;
    if (url.GetPort() == defaultPort)
        headers.Set("Host", url.GetHost());
    else
        headers.Set("Host", url.GetHost() + ":" + std::to_string(url.GetPort()));
    if (url.HasCredentials()) headers.Set("Authorization", "Basic " + url.GetCredentials());
    if (logUrl.empty()) {
        // Built without the user information: it holds the password.
        logUrl = url.GetScheme() + "://" + url.GetHost();
        if (url.IsPortGiven()) logUrl += ":" + std::to_string(url.GetPort());
        logUrl += url.GetPathAndQuery();
    }
    logUrl = MaskUrlForLog(logUrl);
}
