#pragma once
// The reply of the embedded HTTP server: status, reason phrase, the header
// map and body of HttpOutgoingMessage, and its bytes on the wire
// (Serialize). New responses carry "Cache-Control: no-cache, no-store,
// must-revalidate", "Connection: keep-alive" and a Content-Length.
//
// Also here: the redirect to the HTTPS form of this server's address and
// the reply to a request no handler takes (InvalidRequestReply).
//
// Threads: a response is a value, built on any thread and moved to the
// server's network thread to be sent; no lock, no shared state.

#include <string>
#include <string_view>

#include "net/http/HttpOutgoingMessage.h"
#include "util/memory/ByteVector.h"

class BencodedDict;

namespace HttpServer {

class Request;

// "OK", "Not Found", ... for the statuses the server sends; null for others.
const char* ServerReasonPhrase(int status);

class Response : public HttpOutgoingMessage {
public:
    explicit Response(int status);
    // A null reason leaves the phrase empty.
    Response(int status, const char* reason);
    Response(int status, const std::string& reason);
    // Status 200 with the body; a null content type gives an empty
    // Content-Type value.
    Response(const char* body, const char* contentType);
    Response(const std::string& body, const char* contentType);
    Response(ByteVector&& body, const char* contentType);
    Response(ByteVector&& body, const std::string& contentType);
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;

    // A null reason takes the table's phrase; a status the table lacks then
    // keeps the phrase it had.
    void SetStatus(int status, const char* reason);
    void RemoveCacheControl() { RemoveHeader("Cache-Control"); }
    // Content-Disposition naming the log file a browser saves.
    void AddLogAttachment();
    // Status line, header lines, empty line, body.
    ByteVector Serialize() const;

    // 301 to "https://" + host + path, where host is the request's Host
    // when it names this server (HostNamesThisServer), else listenHostPort:
    // a Host the client chose must not send it elsewhere. Closes the
    // connection.
    static Response MakeRedirect(const Request& request, std::string_view path, std::string_view listenHostPort);
    // The reply to a request no handler takes: a JSONP call when the query
    // names a callback that is a plain script name, else 400 "Invalid
    // request". Never reflects other text as script.
    static Response InvalidRequestReply(const BencodedDict& params);

    int status = 200;
    std::string reason;

private:
    void SetDefaultHeaders();
    void SetBodyText(std::string_view text, const char* contentType);
};

// A JSONP callback that can be echoed as script: a name of letters, digits,
// '_', '$' and '.', not starting with a digit or '.', at most 64 bytes.
bool IsSafeScriptCallback(std::string_view name);

}  // namespace HttpServer
