#pragma once
// A request the embedded HTTP server reads: the request line (method, path
// with its query, version), the header lines and body through
// HttpIncomingMessage, then at delivery the query parameters and Basic
// credentials. Handlers read parameters with GetParam and body forms with
// ParseBody.
//
// The query parameters and the credentials are read with the head, before
// the body: the head check (SetHeadCheck) runs then, so that a request can
// be refused, or its body bounded, before the body is taken.
//
// A request line that is not three words fails the request with recorded
// status 400, an unknown method with 405, a version other than HTTP/1.0 or
// HTTP/1.1 with 505; the server answers with that status and closes. Bytes
// after the end of the request (the next pipelined request) are left in the
// span OnData was given, never dropped.
//
// Threads: read and delivered on the server's network thread; afterwards a
// handler may read it on its own thread while it holds it. No lock.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/bencode/bencoding.h"

namespace HttpServer {

class Request : public HttpIncomingMessage {
public:
    // Network thread, with the head read and the query and credentials
    // parsed. False refuses the request: it fails without its body. It may
    // lower the body limit.
    using HeadCheck = std::function<bool(Request&)>;

    Request(Completion onComplete, ConnectionPool* pool);
    ~Request() override;

    void SetHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

    // The value of the parameter; for a name given more than once the
    // element at index. Empty when absent or out of range.
    std::string GetParam(std::string_view name, size_t index = 0) const;
    bool HasBody() const { return HttpMethodHasBody(method); }
    // The body as arguments: a JSON object, a URL-encoded form or
    // multipart form fields, by Content-Type; other types leave arguments
    // as they are. False only for JSON that does not parse.
    bool ParseBody(BencodedDict& arguments) const;

    // The request line has been read (it may have been refused).
    bool HasRequestLine() const { return requestLineRead_; }

    // The second word of the request line, query included, as received.
    std::string path;
    // 400, 405 or 505 when the request line was refused; else 0.
    int recordedStatus = 0;
    // 0 for HTTP/1.0, 1 for HTTP/1.1.
    int minorVersion = 0;
    HttpMethod method = HTTP_INVALID;
    // The query parameters; empty until the head is read.
    BencodedDict params;
    // From Basic credentials; empty when there are none. The password is
    // wiped when the request is destroyed.
    std::string user;
    std::string password;

protected:
    bool OnHead() override;
    bool ParseStartLine(std::span<uint8_t>& data) override;
    // A chunked body is read too: left unread it would pass for the next
    // request.
    bool ExpectsBody() const override { return chunked || contentLength != 0; }
    bool KeepsBytesAfterMessage() const override { return true; }

private:
    void RefuseRequestLine(int status, const char* text);
    void ParseQuery();
    void ParseCredentials();

    HeadCheck headCheck_;
    bool requestLineRead_ = false;
    bool skippedEmptyLine_ = false;
};

// "Basic" credentials (any letter case) decoded and split at the first ':',
// so that a password may hold ':'. False when the value is no Basic
// credential; user and password are then left empty.
bool ParseBasicCredentials(std::string_view authorization, std::string* user, std::string* password);

// The fields of a multipart/form-data body added to arguments (a repeated
// name collects a list); each value ends before the CR LF that precedes the
// next delimiter. Parts without a name or without an empty line are skipped.
void ParseMultipartForm(std::string_view contentType, std::string_view body, BencodedDict& arguments);

}  // namespace HttpServer
