/*
 * Builds the signed HTTP requests that read, examine, write, delete and copy one S3 object, and
 * turns the replies into typed values. A constructor stores what the request needs,
 * BuildHttpRequest signs it with the credentials of that attempt, and OnResponse fills a local
 * value before moving it into response. OnResponse answers true for error replies too, so the
 * outcome has to be read from the response itself.
 */
#include "cloud/s3/requests/S3ObjectRequests.h"

#include "cloud/SigV4.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"

namespace {

// A missing header gives -1, the same "unknown" value that lastModified starts with; 0 would read
// as a real time in 1970.
int64_t S3HeaderTime(const std::string& text) {
    if (text.empty()) return -1;
    return Timestamp::Parse(text, kTimestampHttp, kTimestampRoundDown).seconds;
}

}  // namespace

S3GetObjectRequest::S3GetObjectRequest(std::string key, uint64_t offset, uint64_t length) : S3Request(std::move(key)) {
    rangeOffset_ = offset;
    rangeLength_ = length;
}

HttpRequest S3GetObjectRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_GET, credentials);
}

bool S3GetObjectRequest::OnResponse(HttpServerResponse& reply) {
    S3GetObjectResponse parsed(reply);
    // The body is moved out, not copied, so reply.body must not be read after this. The response
    // is built from the reply first, while the body is still in place.
    parsed.data = std::move(reply.body);
    response = std::move(parsed);
    return true;
}

HttpRequest S3HeadObjectRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_HEAD, credentials);
}

bool S3HeadObjectRequest::OnResponse(HttpServerResponse& reply) {
    S3HeadObjectResponse parsed(reply);
    // A HEAD reply has no body; its content length states the size of the object that a GET would
    // send.
    parsed.size = reply.contentLength;
    parsed.etag = S3TrimQuotes(reply.GetHeader("ETag"));
    parsed.contentType = reply.GetHeader("Content-Type");
    parsed.lastModified = S3HeaderTime(reply.GetHeader("Last-Modified"));
    for (const HttpHeaderMap::Field& field : reply.headers) {
        const std::string_view name = field.name;
        // The size test comes first and also drops a header that is the bare prefix, which would
        // give an empty name. "x-amz-meta-color" passes and is stored as "color".
        if (name.size() <= kS3MetaPrefix.size() || name.substr(0, kS3MetaPrefix.size()) != kS3MetaPrefix) continue;
        parsed.metadata.emplace_back(std::string(name.substr(kS3MetaPrefix.size())), S3DecodeMetaValue(field.value));
    }
    response = std::move(parsed);
    return true;
}

S3PutObjectRequest::S3PutObjectRequest(std::string key, ByteVector&& data)
    : S3Request(std::move(key)), data_(std::move(data)) {}

S3PutObjectRequest::S3PutObjectRequest(std::string key, ByteVector&& data, const S3Metadata& metadata)
    : S3PutObjectRequest(std::move(key), std::move(data)) {
    SetMetadataHeaders(metadata);
}

HttpRequest S3PutObjectRequest::BuildHttpRequest(const S3Credentials& credentials) {
    // data_ is only lent by pointer and size and stays in the request, so a repeated call finds it
    // whole.
    return BuildSignedRequest(HTTP_PUT, data_.data(), data_.size(), credentials);
}

bool S3PutObjectRequest::OnResponse(HttpServerResponse& reply) {
    S3PutObjectResponse parsed(reply);
    parsed.etag = S3TrimQuotes(reply.GetHeader("ETag"));
    response = std::move(parsed);
    return true;
}

HttpRequest S3DeleteObjectRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_DELETE, credentials);
}

bool S3DeleteObjectRequest::OnResponse(HttpServerResponse& reply) {
    response = S3DeleteObjectResponse(reply);
    return true;
}

S3CopyObjectRequest::S3CopyObjectRequest(std::string key, std::string sourceKey)
    : S3Request(std::move(key)), sourceKey_(std::move(sourceKey)) {}

S3CopyObjectRequest::S3CopyObjectRequest(std::string key, std::string sourceKey, const S3Metadata& metadata,
                                         int64_t ifUnmodifiedSince)
    : S3CopyObjectRequest(std::move(key), std::move(sourceKey)) {
    SetMetadataHeaders(metadata);
    // Without this directive S3 keeps the source's metadata and ignores the headers set above.
    SetHeader("x-amz-metadata-directive", "REPLACE");
    // Only -1 switches the condition off; 0 is sent as a real date in 1970.
    if (ifUnmodifiedSince != -1)
        SetHeader("x-amz-copy-source-if-unmodified-since",
                  Timestamp::Format(Timestamp::FromSeconds(ifUnmodifiedSince), kTimestampHttp));
}

HttpRequest S3CopyObjectRequest::BuildHttpRequest(const S3Credentials& credentials) {
    // The source's bucket comes from the credentials, so this header can be set only here, and it
    // must be set before the request is signed.
    SetHeader("x-amz-copy-source", credentials.bucket + "/" + AwsUriEncode(sourceKey_));
    return BuildSignedRequest(HTTP_PUT, credentials);
}

bool S3CopyObjectRequest::OnResponse(HttpServerResponse& reply) {
    S3CopyObjectResponse parsed(reply);
    if (!parsed.IsError()) {
        // A copy may answer 200 at once and fail later: the error document
        // then comes in place of the result.
        const S3ReplyDocument document(reply, "CopyObjectResult");
        if (!document.Root()) {
            document.Fail(parsed, "CopyObjectResult");
        } else {
            std::string text;
            // Both elements are optional here: without them the copy still counts as done, with an
            // empty etag or lastModified at -1. The time is ISO 8601 in the XML, unlike the HTTP
            // date in a HEAD reply's header.
            if (CloudXmlChildText(document.Root(), "ETag", &text)) parsed.etag = S3TrimQuotes(text);
            if (CloudXmlChildText(document.Root(), "LastModified", &text))
                parsed.lastModified = Timestamp::Parse(text, kTimestampIso8601, kTimestampRoundDown).seconds;
        }
    }
    response = std::move(parsed);
    return true;
}
