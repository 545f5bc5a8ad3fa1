#pragma once
// One part of a multipart upload: sent (S3UploadPartRequest) or copied from
// a range of another object of the bucket (S3UploadPartCopyRequest), and
// the part record S3Part that both return and the completion takes.
//
// Threads: as every S3 request, one thread at a time.

#include <cstdint>
#include <string>

#include "cloud/s3/S3Request.h"
#include "util/memory/ByteVector.h"

struct S3Part {
    int64_t number = 0;
    uint64_t size = 0;
    // Part uploads hold it unquoted; listed parts as the service wrote it.
    std::string etag;
};

class S3UploadPartResponse : public S3Response {
public:
    S3UploadPartResponse() = default;
    explicit S3UploadPartResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    S3Part part;
};

class S3UploadPartRequest final : public S3Request {
public:
    // The data is moved in; its byte count is the part's size.
    S3UploadPartRequest(std::string key, int32_t partNumber, std::string uploadId, ByteVector&& data);

    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    S3UploadPartResponse response;

private:
    ByteVector data_;
    int32_t partNumber_;
    uint64_t partSize_;
};

class S3UploadPartCopyResponse : public S3Response {
public:
    S3UploadPartCopyResponse() = default;
    explicit S3UploadPartCopyResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    S3Part part;
};

class S3UploadPartCopyRequest final : public S3Request {
public:
    // Bytes sourceOffset to sourceOffset + length - 1 of sourceKey become
    // the part; ifUnmodifiedSince (seconds, -1: none) makes the copy
    // conditional.
    S3UploadPartCopyRequest(std::string key, int64_t partNumber, std::string uploadId, std::string sourceKey,
                            uint64_t sourceOffset, uint64_t length, int64_t ifUnmodifiedSince = -1);

    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    S3UploadPartCopyResponse response;

private:
    int64_t partNumber_;
    uint64_t length_;
    std::string sourceKey_;
};
