#pragma once
// The base of the server's request handlers (the web UI's and the local
// API's): it holds the connection until the request is answered, sends the
// answer from any thread, checks Basic credentials against the web UI
// account, binds the request to a web UI session and parks the web UI's
// long polls on it.
//
// Login rules: with a web UI password set, a request must carry the right
// user name and password; an address whose logins keep failing must wait
// before its next one is even checked (LoginBackoff). With no password set,
// only requests whose Host names this server are let in, so a page of a
// foreign site that a DNS answer points here cannot use the server.
//
// Threads: made on the service pool's network thread, and used there except
// SendResponseMT, which any thread may call. Always owned by a shared
// pointer (std::make_shared or std::shared_ptr of a derived class).

#include <cstdint>
#include <memory>
#include <string>

#include "net/util/WebUIGuid.h"
#include "util/net/SockAddr.h"

class BencodedDict;

namespace WebCache {
class WebUISession;
}

namespace HttpServer {

class IncomingConnection;
class Request;
class Response;

class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
public:
    RequestHandler(const Request& request, std::shared_ptr<IncomingConnection> connection);
    virtual ~RequestHandler();
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Network thread.
    void SendResponse(Response&& response);
    // Any thread: the response is sent on the connection's network thread,
    // and the handler and its connection live until it has been. Throws
    // std::bad_weak_ptr when no shared pointer owns the handler.
    void SendResponseMT(Response&& response);

    // Decides Authenticated() and AccessRights() for the request.
    void CheckAuthentication(const Request& request);
    bool Authenticated() const { return authenticated_; }
    uint64_t AccessRights() const { return accessRights_; }

    // The web UI session of SessionId(), made as a new guest with create
    // (its identifier then written into SessionId()). Null when there is
    // none. The pointer is good for the current network-thread task only.
    WebCache::WebUISession* GetSession(bool create);
    // The web UI's long poll: parks this handler on its session, which
    // answers it when events arrive; a session that is not yet a full one
    // is answered at once with its error.
    void RegisterAsPending(const BencodedDict& arguments, const char* action);
    // The reply as JSON with the given status.
    void SendActionReply(const BencodedDict& arguments, const BencodedDict& reply, const char* action, int status);
    // The 500 JSON reply for a long poll pushed out by a newer one; leaves
    // Responded() as it was.
    void SendTooManyConnections();
    // Wakes the service loop so queued web UI events go out now.
    void DeliverWebcacheEvents();

    // The identifier a returning client presented (20 characters).
    void SetSessionId(const char* text) { sessionId_.Assign(text); }
    // The cookie that names the web UI session a browser belongs to.
    static constexpr const char* kSessionCookie = "GUID";
    // SetSessionId with the request's session cookie, when it holds one of
    // the right length.
    void ReadSessionCookie(const Request& request);
    const WebUIGuid& SessionId() const { return sessionId_; }
    bool Responded() const { return responded_; }
    const std::string& UserAgent() const { return userAgent_; }
    const std::shared_ptr<IncomingConnection>& Connection() const { return connection_; }

private:
    bool sessionConfirmed_ = false;
    std::string userAgent_;
    WebUIGuid sessionId_;
    bool responded_ = false;
    std::shared_ptr<IncomingConnection> connection_;
    bool authenticated_ = false;
    uint64_t accessRights_ = 0;
};

}  // namespace HttpServer
