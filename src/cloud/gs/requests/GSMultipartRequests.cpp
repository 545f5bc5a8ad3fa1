#include "cloud/gs/requests/GSMultipartRequests.h"

#include <rapidxml/rapidxml_print.hpp>

#include <charconv>
#include <iterator>

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kPartNumberMarker[] = "part-number-marker";
constexpr char kKeyMarker[] = "key-marker";
constexpr char kUploadIdMarker[] = "upload-id-marker";

// Any text but "false" means another page; no element, none.
bool GSListTruncated(const CloudXmlNode* root) {
    std::string truncated;
    return CloudXmlChildText(root, "IsTruncated", &truncated) && truncated != "false";
}

void GSFailPaging(GSResponse& page, const char* what) {
    page.error.code = SE_FS_CLOUD_ERROR;
    page.error.message = std::string("A truncated ") + what + " without a new next marker";
}

}  // namespace

GSInitMultipartUploadRequest::GSInitMultipartUploadRequest(std::string path) : GSRequest(std::move(path)) {
    AddQueryParameter("uploads", "");
}

HttpRequest GSInitMultipartUploadRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_POST, credentials);
}

bool GSInitMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    GSInitMultipartUploadResponse parsed(reply);
    if (!parsed.IsError()) {
        // An upload without its id could never be completed or aborted.
        const S3ReplyDocument document(reply, "InitiateMultipartUploadResult");
        if (!CloudXmlChildText(document.Root(), "UploadId", &parsed.uploadId) || parsed.uploadId.empty())
            GSFailIncomplete(parsed, reply, "UploadId", "GSInitMultipartUploadRequest");
    }
    response = std::move(parsed);
    return true;
}

GSUploadPartRequest::GSUploadPartRequest(std::string path, int32_t partNumber, std::string uploadId,
                                         ByteVector&& data)
    : GSRequest(std::move(path)), data_(std::move(data)), partNumber_(partNumber), partSize_(data_.size()) {
    AddQueryParameter("partNumber", std::to_string(partNumber));
    AddQueryParameter("uploadId", std::move(uploadId));
}

HttpRequest GSUploadPartRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_PUT, data_, credentials);
}

bool GSUploadPartRequest::OnResponse(HttpServerResponse& reply) {
    GSUploadPartResponse parsed(reply);
    if (!parsed.IsError()) {
        parsed.part.number = partNumber_;
        parsed.part.size = partSize_;
        std::string etag = reply.GetHeader("ETag");
        if (etag.size() >= 3 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        parsed.part.etag = std::move(etag);
    }
    response = std::move(parsed);
    return true;
}

GSCompleteMultipartUploadRequest::GSCompleteMultipartUploadRequest(std::string path, std::string uploadId,
                                                                   std::vector<GSPart>&& parts)
    : GSRequest(std::move(path)), parts_(std::move(parts)) {
    AddQueryParameter("uploadId", std::move(uploadId));
}

std::string GSCompleteMultipartUploadRequest::PartListDocument() const { return S3PartListDocument(parts_); }

HttpRequest GSCompleteMultipartUploadRequest::BuildHttpRequest(const GSCredentials& credentials) {
    const std::string body = PartListDocument();
    return MakeSignedRequest(HTTP_POST, std::string_view(body), credentials);
}

bool GSCompleteMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    GSCompleteMultipartUploadResponse parsed(reply);
    if (!parsed.IsError()) {
        // The service answers 200 at once and may still fail the assembly:
        // the error document then comes in place of the result.
        const S3ReplyDocument document(reply, "CompleteMultipartUploadResult");
        if (document.Root() == nullptr) {
            GSFailIncomplete(parsed, reply, "CompleteMultipartUploadResult", "GSCompleteMultipartUploadRequest");
        } else {
            CloudXmlChildText(document.Root(), "Key", &parsed.key);
            CloudXmlChildText(document.Root(), "ETag", &parsed.etag);
        }
    }
    response = std::move(parsed);
    return true;
}

GSAbortMultipartUploadRequest::GSAbortMultipartUploadRequest(std::string path, std::string uploadId)
    : GSRequest(std::move(path)) {
    AddQueryParameter("uploadId", std::move(uploadId));
}

HttpRequest GSAbortMultipartUploadRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_DELETE, credentials);
}

bool GSAbortMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    response = GSAbortMultipartUploadResponse(reply);
    return true;
}

GSListPartsRequest::GSListPartsRequest(std::string path, std::string uploadId) : GSRequest(std::move(path)) {
    AddQueryParameter("uploadId", std::move(uploadId));
}

HttpRequest GSListPartsRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_GET, credentials);
}

bool GSListPartsRequest::OnResponse(HttpServerResponse& reply) {
    GSListPartsResponse page(reply);
    auto finish = [&] {
        response = std::move(page);
        return true;
    };
    if (page.IsError()) return finish();
    const S3ReplyDocument document(reply, "ListPartsResult");
    if (document.Root() == nullptr) {
        GSFailIncomplete(page, reply, "ListPartsResult", "GSListPartsRequest");
        return finish();
    }
    // The first page of an exchange starts afresh; later ones add to it.
    if (markers_.empty()) response = GSListPartsResponse();
    response.error = page.error;
    response.providerError = page.providerError;
    for (const CloudXmlNode* node = CloudXmlChild(document.Root(), "Part"); node; node = CloudXmlNextSibling(node)) {
        GSPart part;
        std::string text;
        CloudXmlChildText(node, "ETag", &part.etag);
        if (CloudXmlChildText(node, "PartNumber", &text)) part.number = ParseInt(text);
        if (CloudXmlChildText(node, "Size", &text)) part.size = ParseUInt64Decimal(text);
        response.parts.push_back(std::move(part));
    }
    if (!GSListTruncated(document.Root())) return true;
    std::string next;
    CloudXmlChildText(document.Root(), "NextPartNumberMarker", &next);
    if (next.empty() || !markers_.insert(next).second) {
        GSFailPaging(page, "ListPartsResult");
        return finish();
    }
    RemoveQueryParameter(kPartNumberMarker);
    AddQueryParameter(kPartNumberMarker, std::move(next));
    return false;
}

void GSListPartsRequest::Reset() {
    response = GSListPartsResponse();
    RemoveQueryParameter(kPartNumberMarker);
    markers_.clear();
}

GSListMultipartUploadsRequest::GSListMultipartUploadsRequest(std::string prefix) : GSRequest(std::string()) {
    AddQueryParameter("uploads", "");
    AddQueryParameter("prefix", std::move(prefix));
}

HttpRequest GSListMultipartUploadsRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_GET, credentials);
}

bool GSListMultipartUploadsRequest::OnResponse(HttpServerResponse& reply) {
    GSListMultipartUploadsResponse page(reply);
    auto finish = [&] {
        response = std::move(page);
        return true;
    };
    if (page.IsError()) return finish();
    const S3ReplyDocument document(reply, "ListMultipartUploadsResult");
    if (document.Root() == nullptr) {
        GSFailIncomplete(page, reply, "ListMultipartUploadsResult", "GSListMultipartUploadsRequest");
        return finish();
    }
    if (markers_.empty()) response = GSListMultipartUploadsResponse();
    response.error = page.error;
    response.providerError = page.providerError;
    for (const CloudXmlNode* node = CloudXmlChild(document.Root(), "Upload"); node;
         node = CloudXmlNextSibling(node)) {
        GSUploadEntry upload;
        CloudXmlChildText(node, "Key", &upload.key);
        CloudXmlChildText(node, "UploadId", &upload.uploadId);
        CloudXmlChildText(node, "Initiated", &upload.initiated);
        response.uploads.push_back(std::move(upload));
    }
    if (!GSListTruncated(document.Root())) return true;
    std::string nextKey, nextUploadId;
    CloudXmlChildText(document.Root(), "NextKeyMarker", &nextKey);
    CloudXmlChildText(document.Root(), "NextUploadIdMarker", &nextUploadId);
    if (nextKey.empty() || !markers_.emplace(nextKey, nextUploadId).second) {
        GSFailPaging(page, "ListMultipartUploadsResult");
        return finish();
    }
    RemoveQueryParameter(kKeyMarker);
    RemoveQueryParameter(kUploadIdMarker);
    AddQueryParameter(kKeyMarker, std::move(nextKey));
    AddQueryParameter(kUploadIdMarker, std::move(nextUploadId));
    return false;
}

void GSListMultipartUploadsRequest::Reset() {
    response = GSListMultipartUploadsResponse();
    RemoveQueryParameter(kKeyMarker);
    RemoveQueryParameter(kUploadIdMarker);
    markers_.clear();
}

GSComposeObjectsRequest::GSComposeObjectsRequest(std::string path, std::vector<std::string>&& sources)
    : GSRequest(std::move(path)), sources_(std::move(sources)) {
    if (sources_.size() > kGSMaxComposeSources)
        AssertFailed(QS_ASSERT_SOURCE("cloud/gs/requests/GSComposeObjectsRequest"), __LINE__, kAssertCode);
    AddQueryParameter("compose", "");
}

std::string GSComposeObjectsRequest::ComposeDocument() const {
    rapidxml::xml_document<char> document;
    CloudXmlNode* root = document.allocate_node(rapidxml::node_element, "ComposeRequest");
    document.append_node(root);
    for (const std::string& source : sources_) {
        CloudXmlNode* component = document.allocate_node(rapidxml::node_element, "Component");
        component->append_node(document.allocate_node(rapidxml::node_element, "Name",
                                                      document.allocate_string(source.c_str(), source.size()), 0,
                                                      source.size()));
        root->append_node(component);
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), document);
    return text;
}

HttpRequest GSComposeObjectsRequest::BuildHttpRequest(const GSCredentials& credentials) {
    const std::string body = ComposeDocument();
    return MakeSignedRequest(HTTP_PUT, std::string_view(body), credentials);
}

bool GSComposeObjectsRequest::OnResponse(HttpServerResponse& reply) {
    GSComposeObjectsResponse parsed(reply);
    if (!parsed.IsError()) {
        parsed.etag = reply.GetHeader("ETag");
        const std::string count = reply.GetHeader("x-goog-component-count");
        parsed.componentCount = count.empty() ? 0 : ParseInt(count);
    }
    response = std::move(parsed);
    return true;
}
