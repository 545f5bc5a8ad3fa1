#pragma once
// The outgoing half of the HTTP messages: a header map and a body
// (HttpOutgoingMessage), the request with its method and parsed URL
// (HttpRequest), the method and content-type tables and the Range helpers.
// The client writes a request; the embedded server's response derives from
// HttpOutgoingMessage.
//
// Threads: a message is a value: built by its caller, then moved (never
// shared) to the thread that sends it. The tables are constant after static
// initialisation and read from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http/HttpHeaderMap.h"
#include "net/util/Url.h"
#include "util/memory/MemArena.h"

class ByteVector;

enum HttpMethod : int {
    HTTP_GET = 0,
    HTTP_HEAD = 1,
    HTTP_POST = 2,
    HTTP_PUT = 3,
    HTTP_LIST = 4,
    HTTP_DELETE = 5,
    HTTP_OPTIONS = 6,
    HTTP_PATCH = 7,
    HTTP_INVALID = 8,
};

enum ContentType : int {
    CONTENT_TYPE_NONE = 0,  // no Content-Type header is written
    CONTENT_TYPE_OCTET_STREAM = 1,
    CONTENT_TYPE_JSON = 2,
    CONTENT_TYPE_FORM = 3,
    CONTENT_TYPE_DIRECTORY = 4,  // directory marker objects of cloud stores
};

// "GET" ... "PATCH"; "!!INVALID!!" for anything else.
const char* HttpMethodName(HttpMethod method);
// The whole word, in upper case as sent; anything else is HTTP_INVALID.
HttpMethod HttpMethodFromText(std::string_view text);
// POST, PUT, DELETE and PATCH carry a body.
bool HttpMethodHasBody(HttpMethod method);
std::string ContentTypeName(ContentType type);
// "bytes=F-L", "bytes=F-" when last is -1, empty when first is -1.
std::string FormatRangeHeader(int64_t first, int64_t last);

class HttpOutgoingMessage {
public:
    HttpOutgoingMessage() = default;
    virtual ~HttpOutgoingMessage() = default;
    HttpOutgoingMessage(HttpOutgoingMessage&&) noexcept = default;
    HttpOutgoingMessage& operator=(HttpOutgoingMessage&&) noexcept = default;

    void SetHeader(std::string_view name, std::string_view value) { headers.Set(name, value); }
    void RemoveHeader(std::string_view name) { headers.Remove(name); }
    // Null when absent.
    const std::string* FindHeader(std::string_view name) const { return headers.Find(name); }

    // An empty body leaves the message as it is (replacing a body by nothing
    // is a programming error). Otherwise the body is taken over and
    // Content-Length set; Content-Type too unless the type is NONE.
    void SetBody(Memory::ArenaSpan&& bytes, ContentType type);
    // The bytes are copied into a heap block the span owns.
    void SetBody(ByteVector&& bytes, ContentType type);
    // A JSON text.
    void SetBody(std::string_view text);
    // Range from FormatRangeHeader; an empty range removes the header.
    void SetRange(int64_t first, int64_t last);

    Memory::ArenaSpan body;
    HttpHeaderMap headers;
    // What log lines print in place of a header's value (one that carries a
    // signed URL); the rest are printed as HttpHeaderValueForLog says.
    HttpHeaderMap logValues;
    bool logEnabled = true;
    // The response to this request is logged without its body.
    bool hideResponseBody = false;
};

class HttpRequest : public HttpOutgoingMessage {
public:
    HttpRequest(HttpMethod method, const std::string& url);
    // logUrl and logEnabled from the caller (its own text for log lines).
    HttpRequest(HttpMethod method, const std::string& url, std::string&& logUrl, bool logEnabled);
    HttpRequest(HttpRequest&&) noexcept = default;
    HttpRequest& operator=(HttpRequest&&) noexcept = default;

    HttpMethod method;
    Url url;
    // The URL as log lines show it: no user information, secret query
    // parameters masked.
    std::string logUrl;
    // The server's certificate is checked whatever allow_untrusted_https
    // says (the cloud services' requests).
    bool checkCertificate = false;
    // The query authorises the request by itself (an address a service
    // handed out): log lines show none of it.
    bool secretQuery = false;
    // Seconds the connection may take to open and the reply to arrive;
    // 0: net_http_timeout.
    int timeoutSeconds = 0;

private:
    void SetDefaultHeaders();
};
