#include "cloud/od/ODRequests.h"

#include <mutex>
#include <string_view>

#include "cloud/SigV4.h"
#include "core/errors/SyncErrors.h"
#include "crypto/Secrets.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kRequestsSource = QS_ASSERT_SOURCE("cloud/od/ODRequests");

std::mutex& IdentityMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& IdentityOverride() {
    static std::string endpoint;
    return endpoint;
}

std::string IdentityBase() {
    std::lock_guard<std::mutex> lock(IdentityMutex());
    const std::string& endpoint = IdentityOverride();
    return endpoint.empty() ? std::string("https://") + kODIdentityHost : "http://" + endpoint;
}

void WipeText(std::string& text) {
    if (!text.empty()) WipeBytes(text.data(), text.size());
}

// The reply's JSON document; false (the response failed) when the body is
// not one.
bool ReadJson(const HttpServerResponse& reply, ODResponse& response, BencEntity& document) {
    document = BencJson::FromJson(reply.GetBodyAsString());
    if (document.GetType() == BENC_DICT) return true;
    response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "The reply of Microsoft Graph is not a JSON object");
    response.error.http_status = reply.status;
    return false;
}

const BencodedDict* DictOf(const BencEntity* value) {
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

const BencodedList* ListOf(const BencEntity* value) {
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList*>(value) : nullptr;
}

std::string TextOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : std::string();
}

int64_t TimeOf(const BencodedDict* dict, const char* key) {
    if (dict == nullptr) return -1;
    const std::string text = TextOf(*dict, key);
    if (text.empty()) return -1;
    const int64_t seconds = Timestamp::Parse(text, kTimestampIso8601).seconds;
    return seconds < 0 ? -1 : seconds;
}

// The value of a query parameter of a URL, decoded; empty when absent.
std::string QueryValue(std::string_view url, std::string_view name) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string();
    std::string_view query = url.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string() : UrlDecode(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::string();
}

// Graph's path of a drive item: every component percent-encoded.
std::string EncodeItemPath(std::string_view path) {
    std::string encoded;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        if (!encoded.empty()) encoded += '/';
        UrlEncode(encoded, path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return encoded;
}

std::string SitePath(const ODCredentials& credentials) {
    return ODRequest::GraphBase(credentials) + "/" + credentials.root + "/" + UrlEncode(credentials.siteId);
}

}  // namespace

bool SetODIdentityEndpointForTesting(const std::string& endpoint) {
    if (!endpoint.empty() && !IsLoopbackEndpoint(endpoint)) return false;
    std::lock_guard<std::mutex> lock(IdentityMutex());
    IdentityOverride() = endpoint;
    return true;
}

// ---- Base

ODRequest::~ODRequest() = default;

std::string ODRequest::GraphBase(const ODCredentials& credentials) {
    return credentials.proto + "://" + credentials.endpoint;
}

HttpRequest ODRequest::MakeGraphRequest(HttpMethod method, const std::string& url, const ODCredentials& credentials) {
    std::string shown = url;
    HttpRequest request(method, url, std::move(shown), true);
    std::string bearer = "Bearer ";
    bearer.append(credentials.accessToken.View());
    request.SetHeader("Authorization", bearer);
    WipeText(bearer);
    request.SetHeader("Accept", "application/json");
    return request;
}

// ---- Token

ODGetAccessTokenResponse::ODGetAccessTokenResponse(const HttpServerResponse& reply) : ODResponse(reply) {}

ODGetAccessTokenResponse::~ODGetAccessTokenResponse() = default;

std::string ODGetAccessTokenRequest::FormBody(const ODCredentials& credentials) {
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
    const std::string url = IdentityBase() + "/" + UrlEncode(credentials.tenant) + "/oauth2/v2.0/token";
    std::string shown = url;
    HttpRequest request(HTTP_POST, url, std::move(shown), false);
    std::string body = FormBody(credentials);
    request.SetBody(ByteVector(body.data(), body.size()), CONTENT_TYPE_FORM);
    WipeText(body);
    request.SetHeader("Accept", "application/json");
    // The reply is the token.
    request.hideResponseBody = true;
    request.checkCertificate = true;
    return request;
}

bool ODGetAccessTokenRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetAccessTokenResponse(reply);
    if (response.IsError()) return true;
    BencEntity document;
    if (!ReadJson(reply, response, document)) return true;
    const auto& dict = static_cast<const BencodedDict&>(document);
    const BencEntity* token = dict.Get("access_token");
    const BencEntity* expires = dict.Get("expires_in");
    const bool lifetime = expires != nullptr && (expires->GetType() == BENC_INT || expires->GetType() == BENC_BIGINT);
    if (token == nullptr || token->GetType() != BENC_STRING || token->GetString().empty() || !lifetime) {
        response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "The token reply has no access token or lifetime");
        response.error.http_status = reply.status;
    } else {
        response.accessToken = Secrets::String(std::string_view(token->GetString()));
        response.expiresIn = expires->GetInt64(0);
    }
    // The tree held the token too.
    if (token != nullptr && token->GetType() == BENC_STRING) {
        const std::string& text = token->GetString();
        if (!text.empty()) WipeBytes(const_cast<char*>(text.data()), text.size());
    }
    return true;
}

// ---- Sites

HttpRequest ODListSitesRequest::BuildHttpRequest(const ODCredentials& credentials) {
    base_ = GraphBase(credentials) + "/";
    if (!next_.empty()) return MakeGraphRequest(HTTP_GET, next_, credentials);
    std::string url = GraphBase(credentials) + "/" + credentials.root;
    char separator = '?';
    if (!search_.empty()) {
        url += separator;
        url += "search=" + UrlEncode(search_);
        separator = '&';
    }
    if (pageSize_ != -1) {
        url += separator;
        url += "$top=" + std::to_string(pageSize_);
    }
    return MakeGraphRequest(HTTP_GET, url, credentials);
}

bool ODListSitesRequest::OnResponse(const HttpServerResponse& reply) {
    ODListSitesResponse page(reply);
    if (page.IsError()) {
        page.sites = std::move(response.sites);
        response = std::move(page);
        return true;
    }
    BencEntity document;
    if (!ReadJson(reply, response, document)) return true;
    const auto& dict = static_cast<const BencodedDict&>(document);
    if (const BencodedList* values = ListOf(dict.Get("value"))) {
        for (size_t i = 0; i < values->GetCount(); ++i) {
            const BencodedDict* value = values->GetDict(i);
            if (value == nullptr) continue;
            ODSite site;
            site.name = TextOf(*value, "name");
            site.displayName = TextOf(*value, "displayName");
            const std::string id = TextOf(*value, "id");
            const size_t first = id.find(',');
            const size_t second = first == std::string::npos ? std::string::npos : id.find(',', first + 1);
            if (second == std::string::npos || id.find(',', second + 1) != std::string::npos) {
                ReportAssertFailure(kRequestsSource, __LINE__, kAssertCode);
                continue;
            }
            if (site.name.empty() && site.displayName.empty()) continue;
            site.id = id.substr(first + 1, second - first - 1);
            response.sites.push_back(std::move(site));
        }
    }
    const std::string next = TextOf(dict, "@odata.nextLink");
    if (next.empty()) {
        next_.clear();
        return true;
    }
    // Only back to where this page came from: the link carries the token.
    if (base_.empty() || !next.starts_with(base_)) {
        response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "The next page of the sites is on another host");
        response.error.http_status = reply.status;
        next_.clear();
        return true;
    }
    next_ = next;
    return false;
}

void ODListSitesRequest::Reset() {
    response = ODListSitesResponse();
    next_.clear();
}

// ---- Drives

HttpRequest ODListDrivesRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeGraphRequest(HTTP_GET, SitePath(credentials) + "/drives", credentials);
}

bool ODListDrivesRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODListDrivesResponse(reply);
    if (response.IsError()) return true;
    BencEntity document;
    if (!ReadJson(reply, response, document)) return true;
    const auto& dict = static_cast<const BencodedDict&>(document);
    if (const BencodedList* values = ListOf(dict.Get("value"))) {
        for (size_t i = 0; i < values->GetCount(); ++i) {
            const BencodedDict* value = values->GetDict(i);
            if (value == nullptr) continue;
            response.drives.push_back(ODDrive{TextOf(*value, "name"), TextOf(*value, "id")});
        }
    }
    return true;
}

// ---- Drive items

ODListDriveItemsRequest::ODListDriveItemsRequest(std::string path, int32_t count, std::string skipToken)
    : path_(std::move(path)), count_(count), skipToken_(std::move(skipToken)) {
    if (count_ != -1 && (count_ < 1 || count_ > kMaxCount)) AssertFailed(kRequestsSource, __LINE__, kAssertCode);
    while (!path_.empty() && path_.back() == '/') path_.pop_back();
    while (!path_.empty() && path_.front() == '/') path_.erase(0, 1);
}

HttpRequest ODListDriveItemsRequest::BuildHttpRequest(const ODCredentials& credentials) {
    std::string url = SitePath(credentials) + "/drives/" + UrlEncode(credentials.driveId) + "/root";
    if (!path_.empty()) url += ":/" + EncodeItemPath(path_) + ":";
    url += "/children?$select=";
    url += kSelect;
    if (count_ != -1) url += "&$top=" + std::to_string(count_);
    if (!skipToken_.empty()) url += "&$skiptoken=" + UrlEncode(skipToken_);
    return MakeGraphRequest(HTTP_GET, url, credentials);
}

bool ODListDriveItemsRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODListDriveItemsResponse(reply);
    if (response.IsError()) return true;
    BencEntity document;
    if (!ReadJson(reply, response, document)) return true;
    const auto& dict = static_cast<const BencodedDict&>(document);
    if (const BencodedList* values = ListOf(dict.Get("value"))) {
        response.items.reserve(values->GetCount());
        for (size_t i = 0; i < values->GetCount(); ++i) {
            const BencodedDict* value = values->GetDict(i);
            if (value == nullptr) continue;
            ODDriveItem item;
            if (DictOf(value->Get("folder")) != nullptr) item.type = FT_DIRECTORY;
            else if (DictOf(value->Get("file")) != nullptr) item.type = FT_FILE;
            else continue;
            item.name = TextOf(*value, "name");
            item.size = value->GetInt64("size", 0);
            item.etag = TextOf(*value, "eTag");
            const BencodedDict* times = DictOf(value->Get("fileSystemInfo"));
            item.modificationTime = TimeOf(times, "lastModifiedDateTime");
            item.creationTime = TimeOf(times, "createdDateTime");
            response.items.push_back(std::move(item));
        }
    }
    response.nextSkipToken = QueryValue(TextOf(dict, "@odata.nextLink"), "$skiptoken");
    return true;
}
