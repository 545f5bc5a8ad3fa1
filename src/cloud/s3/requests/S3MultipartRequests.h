#pragma once
// The multipart upload of S3 apart from the part uploads: start an upload
// (its id), complete it with its part list, abort it, list the parts it
// holds and list the open uploads of the bucket. The two listings gather
// every page inside one exchange: OnResponse asks for the next page while
// the service reports more, and refuses a page whose marker does not move
// on (it would fetch the same page for ever).
//
// Threads: as every S3 request, one thread at a time.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/s3/S3Request.h"
#include "cloud/s3/requests/S3PartRequests.h"

struct S3UploadEntry {
    std::string key;
    std::string uploadId;
    // As the reply wrote it.
    std::string initiated;
};

// The CompleteMultipartUpload document: one Part a record, in list order,
// with its PartNumber before its ETag; no declaration. Google Storage's
// interface takes the same.
std::string S3PartListDocument(const std::vector<S3Part>& parts);

class S3InitMultipartUploadResponse : public S3Response {
public:
    S3InitMultipartUploadResponse() = default;
    explicit S3InitMultipartUploadResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    std::string uploadId;
};

class S3InitMultipartUploadRequest final : public S3Request {
public:
    explicit S3InitMultipartUploadRequest(std::string key);
    S3InitMultipartUploadRequest(std::string key, const S3Metadata& metadata);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3InitMultipartUploadResponse response;
};

class S3CompleteMultipartUploadResponse : public S3Response {
public:
    S3CompleteMultipartUploadResponse() = default;
    explicit S3CompleteMultipartUploadResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // Both as received: the ETag keeps its quotes.
    std::string etag;
    std::string key;
};

class S3CompleteMultipartUploadRequest final : public S3Request {
public:
    // The parts in the order they are listed.
    S3CompleteMultipartUploadRequest(std::string key, std::string uploadId, std::vector<S3Part>&& parts);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    // The part list document that BuildHttpRequest sends.
    std::string PartListDocument() const;
    S3CompleteMultipartUploadResponse response;

private:
    std::vector<S3Part> parts_;
};

class S3AbortMultipartUploadResponse : public S3Response {
public:
    S3AbortMultipartUploadResponse() = default;
    explicit S3AbortMultipartUploadResponse(const HttpServerResponse& reply) : S3Response(reply) {}
};

class S3AbortMultipartUploadRequest final : public S3Request {
public:
    S3AbortMultipartUploadRequest(std::string key, std::string uploadId);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    S3AbortMultipartUploadResponse response;
};

class S3ListPartsResponse : public S3Response {
public:
    S3ListPartsResponse() = default;
    explicit S3ListPartsResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    // Of every page so far; ETags as the service wrote them.
    std::vector<S3Part> parts;
};

class S3ListPartsRequest final : public S3Request {
public:
    S3ListPartsRequest(std::string key, std::string uploadId);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    // False while another page is to be fetched.
    bool OnResponse(HttpServerResponse& reply) override;
    // Back to the first page, nothing gathered.
    void Reset() override;
    S3ListPartsResponse response;

private:
    // The part number the next page starts after; 0 on the first page.
    uint64_t marker_ = 0;
};

class S3ListMultipartUploadsResponse : public S3Response {
public:
    S3ListMultipartUploadsResponse() = default;
    explicit S3ListMultipartUploadsResponse(const HttpServerResponse& reply) : S3Response(reply) {}
    std::vector<S3UploadEntry> uploads;
};

class S3ListMultipartUploadsRequest final : public S3Request {
public:
    // An empty prefix is sent too.
    explicit S3ListMultipartUploadsRequest(std::string prefix);
    HttpRequest BuildHttpRequest(const S3Credentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;
    S3ListMultipartUploadsResponse response;

private:
    // Uploads are ordered by key, and by start time within a key: the key
    // marker never goes back and no (key, upload id) marker comes twice.
    std::string keyMarker_;
    std::set<std::pair<std::string, std::string>> markers_;
};
