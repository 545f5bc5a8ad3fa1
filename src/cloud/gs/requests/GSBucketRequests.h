#pragma once
// The bucket operations of Google Storage: examine, create and delete the
// bucket that the credentials name (creation and deletion with an empty
// bucket report an assertion and are sent as built). The project comes
// from the project header.
//
// Threads: as every Google Storage request, one thread at a time.

#include <string>

#include "cloud/gs/GSRequest.h"

class GSHeadBucketResponse : public GSResponse {
public:
    GSHeadBucketResponse() = default;
    explicit GSHeadBucketResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // The reply's "Server" header, whatever the status.
    std::string server;
};

class GSHeadBucketRequest final : public GSRequest {
public:
    GSHeadBucketRequest() : GSRequest(std::string()) {}
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSHeadBucketResponse response;
};

class GSCreateBucketResponse : public GSResponse {
public:
    GSCreateBucketResponse() = default;
    explicit GSCreateBucketResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
};

class GSCreateBucketRequest final : public GSRequest {
public:
    GSCreateBucketRequest() : GSRequest(std::string()) {}
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSCreateBucketResponse response;
};

class GSDeleteBucketResponse : public GSResponse {
public:
    GSDeleteBucketResponse() = default;
    explicit GSDeleteBucketResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
};

class GSDeleteBucketRequest final : public GSRequest {
public:
    GSDeleteBucketRequest() : GSRequest(std::string()) {}
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSDeleteBucketResponse response;
};
