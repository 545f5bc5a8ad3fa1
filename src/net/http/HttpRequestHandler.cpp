#include "net/http/HttpRequestHandler.h"

#include <algorithm>
#include <string>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "net/http/HttpServer.h"
#include "net/http/LoginBackoff.h"
#include "net/http/ServerHost.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/util/WebCache.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"


namespace HttpServer {

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr uint32_t kAuthHeaderLogBit = 0x20;

// The account values the check needs, copied under the settings lock so the
// core thread may change them meanwhile.
struct WebUiAccount {
    bool webUiEnabled = false;
    bool apiEnabled = false;
    bool hasPassword = false;
    std::string userName;
};

WebUiAccount ReadWebUiAccount() {
    SettingsLockGuard lock(GetSettingsLock());
    WebUiAccount account;
    account.webUiEnabled = g_webUiSettings.webui_enable != 0;
    account.apiEnabled = IsLocalApiEnabled();
    account.hasPassword = g_webUiSettings.webui_hashword.length != 0;
    if (g_webUiSettings.webui_username) account.userName = g_webUiSettings.webui_username;
    return account;
}

}  // namespace

RequestHandler::RequestHandler(const Request& request, std::shared_ptr<IncomingConnection> connection)
    : userAgent_(request.GetHeader("User-Agent")), connection_(std::move(connection)) {}

RequestHandler::~RequestHandler() = default;

void RequestHandler::SendResponse(Response&& response) {
    responded_ = true;
    connection_->SendResponse(std::move(response));
}

void RequestHandler::SendResponseMT(Response&& response) {
    std::shared_ptr<RequestHandler> self = shared_from_this();
    auto held = std::make_shared<Response>(std::move(response));
    connection_->RunOnNetworkThread([self, held] { self->SendResponse(std::move(*held)); });
}

void RequestHandler::CheckAuthentication(const Request& request) {
    const WebUiAccount account = ReadWebUiAccount();
    const SockAddr peer = connection_->PeerAddress();
    if (!account.hasPassword) {
        // Without a password only this server's own names are let in: a
        // foreign name resolving here is a page trying to use the server.
        const std::string& host = request.GetHeader("Host");
        if (HostNamesThisServer(host)) {
            authenticated_ = true;
        } else {
            LogPrintAlways("HTTP: IP %a: refused Host \"%s\": no web UI password is set", &peer, host.c_str());
        }
        return;
    }
    if (!request.user.empty()) {
        if (!account.webUiEnabled && !account.apiEnabled) return;
        LoginBackoff& backoff = LoginBackoff::ForNetworkThread();
        uint64_t waitMs = 0;
        if (!backoff.MayTry(peer, LoginBackoff::Now(), &waitMs)) {
            LogPrintAlways("HTTP: IP %a: login refused, too many failed logins (next in %u s)", &peer,
                           static_cast<unsigned>((waitMs + 999) / 1000));
            return;
        }
        if (!account.userName.empty() && !request.password.empty() && request.user == account.userName &&
            CheckWebUIPassword(request.password.c_str())) {
            backoff.Succeeded(peer);
            authenticated_ = true;
            accessRights_ = ~uint64_t{0};
            return;
        }
        backoff.Failed(peer, LoginBackoff::Now());
        LogPrintAlways("HTTP: IP %a: Bad username/password", &peer);
        return;
    }
    if (!request.GetHeader("Authorization").empty() && (GetDebugLogMask() & kAuthHeaderLogBit))
        LogPrintAlways("HTTP: IP %a: Bad authentication header", &peer);
}

void RequestHandler::ReadSessionCookie(const Request& request) {
    const std::string& header = request.GetHeader("Cookie");
    const size_t nameLength = std::char_traits<char>::length(kSessionCookie);
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const size_t end = std::min(header.find(';', at), header.size());
        if (header.compare(at, nameLength, kSessionCookie) == 0 && at + nameLength < end &&
            header[at + nameLength] == '=') {
            const std::string value = header.substr(at + nameLength + 1, end - at - nameLength - 1);
            if (value.size() == WebUIGuid::kLength) SetSessionId(value.c_str());
            return;
        }
        at = end;
    }
}

WebCache::WebUISession* RequestHandler::GetSession(bool create) {
    const SockAddr peer = connection_->PeerAddress();
    const SockAddr local = connection_->LocalAddress();
    WebCache::WebUISession* session = WebCache::GetSession(&sessionId_, create, &peer);
    if (!session) return nullptr;
    // The request that made the session confirms it once; the client's next
    // request with the identifier then makes it a full session.
    if (create && !sessionConfirmed_ && session->IsUnconfirmed()) {
        session->ClearUnconfirmed();
        sessionConfirmed_ = true;
    }
    session->SetClient(peer, local, userAgent_);
    return session;
}

void RequestHandler::RegisterAsPending(const BencodedDict& arguments, const char* action) {
    if (responded_) return;
    WebCache::WebUISession* session = GetSession(true);
    if (!session) return;
    const int64_t error = session->AddWaitingRequest(shared_from_this());
    if (error == 0) return;
    BencodedDict reply;
    reply.InsertCString("error", SyncErrorMessage(error).c_str());
    reply.InsertInt64("status", error);
    SendActionReply(arguments, reply, action, 200);
}

void RequestHandler::SendActionReply(const BencodedDict& arguments, const BencodedDict& reply, const char* action,
                                     int status) {
    (void)arguments;
    (void)action;
    Response response(BencToJson(reply), kJsonContentType);
    response.SetStatus(status, nullptr);
    SendResponse(std::move(response));
}

void RequestHandler::SendTooManyConnections() {
    BencodedDict reply;
    reply.InsertCString("error", "Too many open connections.  Closing the oldest one.");
    reply.InsertInt("status", 500);
    Response response(BencToJson(reply), kJsonContentType);
    response.SetStatus(500, nullptr);
    const bool responded = responded_;
    SendResponse(std::move(response));
    responded_ = responded;
}

void RequestHandler::DeliverWebcacheEvents() {
    connection_->DeliverWebcacheEvents();
}

}  // namespace HttpServer
