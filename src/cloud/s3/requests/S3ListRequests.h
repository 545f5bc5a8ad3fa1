#pragma once
// The listings of S3: the objects of a bucket under a prefix, and the
// buckets of the account.
//
// The object listing speaks both versions of the operation: version 1
// ("marker") by default, version 2 (continuation tokens) for the endpoints
// known to need it. An endpoint that answers a truncated version-1 page
// without its next marker joins that set for the rest of the process (one
// log line), and the exchange is retried in version 2. A retry, version
// switch or not, lists from the caller's start marker again, so no page
// comes twice. A version-1 marker cannot go with a version-2 request: such
// a listing starts over and leaves out every entry up to the marker, which
// the caller was given already. A truncated page without a new, advancing
// marker fails the listing: asking again would bring the same page for ever.
//
// Threads: as every S3 request, one thread at a time; the set of version-2
// endpoints is shared by every thread under a mutex of its own.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cloud/s3/S3Request.h"

// One listed object, or a common prefix (name without its trailing
// delimiter, empty ETag, time -1, size 0).
struct S3ObjectEntry {
    // The whole key, prefix included.
    std::string name;
    // Without its double quotes.
    std::string etag;
    // Seconds since 1970 UTC; -1 when it does not parse.
    int64_t lastModified = -1;
    uint64_t size = 0;
};

struct S3BucketEntry {
    std::string name;
    // Seconds since 1970 UTC; -1 when it does not parse.
    int64_t creationDate = -1;
};

class S3ListObjectsResponse : public S3Response {
public:
    S3ListObjectsResponse() = default;
    explicit S3ListObjectsResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // The objects of a page first, then its common prefixes.
    std::vector<S3ObjectEntry> entries;
    // Where the next page starts; empty when the listing is complete.
    std::string nextMarker;
    // Whether nextMarker is a version-2 continuation token (else a
    // version-1 marker, a key); the next request is told so.
    bool nextIsToken = false;
};

class S3ListObjectsRequest final : public S3Request {
public:
    // maxKeys: -1 gathers every page in one exchange; 1 to 1000 asks for
    // one page, the caller pages with a new request from nextMarker (any
    // other value is a fatal assertion). startIsToken: the start marker is
    // a nextMarker that came with nextIsToken.
    S3ListObjectsRequest(std::string prefix, int32_t maxKeys, std::string delimiter, std::string startMarker,
                         bool startIsToken = false);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    // False while another page of the same exchange is to be fetched; may
    // mark the reply for a restart in version 2.
    bool OnResponse(HttpServerResponse& reply) override;
    // Back to the caller's start marker, nothing gathered.
    void Reset() override;
    S3ListObjectsResponse response;

    // Whether the endpoint is listed in version 2 (the default endpoint
    // from the start).
    static bool UsesVersion2(const std::string& endpoint);

private:
    bool Fail(S3ListObjectsResponse& page, const class S3ReplyDocument& document, const char* missing);

    const int32_t maxKeys_;
    const std::string delimiter_;
    const std::string startMarker_;
    const bool startIsToken_;
    std::string endpoint_;
    // Of the attempt under way: its version, chosen at its first build.
    bool started_ = false;
    bool version2_ = false;
    // The position the page under way was asked from; empty for the first.
    std::string position_;
    // Tokens already sent in this attempt.
    std::set<std::string> tokens_;
    // A listing started over: entries up to this position were given.
    std::string givenThrough_;
};

class S3ListBucketsResponse : public S3Response {
public:
    S3ListBucketsResponse() = default;
    explicit S3ListBucketsResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // In reply order.
    std::vector<S3BucketEntry> buckets;
};

class S3ListBucketsRequest final : public S3Request {
public:
    S3ListBucketsRequest() : S3Request(std::string()) {}
    // With credentials that name no bucket: the service root.
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3ListBucketsResponse response;
};
