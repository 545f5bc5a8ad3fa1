#pragma once
// The listings of Google Storage: the objects of a bucket under a prefix
// (list-type 2, continuation tokens), and the buckets of the project.
//
// An object listing with max keys -1 gathers every page in one exchange. A
// repeated attempt lists from the caller's start token again and drops the
// tokens and entries the earlier attempt gathered: no page is lost, none
// comes twice. A truncated page without a next token, or with a token
// already sent, fails the listing: asking again would bring the same page
// for ever.
//
// Threads: as every Google Storage request, one thread at a time.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cloud/gs/GSRequest.h"
#include "cloud/s3/requests/S3ListRequests.h"

// One listed object, or a common prefix (name without its trailing
// delimiter, empty ETag, time -1, size 0).
using GSObjectEntry = S3ObjectEntry;

class GSListObjectsResponse : public GSResponse {
public:
    GSListObjectsResponse() = default;
    explicit GSListObjectsResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // The objects of a page first, then its common prefixes, page by page.
    std::vector<GSObjectEntry> entries;
    // Where the next page starts; empty when the listing is complete.
    std::string nextContinuationToken;
};

class GSListObjectsRequest final : public GSRequest {
public:
    // maxKeys: -1 gathers every page; 1 to 1000 asks for one page, the
    // caller pages with a new request from nextContinuationToken (any other
    // value is a fatal assertion). An empty delimiter or token is not sent.
    GSListObjectsRequest(std::string prefix, int32_t maxKeys, std::string delimiter, std::string continuationToken);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    // False while another page of the same exchange is to be fetched.
    bool OnResponse(HttpServerResponse& reply) override;
    // Back to the caller's start token, nothing gathered.
    void Reset() override;
    GSListObjectsResponse response;

private:
    const int32_t maxKeys_;
    const std::string delimiter_;
    const std::string startToken_;
    // Tokens this attempt added.
    std::set<std::string> tokens_;
};

class GSListBucketsResponse : public GSResponse {
public:
    GSListBucketsResponse() = default;
    explicit GSListBucketsResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // In reply order.
    std::vector<std::string> names;
};

class GSListBucketsRequest final : public GSRequest {
public:
    GSListBucketsRequest() : GSRequest(std::string()) {}
    // With credentials that name no bucket: the service root.
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    // A successful reply without ListAllMyBucketsResult is an incomplete
    // body (SE_HTTP_CLIENT_INCOMPLETE_BODY).
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;
    GSListBucketsResponse response;
};
