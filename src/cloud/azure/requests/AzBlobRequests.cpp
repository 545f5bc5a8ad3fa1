/*
 * Turns single operations on blobs and on their container into HTTP requests, and the replies into
 * typed results. The constructors fix path, parameters and headers, the build step chooses the
 * verb and body, and OnResponse replaces the embedded response and returns true, so one exchange
 * completes a request. Some responses turn an HTTP success into an error when the reply lacks what
 * the operation needs. Payloads stay in the request object when it is built, so a repeated attempt
 * can build the same body again.
 */
#include "cloud/azure/requests/AzBlobRequests.h"

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

// Listings trim their tags the same way, so a tag from a reply header can be compared with one
// from a listing.
std::string AzReplyETag(const HttpServerResponse& reply) { return Trim(reply.GetHeader("ETag"), "\""); }

// Only an absent header gets its -1 here; for other text the parser's result is passed on as it
// is.
int64_t AzReplyLastModified(const HttpServerResponse& reply) {
    const std::string& text = reply.GetHeader("Last-Modified");
    return text.empty() ? -1 : Timestamp::Parse(text, kTimestampHttp).seconds;
}

ByteVector AzReplyContentMd5(const HttpServerResponse& reply) { return Base64Decode(reply.GetHeader("Content-MD5")); }

// The counterpart of AzReplyLastModified in the same format, so a time read from a reply can be
// sent back as a condition.
std::string AzHttpTime(int64_t seconds) { return Timestamp::Format(Timestamp::FromSeconds(seconds), kTimestampHttp); }

// A successful reply that is not what the request needs.
void AzFailReply(CloudResponse& response, std::string message) {
    // Only the code and message are set. Fields already read from the reply, such as the ETag,
    // stay in the response.
    response.error.code = SE_FS_CLOUD_ERROR;
    response.error.message = std::move(message);
}

void AzReportNoContainer(const AzCredentials& credentials, const char* unit, int line) {
    // The caller passes its own unit and line, so the report points at the request class and not
    // at this helper.
    if (credentials.container.empty()) ReportAssertFailure(unit, line, kAssertCode);
}

// The records of one "CommittedBlocks" or "UncommittedBlocks"; false for a
// "Block" without "Name" or "Size".
bool AzReadBlocks(const CloudXmlNode* list, AzBlockList& out) {
    // An absent list counts as empty and is no error: a reply to a query for one kind of block
    // need not hold the other.
    if (list == nullptr) return true;
    for (const CloudXmlNode* block = CloudXmlChild(list, "Block"); block; block = CloudXmlNextSibling(block)) {
        std::string name, size;
        if (!CloudXmlChildText(block, "Name", &name) || !CloudXmlChildText(block, "Size", &size)) return false;
        AzBlockRecord record;
        // The service names blocks in Base64. The record keeps the raw bytes, the form that
        // AzPutBlockListRequest encodes again.
        record.id = Base64Decode(name);
        uint64_t bytes = 0;
        ParseUInt64(size.c_str(), &bytes);
        record.size = bytes;
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace

// The request constructors call this, so the metadata is among the "x-ms-" headers when a build
// signs them, and it stays set for repeated attempts.
void AzSetMetadataHeaders(AzRequest& request, const CloudMetaMap& metadata) {
    for (const auto& [name, value] : metadata) request.SetHeader(std::string(kAzMetaPrefix) + name, value);
}

// ---- Blob properties

AzGetBlobPropertiesResponse::AzGetBlobPropertiesResponse(const HttpServerResponse& reply)
    : AzResponse(reply), size(static_cast<int64_t>(reply.contentLength)) {
    // The size was already taken in the initializer list. After an error the fields below keep
    // their defaults: -1 for the time, empty for the rest.
    if (IsError()) return;
    etag = AzReplyETag(reply);
    contentMd5 = AzReplyContentMd5(reply);
    lastModified = AzReplyLastModified(reply);
    // A header "x-ms-meta-mode" with the value "420" becomes the pair "mode", "420". A header
    // named just "x-ms-meta-" leaves no name and is passed over.
    for (const auto& field : reply.headers)
        if (field.name.size() > kAzMetaPrefix.size() && field.name.starts_with(kAzMetaPrefix))
            metadata.emplace_back(field.name.substr(kAzMetaPrefix.size()), field.value);
}

HttpRequest AzGetBlobPropertiesRequest::BuildHttpRequest(const AzCredentials& credentials) {
    // HEAD returns the headers without the contents, so the reply's content length tells the
    // blob's size although no body arrives.
    return MakeHttpRequest(HTTP_HEAD, credentials);
}

bool AzGetBlobPropertiesRequest::OnResponse(HttpServerResponse& reply) {
    response = AzGetBlobPropertiesResponse(reply);
    return true;
}

// ---- Blob read

AzGetBlobRequest::AzGetBlobRequest(std::string path, uint64_t offset, uint64_t length) : AzRequest(std::move(path)) {
    // Offset 50 with length 100 asks for the bytes 50 to 149. With length 0 the offset has no
    // effect: it does not mean "from there to the end".
    rangeOffset_ = offset;
    rangeLength_ = length;
}

HttpRequest AzGetBlobRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AzGetBlobRequest::OnResponse(HttpServerResponse& reply) {
    response = AzGetBlobResponse(reply);
    // Moved out only after the response was built from the complete reply. The reply's body must
    // not be used after this.
    response.data = std::move(reply.body);
    return true;
}

// ---- Whole-blob write

AzPutBlobResponse::AzPutBlobResponse(const HttpServerResponse& reply) : AzResponse(reply) {
    if (IsError()) return;
    etag = AzReplyETag(reply);
    contentMd5 = AzReplyContentMd5(reply);
    lastModified = AzReplyLastModified(reply);
    // Checked last, so the ETag and time are filled even when the write is reported as failed.
    // Only the presence of a checksum is tested; its value is left to the caller in contentMd5.
    if (contentMd5.empty()) AzFailReply(*this, "The service did not confirm the blob's contents (no Content-MD5)");
}

AzPutBlobRequest::AzPutBlobRequest(std::string path, ByteVector data, const CloudMetaMap& metadata)
    : AzRequest(std::move(path)), data_(std::move(data)) {
    // The service requires a blob type on this operation. Block blobs are also the kind that the
    // block and block list requests below work on.
    SetHeader("x-ms-blob-type", "BlockBlob");
    AzSetMetadataHeaders(*this, metadata);
}

HttpRequest AzPutBlobRequest::BuildHttpRequest(const AzCredentials& credentials) {
    // The bytes are copied into the HttpRequest and data_ is left alone, so building again sends
    // the same contents.
    return MakeHttpRequest(HTTP_PUT, data_.data(), data_.size(), credentials);
}

bool AzPutBlobRequest::OnResponse(HttpServerResponse& reply) {
    response = AzPutBlobResponse(reply);
    return true;
}

// ---- Copy

AzCopyBlobResponse::AzCopyBlobResponse(const HttpServerResponse& reply) : AzResponse(reply) {
    if (IsError()) return;
    etag = AzReplyETag(reply);
    lastModified = AzReplyLastModified(reply);
    const std::string& status = reply.GetHeader("x-ms-copy-status");
    // The service may accept a copy and finish it later, answering with success and the status
    // "pending". Nothing here waits for the end of such a copy, so it counts as failed.
    if (status != "success")
        AzFailReply(*this, status.empty() ? std::string("The copy reply has no copy status")
                                          : "The copy did not complete (status " + status + ")");
}

AzCopyBlobRequest::AzCopyBlobRequest(std::string path, std::string sourcePath, const CloudMetaMap& metadata,
                                     int64_t sourceTime)
    : AzRequest(std::move(path)), sourcePath_(std::move(sourcePath)) {
    AzSetMetadataHeaders(*this, metadata);
    // The condition is on the source: if it was modified after sourceTime, the service refuses the
    // copy and does not deliver newer contents than the caller knows of.
    if (sourceTime != -1) SetHeader("x-ms-source-if-unmodified-since", AzHttpTime(sourceTime));
}

HttpRequest AzCopyBlobRequest::BuildHttpRequest(const AzCredentials& credentials) {
    // The source URL depends on the credentials, which are known only now, so this header cannot
    // be set in the constructor. It must be set before MakeHttpRequest, which signs the "x-ms-"
    // headers.
    AzUrl source = BuildUrl(sourcePath_, credentials);
    SetHeader("x-ms-copy-source", std::move(source.url), std::move(source.logUrl));
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AzCopyBlobRequest::OnResponse(HttpServerResponse& reply) {
    response = AzCopyBlobResponse(reply);
    return true;
}

// ---- Delete

HttpRequest AzDeleteBlobRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_DELETE, credentials);
}

bool AzDeleteBlobRequest::OnResponse(HttpServerResponse& reply) {
    response = AzResponse(reply);
    return true;
}

// ---- Metadata write

AzSetBlobMetadataResponse::AzSetBlobMetadataResponse(const HttpServerResponse& reply) : AzResponse(reply) {
    if (IsError()) return;
    etag = AzReplyETag(reply);
    lastModified = AzReplyLastModified(reply);
}

AzSetBlobMetadataRequest::AzSetBlobMetadataRequest(std::string path, const CloudMetaMap& metadata, int64_t time)
    : AzRequest(std::move(path)) {
    // This parameter makes the PUT a metadata write; without it the same path and verb would mean
    // the blob's contents. The service replaces the whole set, so the map must also hold the pairs
    // that are to stay.
    AddQueryParam("comp", "metadata");
    AzSetMetadataHeaders(*this, metadata);
    if (time != -1) SetHeader("If-Unmodified-Since", AzHttpTime(time));
}

HttpRequest AzSetBlobMetadataRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AzSetBlobMetadataRequest::OnResponse(HttpServerResponse& reply) {
    response = AzSetBlobMetadataResponse(reply);
    return true;
}

// ---- Block write

AzPutBlockRequest::AzPutBlockRequest(std::string path, const ByteVector& blockId, ByteVector data)
    : AzRequest(std::move(path)), blockId_(blockId), data_(std::move(data)) {
    // The service wants all block ids of one blob to have the same length, which the caller has to
    // ensure. blockId_ keeps the raw bytes for the record that OnResponse fills.
    AddQueryParam("blockid", Base64Encode(blockId_));
    AddQueryParam("comp", "block");
}

HttpRequest AzPutBlockRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_PUT, data_.data(), data_.size(), credentials);
}

bool AzPutBlockRequest::OnResponse(HttpServerResponse& reply) {
    response = AzPutBlockResponse(reply);
    // Filled here and not by the response's constructor, because the id and size are known only to
    // the request. After an error the record stays empty.
    if (!response.IsError()) {
        response.block.id = blockId_;
        response.block.contentMd5 = AzReplyContentMd5(reply);
        response.block.size = data_.size();
    }
    return true;
}

// ---- Block list read

AzGetBlockListResponse::AzGetBlockListResponse(const HttpServerResponse& reply) : AzResponse(reply) {
    if (IsError()) return;
    const S3ReplyDocument document(reply, "BlockList");
    if (document.Root() == nullptr) {
        document.Fail(*this, "BlockList");
        return;
    }
    // The second list is read only if the first was good. On failure both are cleared, so that the
    // records before the faulty one are not taken for a complete list.
    if (!AzReadBlocks(CloudXmlChild(document.Root(), "CommittedBlocks"), committed) ||
        !AzReadBlocks(CloudXmlChild(document.Root(), "UncommittedBlocks"), uncommitted)) {
        committed.clear();
        uncommitted.clear();
        document.Fail(*this, "the Name or Size of a Block");
    }
}

AzGetBlockListRequest::AzGetBlockListRequest(std::string path, AzBlockListType type) : AzRequest(std::move(path)) {
    // Indexed by AzBlockListType, so the order must follow its values: AZ_BLOCK_LIST_UNCOMMITTED
    // is 2 and gives "uncommitted".
    static constexpr const char* kTypes[] = {"all", "committed", "uncommitted"};
    AddQueryParam("comp", "blocklist");
    // A value outside 0 to 2 falls back to "all" and does not index past the array.
    AddQueryParam("blocklisttype", type >= 0 && type <= 2 ? kTypes[type] : kTypes[0]);
}

HttpRequest AzGetBlockListRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AzGetBlockListRequest::OnResponse(HttpServerResponse& reply) {
    response = AzGetBlockListResponse(reply);
    return true;
}

// ---- Block list write

AzPutBlockListResponse::AzPutBlockListResponse(const HttpServerResponse& reply) : AzResponse(reply) {
    if (IsError()) return;
    etag = AzReplyETag(reply);
    lastModified = AzReplyLastModified(reply);
}

AzPutBlockListRequest::AzPutBlockListRequest(std::string path, AzBlockList blocks)
    : AzRequest(std::move(path)), blocks_(std::move(blocks)) {
    // The same parameter as for reading the list; the PUT verb makes it a write.
    AddQueryParam("comp", "blocklist");
}

std::string AzPutBlockListRequest::MakeBody() const {
    // Committing an empty list is valid and leaves a blob of length zero.
    if (blocks_.empty()) return "<BlockList/>\n";
    std::string body = "<BlockList>\n";
    for (const AzBlockRecord& block : blocks_) {
        // Base64 needs no XML escapes.
        body += "\t<Latest>";
        // The ids must be encoded as in AzPutBlockRequest, or the service would not find the
        // blocks. The bytes 1, 2, 3 give "AQID". "Latest" takes the uncommitted block of that id
        // if there is one, else the committed one.
        body += Base64Encode(block.id);
        body += "</Latest>\n";
    }
    body += "</BlockList>\n";
    return body;
}

HttpRequest AzPutBlockListRequest::BuildHttpRequest(const AzCredentials& credentials) {
    // The text has to live until MakeHttpRequest has copied it, hence the named local.
    const std::string body = MakeBody();
    return MakeHttpRequest(HTTP_PUT, reinterpret_cast<const uint8_t*>(body.data()), body.size(), credentials);
}

bool AzPutBlockListRequest::OnResponse(HttpServerResponse& reply) {
    response = AzPutBlockListResponse(reply);
    return true;
}

// ---- Container

AzCreateContainerRequest::AzCreateContainerRequest() : AzRequest(std::string()) {
    // With the empty path the URL ends at the container, and this parameter tells the service that
    // the container itself is meant.
    AddQueryParam("restype", "container");
}

HttpRequest AzCreateContainerRequest::BuildHttpRequest(const AzCredentials& credentials) {
    AzReportNoContainer(credentials, QS_ASSERT_SOURCE("cloud/azure/requests/AzCreateContainerRequest"), __LINE__);
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AzCreateContainerRequest::OnResponse(HttpServerResponse& reply) {
    response = AzResponse(reply);
    return true;
}

AzDeleteContainerRequest::AzDeleteContainerRequest() : AzRequest(std::string()) {
    AddQueryParam("restype", "container");
}

HttpRequest AzDeleteContainerRequest::BuildHttpRequest(const AzCredentials& credentials) {
    AzReportNoContainer(credentials, QS_ASSERT_SOURCE("cloud/azure/requests/AzDeleteContainerRequest"), __LINE__);
    return MakeHttpRequest(HTTP_DELETE, credentials);
}

bool AzDeleteContainerRequest::OnResponse(HttpServerResponse& reply) {
    response = AzResponse(reply);
    return true;
}

AzGetContainerPropertiesResponse::AzGetContainerPropertiesResponse(const HttpServerResponse& reply)
    : AzResponse(reply) {
    if (IsError()) return;
    server = reply.GetHeader("Server");
    version = reply.GetHeader("x-ms-version");
    etag = AzReplyETag(reply);
    lastModified = AzReplyLastModified(reply);
}

AzGetContainerPropertiesRequest::AzGetContainerPropertiesRequest(std::string path) : AzRequest(std::move(path)) {
    AddQueryParam("restype", "container");
}

HttpRequest AzGetContainerPropertiesRequest::BuildHttpRequest(const AzCredentials& credentials) {
    // Unlike creating and deleting, this does not report credentials without a container.
    return MakeHttpRequest(HTTP_HEAD, credentials);
}

bool AzGetContainerPropertiesRequest::OnResponse(HttpServerResponse& reply) {
    response = AzGetContainerPropertiesResponse(reply);
    return true;
}
