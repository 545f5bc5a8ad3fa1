#include "cloud/od/requests/ODRequest.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "errors/SyncErrors.h"
#include "crypto/Secrets.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpLogMask.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/MemArena.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"

// ---- Replies

const BencodedDict* ODResponse::ReadObject(const HttpServerResponse& reply, BencEntity& document) {
    // Straight from the body: no copy of a page of 5000 items, nor of a token.
    std::optional<BencJson::Parser> parser;
    document = BencEntity();
    if (BencJson::ParseText(parser, reinterpret_cast<const char*>(reply.body.data()), int64_t(reply.body.size())) &&
        parser->Root().GetCount() != 0)
        document = std::move(*parser->Root().At(0));
    if (document.GetType() == BENC_DICT) return static_cast<const BencodedDict*>(&document);
    error = ErrorInfo(SE_FS_CLOUD_ERROR, "The reply of Microsoft Graph is not a JSON object");
    error.http_status = reply.status;
    return nullptr;
}

std::string ODResponse::TextOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : std::string();
}

int64_t ODResponse::IntOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    if (value == nullptr) return 0;
    if (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT) return value->GetInt64(0);
    return 0;
}

const BencodedDict* ODResponse::DictOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

const BencodedList* ODResponse::ListOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList*>(value) : nullptr;
}

int64_t ODResponse::TimeOf(const BencodedDict* dict, const char* key) {
    if (dict == nullptr) return -1;
    const std::string text = TextOf(*dict, key);
    if (text.empty()) return -1;
    const int64_t seconds = Timestamp::Parse(text, kTimestampIso8601).seconds;
    return seconds < 0 ? -1 : seconds;
}

std::string ODResponse::NextSkipTokenOf(const BencodedDict& dict) {
    const std::string link = TextOf(dict, "@odata.nextLink");
    if (link.empty()) return std::string();
    const Url url(link);
    if (!url.IsValid()) return std::string();
    // Graph writes the name bare; a link that spells it encoded names the same.
    std::string token;
    if (url.GetQueryParam("$skiptoken", &token, true) || url.GetQueryParam("%24skiptoken", &token, true))
        return token;
    return std::string();
}

std::string ODFormatTime(int64_t seconds) {
    return Timestamp::Format(Timestamp::FromSeconds(seconds), kTimestampIso8601);
}

// ---- Requests

ODRequest::ODRequest(std::string itemPath, std::string action)
    : itemPath_(std::move(itemPath)), action_(std::move(action)) {
    while (!itemPath_.empty() && itemPath_.back() == '/') itemPath_.pop_back();
    // Graph's names hold no "/": a leading one would become part of the first.
    size_t lead = 0;
    while (lead < itemPath_.size() && itemPath_[lead] == '/') ++lead;
    itemPath_.erase(0, lead);
}

ODRequest::~ODRequest() = default;

ODRequest::Urls ODRequest::BuildUrl(const ODCredentials& credentials) const {
    Urls urls;
    urls.url = credentials.proto + "://" + credentials.endpoint;
    urls.logUrl = urls.url;
    if (UsesRoot() && !credentials.siteId.empty()) {
        urls.url += "/" + credentials.root + "/" + credentials.siteId;
        urls.logUrl += "/" + credentials.root + "/" + credentials.rootName;
    }
    if (UsesDrive() && !credentials.driveId.empty()) {
        urls.url += "/drives/" + credentials.driveId + "/root";
        urls.logUrl += "/drives/" + credentials.driveName + "/root";
    }
    std::string tail;
    if (!itemPath_.empty()) {
        tail = ":/";
        UrlEncode(tail, itemPath_);
    }
    if (!action_.empty()) {
        if (!itemPath_.empty()) tail += ':';
        tail += '/';
        tail += action_;
    }
    urls.url += tail;
    urls.logUrl += tail;
    return urls;
}

void ODRequest::ApplyRange(HttpRequest& http) const {
    http.SetRange(static_cast<int64_t>(rangeOffset_), static_cast<int64_t>(rangeOffset_ + rangeLength_ - 1));
}

void ODRequest::AddQueryParam(std::string name, std::string value) {
    query_.emplace_back(std::move(name), std::move(value));
}

void ODRequest::RemoveQueryParam(std::string_view name) {
    std::erase_if(query_, [name](const auto& pair) { return pair.first == name; });
}

void ODRequest::SetHeader(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }

HttpRequest ODRequest::MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                       const ODCredentials& credentials, ContentType type) const {
    Urls urls = BuildUrl(credentials);
    HttpRequest http(method, urls.url, std::string(urls.logUrl), log_);
    http.hideResponseBody = hideBody_;
    for (const auto& [name, value] : headers_) http.SetHeader(name, value);
    if (size != 0) {
        void* block = MemAlloc(size);
        std::memcpy(block, body, size);
        http.SetBody(Memory::ArenaSpan(static_cast<uint8_t*>(block), size, Memory::Arena::Ptr::Heap(block, size)),
                     type);
    }
    if (rangeLength_ != 0) ApplyRange(http);
    if (!query_.empty()) {
        for (const auto& [name, value] : query_) http.url.SetQueryParam(name, value, true);
        // The log line shows the query too: Graph's parameters name no secret.
        http.logUrl = urls.logUrl + "?" + http.url.GetQuery();
    }
    if (!credentials.accessToken.empty()) {
        std::string bearer = "bearer ";
        bearer.append(credentials.accessToken.View());
        http.SetHeader("Authorization", bearer);
        WipeBytes(bearer.data(), bearer.size());
    }
    return http;
}

void ODRequest::Refuse(CloudResponse& response, const char* source, int line, const char* text) {
    ReportAssertFailure(source, line, kAssertCode);
    response.error = ErrorInfo(int32_t(EINVAL), text);
    refused_ = true;
}

// ---- Addresses Graph handed out

ODPreAuthRequest::ODPreAuthRequest(std::string url) : ODRequest(std::string(), std::string()), preAuthUrl_(std::move(url)) {}

HttpRequest ODPreAuthRequest::BuildHttpRequest(const ODCredentials&) { return BuildPreAuthHttpRequest(); }

ODRequest::Urls ODPreAuthRequest::BuildUrl(const ODCredentials&) const { return Urls{preAuthUrl_, LogFormOf(preAuthUrl_)}; }

std::string ODPreAuthRequest::LogFormOf(const std::string& url) { return UrlWithoutQueryForLog(url); }

HttpRequest ODPreAuthRequest::MakePreAuthHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                                     ContentType type) const {
    static const ODCredentials kNoCredentials;
    HttpRequest http = MakeHttpRequest(method, body, size, kNoCredentials, type);
    // The query is what authorises the address.
    http.secretQuery = true;
    return http;
}
