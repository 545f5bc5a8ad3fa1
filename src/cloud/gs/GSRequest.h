#pragma once
// The base of every Google Storage request (its XML interface with HMAC
// keys): the object path, an optional byte range, the query parameters
// (kept sorted by name) and the request's own headers; from these and the
// bucket's credentials it builds a complete HttpRequest signed with
// Signature Version 4 in the interoperable form (region "nowhere-1",
// service "s3"). Subclasses add their parameters, choose method and body,
// and read the reply into the response they embed.
//
// The date and content-hash headers carry the header prefix: "x-goog-"
// (with the project header) for most requests, "x-amz-" for uploads and
// copies, whose metadata headers are "x-amz-meta-".
//
// The connection drives a request: Reset before every attempt after the
// first, then BuildHttpRequest, send, OnResponse, again while OnResponse
// returns false (the next page of a listing). Every build signs afresh.
//
// Threads: a request is used by one thread at a time (the one running the
// exchange). Building reads the core's wall clock without a lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudResponse.h"
#include "cloud/s3/S3Request.h"
#include "net/http/HttpOutgoingMessage.h"

class ByteVector;
class HttpServerResponse;
struct GSCredentials;

// The scope every Google Storage request is signed for.
inline constexpr std::string_view kGSRegion = "nowhere-1";
inline constexpr std::string_view kGSService = "s3";
inline constexpr std::string_view kGSHeaderPrefix = "x-goog-";
inline constexpr std::string_view kGSAmzHeaderPrefix = "x-amz-";
inline constexpr std::string_view kGSMetaPrefix = "x-goog-meta-";

// User metadata: name (without the prefix) to value. Values travel encoded
// as S3's do (S3EncodeMetaValue): no CR, LF or edge blank reaches a header.
using GSMetadata = S3Metadata;

// The response base of the Google Storage family; a fresh one is a success.
class GSResponse : public CloudResponse {
public:
    GSResponse() = default;
    explicit GSResponse(const HttpServerResponse& reply) : CloudResponse(reply) {}
};

// A successful reply whose document lacks what the request reads: an error
// document in the body gives its code and message (a copy or completion
// may fail after its 200), anything else is an incomplete body
// (SE_HTTP_CLIENT_INCOMPLETE_BODY, "<element> is missing from <request>
// response"). Never a success without its fields.
void GSFailIncomplete(GSResponse& response, const HttpServerResponse& reply, std::string_view element,
                      std::string_view request);

// "" quotes at both ends removed, every one of them.
inline std::string GSTrimQuotes(const std::string& etag) { return S3TrimQuotes(etag); }

// proto "://" bucket "." endpoint "/" path (virtual host); without a bucket
// proto "://" endpoint "/" path. The path is already encoded.
std::string GSRequestUrl(std::string_view proto, std::string_view endpoint, std::string_view bucket,
                         std::string_view encodedPath);

class GSRequest {
public:
    using QueryParameters = std::vector<std::pair<std::string, std::string>>;

    // The object's name inside the bucket, no leading "/"; empty for the
    // bucket or the service.
    explicit GSRequest(std::string path);
    virtual ~GSRequest();
    GSRequest(const GSRequest&) = delete;
    GSRequest& operator=(const GSRequest&) = delete;

    virtual HttpRequest BuildHttpRequest(const GSCredentials& credentials) = 0;
    // True when the exchange is complete, false to build and send again.
    virtual bool OnResponse(HttpServerResponse& reply) = 0;
    // Before every attempt after the first: forget what earlier attempts
    // gathered.
    virtual void Reset() {}

    // Appended and the list re-sorted by name (strcmp order); pairs of one
    // name keep their order, and the URL carries the value added last. An
    // empty value is sent as "name=".
    void AddQueryParameter(std::string name, std::string value);
    // Every pair of that name.
    void RemoveQueryParameter(std::string_view name);
    // Inserted or replaced.
    void SetHeader(std::string name, std::string value);
    // "x-amz-meta-" + name per entry, the value encoded for a header.
    void SetMetadataHeaders(const GSMetadata& metadata);

    const std::string& GetPath() const { return path_; }
    const QueryParameters& GetQueryParameters() const { return query_; }
    const std::map<std::string, std::string>& GetHeaders() const { return headers_; }
    const std::string& GetHeaderPrefix() const { return headerPrefix_; }

    // The signed request at `now` (seconds since 1970 UTC) with a copy of
    // `size` bytes from `body`.
    HttpRequest MakeSignedRequest(HttpMethod method, const uint8_t* body, size_t size,
                                  const GSCredentials& credentials, int64_t now) const;
    // At the core's wall-clock time.
    HttpRequest MakeSignedRequest(HttpMethod method, const ByteVector& body, const GSCredentials& credentials) const;
    // A document's text as the body.
    HttpRequest MakeSignedRequest(HttpMethod method, std::string_view body, const GSCredentials& credentials) const;
    HttpRequest MakeSignedRequest(HttpMethod method, const GSCredentials& credentials) const;

protected:
    // Length 0: no range.
    uint64_t rangeOffset_ = 0;
    uint64_t rangeLength_ = 0;
    // Handed to the HttpRequest: the HTTP layer logs the reply.
    bool httpLog_ = true;
    // Of the date and content-hash headers; "x-goog-" adds the project.
    std::string headerPrefix_ = std::string(kGSHeaderPrefix);

private:
    std::string path_;
    QueryParameters query_;
    std::map<std::string, std::string> headers_;
};
