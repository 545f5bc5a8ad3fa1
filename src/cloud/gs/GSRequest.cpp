/*
 * Builds signed HTTP requests from the path, query, headers and range that a subclass has
 * collected. The shorter MakeSignedRequest overloads supply the current time and pass their body
 * to the full one, which does all the signing. That one is const and starts from the stored parts,
 * so a request can be built again for a retry or a next page. Its steps are ordered: whatever the
 * signature covers must be in place before the canonical request is made.
 */
#include "cloud/gs/GSRequest.h"

#include <algorithm>

#include "cloud/SigV4.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "core/transfer/CloudCredentials.h"
#include "util/memory/ByteVector.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

void GSFailIncomplete(GSResponse& response, const HttpServerResponse& reply, std::string_view element,
                      std::string_view request) {
    // An error document in the body says more than a missing element, so it is tried first; the
    // generic code is set only when the body has no such root.
    const S3ReplyDocument error(reply, "Error");
    if (error.Root() != nullptr) {
        error.Fail(response, element);
        return;
    }
    response.error.code = SE_HTTP_CLIENT_INCOMPLETE_BODY;
    response.error.message = std::string(element) + " is missing from " + std::string(request) + " response";
}

std::string GSRequestUrl(std::string_view proto, std::string_view endpoint, std::string_view bucket,
                         std::string_view encodedPath) {
    std::string url(proto);
    url += "://";
    if (!bucket.empty()) {
        url += bucket;
        url += '.';
    }
    url += endpoint;
    url += '/';
    url += encodedPath;
    return url;
}

GSRequest::GSRequest(std::string path) : path_(std::move(path)) {}

GSRequest::~GSRequest() = default;

void GSRequest::AddQueryParameter(std::string name, std::string value) {
    query_.emplace_back(std::move(name), std::move(value));
    // The sort must be stable: pairs of one name stay in the order they were added, and the last
    // one wins when the URL is built.
    std::stable_sort(query_.begin(), query_.end(),
                     [](const auto& a, const auto& b) { return StrCmpLess(a.first, b.first); });
}

void GSRequest::RemoveQueryParameter(std::string_view name) {
    std::erase_if(query_, [name](const auto& pair) { return pair.first == name; });
}

void GSRequest::SetHeader(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }

void GSRequest::SetMetadataHeaders(const GSMetadata& metadata) {
    // The metadata prefix is fixed and does not follow headerPrefix_.
    for (const auto& [name, value] : metadata) SetHeader(std::string(kS3MetaPrefix) + name, S3EncodeMetaValue(value));
}

HttpRequest GSRequest::MakeSignedRequest(HttpMethod method, const uint8_t* body, size_t size,
                                         const GSCredentials& credentials, int64_t now) const {
    // The path is stored unencoded and encoded only here, so callers must not encode it
    // themselves.
    const std::string url = GSRequestUrl(credentials.proto, credentials.endpoint, credentials.bucket, AwsUriEncode(path_));
    // Both strings come from one stamp, so the day in the signing scope cannot differ from the day
    // in the timestamp, even around midnight.
    const Timestamp stamp = Timestamp::FromSeconds(now);
    const std::string timestamp = Timestamp::Format(stamp, kTimestampSignTime);
    const std::string date = Timestamp::Format(stamp, kTimestampSignDate);
    std::string payloadHash;
    // Copied and hashed first, because the hash goes into a header as well as into the canonical
    // request.
    Memory::ArenaSpan copy = SigV4CopyAndHash(body, size, &payloadHash);

    HttpRequest request(method, url, std::string(url), httpLog_);
    request.SetHeader(headerPrefix_ + "date", timestamp);
    if (headerPrefix_ == kGSHeaderPrefix) request.SetHeader(headerPrefix_ + "project-id", credentials.project);
    request.SetHeader(headerPrefix_ + "content-sha256", payloadHash);
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    request.SetHeader("Content-Length", std::to_string(size));
    // One value per name in the URL: the one added last.
    for (const auto& [name, value] : query_) request.url.SetQueryParam(name, value, true);
    // The message owns its copy; the request keeps its bytes for a retry.
    if (size != 0) request.SetBody(std::move(copy), CONTENT_TYPE_OCTET_STREAM);
    // The end of the range is inclusive: offset 100 and length 50 ask for bytes 100 to 149. Length
    // 0 is excluded above, as the subtraction would then give an end before the start.
    if (rangeLength_ != 0)
        request.SetRange(static_cast<int64_t>(rangeOffset_), static_cast<int64_t>(rangeOffset_ + rangeLength_ - 1));

    std::string signedHeaders;
    // Reads the finished request and reports which headers it signed. A covered header or query
    // parameter changed after this point would invalidate the signature.
    const std::string canonical = SigV4CanonicalRequest(request, payloadHash, &signedHeaders);
    const std::string stringToSign = SigV4StringToSign(timestamp, date, canonical, kGSRegion, kGSService);
    const std::string signature =
        SigV4Signature(credentials.accessSecret.View(), stringToSign, date, kGSRegion, kGSService);
    // Added last, since it carries the signature and so cannot be part of what is signed.
    request.SetHeader("Authorization", SigV4AuthorizationHeader(credentials.accessId.View(), date, signature,
                                                                signedHeaders, kGSRegion, kGSService));
    return request;
}

HttpRequest GSRequest::MakeSignedRequest(HttpMethod method, const ByteVector& body,
                                         const GSCredentials& credentials) const {
    return MakeSignedRequest(method, body.data(), body.size(), credentials, CoreWallNow.load(std::memory_order_relaxed));
}

HttpRequest GSRequest::MakeSignedRequest(HttpMethod method, std::string_view body,
                                         const GSCredentials& credentials) const {
    return MakeSignedRequest(method, reinterpret_cast<const uint8_t*>(body.data()), body.size(), credentials,
                             CoreWallNow.load(std::memory_order_relaxed));
}

HttpRequest GSRequest::MakeSignedRequest(HttpMethod method, const GSCredentials& credentials) const {
    // A request without a body is still hashed and signed, as zero bytes, and sends a
    // Content-Length of 0.
    return MakeSignedRequest(method, nullptr, 0, credentials, CoreWallNow.load(std::memory_order_relaxed));
}
