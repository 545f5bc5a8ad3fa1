/*
 * Sends or copies one part of a multipart upload and returns the S3Part record that the completion
 * needs. Both requests name the part through the query parameters partNumber and uploadId. An
 * upload finds its ETag in a reply header, a copy in the XML body. The record is filled only on
 * success; after an error it keeps its defaults, with number 0.
 */
#include "cloud/s3/requests/S3PartRequests.h"

#include <cinttypes>
#include <cstdio>

#include "cloud/SigV4.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"

// Members are initialised in the order of their declaration, so data_ must stay declared before
// partSize_, which takes its size after the move.
S3UploadPartRequest::S3UploadPartRequest(std::string key, int32_t partNumber, std::string uploadId,
                                         ByteVector&& data)
    : S3Request(std::move(key)), data_(std::move(data)), partNumber_(partNumber), partSize_(data_.size()) {
    AddQueryParam("partNumber", std::to_string(partNumber));
    AddQueryParam("uploadId", std::move(uploadId));
}

HttpRequest S3UploadPartRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_PUT, data_.data(), data_.size(), credentials);
}

bool S3UploadPartRequest::OnResponse(HttpServerResponse& reply) {
    S3UploadPartResponse parsed(reply);
    if (!parsed.IsError()) {
        parsed.part.number = partNumber_;
        parsed.part.size = partSize_;
        std::string etag = reply.GetHeader("ETag");
        // Takes off one pair of quotes, and only when something stands between them: "a" in quotes
        // (3 characters) becomes a, while a bare pair of quotes (2 characters) stays as it is.
        if (etag.size() >= 3 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        parsed.part.etag = std::move(etag);
    }
    response = std::move(parsed);
    return true;
}

S3UploadPartCopyRequest::S3UploadPartCopyRequest(std::string key, int64_t partNumber, std::string uploadId,
                                                 std::string sourceKey, uint64_t sourceOffset, uint64_t length,
                                                 int64_t ifUnmodifiedSince)
    : S3Request(std::move(key)), partNumber_(partNumber), length_(length), sourceKey_(std::move(sourceKey)) {
    AddQueryParam("partNumber", std::to_string(partNumber));
    AddQueryParam("uploadId", std::move(uploadId));
    char range[64];
    // The end of an HTTP range is inclusive, hence the - 1: offset 100 and length 50 give
    // "bytes=100-149". The length must be at least 1, as 0 has no such form. Two 20-digit numbers
    // and the fixed text fit well within 64 bytes.
    std::snprintf(range, sizeof(range), "bytes=%" PRIu64 "-%" PRIu64, sourceOffset, sourceOffset + length - 1);
    SetHeader("x-amz-copy-source-range", range);
    if (ifUnmodifiedSince != -1)
        SetHeader("x-amz-copy-source-if-unmodified-since",
                  Timestamp::Format(Timestamp::FromSeconds(ifUnmodifiedSince), kTimestampHttp));
}

HttpRequest S3UploadPartCopyRequest::BuildHttpRequest(const S3Credentials& credentials) {
    SetHeader("x-amz-copy-source", credentials.bucket + "/" + AwsUriEncode(sourceKey_));
    return BuildSignedRequest(HTTP_PUT, credentials);
}

bool S3UploadPartCopyRequest::OnResponse(HttpServerResponse& reply) {
    S3UploadPartCopyResponse parsed(reply);
    if (!parsed.IsError()) {
        // Services name the result either way.
        const S3ReplyDocument document(reply, "CopyPartResult", "CopyObjectResult");
        std::string etag;
        // Root is tested first because the lookup needs an element. When the root is right but the
        // ETag is absent or empty, Fail reports "Reply without CopyPartResult with its ETag".
        if (!document.Root() || !CloudXmlChildText(document.Root(), "ETag", &etag) || S3TrimQuotes(etag).empty()) {
            // A part without its ETag cannot be completed: a failed part.
            document.Fail(parsed, "CopyPartResult with its ETag");
        } else {
            parsed.part.number = partNumber_;
            parsed.part.size = length_;
            parsed.part.etag = S3TrimQuotes(etag);
        }
    }
    response = std::move(parsed);
    return true;
}
