// The web UI over HTTP: laid out by thread. Network thread: checks, files,
// the token page, the hand-off. Core thread: actions and commands.
#include "gui/webui/WebuiConnection.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/posix/LocalFS.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/webui/BaseJSApi.h"
#include "logging/Log.h"
#include "net/http/HttpLogMask.h"
#include "net/http/HttpsOrRedirectPipe.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/WebUiConfig.h"
#include "net/util/WebCache.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/string/CStrings.h"

namespace {

constexpr const char* kWebuiJsonType = "application/json; charset=utf-8";
constexpr const char* kWebuiRealm = "Basic realm=\"Quorbel Agent\"";
constexpr const char* kLoginRefusedPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Login needed</title></head>\n"
    "<body style=\"font-family: sans-serif; margin: 2em\"><h1>Login needed</h1>\n"
    "<p id=\"login-refused\">The user name or the password was wrong, or the login was cancelled.</p>\n"
    "<p>Reload the page to log in again with the web UI's user name (\"admin\" unless webui.username names "
    "another) and its password, the one the agent was started with (--setting webui.password=...).</p>\n"
    "</body></html>\n";
constexpr const char* kWebuiTokenPrefix = "<html><div id='token' style='display:none;'>";
constexpr const char* kWebuiTokenSuffix = "</div></html>";

// A copy of the access settings taken under one lock, so the fields agree with each other. It is
// not refreshed: each step that needs current values reads them again.
struct WebuiAccess {
    bool enabled = false;
    bool hasPassword = false;
    bool tokenAuth = true;
    bool firstRunAccepted = false;
    std::string restrict;
};

WebuiAccess ReadWebuiAccess() {
    SettingsLockGuard lock(GetSettingsLock());
    WebuiAccess access;
    access.enabled = g_webUiSettings.webui_enable != 0;
    access.hasPassword = g_webUiSettings.webui_hashword.length != 0;
    access.tokenAuth = g_webUiSettings.webui_token_auth != 0;
    access.firstRunAccepted = g_coreSettings.is_firstrun_window_shown != 0;
    // The setting is a C string that may be null. It is copied while the lock is held; null leaves
    // the list empty.
    if (g_webUiSettings.webui_restrict) access.restrict = g_webUiSettings.webui_restrict;
    return access;
}

// Returns a reference into params or to one shared empty string, so it must not outlive params. A
// missing key and a value of another type both read as empty; where absence matters, callers ask
// params.Get themselves.
const std::string& WebuiParam(const BencodedDict& params, const char* key) {
    static const std::string empty;
    const BencEntity* value = params.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// Adds only the two keys. The caller's HTTP status stays as it was, so a path error reaches the
// page as a normal reply with "error" in it.
void WebuiPathError(BencodedDict& reply, int64_t code) {
    reply.InsertInt64("error", code);
    const std::string message = SyncErrorMessage(code);
    reply.InsertString("message", message.data(), static_cast<int64_t>(message.size()));
}

// Shorter texts are taken whole. The cast to unsigned char is needed because tolower is undefined
// for negative values, which bytes above 127 can be where char is signed.
std::string WebuiLowerPrefix(const std::string& text, size_t length) {
    std::string out = text.substr(0, length);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The base reads *request before the pointer is moved into request_. params_ is then initialised
// through request_, and action_ through params_, so the class must keep declaring the three in
// this order.
WebuiConnection::WebuiConnection(std::shared_ptr<HttpServer::Request> request,
                                 std::shared_ptr<HttpServer::IncomingConnection> connection)
    : RequestHandler(*request, std::move(connection)),
      request_(std::move(request)),
      params_(request_->params),
      action_(WebuiParam(params_, "action")) {
    ReadSessionCookie(*request_);
}

WebuiConnection::~WebuiConnection() = default;

// ---- Network thread

bool WebuiConnection::Authorise() {
    const WebuiAccess access = ReadWebuiAccess();
    // Without a password only the first-run pages may answer, and they
    // are not served here: nobody gets in until a password is set.
    if (!access.hasPassword && !GetWebUiServerConfig().allowEmptyPassword) return false;
    // MaySeeSecrets asks Authenticated() again when an action is handed over, so this check has to
    // come before ProcessAction.
    CheckAuthentication(*request_);
    return Authenticated();
}

// Checks run in order: web UI on, peer address, login, then the token for actions. False means a
// refusal was already sent, so the caller must not answer again.
bool WebuiConnection::CheckHead() {
    const WebuiAccess access = ReadWebuiAccess();
    if (!access.enabled) {
        Reject();
        return false;
    }
    const SockAddr peer = Connection()->PeerAddress();
    if (!peer.IsInAddressList(access.restrict)) {
        LogPrint(LOG_NET, "HTTP: IP %a: refused by webui.restrict", &peer);
        HttpServer::Response response(403);
        response.SetHeader("Connection", "close");
        SendResponse(std::move(response));
        return false;
    }
    const std::string& path = request_->path;
    // Paths outside "/gui/" skip the login because HandleRequest gives them only a redirect or a
    // 404. "/gui" has four characters and passes here; "/gui/" has five, matches, and goes on to
    // the login.
    if (path.size() <= 4 || path.compare(0, 5, "/gui/") != 0) return true;
    if (!Authorise()) {
        // What a browser shows after a wrong login or Cancel.
        HttpServer::Response response(kLoginRefusedPage, "text/html; charset=utf-8");
        response.SetStatus(401, nullptr);
        response.SetHeader("WWW-Authenticate", kWebuiRealm);
        SendResponse(std::move(response));
        return false;
    }
    // Only actions need a token: "/gui/?action=getlog" has '?' at index 5 and goes on, while
    // "/gui/index.html" is done after the login. The size test comes first, so a bare "/gui/" ends
    // here.
    if (path.size() == 5 || path[5] != '?') return true;
    const std::string token = request_->GetParam("token");
    // Only the session the client names can have issued its token.
    WebCache::WebUISession* session = SessionId().IsZero() ? nullptr : GetSession(false);
    if (token.empty() || session == nullptr || !session->CheckToken(token)) {
        Reject();
        return false;
    }
    return true;
}

void WebuiConnection::HandleRequest(const std::weak_ptr<BaseJSApi>& api) {
    const std::string& path = request_->path;
    if (path.size() > 4 && path.compare(0, 5, "/gui/") == 0) {
        // Cuts off "/gui/": "/gui/?action=getlog" becomes "?action=getlog", and "/gui/" becomes
        // the empty text that stands for the index page.
        HandleGuiPath(path.substr(5), api);
        return;
    }
    if (path == "/gui" || path == "/") {
        // A relative target: the client's scheme and Host stay its own.
        HttpServer::Response response(301);
        response.SetHeader("Location", "/gui/");
        response.RemoveCacheControl();
        SendResponse(std::move(response));
        return;
    }
    SendResponse(HttpServer::Response(404));
}

void WebuiConnection::HandleGuiPath(const std::string& rest, const std::weak_ptr<BaseJSApi>& api) {
    if (rest.empty() || rest == "index.html") {
        SendUIFile("index.html");
    } else if (rest[0] == '?') {
        ProcessAction(api);
    } else {
        SendUIFile(rest);
    }
}

void WebuiConnection::SendUIFile(const std::string& name) {
    // The token page is always served: actions always need the token.
    if (WebuiLowerPrefix(name, 10) == "token.html") {
        SendToken();
        return;
    }
    // Drops a query: "app.js?v=3" reads "app.js". Without a '?' find answers npos and substr keeps
    // the whole name.
    const std::string file = name.substr(0, name.find('?'));
    ByteVector bytes;
    const int32_t result = HtmlUIStorage::GetInstance()->ReadFile(file, bytes);
    if (result == HtmlUIStorage::kFailed) {
        SendResponse(HttpServer::Response(500, "Internal error"));
    } else if (result != HtmlUIStorage::kRead) {
        SendResponse(HttpServer::Response(404));
    } else {
        SendResponse(HttpServer::Response(std::move(bytes), MimeTypeForName(file.c_str())));
    }
}

void WebuiConnection::SendToken() {
    // Copied before GetSession(true), so the comparison below uses the id the client sent,
    // whatever that call does to the handler's session id.
    const std::string presented = SessionId().IsZero() ? std::string() : SessionId().Text();
    WebCache::WebUISession* session = GetSession(true);
    if (session == nullptr) {
        SendResponse(HttpServer::Response(500, "Internal error"));
        return;
    }
    HttpServer::Response response(session->BuildWithToken(kWebuiTokenPrefix, kWebuiTokenSuffix), "text/html");
    // A session made for this request: the browser names it from now on.
    if (presented.empty() || !session->Id().Equals(presented.c_str())) {
        // Sent only when the client named no session or another one. HttpOnly keeps page scripts
        // from reading the id, and SameSite=Strict keeps browsers from adding it to requests that
        // other sites start.
        response.SetHeader("Set-Cookie", std::string(kSessionCookie) + "=" + session->Id().Text() +
                                             "; Path=/; HttpOnly; SameSite=Strict");
    }
    SendResponse(std::move(response));
}

void WebuiConnection::ProcessAction(const std::weak_ptr<BaseJSApi>& api) {
    const WebuiAccess access = ReadWebuiAccess();
    if (!access.tokenAuth) {
        static std::atomic<bool> logged{false};
        // exchange answers the old value, so just the first request to get here sees false and
        // logs, even when several arrive together.
        if (!logged.exchange(true))
            LogPrintAlways("HTTP: webui.token_auth is off; ignored, web UI actions still need their token");
    }
    // Worked out here, before the task is posted, and kept in a member: the core thread then reads
    // a plain flag and need not walk the connection's pipes.
    secretsAllowed_ = MaySeeSecrets();
    // The task's own reference keeps this handler alive until the core thread has run it. The
    // command object is passed as a weak pointer, so a waiting task does not prolong its life.
    std::shared_ptr<WebuiConnection> self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    const bool posted = SyncMessageThread::Get().PostTask([self, api] {
        self->ProcessMT(api);
        self->DeliverWebcacheEvents();
    });
    // A task that was not posted will never answer, so the reply has to be sent from here or the
    // client would wait in vain.
    if (!posted) SendResponse(HttpServer::Response(500, "Internal error"));
}

bool WebuiConnection::OverTls() const {
    // With HTTPS on, the pipe answers plain HTTP with a redirect itself: a
    // request that comes up through it came over TLS.
    for (const DataPipe* pipe = Connection()->next(); pipe != nullptr; pipe = pipe->next())
        if (dynamic_cast<const HttpsOrRedirectPipe*>(pipe) != nullptr) return true;
    return false;
}

bool WebuiConnection::MaySeeSecrets() const {
    return WebuiSecretsAllowed(Authenticated(), OverTls(), Connection()->PeerAddress());
}

void WebuiConnection::Reject() {
    Connection()->SendInvalidRequestReply(params_);
    LogPrint(LOG_NET, "HTTPSERV: invalid request: %s", MaskUrlForLog(request_->path).c_str());
}

// ---- Core thread

void WebuiConnection::ProcessMT(const std::weak_ptr<BaseJSApi>& weakApi) {
    // These two do not answer with a JSON dictionary: one sends plain text, the other leaves the
    // request open for later events. They therefore branch off before a reply is made.
    if (action_ == "downloadlog" || action_ == "events") {
        ProcessSpecialAction();
        return;
    }
    // Holds the command object for the length of the call. It may be null by now;
    // ProcessLocalAction still serves the actions that need no object and reports an error for the
    // rest.
    std::shared_ptr<BaseJSApi> api = weakApi.lock();
    auto reply = std::make_shared<BencodedDict>();
    uint32_t status = BaseJSApi::kOk;
    // False means a malformed request: no "action" parameter, or "adddir" without "dir". Whatever
    // the reply holds is then dropped. Failures such as a refused path come back as true, with
    // "error" in the reply.
    if (ProcessLocalAction(*reply, &status, api.get())) SendReplyMT(std::move(reply), status);
    else RejectInvalidRequestMT();
}

void WebuiConnection::ProcessSpecialAction() {
    if (!ReadWebuiAccess().firstRunAccepted) {
        RejectInvalidRequestMT();
        return;
    }
    if (action_ == "downloadlog") {
        HttpServer::Response response(GetRecentLogText(), "text/plain; charset=UTF-8");
        response.AddLogAttachment();
        SendResponseMT(std::move(response));
        return;
    }
    std::shared_ptr<WebuiConnection> self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    // No response is sent here: the request is registered as pending for "events" on the network
    // thread, and self keeps the handler alive until that has run.
    Connection()->RunOnNetworkThread([self] { self->RegisterAsPending(self->params_, "events"); });
}

bool WebuiConnection::ProcessLocalAction(BencodedDict& reply, uint32_t* status, BaseJSApi* api) {
    if (params_.Get("action") == nullptr) return false;
    *status = BaseJSApi::kOk;
    // Actions answered here depend on the first-run window having been accepted. Before that,
    // their names are not recognised in this block and go to the command object like any other
    // action.
    if (ReadWebuiAccess().firstRunAccepted) {
        if (action_ == "credentials") {
            // SetWebuiCredentials can change the user name on another thread, so the lock is held
            // while its text is read. Of the password only its presence is told.
            SettingsLockGuard lock(GetSettingsLock());
            BencodedDict& value = reply.InsertDict("value");
            value.InsertCString("username", g_webUiSettings.webui_username ? g_webUiSettings.webui_username : "");
            value.InsertBool("haspassword", g_webUiSettings.webui_hashword.length != 0);
            return true;
        }
        if (action_ == "getlog") {
            BencodedList& lines = reply.InsertList("lines");
            // The walk takes a plain function and a context pointer, so the lambda captures
            // nothing and gets the list through context.
            ForEachRecentLogLine(
                [](void* context, const char* line) {
                    // A null line ends the walk.
                    if (line != nullptr) static_cast<BencodedList*>(context)->AppendString(line, std::strlen(line));
                },
                &lines);
            return true;
        }
        if (action_ == "getattr") {
            const std::string path = WebuiParam(params_, "path");
            struct stat info {};
            const bool readable = ::access(path.c_str(), R_OK) == 0;
            const bool writable = ::access(path.c_str(), W_OK) == 0;
            // An empty path, one that stat cannot reach and one neither readable nor writable all
            // give the same error, so the page cannot tell them apart. Either right alone is
            // enough to go on.
            if (path.empty() || ::stat(path.c_str(), &info) != 0 || (!readable && !writable)) {
                WebuiPathError(reply, SE_FS_NO_PERMISSIONS);
                return true;
            }
            reply.InsertBool("read", readable);
            reply.InsertBool("write", writable);
            reply.InsertBool("exec", ::access(path.c_str(), X_OK) == 0);
            reply.InsertBool("dir", S_ISDIR(info.st_mode));
            struct statvfs volume {};
            // Free blocks for ordinary users times the block size: 1000 blocks of 4096 bytes give
            // 4096000. Both factors are widened before the multiplication, so it is done in 64
            // bits. A failed query gives 0 and leaves the rest of the reply intact.
            reply.InsertInt64("available_space", ::statvfs(path.c_str(), &volume) == 0
                                                     ? static_cast<int64_t>(volume.f_bavail) * int64_t(volume.f_frsize)
                                                     : 0);
            return true;
        }
        if (action_ == "getdir" || action_ == "adddir" || action_ == "getfoldersettings") {
            CoreServices* core = CoreServices::Get();
            CoreLockGuard lock;
            if (core == nullptr) {
                WebuiPathError(reply, SE_FS_RESTRICTED_AREA);
                return true;
            }
            if (action_ == "getfoldersettings") {
                BencodedDict& folders = reply.InsertDict("folders");
                folders.InsertCString("default", g_coreSettings.folders_storage_path ? g_coreSettings.folders_storage_path : "");
                return true;
            }
            if (action_ == "adddir") {
                if (params_.Get("dir") == nullptr) return false;
                std::string resolved;
                if (!core->ResolveFolderPath(WebuiParam(params_, "dir"), 2, &resolved)) {
                    WebuiPathError(reply, SE_FS_RESTRICTED_AREA);
                    return true;
                }
                while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
                // The path goes into the reply before the checks that follow, so their errors
                // arrive together with the resolved path. "/data/new//" was trimmed to "/data/new"
                // and is shown as "/data/new/".
                const std::string shown = resolved + "/";
                reply.InsertString("path", shown.data(), static_cast<int64_t>(shown.size()));
                // The search starts after the leading slash, so a folder directly under the root
                // is refused: "/data" has no second slash, while "/data/new" has one at index 5
                // and goes on.
                if (resolved.find('/', 1) == std::string::npos) {
                    WebuiPathError(reply, SE_FS_NO_PERMISSIONS);
                    return true;
                }
                if (PosixFs::MakeDirectory(resolved.c_str(), 0777, false) != 0) {
                    // Saved at once, because building the reply makes further calls that may
                    // overwrite errno.
                    const int error = errno;
                    WebuiPathError(reply, error == ENOENT ? SE_FS_NO_FOLDER
                                          : error == EEXIST ? SE_FS_FOLDER_EXISTS
                                                            : SE_FS_NO_PERMISSIONS);
                    return true;
                }
                if (!LocalFS::IsFolder(resolved.c_str())) WebuiPathError(reply, SE_FS_NO_PERMISSIONS);
                return true;
            }
            // getdir
            const std::string dir = WebuiParam(params_, "dir");
            if (!core->ResolveFolderPath(dir, 1, nullptr)) {
                WebuiPathError(reply, SE_FS_RESTRICTED_AREA);
                return true;
            }
            // Ends in exactly one added slash when none is there, so names can be appended: ""
            // becomes "/", "/data" becomes "/data/", and "/data/" stays as it is.
            const std::string base = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
            std::vector<std::string> names;
            if (LocalFS::ListDirectory(&names, base.c_str(), true) != 0) {
                WebuiPathError(reply, SE_FS_NO_FOLDER);
                return true;
            }
            // Names that compare equal without regard to case have no fixed order among
            // themselves, as std::sort is not stable.
            std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return CompareUtf8NoCase(a.c_str(), b.c_str()) < 0;
            });
            // Only the presence of "files" counts, not its value. If files are asked for but not
            // allowed, the reply still has an empty "files" list. filesAllowed implies withFiles,
            // so the pointer below is not null where it is used.
            const bool withFiles = params_.Get("files") != nullptr;
            const bool filesAllowed = withFiles && core->ResolveFolderPath(dir, 0, nullptr);
            BencodedList& folders = reply.InsertList("folders");
            BencodedList* files = withFiles ? &reply.InsertList("files") : nullptr;
            for (const std::string& name : names) {
                const std::string full = base + name;
                // The canonical path decides whether the entry is a folder; the permission check
                // and the reply use the path as listed. A folder that fails the check is left out
                // and does not turn up among the files.
                const std::string canonical = GetCanonicalPath(full, false);
                if (LocalFS::IsFolder(canonical.c_str())) {
                    if (core->ResolveFolderPath(full, 1, nullptr)) folders.AppendString(full.data(), full.size());
                } else if (filesAllowed) {
                    files->AppendString(full.data(), full.size());
                }
            }
            return true;
        }
    }
    // Tested only after the local actions, so those work without a command object. The failure is
    // told twice, in the reply and as the HTTP status.
    if (api == nullptr) {
        reply.InsertCString("error", "No API handler");
        reply.InsertInt("status", BaseJSApi::kFailed);
        *status = BaseJSApi::kFailed;
        return true;
    }
    // A named object, so that it lasts through the call below; an unnamed temporary would be gone
    // before the command runs.
    const ScopedJsApiCaller caller(secretsAllowed_);
    *status = api->Call(action_, params_, reply, SyncApiActionSource::WebUI);
    return true;
}

void WebuiConnection::RejectInvalidRequestMT() {
    std::shared_ptr<WebuiConnection> self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    Connection()->RunOnNetworkThread([self] {
        // Asked on the network thread, where the responses are sent: if an answer went out before
        // this task ran, a second one must not follow.
        if (self->Responded()) return;
        self->SendResponse(HttpServer::Response::InvalidRequestReply(self->params_));
    });
}

void WebuiConnection::SendReplyMT(std::shared_ptr<BencodedDict> reply, uint32_t status) {
    // The reply is written as JSON, and freed, on the network thread: the
    // core thread serves every page, and a long folder list is mostly text.
    std::shared_ptr<WebuiConnection> self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    // The dictionary is moved in, leaving the core thread without a reference, so the reset below
    // frees it here. Changing the captured pointer is what makes the lambda mutable.
    Connection()->RunOnNetworkThread([self, reply = std::move(reply), status]() mutable {
        const std::string json = BencToJson(*reply);
        reply.reset();
        // The mask is tested first because rendering the parameters as JSON is work that only the
        // log needs.
        if (IsLogMaskEnabled(LOG_NET)) LogJsApiCall(self->action_, BencToJson(self->params_), json);
        HttpServer::Response response(json, kWebuiJsonType);
        response.SetStatus(static_cast<int>(status), nullptr);
        self->SendResponse(std::move(response));
    });
}

HttpServer::Admission WebuiRoute::Admit(std::shared_ptr<HttpServer::Request> request,
                                        std::shared_ptr<HttpServer::IncomingConnection> connection) {
    auto handler = std::make_shared<WebuiConnection>(std::move(request), std::move(connection));
    // CheckHead has already answered a refused request, so the empty admission carries no handler
    // to run.
    if (!handler->CheckHead()) return {};
    // The returned function owns the handler and keeps it alive until the server runs or drops it.
    // It has its own copy of api_, so it does not depend on the route object still being there.
    return {[handler, api = api_] { handler->HandleRequest(api); }, WebuiConnection::kBodyLimit};
}

bool WebuiSecretsAllowed(bool authenticated, bool overTls, const SockAddr& peer) {
    if (!authenticated) return false;
    // Over plain HTTP from another machine anyone on the path reads them.
    if (overTls) return true;
    constexpr uint32_t kLoopbackNet = 0x7F000000;
    constexpr uint32_t kLoopbackMask = 0xFF000000;
    if (peer.IsIPv4() || peer.IsV4Mapped()) return (peer.GetIPv4() & kLoopbackMask) == kLoopbackNet;
    return peer.family == SockAddr::kFamilyIPv6 && peer.IsLoopback();
}

// ---- Credentials (any thread)

int64_t SetWebuiCredentials(const std::string& user, const std::string& oldPassword, const std::string& newPassword) {
    // An empty user name is refused only together with a new password. If both are empty, the next
    // line decides by allowEmptyPassword.
    if (user.empty() && !newPassword.empty()) return SE_WU_MISSING_USERNAME;
    if (newPassword.empty() && !GetWebUiServerConfig().allowEmptyPassword) return SE_WU_PASSWORD_EMPTY;
    // Checked before anything is changed, so a wrong old password leaves both the name and the
    // password as they were.
    if (!CheckWebUIPassword(oldPassword.c_str())) return SE_WU_PASSWORD_MISMATCH;
    {
        SettingsLockGuard lock(GetSettingsLock());
        // The name is set first: if it is not accepted, the function leaves before the password is
        // changed or the settings are saved.
        if (!SetSettingFromText(FindSettingId("webui.username"), user.c_str())) return SE_WU_MISSING_USERNAME;
    }
    // The slow digest is made outside the settings lock.
    SetWebUIPassword(newPassword.c_str());
    // Saved once, after both values are set, so this save does not write the new name with the old
    // password.
    SaveSettingsFile();
    return 0;
}
