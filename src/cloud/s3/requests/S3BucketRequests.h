#pragma once
// The bucket operations of S3: examine, create and delete the bucket that
// the credentials name.
//
// Threads: as every S3 request, one thread at a time.

#include <string>
#include <utility>

#include "cloud/s3/S3Request.h"

class S3HeadBucketResponse : public S3Response {
public:
    S3HeadBucketResponse() = default;
    explicit S3HeadBucketResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // The reply's "Server" header.
    std::string server;
};

class S3HeadBucketRequest final : public S3Request {
public:
    explicit S3HeadBucketRequest(std::string key = std::string()) : S3Request(std::move(key)) {}
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3HeadBucketResponse response;
};

class S3CreateBucketResponse : public S3Response {
public:
    S3CreateBucketResponse() = default;
    explicit S3CreateBucketResponse(const HttpServerResponse& reply) : S3Response(reply) {}
};

class S3CreateBucketRequest final : public S3Request {
public:
    S3CreateBucketRequest() : S3Request(std::string()) {}
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    // The bucket configuration sent for a region: none for the one the
    // global host serves, which refuses it.
    static std::string ConfigurationDocument(const std::string& region);
    S3CreateBucketResponse response;
};

class S3DeleteBucketResponse : public S3Response {
public:
    S3DeleteBucketResponse() = default;
    explicit S3DeleteBucketResponse(const HttpServerResponse& reply) : S3Response(reply) {}
};

class S3DeleteBucketRequest final : public S3Request {
public:
    S3DeleteBucketRequest() : S3Request(std::string()) {}
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3DeleteBucketResponse response;
};
