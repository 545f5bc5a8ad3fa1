#pragma once
// The object operations of S3: read (whole or a range), examine, write,
// delete and copy inside the bucket. Each request embeds its response,
// which the caller reads once the connection hands the request back.
//
// Threads: as every S3 request, one thread at a time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/s3/S3Request.h"
#include "util/memory/ByteVector.h"

class S3GetObjectResponse : public S3Response {
public:
    S3GetObjectResponse() = default;
    explicit S3GetObjectResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // The body, an error reply's document too.
    ByteVector data;
};

class S3GetObjectRequest final : public S3Request {
public:
    // Length 0: the whole object.
    S3GetObjectRequest(std::string key, uint64_t offset = 0, uint64_t length = 0);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3GetObjectResponse response;
};

class S3HeadObjectResponse : public S3Response {
public:
    S3HeadObjectResponse() = default;
    explicit S3HeadObjectResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    uint64_t size = 0;
    int64_t lastModified = -1;
    std::string etag;
    std::string contentType;
    // User metadata: names without "x-amz-meta-", values decoded.
    std::vector<std::pair<std::string, std::string>> metadata;
};

class S3HeadObjectRequest final : public S3Request {
public:
    explicit S3HeadObjectRequest(std::string key) : S3Request(std::move(key)) {}
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3HeadObjectResponse response;
};

class S3PutObjectResponse : public S3Response {
public:
    S3PutObjectResponse() = default;
    explicit S3PutObjectResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    std::string etag;
};

class S3PutObjectRequest final : public S3Request {
public:
    S3PutObjectRequest(std::string key, ByteVector&& data);
    S3PutObjectRequest(std::string key, ByteVector&& data, const S3Metadata& metadata);
    // Every attempt sends the same bytes.
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3PutObjectResponse response;

private:
    ByteVector data_;
};

class S3DeleteObjectResponse : public S3Response {
public:
    S3DeleteObjectResponse() = default;
    explicit S3DeleteObjectResponse(const HttpServerResponse& reply) : S3Response(reply) {}
};

class S3DeleteObjectRequest final : public S3Request {
public:
    explicit S3DeleteObjectRequest(std::string key) : S3Request(std::move(key)) {}
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3DeleteObjectResponse response;
};

class S3CopyObjectResponse : public S3Response {
public:
    S3CopyObjectResponse() = default;
    explicit S3CopyObjectResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    std::string etag;
    int64_t lastModified = -1;
};

class S3CopyObjectRequest final : public S3Request {
public:
    // The source's metadata goes with the copy.
    S3CopyObjectRequest(std::string key, std::string sourceKey);
    // The copy gets this metadata instead (directive REPLACE); with a time
    // other than -1 the copy happens only while the source is unmodified
    // since then.
    S3CopyObjectRequest(std::string key, std::string sourceKey, const S3Metadata& metadata,
                        int64_t ifUnmodifiedSince = -1);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3CopyObjectResponse response;

private:
    std::string sourceKey_;
};
