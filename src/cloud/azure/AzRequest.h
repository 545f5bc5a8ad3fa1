#pragma once
// The base of every Azure Blob REST request: the blob path inside the
// container, an optional byte range, the query parameters in the order they
// were added and the request's own headers; from these and the credentials
// it builds a complete HttpRequest, signed with the account key (Shared
// Key) or authorised by the SAS token in its URL. Subclasses add their
// parameters, choose method and body, and read the reply into the response
// they embed.
//
// The connection drives a request: Reset before every repeated attempt,
// then BuildHttpRequest, send, OnResponse, again while OnResponse returns
// false (the next page of a listing). Every build stamps "x-ms-date" afresh
// and signs again.
//
// Log lines never show the account or the token: every URL has a log form
// with "secret" for the account and "?secret" for the token.
//
// Threads: a request is used by one thread at a time (the one running the
// exchange). Building reads the core's wall clock without a lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudResponse.h"
#include "net/http/HttpOutgoingMessage.h"

class HttpServerResponse;
struct AzCredentials;
struct AzCredentialsBase;

inline constexpr std::string_view kAzServiceVersion = "2018-03-28";
inline constexpr std::string_view kAzMetaPrefix = "x-ms-meta-";

// The response base of the Azure Blob family.
class AzResponse : public CloudResponse {
public:
    AzResponse() = default;
    explicit AzResponse(const HttpServerResponse& reply) : CloudResponse(reply) {}
};

// A request's URL and the text log lines show in its place.
struct AzUrl {
    std::string url;
    std::string logUrl;
};

// The Shared Key string-to-sign of a built request: method, the eleven
// standard headers (Content-Length only with a body), the "x-ms-" headers
// sorted, and the canonical resource "/" account, the encoded path and the
// query parameters by lower-cased, decoded name (the last of a repeated
// name), their values decoded. No newline at the end.
std::string AzStringToSign(const HttpRequest& request, std::string_view account);

// The "Authorization" value: "SharedKey " account ":" the Base64
// HMAC-SHA256 of the string-to-sign under the Base64-decoded account key
// (a key that is no Base64 signs with an empty key; the service refuses it).
std::string AzSharedKeyAuthorization(std::string_view account, std::string_view accountKey,
                                     std::string_view stringToSign);

// What the Azure Blob and Azure Files requests share: the path inside the
// container or share, an optional byte range, the query parameters in the
// order they were added and the request's own headers, and from these and
// an "azure" or "af" record the complete HttpRequest. The services differ
// in their default endpoint and their version.
class AzStorageRequest {
public:
    using QueryParams = std::vector<std::pair<std::string, std::string>>;

    AzStorageRequest(const AzStorageRequest&) = delete;
    AzStorageRequest& operator=(const AzStorageRequest&) = delete;

    // Appended; a pair of that name already there stays (the URL then
    // carries the value added last).
    void AddQueryParam(std::string name, std::string value);
    // Every pair of that name.
    void RemoveQueryParam(std::string_view name);
    void SetHeader(std::string name, std::string value);
    // A header whose value holds a secret (a signed URL): log lines show
    // logValue in its place.
    void SetHeader(std::string name, std::string value, std::string logValue);

    // Path style (the account as first segment) for any endpoint but the
    // service's default one, compared byte for byte; the container or share
    // and the encoded path follow, then the SAS token.
    static AzUrl BuildUrl(std::string_view path, const AzCredentialsBase& credentials,
                          std::string_view defaultEndpoint);

    const std::string& GetPath() const { return path_; }
    const QueryParams& GetQueryParams() const { return query_; }
    const std::map<std::string, std::string>& GetHeaders() const { return headers_; }

protected:
    AzStorageRequest(std::string path, std::string_view defaultEndpoint, std::string_view version);
    ~AzStorageRequest();

    // The complete request at the given time (seconds since 1970 UTC), with
    // a copy of `size` bytes from `body`.
    HttpRequest MakeStorageRequest(HttpMethod method, const uint8_t* body, size_t size,
                                   const AzCredentialsBase& credentials, int64_t now) const;

    // Length 0: no range.
    uint64_t rangeOffset_ = 0;
    uint64_t rangeLength_ = 0;
    // Handed to the HttpRequest: the HTTP layer logs the reply.
    bool httpLog_ = true;

private:
    std::string path_;
    std::string_view defaultEndpoint_;
    std::string_view version_;
    QueryParams query_;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> headerLogForms_;
};

class AzRequest : public AzStorageRequest {
public:
    // The blob path, unencoded, "/"-separated, no leading "/"; empty for the
    // container and the account.
    explicit AzRequest(std::string path);
    virtual ~AzRequest();

    virtual HttpRequest BuildHttpRequest(const AzCredentials& credentials) = 0;
    // True when the exchange is complete, false to build and send again.
    virtual bool OnResponse(HttpServerResponse& reply) = 0;
    // Before every repeated attempt: forget what earlier attempts gathered.
    virtual void Reset() {}

    static AzUrl BuildUrl(std::string_view path, const AzCredentials& credentials);

    // The complete request at the given time (seconds since 1970 UTC), with
    // a copy of `size` bytes from `body`.
    HttpRequest MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size, const AzCredentials& credentials,
                                int64_t now) const;
    // At the core's wall-clock time.
    HttpRequest MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                const AzCredentials& credentials) const;
    HttpRequest MakeHttpRequest(HttpMethod method, const AzCredentials& credentials) const {
        return MakeHttpRequest(method, nullptr, 0, credentials);
    }
};
