#include "cloud/od/requests/ODGetAccessTokenRequest.h"

#include <mutex>

#include "errors/SyncErrors.h"
#include "logging/DebugOptions.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"

namespace {

std::mutex& IdentityMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& IdentityOverride() {
    static std::string endpoint;
    return endpoint;
}

std::string IdentityBase() {
    std::string endpoint;
    {
        std::lock_guard<std::mutex> lock(IdentityMutex());
        endpoint = IdentityOverride();
    }
    // An agent process under test names its double in its debug options.
    if (endpoint.empty())
        if (const DebugOptions* options = GetDebugOptions()) endpoint = options->GetODIdentityEndpoint();
    if (endpoint.empty() || !IsLoopbackEndpoint(endpoint)) return std::string("https://") + kODIdentityHost;
    return "http://" + endpoint;
}

void WipeText(std::string& text) {
    if (!text.empty()) WipeBytes(text.data(), text.size());
}

}  // namespace

bool SetODIdentityEndpointForTesting(const std::string& endpoint) {
    if (!endpoint.empty() && !IsLoopbackEndpoint(endpoint)) return false;
    std::lock_guard<std::mutex> lock(IdentityMutex());
    IdentityOverride() = endpoint;
    return true;
}

ODGetAccessTokenResponse::ODGetAccessTokenResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    expiresIn = IntOf(*root, "expires_in");
    BencEntity* token = const_cast<BencodedDict*>(root)->Get("access_token");
    if (token == nullptr || token->GetType() != BENC_STRING || token->GetString().empty()) {
        error = ErrorInfo(SE_FS_CLOUD_ERROR, "The token reply has no access token");
        error.http_status = reply.status;
        expiresIn = 0;
        return;
    }
    const std::string& text = token->GetString();
    accessToken = Secrets::String(std::string_view(text));
    // The parsed tree held the token too.
    WipeBytes(const_cast<char*>(text.data()), text.size());
}

ODGetAccessTokenRequest::ODGetAccessTokenRequest() : ODRequest(std::string(), std::string()) {
    // The reply is the token.
    hideBody_ = true;
}

ODRequest::Urls ODGetAccessTokenRequest::BuildUrl(const ODCredentials& credentials) const {
    std::string url = IdentityBase() + "/";
    UrlEncode(url, credentials.tenant);
    url += "/oauth2/v2.0/token";
    return Urls{url, url};
}

std::string ODGetAccessTokenRequest::FormBody(const ODCredentials& credentials) {
    // Every value encoded: "&", "=" or "+" in a secret can neither end its
    // field nor add one.
    std::string body = "client_id=";
    UrlEncode(body, credentials.clientId);
    body += "&client_secret=";
    UrlEncode(body, credentials.clientSecret.View());
    body += "&scope=";
    UrlEncode(body, kODGraphScope);
    body += "&grant_type=client_credentials";
    return body;
}

HttpRequest ODGetAccessTokenRequest::BuildHttpRequest(const ODCredentials& credentials) {
    std::string body = FormBody(credentials);
    HttpRequest http = MakeHttpRequest(HTTP_POST, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                       credentials, CONTENT_TYPE_FORM);
    WipeText(body);
    // The form proves who asks; an earlier token has no business there.
    http.RemoveHeader("Authorization");
    return http;
}

bool ODGetAccessTokenRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetAccessTokenResponse(reply);
    return true;
}

void ODGetAccessTokenRequest::NextPage() { response = ODGetAccessTokenResponse(); }
