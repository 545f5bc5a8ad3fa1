#pragma once
// One local API request: the entry of APIv1 ("/api?method=…", behind the web
// UI's credentials) and of the REST resources ("/api/v3/…", behind the
// process's REST token). The HTTP server hands each request's head to the
// route below, which makes a connection and checks access before the body
// is read; once the body is in, the call runs on the core thread and the
// reply goes back to the HTTP connection's thread.
//
// Bodies: APIv1 reads none and most REST resources take a few settings, so
// a request carries at most kSmallBodyLimit bytes; a job's file list
// (PATCH /api/v3/transfer) and the agent's tags (PATCH /api/v3/tags) have
// larger bounds of their own (BodyLimit).
//
// Access: a "Host" that is not this machine's loopback name, or an "Origin"
// that is not the agent's own web UI, is refused (no DNS rebinding, no
// cross-site use). APIv1 needs the web UI's credentials, refused (401) while
// none are set; a call that changes state needs in "token" the REST token
// or a web UI session token, whatever the HTTP method. REST needs the REST
// token except for exactly "/api/v3/token", which answers only to the web
// UI's credentials (AuthState).
//
// Threads: made and checked on the HTTP server's network thread; from the
// posted closure on, everything (routing, handlers) runs on the core thread.
// The REST token is set once when the listener first comes up and read
// under its own lock. Routes and handlers get the connection on the core
// thread and must not keep it past their reply.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/http/HttpRequestHandler.h"
#include "net/http/HttpServer.h"
#include "util/threads/CoTask.h"

enum HttpMethod : int;

namespace HttpServer {
class Request;
class Response;
}  // namespace HttpServer

class SyncApiConnection final : public HttpServer::RequestHandler {
public:
    // The REST token file in the storage folder: what programs of the same
    // user read (owner-only).
    static constexpr const char* kRestTokenFileName = "client_api.token";
    static constexpr uint64_t kSmallBodyLimit = 16 * 1024;
    static constexpr uint64_t kTagsBodyLimit = 1024 * 1024;
    static constexpr uint64_t kJobFilesBodyLimit = 64ull * 1024 * 1024;

    SyncApiConnection(std::shared_ptr<HttpServer::Request> request,
                      std::shared_ptr<HttpServer::IncomingConnection> connection);
    ~SyncApiConnection() override;

    // Network thread, at the request's head: false when refused (answered
    // then). The connection must be owned by a shared pointer.
    bool CheckToken();
    // Network thread, with the whole request: moves the call to the core
    // thread.
    void StartProcessAction();
    // The most body bytes a request of this method for this target takes.
    static uint64_t BodyLimit(HttpMethod method, std::string_view target);

    // The request as received (query parameters in params).
    const HttpServer::Request& Request() const { return *request_; }
    // 1 when the request carried the web UI's credentials (and credentials
    // are set); else 0.
    int AuthState() const { return authState_; }

    // APIv1 calls and REST requests answered since the last call; resets both.
    static std::pair<uint64_t, uint64_t> TakeRequestCounts();

    // Makes the REST token when there is none yet (16 random bytes as 26
    // characters of base32) and writes it to kRestTokenFileName in the
    // storage folder. False when no random bytes came or the file could not
    // be written (then logged). Any thread.
    static bool CreateRestToken();
    static bool IsValidRestToken(std::string_view token);
    // Empty until CreateRestToken succeeded.
    static std::string GetRestToken();

private:
    class ProcessTask;

    // Network thread.
    // The invalid-request reply and its log line.
    void Refuse();
    void RefuseUnauthorized();
    bool CheckApiV1Token();

    // Core thread.
    void RunOnCore();
    CoTask::EagerTask ProcessRequest(CoUtil::Scheduler& scheduler);
    bool ProcessRestRequest(bool replyNotFound);
    void SendApiV1Reply(std::string&& reply, bool wrap);
    void FinishTask();

    std::shared_ptr<HttpServer::Request> request_;
    int authState_ = 0;
    std::unique_ptr<ProcessTask> task_;
};

// The HTTP server's entry for "/api" requests.
class SyncApiRoute final : public HttpServer::ApiRoute {
public:
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> request,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override;
    void CreateAccessTokenIfMissing() override;
};

namespace LocalApi {
// Hands the route to the HTTP server and registers the REST resources;
// Uninstall takes both back. The program calls them on the core thread,
// before the core starts and after it stopped.
void Install();
void Uninstall();
}  // namespace LocalApi
