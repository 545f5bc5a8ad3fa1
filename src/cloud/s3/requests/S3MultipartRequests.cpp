/*
 * Drives a multipart upload from its start to completion or abort, and lists its parts and the
 * open uploads. Starting yields the upload id that the complete, abort and list-parts requests
 * carry as a query parameter. Start and complete check the reply body as well as the status,
 * because a success without the expected fields is turned into an error. The two listings append
 * each page to the response, store the next marker in the query and return false until the last
 * page; Reset puts them back to the first page before a retry.
 */
#include "cloud/s3/requests/S3MultipartRequests.h"

#include <rapidxml/rapidxml_print.hpp>

#include <charconv>
#include <iterator>

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

// The whole text as a decimal number.
bool S3ReadDecimal(const std::string& text, uint64_t* value) {
    // from_chars takes no leading space or plus sign and, for an unsigned type, no minus. "12"
    // passes; "12a" stops before the end, "" has no digits and a number beyond 64 bits is out of
    // range, so all three are refused.
    const char* end = text.data() + text.size();
    const auto [at, fault] = std::from_chars(text.data(), end, *value);
    return !text.empty() && fault == std::errc() && at == end;
}

// The listing's paging fields: IsTruncated (any text but "false" means
// more) and, when truncated, the next-marker texts.
bool S3PageTruncated(const CloudXmlNode* root) {
    // The lookup result is not checked: a reply without the field leaves the text empty and counts
    // as truncated. The caller then demands a next marker and fails the listing rather than pass
    // it off as complete.
    std::string truncated;
    CloudXmlChildText(root, "IsTruncated", &truncated);
    return truncated != "false";
}

}  // namespace

S3InitMultipartUploadRequest::S3InitMultipartUploadRequest(std::string key) : S3Request(std::move(key)) {
    // The parameter has no value; its presence alone makes the POST start an upload.
    AddQueryParam("uploads", "");
}

// Delegates to the constructor above, so the uploads parameter is there in both forms. The
// metadata travels with this request because the object's headers are fixed when the upload
// starts, not when it is completed.
S3InitMultipartUploadRequest::S3InitMultipartUploadRequest(std::string key, const S3Metadata& metadata)
    : S3InitMultipartUploadRequest(std::move(key)) {
    SetMetadataHeaders(metadata);
}

HttpRequest S3InitMultipartUploadRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_POST, credentials);
}

bool S3InitMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    S3InitMultipartUploadResponse parsed(reply);
    if (!parsed.IsError()) {
        const S3ReplyDocument document(reply, "InitiateMultipartUploadResult");
        // An empty id is refused like a missing one, since no later request could address the
        // upload with it.
        if (!CloudXmlChildText(document.Root(), "UploadId", &parsed.uploadId) || parsed.uploadId.empty())
            document.Fail(parsed, "InitiateMultipartUploadResult with its UploadId");
    }
    response = std::move(parsed);
    return true;
}

S3CompleteMultipartUploadRequest::S3CompleteMultipartUploadRequest(std::string key, std::string uploadId,
                                                                   std::vector<S3Part>&& parts)
    : S3Request(std::move(key)), parts_(std::move(parts)) {
    AddQueryParam("uploadId", std::move(uploadId));
}

std::string S3CompleteMultipartUploadRequest::PartListDocument() const { return S3PartListDocument(parts_); }

// Builds the tree in the document's pool and prints it before the pool goes away. ETags are passed
// in raw: rapidxml's printer escapes characters such as double quotes, so escaping them beforehand
// would do it twice.
std::string S3PartListDocument(const std::vector<S3Part>& parts) {
    rapidxml::xml_document<char> document;
    CloudXmlNode* root = document.allocate_node(rapidxml::node_element, "CompleteMultipartUpload");
    document.append_node(root);
    for (const S3Part& part : parts) {
        CloudXmlNode* element = document.allocate_node(rapidxml::node_element, "Part");
        const std::string number = std::to_string(part.number);
        // The number text lives for one turn of the loop while the node keeps just a pointer, so
        // it must be copied into the pool; without the copy, print would read freed memory.
        element->append_node(document.allocate_node(rapidxml::node_element, "PartNumber",
                                                    document.allocate_string(number.c_str(), number.size()),
                                                    0, number.size()));
        element->append_node(document.allocate_node(rapidxml::node_element, "ETag",
                                                    document.allocate_string(part.etag.c_str(), part.etag.size()),
                                                    0, part.etag.size()));
        root->append_node(element);
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), document);
    return text;
}

HttpRequest S3CompleteMultipartUploadRequest::BuildHttpRequest(const S3Credentials& credentials) {
    // Built anew from parts_ on each call, so a repeated build sends the same list. The local
    // keeps the bytes alive while the request is signed.
    const std::string body = PartListDocument();
    return BuildSignedRequest(HTTP_POST, reinterpret_cast<const uint8_t*>(body.data()), body.size(), credentials);
}

bool S3CompleteMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    S3CompleteMultipartUploadResponse parsed(reply);
    if (!parsed.IsError()) {
        // The service answers 200 at once and may still fail the assembly:
        // the error document then comes in place of the result.
        const S3ReplyDocument document(reply, "CompleteMultipartUploadResult");
        if (!CloudXmlChildText(document.Root(), "Key", &parsed.key) ||
            !CloudXmlChildText(document.Root(), "ETag", &parsed.etag) || parsed.etag.empty()) {
            // One field may have been read before the other was found missing; both are cleared so
            // that a failed completion shows no half result.
            parsed.key.clear();
            parsed.etag.clear();
            document.Fail(parsed, "CompleteMultipartUploadResult with its Key and ETag");
        }
    }
    response = std::move(parsed);
    return true;
}

S3AbortMultipartUploadRequest::S3AbortMultipartUploadRequest(std::string key, std::string uploadId)
    : S3Request(std::move(key)) {
    AddQueryParam("uploadId", std::move(uploadId));
}

HttpRequest S3AbortMultipartUploadRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_DELETE, credentials);
}

bool S3AbortMultipartUploadRequest::OnResponse(HttpServerResponse& reply) {
    // The reply is taken as it is, with no body to check: whether the abort worked is told by the
    // response's error state alone.
    response = S3AbortMultipartUploadResponse(reply);
    return true;
}

S3ListPartsRequest::S3ListPartsRequest(std::string key, std::string uploadId) : S3Request(std::move(key)) {
    AddQueryParam("uploadId", std::move(uploadId));
}

HttpRequest S3ListPartsRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_GET, credentials);
}

// Returns true when the exchange is over, by success or failure, and false when the query has been
// set for another page. Each failure replaces the response with the page object, which holds no
// parts, so parts from earlier pages are dropped too.
bool S3ListPartsRequest::OnResponse(HttpServerResponse& reply) {
    S3ListPartsResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "ListPartsResult");
    if (!document.Root()) {
        document.Fail(page, "ListPartsResult");
        response = std::move(page);
        return true;
    }
    for (const CloudXmlNode* node = CloudXmlChild(document.Root(), "Part"); node; node = CloudXmlNextSibling(node)) {
        S3Part part;
        std::string number, size;
        uint64_t value = 0;
        // All three fields are required and the two numbers must be decimal throughout. The number
        // goes through an unsigned local because S3Part keeps it signed. An ETag that is present
        // but empty is accepted.
        if (!CloudXmlChildText(node, "PartNumber", &number) || !S3ReadDecimal(number, &value) ||
            !CloudXmlChildText(node, "Size", &size) || !S3ReadDecimal(size, &part.size) ||
            !CloudXmlChildText(node, "ETag", &part.etag)) {
            document.Fail(page, "Part with its PartNumber, Size and ETag");
            response = std::move(page);
            return true;
        }
        part.number = static_cast<int64_t>(value);
        response.parts.push_back(std::move(part));
    }
    if (!S3PageTruncated(document.Root())) return true;
    std::string next;
    uint64_t nextMarker = 0;
    // Starting from 0, a next marker of 1000 is accepted and sent as part-number-marker=1000. If
    // the following page again names 1000, or anything lower, the listing fails. A marker of 0 on
    // a truncated first page is refused as well.
    if (!CloudXmlChildText(document.Root(), "NextPartNumberMarker", &next) || !S3ReadDecimal(next, &nextMarker) ||
        nextMarker <= marker_) {
        // The same page again would come back for ever.
        document.Fail(page, "an advancing NextPartNumberMarker in a truncated ListPartsResult");
        response = std::move(page);
        return true;
    }
    marker_ = nextMarker;
    SetQueryParam("part-number-marker", next);
    return false;
}

void S3ListPartsRequest::Reset() {
    response = S3ListPartsResponse();
    RemoveQueryParam("part-number-marker");
    // Without this, a retry would fail: its first page would name, say, 1000 again, which is not
    // above the 1000 left from the earlier attempt.
    marker_ = 0;
}

S3ListMultipartUploadsRequest::S3ListMultipartUploadsRequest(std::string prefix) : S3Request(std::string()) {
    AddQueryParam("uploads", "");
    AddQueryParam("prefix", std::move(prefix));
}

HttpRequest S3ListMultipartUploadsRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_GET, credentials);
}

// Pages as the part listing does, with a position made of two markers, key and upload id, that go
// into the query together.
bool S3ListMultipartUploadsRequest::OnResponse(HttpServerResponse& reply) {
    S3ListMultipartUploadsResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "ListMultipartUploadsResult");
    if (!document.Root()) {
        document.Fail(page, "ListMultipartUploadsResult");
        response = std::move(page);
        return true;
    }
    for (const CloudXmlNode* node = CloudXmlChild(document.Root(), "Upload"); node;
         node = CloudXmlNextSibling(node)) {
        S3UploadEntry upload;
        if (!CloudXmlChildText(node, "Key", &upload.key) || !CloudXmlChildText(node, "UploadId", &upload.uploadId)) {
            document.Fail(page, "Upload with its Key and UploadId");
            response = std::move(page);
            return true;
        }
        // Optional: an upload without a start time is still listed, with this text left empty.
        CloudXmlChildText(node, "Initiated", &upload.initiated);
        response.uploads.push_back(std::move(upload));
    }
    if (!S3PageTruncated(document.Root())) return true;
    std::string nextKey, nextUploadId;
    // The key may stay the same, because one key can have several open uploads. After ("a", "u1"),
    // ("a", "u2") passes, but ("a", "u1") again is a repeat, and going from key "b" back to "a" is
    // refused by order. The emplace stands last since it also records the pair, which should
    // happen once the other tests have passed.
    if (!CloudXmlChildText(document.Root(), "NextKeyMarker", &nextKey) ||
        !CloudXmlChildText(document.Root(), "NextUploadIdMarker", &nextUploadId) || nextKey.empty() ||
        nextKey < keyMarker_ || !markers_.emplace(nextKey, nextUploadId).second) {
        document.Fail(page, "advancing NextKeyMarker and NextUploadIdMarker in a truncated ListMultipartUploadsResult");
        response = std::move(page);
        return true;
    }
    // Copied before the next line moves the string away.
    keyMarker_ = nextKey;
    SetQueryParam("key-marker", std::move(nextKey));
    SetQueryParam("upload-id-marker", std::move(nextUploadId));
    return false;
}

void S3ListMultipartUploadsRequest::Reset() {
    response = S3ListMultipartUploadsResponse();
    RemoveQueryParam("key-marker");
    RemoveQueryParam("upload-id-marker");
    keyMarker_.clear();
    // The pairs must be forgotten along with the key: a retry receives the same markers again, and
    // the first would be taken for a repeat.
    markers_.clear();
}
