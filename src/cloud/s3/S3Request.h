#pragma once
// The base of every S3 REST request: the object key, an optional byte range,
// the query parameters (kept sorted by name) and the request's own headers;
// from these and the folder's credentials it builds a complete HttpRequest
// signed with Signature Version 4. Subclasses add their parameters, choose
// method and body, and read the reply into the response they embed.
//
// The connection drives a request: Reset before every retry, then
// BuildHttpRequest, send, OnResponse, again while OnResponse returns false
// (the next page of a listing). Every build signs afresh with the current
// time.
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

class ByteVector;
class HttpServerResponse;
struct S3Credentials;

// The provider's public S3 domain: its global host, the credentials'
// default endpoint, is "s3." domain, the regional hosts "s3-" region "."
// domain.
inline constexpr std::string_view kS3PublicDomain = "amazonaws.com";
// The one region the global host serves itself.
inline constexpr std::string_view kS3GlobalRegion = "us-east-1";
inline constexpr std::string_view kS3Service = "s3";
inline constexpr std::string_view kS3MetaPrefix = "x-amz-meta-";

// User metadata: name (without the prefix) to value.
using S3Metadata = std::map<std::string, std::string>;

// What building and signing read: where, with which keys, at what time.
struct S3SigningInput {
    std::string_view proto;
    std::string_view endpoint;
    std::string_view bucket;
    std::string_view region;
    std::string_view accessId;
    std::string_view accessSecret;
    std::string_view sessionToken;
    int64_t now = 0;  // seconds since 1970 UTC
};

// The URL of an encoded key: path style (bucket as the first segment) for
// any endpoint but the default one; on the default endpoint virtual-host
// style, on the global host for "us-east-1" and on the regional host else.
std::string S3RequestUrl(std::string_view proto, std::string_view endpoint, std::string_view bucket,
                         std::string_view region, std::string_view encodedKey);

// A metadata value as a header can carry it: '%', controls, CR, LF, bytes
// from 0x7F up, and blanks at either end or next to another blank become %XX;
// everything else stays. S3DecodeMetaValue undoes it; '%' being always
// escaped, a value of ours reads back as written (one that another client
// wrote with a "%XX" in it reads decoded).
std::string S3EncodeMetaValue(std::string_view value);
std::string S3DecodeMetaValue(std::string_view value);

// "" quotes at both ends removed (S3 sends ETags quoted).
std::string S3TrimQuotes(const std::string& etag);

// The response base of the S3 family.
class S3Response : public CloudResponse {
public:
    S3Response() = default;
    explicit S3Response(const HttpServerResponse& reply) : CloudResponse(reply) {}
};

class S3Request {
public:
    using QueryParams = std::vector<std::pair<std::string, std::string>>;

    explicit S3Request(std::string key);
    virtual ~S3Request();
    S3Request(const S3Request&) = delete;
    S3Request& operator=(const S3Request&) = delete;

    virtual HttpRequest BuildHttpRequest(const S3Credentials& credentials) = 0;
    // True when the exchange is complete, false to build and send again.
    virtual bool OnResponse(HttpServerResponse& reply) = 0;
    // Before every retry: forget what earlier attempts gathered.
    virtual void Reset() {}

    // Appends the pair and keeps the list sorted by name (StrCmpLess).
    void AddQueryParam(std::string name, std::string value);
    // Removes every pair of that name.
    void RemoveQueryParam(std::string_view name);
    // The one pair of that name gets the value.
    void SetQueryParam(std::string name, std::string value);
    void SetHeader(std::string name, std::string value);
    // "x-amz-meta-" + name per entry, the value encoded for a header.
    void SetMetadataHeaders(const S3Metadata& metadata);

    const std::string& GetKey() const { return key_; }
    const QueryParams& GetQueryParams() const { return query_; }
    const std::map<std::string, std::string>& GetHeaders() const { return headers_; }

    // The signed request with a body of `size` bytes copied from `payload`.
    HttpRequest BuildSignedRequest(HttpMethod method, const uint8_t* payload, size_t size,
                                   const S3SigningInput& input) const;

protected:
    // With the credentials and the core's wall-clock time.
    HttpRequest BuildSignedRequest(HttpMethod method, const uint8_t* payload, size_t size,
                                   const S3Credentials& credentials) const;
    HttpRequest BuildSignedRequest(HttpMethod method, const S3Credentials& credentials) const {
        return BuildSignedRequest(method, nullptr, 0, credentials);
    }

    // Length 0: no range.
    uint64_t rangeOffset_ = 0;
    uint64_t rangeLength_ = 0;
    // Handed to the HttpRequest: the HTTP layer logs the reply.
    bool httpLog_ = true;

private:
    std::string key_;
    QueryParams query_;
    std::map<std::string, std::string> headers_;
};
