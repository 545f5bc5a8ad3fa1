#include "cloud/azure/AzRequest.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/Hashes.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"
#include "util/posix/Timestamp.h"
#include "util/string/StringHelpers.h"
#include "util/time/CoreClock.h"

namespace {

// The standard headers of the string-to-sign, in their order.
constexpr std::string_view kAzSignedHeaders[] = {
    "Content-Encoding", "Content-Language", "Content-Length",      "Content-MD5", "Content-Type", "Date",
    "If-Modified-Since", "If-Match",        "If-None-Match",       "If-Unmodified-Since", "Range",
};

constexpr std::string_view kAzCanonicalPrefix = "x-ms-";

}  // namespace

std::string AzStringToSign(const HttpRequest& request, std::string_view account) {
    std::string text = HttpMethodName(request.method);
    text += '\n';
    for (const std::string_view name : kAzSignedHeaders) {
        // The header is sent as "0" without a body, but signed as nothing.
        const bool emptyLength = name == "Content-Length" && request.body.length == 0;
        if (const std::string* value = request.FindHeader(name); value != nullptr && !emptyLength) text += *value;
        text += '\n';
    }
    std::vector<std::string> canonical;
    for (const auto& field : request.headers)
        if (field.name.size() >= kAzCanonicalPrefix.size() && field.name.starts_with(kAzCanonicalPrefix))
            canonical.push_back(field.name + ":" + field.value + "\n");
    std::sort(canonical.begin(), canonical.end());
    for (const std::string& line : canonical) text += line;

    text += '/';
    text += account;
    const std::string& path = request.url.GetPath();
    text += path.empty() ? std::string_view("/") : std::string_view(path);
    // By decoded, lower-cased name; the later of two equal names counts.
    std::map<std::string, std::string> params;
    for (const Url::QueryParam& param : request.url.GetQueryParams())
        params.insert_or_assign(UrlDecode(ToLower(param.name)), UrlDecode(param.value));
    for (const auto& [name, value] : params) {
        text += '\n';
        text += name;
        text += ':';
        text += value;
    }
    return text;
}

std::string AzSharedKeyAuthorization(std::string_view account, std::string_view accountKey,
                                     std::string_view stringToSign) {
    ByteVector key = Base64Decode(std::string(accountKey));
    uint8_t digest[HMAC256::kDigestSize];
    {
        HMAC256 mac(key);
        mac.Update(reinterpret_cast<const uint8_t*>(stringToSign.data()), stringToSign.size());
        mac.Final(digest, sizeof(digest));
    }
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    std::string value = "SharedKey ";
    value += account;
    value += ':';
    value += Base64Encode(digest, sizeof(digest));
    return value;
}

AzStorageRequest::AzStorageRequest(std::string path, std::string_view defaultEndpoint, std::string_view version)
    : path_(std::move(path)), defaultEndpoint_(defaultEndpoint), version_(version) {}

AzStorageRequest::~AzStorageRequest() = default;

void AzStorageRequest::AddQueryParam(std::string name, std::string value) {
    query_.emplace_back(std::move(name), std::move(value));
}

void AzStorageRequest::RemoveQueryParam(std::string_view name) {
    std::erase_if(query_, [name](const auto& pair) { return pair.first == name; });
}

void AzStorageRequest::SetHeader(std::string name, std::string value) {
    headerLogForms_.erase(name);
    headers_[std::move(name)] = std::move(value);
}

void AzStorageRequest::SetHeader(std::string name, std::string value, std::string logValue) {
    headerLogForms_[name] = std::move(logValue);
    headers_[std::move(name)] = std::move(value);
}

AzUrl AzStorageRequest::BuildUrl(std::string_view path, const AzCredentialsBase& credentials,
                                 std::string_view defaultEndpoint) {
    AzUrl out;
    out.url = credentials.proto + "://";
    out.logUrl = out.url;
    if (credentials.endpoint == defaultEndpoint) {
        out.url += credentials.account + "." + credentials.endpoint + "/";
        out.logUrl += "secret." + credentials.endpoint + "/";
    } else {
        out.url += credentials.endpoint + "/" + credentials.account + "/";
        out.logUrl += credentials.endpoint + "/secret/";
    }
    if (!credentials.container.empty()) {
        out.url += credentials.container + "/";
        out.logUrl += credentials.container + "/";
    }
    if (!path.empty()) {
        const std::string encoded = UrlEncode(path);
        out.url += encoded;
        out.logUrl += encoded;
    }
    if (credentials.authType == CloudAuthType::kSasToken) {
        // A token copied without its leading "?" still starts the query.
        const std::string_view token = credentials.sasToken.View();
        if (!token.starts_with('?')) out.url += '?';
        out.url += token;
        out.logUrl += "?secret";
    }
    return out;
}

HttpRequest AzStorageRequest::MakeStorageRequest(HttpMethod method, const uint8_t* body, size_t size,
                                                 const AzCredentialsBase& credentials, int64_t now) const {
    AzUrl url = BuildUrl(path_, credentials, defaultEndpoint_);
    HttpRequest request(method, url.url, std::move(url.logUrl), httpLog_);
    request.SetHeader("x-ms-date", Timestamp::Format(Timestamp::FromSeconds(now), kTimestampHttp));
    request.SetHeader("x-ms-version", version_);
    request.SetHeader("Content-Length", std::to_string(size));
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    for (const auto& [name, value] : headerLogForms_) request.logValues.Set(name, value);
    if (size != 0) {
        // The message owns its copy; the request keeps its bytes for a retry.
        auto* block = static_cast<uint8_t*>(MemAlloc(size));
        std::memcpy(block, body, size);
        request.SetBody(Memory::ArenaSpan(block, size, Memory::Arena::Ptr::Heap(block, size)),
                        CONTENT_TYPE_OCTET_STREAM);
    }
    if (rangeLength_ != 0)
        request.SetRange(static_cast<int64_t>(rangeOffset_), static_cast<int64_t>(rangeOffset_ + rangeLength_ - 1));
    for (const auto& [name, value] : query_) request.url.SetQueryParam(name, value, true);
    if (credentials.authType == CloudAuthType::kAccountKey)
        request.SetHeader("Authorization",
                          AzSharedKeyAuthorization(credentials.account, credentials.key.View(),
                                                   AzStringToSign(request, credentials.account)));
    return request;
}

AzRequest::AzRequest(std::string path) : AzStorageRequest(std::move(path), kAzDefaultEndpoint, kAzServiceVersion) {}

AzRequest::~AzRequest() = default;

AzUrl AzRequest::BuildUrl(std::string_view path, const AzCredentials& credentials) {
    return AzStorageRequest::BuildUrl(path, credentials, kAzDefaultEndpoint);
}

HttpRequest AzRequest::MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                       const AzCredentials& credentials, int64_t now) const {
    return MakeStorageRequest(method, body, size, credentials, now);
}

HttpRequest AzRequest::MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                       const AzCredentials& credentials) const {
    return MakeStorageRequest(method, body, size, credentials, CoreWallNow.load(std::memory_order_relaxed));
}
