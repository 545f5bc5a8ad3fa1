#pragma once
// One web UI request over HTTP: the caller's checks (address list, Basic
// login, page token), the HTML UI's files, the page token, and each action
// carried to the core thread, where a local action or a command of the
// core's command object (BaseJSApi, source WebUI) answers it as JSON.
//
// Access: "webui.restrict" refuses an address with 403 and closes the
// connection; without a web UI password (and without "allow_empty_password")
// every page answers 401 until the first-run pages that set one exist; an
// action always needs the page token of its session (a false
// "webui.token_auth" is ignored, and logged so).
//
// Sessions: the browser names its session with the cookie "GUID"; the token
// page sets it for a new session.
//
// Secrets: folder secrets are written into a command's reply only for a
// logged-in caller that came over TLS or from a loopback address; the
// command learns it through ScopedJsApiCaller, never from the request.
//
// Threads: made and checked on the HTTP server's network thread; ProcessMT,
// the local actions and the commands run on the core thread; every answer
// is written on the network thread (SendResponseMT). The connection answers
// at most once.

#include <memory>
#include <string>

#include "net/http/HttpRequestHandler.h"
#include "net/http/HttpServer.h"
#include "util/bencode/bencoding.h"

class BaseJSApi;

class WebuiConnection final : public HttpServer::RequestHandler {
public:
    WebuiConnection(std::shared_ptr<HttpServer::Request> request,
                    std::shared_ptr<HttpServer::IncomingConnection> connection);
    ~WebuiConnection() override;

    // The web UI reads no body: its actions carry their values in the query.
    static constexpr uint64_t kBodyLimit = 16 * 1024;

    // Network thread, at the request's head (the address list, the login,
    // an action's token): false when refused (answered then). The
    // connection must be owned by a shared pointer.
    bool CheckHead();
    // Network thread, with the whole request.
    void HandleRequest(const std::weak_ptr<BaseJSApi>& api);
    // Core thread.
    void ProcessMT(const std::weak_ptr<BaseJSApi>& api);

    const std::string& Action() const { return action_; }

private:
    // Network thread.
    bool Authorise();
    void HandleGuiPath(const std::string& rest, const std::weak_ptr<BaseJSApi>& api);
    void SendUIFile(const std::string& name);
    void SendToken();
    void ProcessAction(const std::weak_ptr<BaseJSApi>& api);
    void Reject();
    // The connection came in over TLS.
    bool OverTls() const;
    // Folder secrets may go to this caller: logged in, and over TLS or from
    // this machine.
    bool MaySeeSecrets() const;
    // Core thread.
    void ProcessSpecialAction();
    bool ProcessLocalAction(BencodedDict& reply, uint32_t* status, BaseJSApi* api);
    void RejectInvalidRequestMT();
    void SendReplyMT(std::shared_ptr<BencodedDict> reply, uint32_t status);

    std::shared_ptr<HttpServer::Request> request_;
    BencodedDict params_;
    std::string action_;
    // Set on the network thread before the action is posted; read by the
    // command on the core thread.
    bool secretsAllowed_ = false;
};

// The HTTP server's entry for the web UI's paths.
class WebuiRoute final : public HttpServer::Route {
public:
    explicit WebuiRoute(std::weak_ptr<BaseJSApi> api) : api_(std::move(api)) {}
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> request,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override;

private:
    std::weak_ptr<BaseJSApi> api_;
};

// Folder secrets may go to a caller that is logged in and came over TLS or
// from a loopback address (127.0.0.0/8, also mapped into IPv6, or ::1).
bool WebuiSecretsAllowed(bool authenticated, bool overTls, const SockAddr& peer);

// The web UI credentials: 0, or the error code (SE_WU_MISSING_USERNAME,
// SE_WU_PASSWORD_EMPTY, SE_WU_PASSWORD_MISMATCH) with nothing changed. The
// password goes through the server's one digest and is never kept in
// clear; the settings file is saved. Any thread.
int64_t SetWebuiCredentials(const std::string& user, const std::string& oldPassword, const std::string& newPassword);

namespace WebUi {
// Makes the core's command object, hands the web UI route to the HTTP
// server and lets the object hear the core's shutdown; Uninstall undoes it.
// The program calls them on its main thread, before the core starts and
// after it stopped.
void Install();
void Uninstall();
// The command object; null outside Install .. Uninstall.
std::shared_ptr<BaseJSApi> CommandObject();
}  // namespace WebUi
