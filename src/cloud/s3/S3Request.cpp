/*
 * Builds the HTTP requests for S3 and signs them with Signature Version 4. The parameters, headers
 * and range gathered in an S3Request go, with the URL and a hash of the payload, into an
 * HttpRequest; its canonical form yields the string to sign, then the signature and finally the
 * Authorization header. The overload taking credentials fills an S3SigningInput with views and the
 * current time and hands it to the other one. The metadata codecs keep header values intact
 * through HTTP parsers and signing.
 */
#include "cloud/s3/S3Request.h"

#include <algorithm>
#include <cstring>

#include "cloud/SigV4.h"
#include "crypto/Hashes.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/Memory.h"
#include "util/posix/Timestamp.h"
#include "util/string/StringHelpers.h"
#include "util/time/CoreClock.h"

namespace {

// Needs the whole value, as a blank is judged by its neighbours: the one in "a b" stays, while
// both in "a", two blanks, "b" are escaped.
bool S3MetaByteNeedsEscape(std::string_view value, size_t i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '%' || c < 0x20 || c >= 0x7F) return true;
    if (c != ' ') return false;
    // Blanks at the ends are dropped by HTTP parsers, and runs of blanks are
    // folded when signed and by some proxies: neither may carry meaning.
    return i == 0 || i + 1 == value.size() || value[i - 1] == ' ' || value[i + 1] == ' ';
}

}  // namespace

std::string S3RequestUrl(std::string_view proto, std::string_view endpoint, std::string_view bucket,
                         std::string_view region, std::string_view encodedKey) {
    std::string url(proto);
    url += "://";
    if (endpoint != std::string_view(kS3DefaultEndpoint)) {
        url += endpoint;
        url += '/';
        // Without a bucket each branch drops its separator too, so neither a double slash nor a
        // leading dot appears.
        if (!bucket.empty()) {
            url += bucket;
            url += '/';
        }
    } else if (region == kS3GlobalRegion) {
        if (!bucket.empty()) {
            url += bucket;
            url += '.';
        }
        url += endpoint;
        url += '/';
    } else {
        // The host is put together from the region here, not taken from endpoint: bucket "b" in
        // "eu-west-1" gives "b.s3-eu-west-1." followed by the public domain.
        if (!bucket.empty()) {
            url += bucket;
            url += '.';
        }
        url += "s3-";
        url += region;
        url += '.';
        url += kS3PublicDomain;
        url += '/';
    }
    url += encodedKey;
    return url;
}

std::string S3EncodeMetaValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (!S3MetaByteNeedsEscape(value, i)) {
            out += value[i];
            continue;
        }
        const auto c = static_cast<unsigned char>(value[i]);
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string S3DecodeMetaValue(std::string_view value) {
    // Text without a '%' holds no escape, so it is returned without going through UrlDecode.
    if (value.find('%') == std::string_view::npos) return std::string(value);
    bool ok = true;
    std::string decoded = UrlDecode(value, &ok);
    // "%00" is no value we write: keep such a text as it came.
    return ok ? decoded : std::string(value);
}

std::string S3TrimQuotes(const std::string& etag) { return Trim(etag, "\""); }

S3Request::S3Request(std::string key) : key_(std::move(key)) {}

S3Request::~S3Request() = default;

void S3Request::AddQueryParam(std::string name, std::string value) {
    query_.emplace_back(std::move(name), std::move(value));
    // The sort is stable, so pairs with the same name keep the order in which they were added.
    std::stable_sort(query_.begin(), query_.end(),
                     [](const auto& a, const auto& b) { return StrCmpLess(a.first, b.first); });
}

void S3Request::RemoveQueryParam(std::string_view name) {
    std::erase_if(query_, [name](const auto& pair) { return pair.first == name; });
}

void S3Request::SetQueryParam(std::string name, std::string value) {
    RemoveQueryParam(name);
    AddQueryParam(std::move(name), std::move(value));
}

// Setting a name again replaces its value. The map compares names byte for byte, so two spellings
// that differ in case are two entries.
void S3Request::SetHeader(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }

void S3Request::SetMetadataHeaders(const S3Metadata& metadata) {
    for (const auto& [name, value] : metadata) SetHeader(std::string(kS3MetaPrefix) + name, S3EncodeMetaValue(value));
}

HttpRequest S3Request::BuildSignedRequest(HttpMethod method, const uint8_t* payload, size_t size,
                                          const S3SigningInput& input) const {
    const std::string url = S3RequestUrl(input.proto, input.endpoint, input.bucket, input.region, AwsUriEncode(key_));
    // Both texts come from one instant, so the day in x-amz-date and the day in the signing scope
    // cannot differ around midnight.
    const Timestamp now = Timestamp::FromSeconds(input.now);
    const std::string amzDate = Timestamp::Format(now, kTimestampSignTime);
    const std::string date = Timestamp::Format(now, kTimestampSignDate);
    std::string payloadHash;
    // The same hash goes into x-amz-content-sha256 and the canonical request; the server compares
    // it with the body it receives.
    Memory::ArenaSpan body = SigV4CopyAndHash(payload, size, &payloadHash);

    HttpRequest request(method, url, std::string(url), httpLog_);
    // Temporary credentials carry a token. Its header is set this early so that it is there when
    // the canonical form is taken.
    if (!input.sessionToken.empty()) request.SetHeader("x-amz-security-token", input.sessionToken);
    request.SetHeader("x-amz-date", amzDate);
    request.SetHeader("x-amz-content-sha256", payloadHash);
    request.SetHeader("Content-Length", std::to_string(size));
    for (const auto& [name, value] : headers_) request.SetHeader(name, value);
    for (const auto& [name, value] : query_) request.url.SetQueryParam(name, value, true);
    // The message owns its copy; the caller keeps its bytes for a retry.
    if (size != 0) request.SetBody(std::move(body), CONTENT_TYPE_OCTET_STREAM);
    // The second argument is the last byte, not the end: offset 100 and length 50 pass 100 and
    // 149. Length 0 has no last byte, hence the test.
    if (rangeLength_ != 0)
        request.SetRange(static_cast<int64_t>(rangeOffset_), static_cast<int64_t>(rangeOffset_ + rangeLength_ - 1));

    std::string signedHeaders;
    // Reads the request as built so far, so headers, query and range have to be set above this
    // line; a later change to a signed part would invalidate the signature. signedHeaders receives
    // the list that Authorization has to name.
    const std::string canonical = SigV4CanonicalRequest(request, payloadHash, &signedHeaders);
    const std::string stringToSign = SigV4StringToSign(amzDate, date, canonical, input.region, kS3Service);
    const std::string signature = SigV4Signature(input.accessSecret, stringToSign, date, input.region, kS3Service);
    // Comes last because it carries the signature over the rest and cannot be part of what is
    // signed.
    request.SetHeader("Authorization",
                      SigV4AuthorizationHeader(input.accessId, date, signature, signedHeaders, input.region, kS3Service));
    return request;
}

HttpRequest S3Request::BuildSignedRequest(HttpMethod method, const uint8_t* payload, size_t size,
                                          const S3Credentials& credentials) const {
    // The input holds views and owns no text; it is used only within this call, while the caller
    // keeps credentials alive.
    S3SigningInput input;
    input.proto = credentials.proto;
    input.endpoint = credentials.endpoint;
    input.bucket = credentials.bucket;
    input.region = credentials.region;
    input.accessId = credentials.accessId.View();
    input.accessSecret = credentials.accessSecret.View();
    input.sessionToken = credentials.sessionToken.View();
    // Relaxed order is enough, as only the clock's value is needed and no other data is published
    // with it.
    input.now = CoreWallNow.load(std::memory_order_relaxed);
    return BuildSignedRequest(method, payload, size, input);
}
