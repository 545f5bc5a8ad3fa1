/*
 * Lists the objects under a prefix and the buckets of the account, turning XML replies into entry
 * vectors. For objects, BuildHttpRequest fixes the protocol version on the first build of an
 * attempt, and OnResponse appends a page to the response, then either ends the exchange with true
 * or stores the next marker as a query parameter and returns false for another build. Reset must
 * come before a retry, so that the next build starts a new attempt. What one listing learns about
 * an endpoint reaches later ones through a mutex-guarded set.
 */
#include "cloud/s3/requests/S3ListRequests.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "cloud/CloudKeyNames.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"

namespace {

// Both the upper bound for maxKeys and the service's own default page size, which is why the
// constructor leaves this value out of the query.
constexpr int32_t kS3MaxKeysPerPage = 1000;
constexpr char kMarkerV1[] = "marker";
constexpr char kMarkerV2[] = "continuation-token";
constexpr char kNextMarkerV1[] = "NextMarker";
constexpr char kNextMarkerV2[] = "NextContinuationToken";

// The endpoints listed in version 2; names are added, never removed.
class ListObjectsV2Endpoints {
public:
    // The object is created once, on first use, and never deleted, so a thread still listing while
    // the process exits finds the mutex and the set intact.
    static ListObjectsV2Endpoints& Get() {
        static ListObjectsV2Endpoints* const endpoints = new ListObjectsV2Endpoints;
        return *endpoints;
    }
    bool Has(const std::string& endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.count(endpoint) != 0;
    }
    void Add(const std::string& endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.insert(endpoint);
    }

private:
    ListObjectsV2Endpoints() : names_{std::string(kS3DefaultEndpoint)} {}
    std::mutex mutex_;
    std::set<std::string> names_;
};

int64_t XmlTime(const std::string& text) {
    return Timestamp::Parse(text, kTimestampIso8601, kTimestampRoundDown).seconds;
}

}  // namespace

S3ListObjectsRequest::S3ListObjectsRequest(std::string prefix, int32_t maxKeys, std::string delimiter,
                                           std::string startMarker, bool startIsToken)
    : S3Request(std::string()),
      maxKeys_(maxKeys),
      delimiter_(std::move(delimiter)),
      startMarker_(std::move(startMarker)),
      startIsToken_(startIsToken) {
    // Pages of this listing stay out of the HTTP log unless it logs every reply.
    httpLog_ = false;
    // The value -1 passes because it selects gathering, not a page size. For example, 250 is sent
    // as max-keys=250, while -1 and 1000 send nothing and get the default page.
    if (maxKeys_ != -1 && (maxKeys_ < 1 || maxKeys_ > kS3MaxKeysPerPage))
        AssertFailed(QS_ASSERT_SOURCE("cloud/s3/requests/S3ListObjectsRequest"), __LINE__, kAssertCode);
    if (maxKeys_ != -1 && maxKeys_ != kS3MaxKeysPerPage) AddQueryParam("max-keys", std::to_string(maxKeys_));
    // The prefix is sent even when empty; the delimiter is left out when empty, which gives a flat
    // listing without common prefixes.
    AddQueryParam("prefix", std::move(prefix));
    if (!delimiter_.empty()) AddQueryParam("delimiter", delimiter_);
}

bool S3ListObjectsRequest::UsesVersion2(const std::string& endpoint) {
    return ListObjectsV2Endpoints::Get().Has(endpoint);
}

// Runs once for each page. The first call of an attempt sets up version and start position; later
// calls just sign the query that OnResponse has moved on. The endpoint is kept because OnResponse
// needs it to register a switch to version 2.
HttpRequest S3ListObjectsRequest::BuildHttpRequest(const S3Credentials& credentials) {
    endpoint_ = credentials.endpoint;
    if (!started_) {
        // One version for the whole attempt: its pages carry markers of
        // that version alone. A token goes with version 2 only.
        started_ = true;
        version2_ = startIsToken_ || ListObjectsV2Endpoints::Get().Has(endpoint_);
        if (version2_) SetQueryParam("list-type", "2");
        // Reset clears started_ but leaves these three alone, so the leftovers of an earlier
        // attempt have to go here, before the start marker is applied.
        position_.clear();
        tokens_.clear();
        givenThrough_.clear();
        // With start marker "k5" that is no token, a version-1 endpoint gets marker=k5 and
        // position_ becomes "k5". A version-2 endpoint gets no marker at all, and givenThrough_ =
        // "k5" makes OnResponse drop entries up to and including "k5".
        if (!startMarker_.empty()) {
            if (version2_ && !startIsToken_) {
                // A key is no token: from the start, leaving out what the
                // caller was given up to its marker.
                givenThrough_ = startMarker_;
            } else {
                SetQueryParam(version2_ ? kMarkerV2 : kMarkerV1, startMarker_);
                position_ = startMarker_;
                // The start token counts as sent, so a reply that hands the same token back is
                // refused as not advancing.
                if (version2_) tokens_.insert(startMarker_);
            }
        }
    }
    return BuildSignedRequest(HTTP_GET, credentials);
}

// Ends the exchange with an error. The page object never holds entries, so moving it into the
// response also drops what this and earlier pages had gathered: a failed listing shows no partial
// result.
bool S3ListObjectsRequest::Fail(S3ListObjectsResponse& page, const S3ReplyDocument& document, const char* missing) {
    document.Fail(page, missing);
    response = std::move(page);
    return true;
}

bool S3ListObjectsRequest::OnResponse(HttpServerResponse& reply) {
    S3ListObjectsResponse page(reply);
    // An error on a later page likewise replaces everything gathered so far.
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "ListBucketResult");
    const CloudXmlNode* root = document.Root();
    if (root == nullptr) {
        // Only a body that is not XML at all is logged, cut to the log limit; a well-formed
        // document with another root goes straight to Fail.
        if (!document.Parsed()) {
            const std::string_view body(reinterpret_cast<const char*>(reply.body.data()),
                                        std::min(reply.body.size(), kCloudLogTextLimit));
            LogPrintMasked(LOG_FILES, "Failed to parse XML: %s", CloudPrintableKey(body).c_str());
        }
        return Fail(page, document, "ListBucketResult");
    }
    std::string truncated;
    // The field must be present, since a page without it could not be told from the last one.
    // Further down, any text other than "false" counts as truncated.
    if (!CloudXmlChildText(root, "IsTruncated", &truncated)) return Fail(page, document, "IsTruncated");

    // Earlier pages may already be in the vector; this index shows later whether the current page
    // added anything.
    const size_t pageStart = response.entries.size();
    for (const CloudXmlNode* node = CloudXmlChild(root, "Contents"); node; node = CloudXmlNextSibling(node)) {
        S3ObjectEntry entry;
        std::string text;
        // An object without its ETag would read as a folder.
        if (!CloudXmlChildText(node, "Key", &entry.name) || !CloudXmlChildText(node, "ETag", &text))
            return Fail(page, document, "Contents with its Key and ETag");
        entry.etag = S3TrimQuotes(text);
        if (entry.etag.empty()) return Fail(page, document, "Contents with its Key and ETag");
        // Time and size are optional: when absent, the entry keeps -1 and 0.
        if (CloudXmlChildText(node, "LastModified", &text)) entry.lastModified = XmlTime(text);
        if (CloudXmlChildText(node, "Size", &text)) entry.size = ParseUInt64(text);
        // Keys are compared by bytes, the order in which the service lists them. With
        // givenThrough_ = "b", keys "a" and "b" are skipped and "c" is kept.
        if (!givenThrough_.empty() && entry.name <= givenThrough_) continue;
        response.entries.push_back(std::move(entry));
    }
    for (const CloudXmlNode* node = CloudXmlChild(root, "CommonPrefixes"); node; node = CloudXmlNextSibling(node)) {
        S3ObjectEntry entry;
        if (!CloudXmlChildText(node, "Prefix", &entry.name))
            return Fail(page, document, "CommonPrefixes with its Prefix");
        // A version-1 marker after a common prefix is the prefix itself.
        if (!givenThrough_.empty() && entry.name <= givenThrough_) continue;
        // The skip test above needs the prefix as the service wrote it, so the delimiter comes off
        // afterwards, and just once: with "/", "photos/2024/" becomes "photos/2024".
        if (!delimiter_.empty() && entry.name.size() >= delimiter_.size() &&
            entry.name.compare(entry.name.size() - delimiter_.size(), delimiter_.size(), delimiter_) == 0)
            entry.name.resize(entry.name.size() - delimiter_.size());
        response.entries.push_back(std::move(entry));
    }

    if (truncated == "false") {
        // When pages are gathered, the previous page left its marker here; it must go, or the
        // finished listing would look unfinished.
        response.nextMarker.clear();
        response.nextIsToken = false;
        return true;
    }
    const char* nextName = version2_ ? kNextMarkerV2 : kNextMarkerV1;
    std::string next;
    if (!CloudXmlChildText(root, nextName, &next)) {
        if (version2_) return Fail(page, document, "NextContinuationToken in a truncated ListBucketResult");
        LogPrintAlways("Looks like endpoint %s does not support list-objects-v1, switch to v2 by default for the "
                       "endpoint.",
                       endpoint_.c_str());
        // Has to be done before the retry: after Reset, the next build looks the endpoint up in
        // this set and so picks version 2.
        ListObjectsV2Endpoints::Get().Add(endpoint_);
        // The connection retries at once in version 2; should it stop
        // here, the caller sees an error, not a page without its marker.
        reply.errorCode = SE_NET_REQUEST_RESTART;
        page.error.code = SE_NET_REQUEST_RESTART;
        page.error.message = "The listing restarts in version 2";
        response = std::move(page);
        return true;
    }
    // A marker that does not move on would bring the same page again.
    const bool advances = version2_ ? !next.empty() && tokens_.insert(next).second : next > position_;
    // Tokens are opaque, so a repeat is found by looking in the set of those sent. Version-1
    // markers are keys and are compared by order: from position "m", "n" is accepted while "m" and
    // "c" are refused. On a first page without a start marker the position is empty, so any
    // non-empty marker passes.
    if (!advances) return Fail(page, document, version2_ ? "a new NextContinuationToken in a truncated ListBucketResult"
                                                         : "an advancing NextMarker in a truncated ListBucketResult");
    position_ = next;
    response.nextMarker = next;
    response.nextIsToken = version2_;
    // A listing that started over goes on by itself through the pages
    // its caller has had.
    const bool nothingNew = !givenThrough_.empty() && response.entries.size() == pageStart;
    // A caller that pages gets control back after one page, unless all of it was skipped. With
    // maxKeys 2, givenThrough_ "d" and pages a b, c d, e f, the first two are passed over in the
    // same exchange and the caller receives e and f.
    if (maxKeys_ != -1 && !nothingNew) return true;
    // The move comes last because position_ and nextMarker above take copies of the same string.
    SetQueryParam(version2_ ? kMarkerV2 : kMarkerV1, std::move(next));
    return false;
}

// Both marker parameters go, because the next attempt may use the other version: a version-2 build
// that skips by key sets no marker, and one left from version 1 would be sent along.
void S3ListObjectsRequest::Reset() {
    response = S3ListObjectsResponse();
    RemoveQueryParam(kMarkerV1);
    RemoveQueryParam(kMarkerV2);
    started_ = false;
}

HttpRequest S3ListBucketsRequest::BuildHttpRequest(const S3Credentials& credentials) {
    if (credentials.bucket.empty()) return BuildSignedRequest(HTTP_GET, credentials);
    // The buckets are the service root's to list, whatever bucket the
    // credentials name.
    S3Credentials service = credentials;
    service.bucket.clear();
    return BuildSignedRequest(HTTP_GET, service);
}

bool S3ListBucketsRequest::OnResponse(HttpServerResponse& reply) {
    S3ListBucketsResponse parsed(reply);
    if (!parsed.IsError()) {
        const S3ReplyDocument document(reply, "ListAllMyBucketsResult");
        // A success reply without the expected root is replaced by a made-up reply with the
        // incomplete-body code, so the caller sees an error and not an account without buckets.
        if (document.Root() == nullptr) {
            const HttpServerResponse incomplete(static_cast<uint64_t>(SE_HTTP_CLIENT_INCOMPLETE_BODY),
                                                "ListAllMyBucketsResult is missing from S3ListBucketsRequest response");
            response = S3ListBucketsResponse(incomplete);
            return true;
        }
        const CloudXmlNode* buckets = CloudXmlChild(document.Root(), "Buckets");
        for (const CloudXmlNode* node = CloudXmlChild(buckets, "Bucket"); node; node = CloudXmlNextSibling(node)) {
            S3BucketEntry bucket;
            std::string text;
            // One bucket without a name fails the whole listing: the buckets read so far are
            // dropped, and the break leads to the common assignment below.
            if (!CloudXmlChildText(node, "Name", &bucket.name)) {
                parsed.buckets.clear();
                document.Fail(parsed, "Bucket with its Name");
                break;
            }
            if (CloudXmlChildText(node, "CreationDate", &text)) bucket.creationDate = XmlTime(text);
            parsed.buckets.push_back(std::move(bucket));
        }
    }
    response = std::move(parsed);
    return true;
}
