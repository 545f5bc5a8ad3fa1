#pragma once
// The multipart upload of Google Storage and the compose operation: start
// an upload (its id), send a part, complete the upload with its part list,
// abort it, list the parts it holds and the open uploads of the bucket, and
// join up to 32 objects of the bucket into one. Every request here signs
// with the "x-goog-" prefix (so with the project header).
//
// The two listings gather every page inside one exchange: OnResponse asks
// for the next page while the service reports more; a repeated attempt
// starts again from the first page with nothing gathered. A truncated page
// whose marker is missing or does not move on fails the listing (it would
// fetch the same page for ever).
//
// Threads: as every Google Storage request, one thread at a time.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/gs/GSRequest.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "util/memory/ByteVector.h"

// One part: number, size, ETag (a part upload's unquoted, a listed part's
// as the service wrote it).
using GSPart = S3Part;
// One open upload: key, upload id, initiated (the service's text).
using GSUploadEntry = S3UploadEntry;

// Sources a compose takes at most.
inline constexpr size_t kGSMaxComposeSources = 32;

class GSInitMultipartUploadResponse : public GSResponse {
public:
    GSInitMultipartUploadResponse() = default;
    explicit GSInitMultipartUploadResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Empty when the reply lacks it.
    std::string uploadId;
};

class GSInitMultipartUploadRequest final : public GSRequest {
public:
    explicit GSInitMultipartUploadRequest(std::string path);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSInitMultipartUploadResponse response;
};

class GSUploadPartResponse : public GSResponse {
public:
    GSUploadPartResponse() = default;
    explicit GSUploadPartResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Number 0, size 0 and an empty ETag until a successful reply.
    GSPart part;
};

class GSUploadPartRequest final : public GSRequest {
public:
    // The data is moved in; its byte count is the part's size.
    GSUploadPartRequest(std::string path, int32_t partNumber, std::string uploadId, ByteVector&& data);
    // Every attempt sends the same bytes.
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    // The ETag loses one pair of quotes around at least one character.
    bool OnResponse(HttpServerResponse& reply) override;
    GSUploadPartResponse response;

private:
    ByteVector data_;
    int32_t partNumber_;
    uint64_t partSize_;
};

class GSCompleteMultipartUploadResponse : public GSResponse {
public:
    GSCompleteMultipartUploadResponse() = default;
    explicit GSCompleteMultipartUploadResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Both as received: the ETag keeps its quotes.
    std::string etag;
    std::string key;
};

class GSCompleteMultipartUploadRequest final : public GSRequest {
public:
    // The parts in the order they are listed.
    GSCompleteMultipartUploadRequest(std::string path, std::string uploadId, std::vector<GSPart>&& parts);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    // The CompleteMultipartUpload document that BuildHttpRequest sends.
    std::string PartListDocument() const;
    GSCompleteMultipartUploadResponse response;

private:
    std::vector<GSPart> parts_;
};

class GSAbortMultipartUploadResponse : public GSResponse {
public:
    GSAbortMultipartUploadResponse() = default;
    explicit GSAbortMultipartUploadResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
};

class GSAbortMultipartUploadRequest final : public GSRequest {
public:
    GSAbortMultipartUploadRequest(std::string path, std::string uploadId);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    GSAbortMultipartUploadResponse response;
};

class GSListPartsResponse : public GSResponse {
public:
    GSListPartsResponse() = default;
    explicit GSListPartsResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // Of every page so far; ETags as the service wrote them.
    std::vector<GSPart> parts;
};

class GSListPartsRequest final : public GSRequest {
public:
    GSListPartsRequest(std::string path, std::string uploadId);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    // False while another page is to be fetched.
    bool OnResponse(HttpServerResponse& reply) override;
    // Back to the first page, nothing gathered.
    void Reset() override;
    GSListPartsResponse response;

private:
    // Markers this attempt sent.
    std::set<std::string> markers_;
};

class GSListMultipartUploadsResponse : public GSResponse {
public:
    GSListMultipartUploadsResponse() = default;
    explicit GSListMultipartUploadsResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    std::vector<GSUploadEntry> uploads;
};

class GSListMultipartUploadsRequest final : public GSRequest {
public:
    // An empty prefix is sent too.
    explicit GSListMultipartUploadsRequest(std::string prefix);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;
    GSListMultipartUploadsResponse response;

private:
    // (key, upload id) markers this attempt sent.
    std::set<std::pair<std::string, std::string>> markers_;
};

class GSComposeObjectsResponse : public GSResponse {
public:
    GSComposeObjectsResponse() = default;
    explicit GSComposeObjectsResponse(const HttpServerResponse& reply) : GSResponse(reply) {}
    // The "ETag" header as received.
    std::string etag;
    // "x-goog-component-count"; 0 when absent.
    int32_t componentCount = 0;
};

class GSComposeObjectsRequest final : public GSRequest {
public:
    // Source names of the same bucket, unencoded, in order; more than
    // kGSMaxComposeSources is a fatal assertion.
    GSComposeObjectsRequest(std::string path, std::vector<std::string>&& sources);
    HttpRequest BuildHttpRequest(const GSCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    // The ComposeRequest document that BuildHttpRequest sends.
    std::string ComposeDocument() const;
    GSComposeObjectsResponse response;

private:
    std::vector<std::string> sources_;
};
