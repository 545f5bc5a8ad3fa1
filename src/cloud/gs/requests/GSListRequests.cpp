#include "cloud/gs/requests/GSListRequests.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "cloud/CloudKeyNames.h"
#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int32_t kGSMaxKeys = 1000;
constexpr char kContinuationToken[] = "continuation-token";

// Any text but "false" means another page; no element, none.
bool GSPageTruncated(const CloudXmlNode* root) {
    std::string truncated;
    return CloudXmlChildText(root, "IsTruncated", &truncated) && truncated != "false";
}

}  // namespace

GSListObjectsRequest::GSListObjectsRequest(std::string prefix, int32_t maxKeys, std::string delimiter,
                                           std::string continuationToken)
    : GSRequest(std::string()),
      maxKeys_(maxKeys),
      delimiter_(std::move(delimiter)),
      startToken_(std::move(continuationToken)) {
    if (maxKeys_ != -1 && (maxKeys_ < 1 || maxKeys_ > kGSMaxKeys))
        AssertFailed(QS_ASSERT_SOURCE("cloud/gs/requests/GSListObjectsRequest"), __LINE__, kAssertCode);
    httpLog_ = false;
    AddQueryParameter("prefix", std::move(prefix));
    AddQueryParameter("list-type", "2");
    if (maxKeys_ >= 1 && maxKeys_ < kGSMaxKeys) AddQueryParameter("max-keys", std::to_string(maxKeys_));
    if (!delimiter_.empty()) AddQueryParameter("delimiter", delimiter_);
    if (!startToken_.empty()) AddQueryParameter(kContinuationToken, startToken_);
}

HttpRequest GSListObjectsRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_GET, credentials);
}

bool GSListObjectsRequest::OnResponse(HttpServerResponse& reply) {
    GSListObjectsResponse page(reply);
    auto finish = [&] {
        response = std::move(page);
        return true;
    };
    if (page.IsError()) return finish();
    const S3ReplyDocument document(reply, "ListBucketResult");
    if (!document.Parsed()) {
        const std::string_view body(reinterpret_cast<const char*>(reply.body.data()),
                                    std::min(reply.body.size(), kCloudLogTextLimit));
        LogPrintMasked(LOG_FILES, "Failed to parse XML: %s", CloudPrintableKey(body).c_str());
    }
    if (document.Root() == nullptr) {
        GSFailIncomplete(page, reply, "ListBucketResult", "GSListObjectsRequest");
        return finish();
    }
    const CloudXmlNode* root = document.Root();
    // The first page of an exchange starts afresh; later ones add to it.
    if (tokens_.empty()) response = GSListObjectsResponse();
    response.error = page.error;
    response.providerError = page.providerError;
    std::vector<GSObjectEntry>& entries = response.entries;
    for (const CloudXmlNode* node = CloudXmlChild(root, "Contents"); node; node = CloudXmlNextSibling(node)) {
        GSObjectEntry entry;
        std::string text;
        CloudXmlChildText(node, "Key", &entry.name);
        if (CloudXmlChildText(node, "ETag", &text)) entry.etag = GSTrimQuotes(text);
        if (CloudXmlChildText(node, "LastModified", &text) && !text.empty())
            entry.lastModified = Timestamp::Parse(text, kTimestampIso8601, kTimestampRoundDown).seconds;
        if (CloudXmlChildText(node, "Size", &text)) entry.size = ParseUInt64Decimal(text);
        entries.push_back(std::move(entry));
    }
    for (const CloudXmlNode* node = CloudXmlChild(root, "CommonPrefixes"); node; node = CloudXmlNextSibling(node)) {
        GSObjectEntry entry;
        CloudXmlChildText(node, "Prefix", &entry.name);
        if (!delimiter_.empty() && entry.name.ends_with(delimiter_))
            entry.name.resize(entry.name.size() - delimiter_.size());
        entries.push_back(std::move(entry));
    }
    if (!GSPageTruncated(root)) return true;
    std::string next;
    CloudXmlChildText(root, "NextContinuationToken", &next);
    if (next.empty() || next == startToken_ || tokens_.count(next) != 0) {
        // The same page again would come back for ever; an empty token
        // would read as the end and lose the rest.
        page.error.code = SE_FS_CLOUD_ERROR;
        page.error.message = "A truncated ListBucketResult without a new NextContinuationToken";
        return finish();
    }
    response.nextContinuationToken = next;
    if (maxKeys_ != -1) return true;
    tokens_.insert(next);
    RemoveQueryParameter(kContinuationToken);
    AddQueryParameter(kContinuationToken, std::move(next));
    return false;
}

void GSListObjectsRequest::Reset() {
    response = GSListObjectsResponse();
    RemoveQueryParameter(kContinuationToken);
    if (!startToken_.empty()) AddQueryParameter(kContinuationToken, startToken_);
    tokens_.clear();
}

HttpRequest GSListBucketsRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_GET, credentials);
}

bool GSListBucketsRequest::OnResponse(HttpServerResponse& reply) {
    GSListBucketsResponse parsed(reply);
    if (!parsed.IsError()) {
        const S3ReplyDocument document(reply, "ListAllMyBucketsResult");
        if (document.Root() == nullptr) {
            GSFailIncomplete(parsed, reply, "ListAllMyBucketsResult", "GSListBucketsRequest");
        } else if (const CloudXmlNode* buckets = CloudXmlChild(document.Root(), "Buckets")) {
            for (const CloudXmlNode* node = CloudXmlChild(buckets, "Bucket"); node; node = CloudXmlNextSibling(node)) {
                std::string name;
                CloudXmlChildText(node, "Name", &name);
                parsed.names.push_back(std::move(name));
            }
        }
    }
    response = std::move(parsed);
    return true;
}

void GSListBucketsRequest::Reset() { response = GSListBucketsResponse(); }
