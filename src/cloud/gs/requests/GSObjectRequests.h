#pragma once
// The object operations of Google Storage: read (whole or a range),
// examine, write, copy inside the bucket and delete. Each request embeds
// its response, which the caller reads once the connection hands the
// request back. Uploads and copies sign with the "x-amz-" prefix, as their
// metadata headers are "x-amz-meta-"; the rest with "x-goog-".
//
// Threads: as every Google Storage request, one thread at a time. The
// lookup and the read finish in one exchange and may be sent
// asynchronously.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/gs/GSRequest.h"
#include "util/memory/ByteVector.h"

class GSGetObjectResponse : public GSResponse {
public:
    GSGetObjectResponse() = default;
    explicit GSGetObjectResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // The body, an error reply's document too.
    ByteVector data;
};

class GSGetObjectRequest final : public GSRequest {
public:
    // Length 0: the whole object.
    GSGetObjectRequest(std::string path, uint64_t offset = 0, uint64_t length = 0);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSGetObjectResponse response;
};

class GSHeadObjectResponse : public GSResponse {
public:
    GSHeadObjectResponse() = default;
    explicit GSHeadObjectResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    uint64_t size = 0;
    // Seconds since 1970 UTC; -1 when absent or unreadable.
    int64_t lastModified = -1;
    // Without its double quotes.
    std::string etag;
    std::string contentType;
    // "x-goog-meta-" and "x-amz-meta-" headers in reply order: names
    // without the prefix (an empty one skipped), values decoded.
    std::vector<std::pair<std::string, std::string>> metadata;
};

class GSHeadObjectRequest final : public GSRequest {
public:
    explicit GSHeadObjectRequest(std::string path) : GSRequest(std::move(path)) {}
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    // Read from the headers whatever the status.
    bool OnResponse(HttpServerResponse& reply) override;
    GSHeadObjectResponse response;
};

class GSPutObjectResponse : public GSResponse {
public:
    GSPutObjectResponse() = default;
    explicit GSPutObjectResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Without its double quotes.
    std::string etag;
};

class GSPutObjectRequest final : public GSRequest {
public:
    GSPutObjectRequest(std::string path, ByteVector&& data);
    // "x-amz-meta-" + name per entry.
    GSPutObjectRequest(std::string path, ByteVector&& data, const GSMetadata& metadata);
    // Every attempt sends the same bytes.
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSPutObjectResponse response;

private:
    ByteVector data_;
};

class GSCopyObjectResponse : public GSResponse {
public:
    GSCopyObjectResponse() = default;
    explicit GSCopyObjectResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Without its double quotes.
    std::string etag;
    // Seconds since 1970 UTC; -1 when absent or unreadable.
    int64_t lastModified = -1;
};

class GSCopyObjectRequest final : public GSRequest {
public:
    // The source's metadata goes with the copy. Both in the credentials'
    // bucket.
    GSCopyObjectRequest(std::string path, std::string sourcePath);
    // The copy gets this metadata instead (directive REPLACE, also for an
    // empty map).
    GSCopyObjectRequest(std::string path, std::string sourcePath, const GSMetadata& metadata);
    // And with a time other than -1 the copy happens only while the source
    // is unmodified since then.
    GSCopyObjectRequest(std::string path, std::string sourcePath, const GSMetadata& metadata,
                        int64_t ifUnmodifiedSince);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    const std::string& GetSourcePath() const { return sourcePath_; }
    GSCopyObjectResponse response;

private:
    std::string sourcePath_;
};

class GSDeleteObjectResponse : public GSResponse {
public:
    GSDeleteObjectResponse() = default;
    explicit GSDeleteObjectResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
};

class GSDeleteObjectRequest final : public GSRequest {
public:
    // A non-empty name: an empty one would address the bucket itself.
    explicit GSDeleteObjectRequest(std::string path) : GSRequest(std::move(path)) {}
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSDeleteObjectResponse response;
};
