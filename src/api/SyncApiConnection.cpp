#include "api/SyncApiConnection.h"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "api/ApiAccess.h"
#include "api/RestRouter.h"
#include "api/SyncApi.h"
#include "core/base/CoTask.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/util/WebCache.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/codec/Base64.h"
#include "util/posix/ReplaceFile.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr size_t kConnRestTokenBytes = 16;
constexpr const char* kConnRestTokenPath = "/api/v3/token";
constexpr const char* kConnRestFamily = "/api/v3";

std::atomic<uint64_t> g_connApiV1Requests{0};
std::atomic<uint64_t> g_connRestRequests{0};

std::mutex g_connRestTokenLock;
std::string g_connRestToken;

struct ConnApiSwitches {
    bool restEnabled = false;
    bool restTokenAuth = true;
};

ConnApiSwitches ReadConnApiSwitches() {
    ConnApiSwitches switches;
    NetCoreLink* link = Net::GetCoreLink();
    std::shared_ptr<TransferSettings> settings = link != nullptr ? link->GetRootSettings() : nullptr;
    if (!settings) return switches;
    switches.restEnabled = settings->Get<bool>(tsid::client_api_enabled);
    switches.restTokenAuth = settings->Get<bool>(tsid::client_api_token_auth);
    return switches;
}

// The web UI values the APIv1 checks need, copied under the settings lock.
struct ConnApiV1Account {
    bool credentialsSet = false;
    bool tokenAuth = true;
    std::string restrict;
};

ConnApiV1Account ReadConnApiV1Account() {
    SettingsLockGuard lock(GetSettingsLock());
    ConnApiV1Account account;
    account.credentialsSet = g_coreSettings.is_webui_credentials_set != 0;
    account.tokenAuth = g_webUiSettings.webui_token_auth != 0;
    if (g_webUiSettings.webui_restrict) account.restrict = g_webUiSettings.webui_restrict;
    return account;
}

bool IsConnRestFamily(const std::string& path) { return path.compare(0, 7, kConnRestFamily) == 0; }

bool IsConnBodyMethod(HttpMethod method) {
    return method == HTTP_POST || method == HTTP_PUT || method == HTTP_PATCH;
}

bool IsConnStateChangingMethod(HttpMethod method) { return IsConnBodyMethod(method) || method == HTTP_DELETE; }

}  // namespace

// The request coroutine while it waits: resumed once per core-loop cycle.
class SyncApiConnection::ProcessTask final : public BaseTask {
public:
    ProcessTask(std::shared_ptr<SyncApiConnection> owner, CoTask::EagerTask run)
        : owner_(std::move(owner)), run_(std::move(run)) {
        if (TaskHost* host = Host()) host->AddCoTask(this);
    }
    ~ProcessTask() override {
        if (TaskHost* host = Host()) host->RemoveCoTask(this);
    }
    void SecondsTick() override {}
    void InvokeImmediately() override {}
    bool InvokeCoTask() override {
        if (run_.IsSuspended()) return false;
        if (run_.ResumeInnermost()) return true;
        // Finished: the task goes with the connection's hold on it, and the
        // connection with the task's hold on it, in that order.
        std::shared_ptr<SyncApiConnection> owner = std::move(owner_);
        std::unique_ptr<ProcessTask> self = std::move(owner->task_);
        return false;
    }

private:
    std::shared_ptr<SyncApiConnection> owner_;
    CoTask::EagerTask run_;
};

SyncApiConnection::SyncApiConnection(std::shared_ptr<HttpServer::Request> request,
                                     std::shared_ptr<HttpServer::IncomingConnection> connection)
    : RequestHandler(*request, std::move(connection)), request_(std::move(request)) {}

SyncApiConnection::~SyncApiConnection() = default;

uint64_t SyncApiConnection::BodyLimit(HttpMethod method, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (method == HTTP_PATCH && path == "/api/v3/transfer") return kJobFilesBodyLimit;
    if (method == HTTP_PATCH && path == "/api/v3/tags") return kTagsBodyLimit;
    return kSmallBodyLimit;
}

bool SyncApiConnection::CheckToken() {
    const std::string& path = request_->path;
    if (!LocalApiAccess::IsLoopbackHost(request_->GetHeader("Host")) ||
        !LocalApiAccess::IsOwnOrigin(request_->GetHeader("Origin"), Connection()->LocalAddress().port)) {
        const SockAddr peer = Connection()->PeerAddress();
        LogPrint(LOG_NET, "HTTP: IP %a: refused Host \"%s\" or Origin \"%s\" of another site", &peer,
                 request_->GetHeader("Host").c_str(), request_->GetHeader("Origin").c_str());
        Refuse();
        return false;
    }
    const ConnApiSwitches switches = ReadConnApiSwitches();
    if (IsConnRestFamily(path)) {
        if (!switches.restEnabled || !SyncApiCommon::IsRestPath(path)) {
            Refuse();
            return false;
        }
        if (path == kConnRestTokenPath) {
            // The token itself is given only to the web UI's credentials.
            CheckAuthentication(*request_);
            authState_ = Authenticated() && ReadConnApiV1Account().credentialsSet ? 1 : 0;
        } else if (switches.restTokenAuth) {
            const std::string token = request_->GetParam("token");
            if (token.empty() || !IsValidRestToken(token)) {
                LogPrintMasked(LOG_API, "REST API: Can't fulfill request without valid token\n");
                Refuse();
                return false;
            }
        }
        return true;
    }

    CheckAuthentication(*request_);
    if (path.compare(0, 4, "/api") != 0) {
        Refuse();
        return false;
    }
    const ConnApiV1Account account = ReadConnApiV1Account();
    if (!Connection()->PeerAddress().IsInAddressList(account.restrict)) {
        Refuse();
        return false;
    }
    authState_ = Authenticated() && account.credentialsSet ? 1 : 0;
    if (authState_ != 1) {
        RefuseUnauthorized();
        return false;
    }
    if (account.tokenAuth) {
        const BencEntity* method = request_->params.Get("method");
        const std::string name = method != nullptr && method->GetType() == BENC_STRING ? method->GetString() : "";
        if ((IsConnStateChangingMethod(request_->method) ||
             LocalApiAccess::ChangesState(name, request_->GetParam("download_priority_events_listener"))) &&
            !CheckApiV1Token()) {
            LogPrintMasked(LOG_API, "REST API: Can't fulfill request without valid token\n");
            Refuse();
            return false;
        }
    }
    return true;
}

bool SyncApiConnection::CheckApiV1Token() {
    const std::string token = request_->GetParam("token");
    if (token.empty()) return false;
    if (IsValidRestToken(token)) return true;
    // Only the session the client names can have issued the token: a new
    // one made here could not, so none is made.
    ReadSessionCookie(*request_);
    WebCache::WebUISession* session = GetSession(false);
    return session != nullptr && session->CheckToken(token);
}

void SyncApiConnection::Refuse() {
    Connection()->SendInvalidRequestReply(request_->params);
    const std::string target = LocalApiAccess::TargetForLog(request_->path);
    LogPrint(LOG_NET, "HTTPSERV: invalid request: %s", target.c_str());
}

void SyncApiConnection::RefuseUnauthorized() {
    HttpServer::Response response(401, "Unauthorized");
    SendResponse(std::move(response));
}

void SyncApiConnection::StartProcessAction() {
    std::shared_ptr<SyncApiConnection> self = std::static_pointer_cast<SyncApiConnection>(shared_from_this());
    if (SyncMessageThread::Exists() &&
        SyncMessageThread::Get().PostTask([self]() mutable { self->RunOnCore(); }))
        return;
    // The core is stopping (or gone): say so now rather than leave the
    // client waiting for a reply that never comes.
    SendResponse(HttpServer::Response(503));
}

void SyncApiConnection::RunOnCore() {
    CoTask::EagerTask run = ProcessRequest(CoUtil::Scheduler::GetDefault());
    // Most calls finish here; only a call that awaits joins the co-task walk.
    if (run.Finished()) return;
    task_ = std::make_unique<ProcessTask>(std::static_pointer_cast<SyncApiConnection>(shared_from_this()),
                                          std::move(run));
}

CoTask::EagerTask SyncApiConnection::ProcessRequest(CoUtil::Scheduler& scheduler) {
    if (SyncApiCommon::IsRestPath(request_->path)) {
        // Counted before the reply leaves, so a caller that has its reply
        // finds the request counted.
        g_connRestRequests.fetch_add(1, std::memory_order_relaxed);
        ProcessRestRequest(true);
        co_return;
    }
    const BencodedDict& params = request_->params;
    SyncApi::Error code = SyncApi::kNoSuchMethod;
    std::string reply;
    std::string method;
    const BencEntity* callback = params.Get("callback");
    if (callback != nullptr &&
        (callback->GetType() != BENC_STRING || !HttpServer::IsSafeScriptCallback(callback->GetString()))) {
        // Never echoed: a callback that is not a plain name would run the
        // caller's text as script on this origin.
        code = SyncApi::kInvalidParameter;
    } else if (const BencEntity* name = params.Get("method")) {
        if (name->GetType() == BENC_STRING) method = name->GetString();
        CoTask::EagerTask call = SyncApi::Dispatch(method, params, reply, code, scheduler);
        if (!call.Finished()) co_await std::move(call);
        g_connApiV1Requests.fetch_add(1, std::memory_order_relaxed);
    }
    if (code != SyncApi::kOk) {
        BencodedDict error;
        error.InsertInt64("error", code);
        const std::string text = SyncApi::GetErrorText(code, method);
        error.InsertCString("message", text.c_str());
        SendApiV1Reply(BencToJson(error), false);
        co_return;
    }
    SendApiV1Reply(std::move(reply), callback != nullptr);
}

void SyncApiConnection::SendApiV1Reply(std::string&& reply, bool wrap) {
    if (!wrap) {
        SendResponseMT(HttpServer::Response(reply, "application/json"));
        return;
    }
    const std::string& callback = request_->params.GetString("callback");
    std::string script;
    script.reserve(callback.size() + reply.size() + 2);
    script.append(callback).append("(").append(reply).append(")");
    HttpServer::Response response(script, "application/javascript");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    SendResponseMT(std::move(response));
}

bool SyncApiConnection::ProcessRestRequest(bool replyNotFound) {
    std::string contentType = "application/json";
    std::string body;
    BencodedDict params;
    const HttpMethod method = request_->method;
    if (IsConnBodyMethod(method) && !request_->ParseBody(params)) {
        // The length only: a body may carry secrets.
        const std::string target = LocalApiAccess::TargetForLog(request_->path);
        LogPrintMasked(LOG_API, "REST API: Could not parse from %s Content-Type=%s %s: body of %z bytes\n",
                       HttpMethodName(method), request_->GetHeader("Content-Type").c_str(), target.c_str(),
                       static_cast<uint64_t>(request_->body.size()));
    }
    // Body values win over query values of the same name.
    for (const auto& [key, value] : request_->params.GetDictMap()) params.Insert(key.c_str(), value);
    int status = SyncApiCommon::RouteRequest(request_->path, method, authState_, params, contentType, body, this);
    if (status == 0 && replyNotFound) {
        contentType = "text/plain; charset=utf-8";
        body = "Not found.";
        status = 404;
    }
    if (status == SyncApiCommon::kRestReplyLater || status == 0) return status != 0;
    HttpServer::Response response(body, contentType.c_str());
    response.SetStatus(status, nullptr);
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.SetHeader("X-XSS-Protection", "1; mode=block");
    response.SetHeader("X-Frame-Options", "sameorigin");
    SendResponseMT(std::move(response));
    return true;
}

std::pair<uint64_t, uint64_t> SyncApiConnection::TakeRequestCounts() {
    return {g_connApiV1Requests.exchange(0), g_connRestRequests.exchange(0)};
}

bool SyncApiConnection::CreateRestToken() {
    std::string token;
    {
        std::lock_guard<std::mutex> hold(g_connRestTokenLock);
        if (g_connRestToken.empty()) {
            uint8_t bytes[kConnRestTokenBytes];
            if (ReadRandomBytes(bytes, kConnRestTokenBytes) != kConnRestTokenBytes) {
                LogPrintAlways("REST API: no random bytes for the token, REST requests stay refused");
                return false;
            }
            g_connRestToken = Base32Encode(bytes, sizeof bytes);
            OPENSSL_cleanse(bytes, sizeof bytes);
        }
        token = g_connRestToken;
    }
    std::string path = PlatformApi::GetStorageFolder();
    if (path.empty()) return false;
    if (path.back() != '/') path += '/';
    path += kRestTokenFileName;
    const int error = ReplaceFile(path, token.data(), token.size());
    OPENSSL_cleanse(token.data(), token.size());
    if (error != 0) {
        LogPrintAlways("REST API: Unable to write \"%s\" - error %d", kRestTokenFileName, error);
        return false;
    }
    return true;
}

bool SyncApiConnection::IsValidRestToken(std::string_view token) {
    std::lock_guard<std::mutex> hold(g_connRestTokenLock);
    if (g_connRestToken.empty() || token.size() != g_connRestToken.size()) return false;
    return CRYPTO_memcmp(token.data(), g_connRestToken.data(), token.size()) == 0;
}

std::string SyncApiConnection::GetRestToken() {
    std::lock_guard<std::mutex> hold(g_connRestTokenLock);
    return g_connRestToken;
}

HttpServer::Admission SyncApiRoute::Admit(std::shared_ptr<HttpServer::Request> request,
                                          std::shared_ptr<HttpServer::IncomingConnection> connection) {
    const uint64_t limit = SyncApiConnection::BodyLimit(request->method, request->path);
    auto call = std::make_shared<SyncApiConnection>(std::move(request), std::move(connection));
    if (!call->CheckToken()) return {};
    return {[call] { call->StartProcessAction(); }, limit};
}

void SyncApiRoute::CreateAccessTokenIfMissing() { SyncApiConnection::CreateRestToken(); }

namespace LocalApi {

void Install() {
    SyncApiCommon::RegisterRestRoutes();
    HttpServer::Server::Instance().SetApiRoute(std::make_shared<SyncApiRoute>());
}

void Uninstall() {
    HttpServer::Server::Instance().SetApiRoute(nullptr);
    SyncApiCommon::UnregisterRestRoutes();
}

}  // namespace LocalApi
