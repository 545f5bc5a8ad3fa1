#include "cloud/gs/requests/GSObjectRequests.h"

#include <algorithm>
#include <cctype>

#include "cloud/SigV4.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"

namespace {

int64_t GSHeaderTime(const std::string& text) {
    if (text.empty()) return -1;
    return Timestamp::Parse(text, kTimestampHttp, kTimestampRoundDown).seconds;
}

// The metadata name a header carries, or empty: header names are compared
// in lower case, whatever case the server wrote them in.
std::string GSMetadataName(std::string_view header) {
    std::string name(header);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string_view prefix : {kGSMetaPrefix, kS3MetaPrefix})
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    return std::string();
}

}  // namespace

GSGetObjectRequest::GSGetObjectRequest(std::string path, uint64_t offset, uint64_t length)
    : GSRequest(std::move(path)) {
    rangeOffset_ = offset;
    rangeLength_ = length;
}

HttpRequest GSGetObjectRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_GET, credentials);
}

bool GSGetObjectRequest::OnResponse(HttpServerResponse& reply) {
    GSGetObjectResponse parsed(reply);
    parsed.data = std::move(reply.body);
    response = std::move(parsed);
    return true;
}

HttpRequest GSHeadObjectRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_HEAD, credentials);
}

bool GSHeadObjectRequest::OnResponse(HttpServerResponse& reply) {
    GSHeadObjectResponse parsed(reply);
    parsed.etag = GSTrimQuotes(reply.GetHeader("ETag"));
    parsed.contentType = reply.GetHeader("Content-Type");
    parsed.lastModified = GSHeaderTime(reply.GetHeader("Last-Modified"));
    parsed.size = reply.contentLength;
    for (const HttpHeaderMap::Field& field : reply.headers) {
        std::string name = GSMetadataName(field.name);
        if (!name.empty()) parsed.metadata.emplace_back(std::move(name), S3DecodeMetaValue(field.value));
    }
    response = std::move(parsed);
    return true;
}

GSPutObjectRequest::GSPutObjectRequest(std::string path, ByteVector&& data)
    : GSRequest(std::move(path)), data_(std::move(data)) {}

GSPutObjectRequest::GSPutObjectRequest(std::string path, ByteVector&& data, const GSMetadata& metadata)
    : GSPutObjectRequest(std::move(path), std::move(data)) {
    SetMetadataHeaders(metadata);
}

HttpRequest GSPutObjectRequest::BuildHttpRequest(const GSCredentials& credentials) {
    headerPrefix_ = kGSAmzHeaderPrefix;
    return MakeSignedRequest(HTTP_PUT, data_, credentials);
}

bool GSPutObjectRequest::OnResponse(HttpServerResponse& reply) {
    GSPutObjectResponse parsed(reply);
    parsed.etag = GSTrimQuotes(reply.GetHeader("ETag"));
    response = std::move(parsed);
    return true;
}

GSCopyObjectRequest::GSCopyObjectRequest(std::string path, std::string sourcePath)
    : GSRequest(std::move(path)), sourcePath_(std::move(sourcePath)) {}

GSCopyObjectRequest::GSCopyObjectRequest(std::string path, std::string sourcePath, const GSMetadata& metadata)
    : GSCopyObjectRequest(std::move(path), std::move(sourcePath)) {
    SetMetadataHeaders(metadata);
    SetHeader("x-amz-metadata-directive", "REPLACE");
}

GSCopyObjectRequest::GSCopyObjectRequest(std::string path, std::string sourcePath, const GSMetadata& metadata,
                                         int64_t ifUnmodifiedSince)
    : GSCopyObjectRequest(std::move(path), std::move(sourcePath), metadata) {
    if (ifUnmodifiedSince != -1)
        SetHeader("x-amz-copy-source-if-unmodified-since",
                  Timestamp::Format(Timestamp::FromSeconds(ifUnmodifiedSince), kTimestampHttp));
}

HttpRequest GSCopyObjectRequest::BuildHttpRequest(const GSCredentials& credentials) {
    headerPrefix_ = kGSAmzHeaderPrefix;
    SetHeader("x-amz-copy-source", "/" + credentials.bucket + "/" + AwsUriEncode(sourcePath_));
    return MakeSignedRequest(HTTP_PUT, credentials);
}

bool GSCopyObjectRequest::OnResponse(HttpServerResponse& reply) {
    GSCopyObjectResponse parsed(reply);
    if (!parsed.IsError()) {
        // A copy may answer 200 at once and fail later: the error document
        // then comes in place of the result.
        const S3ReplyDocument document(reply, "CopyObjectResult");
        if (document.Root() == nullptr) {
            GSFailIncomplete(parsed, reply, "CopyObjectResult", "GSCopyObjectRequest");
        } else {
            std::string text;
            if (CloudXmlChildText(document.Root(), "ETag", &text)) parsed.etag = GSTrimQuotes(text);
            if (CloudXmlChildText(document.Root(), "LastModified", &text) && !text.empty())
                parsed.lastModified = Timestamp::Parse(text, kTimestampIso8601, kTimestampRoundDown).seconds;
        }
    }
    response = std::move(parsed);
    return true;
}

HttpRequest GSDeleteObjectRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_DELETE, credentials);
}

bool GSDeleteObjectRequest::OnResponse(HttpServerResponse& reply) {
    response = GSDeleteObjectResponse(reply);
    return true;
}
