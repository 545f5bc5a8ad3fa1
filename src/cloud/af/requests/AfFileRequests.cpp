/*
 * Builds the Azure Files requests for single files, directories and shares, and reads their
 * replies into typed fields. Constructors fix the parameters and headers that do not depend on
 * credentials; BuildHttpRequest then picks the method and can run again for a repeated attempt.
 * OnResponse replaces the whole embedded response and returns true, so nothing of an earlier
 * attempt survives and no Reset is needed. Response constructors stop at an error reply, which
 * leaves the fields after that check at their defaults. Attribute sets pass through one name table
 * in both directions.
 */
#include "cloud/af/requests/AfFileRequests.h"

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "fs/util/FileInfo.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

// In the order a set is written; "Directory" is the directory form's own.
struct AfAttributeName {
    int32_t bit;
    const char* name;
};
// The directory bit has no entry: when a set is written, the caller's directory flag decides about
// that name, and 0x10 in the bits adds nothing.
constexpr AfAttributeName kAfAttributeNames[] = {
    {AF_ATTR_READONLY, "ReadOnly"},
    {AF_ATTR_HIDDEN, "Hidden"},
    {AF_ATTR_SYSTEM, "System"},
    {AF_ATTR_NONE, "None"},
    {AF_ATTR_ARCHIVE, "Archive"},
    {AF_ATTR_TEMPORARY, "Temporary"},
    {AF_ATTR_OFFLINE, "Offline"},
    {AF_ATTR_NOT_CONTENT_INDEXED, "NotContentIndexed"},
    {AF_ATTR_NO_SCRUB_DATA, "NoScrubData"},
};
constexpr char kAfDirectoryName[] = "Directory";

bool AfIsDirectory(int kind) { return kind == FT_DIRECTORY; }

// The file form is the absence of this parameter, so a wrong kind addresses the other type of
// item.
void AfAddDirectoryForm(AfRequest& request, int kind) {
    if (AfIsDirectory(kind)) request.AddQueryParam("restype", "directory");
}

// The header carries the tag in double quotes; it is kept without them.
std::string AfReplyETag(const HttpServerResponse& reply) { return Trim(reply.GetHeader("ETag"), "\""); }

// An ISO time with up to seven fraction digits; -1 when absent or unreadable.
int64_t AfReplyIsoTime(const HttpServerResponse& reply, std::string_view name) {
    const std::string& text = reply.GetHeader(name);
    return text.empty() ? -1 : Timestamp::Parse(text, kTimestampIso8601).seconds;
}

// A missing header, an unreadable number and a real 0 all give 0, so callers cannot tell them
// apart.
uint64_t AfReplyNumber(const HttpServerResponse& reply, std::string_view name) {
    const std::string& text = reply.GetHeader(name);
    uint64_t value = 0;
    if (text.empty() || ParseUInt64(text.c_str(), &value) != kNumberParseOk) return 0;
    return value;
}

// Turns a reply the service sent as a success into an error. The HTTP status stays as received;
// only code and message are set.
void AfFailReply(CloudResponse& response, std::string message) {
    response.error.code = SE_FS_CLOUD_ERROR;
    response.error.message = std::move(message);
}

// Share requests have an empty path, so only the credentials' container names the share. The
// caller passes its own unit and line so that the report points there.
void AfReportNoShare(const AfCredentials& credentials, const char* unit, int line) {
    if (credentials.container.empty()) ReportAssertFailure(unit, line, kAssertCode);
}

}  // namespace

std::string AfAttributesText(int32_t attributes, bool directory) {
    std::string text;
    for (const AfAttributeName& entry : kAfAttributeNames)
        if ((attributes & entry.bit) != 0) text.append(entry.name).append(" | ");
    // A directory always gets its name, even beside others, while "None" is added only for a file
    // with no name so far. One of the two branches therefore guarantees text for the cut below.
    if (directory) text.append(kAfDirectoryName).append(" | ");
    else if (text.empty()) text.append("None | ");
    // Removes the last " | ", three characters: 0x21 for a file gives "ReadOnly | Archive | " and
    // then "ReadOnly | Archive". Without the guarantee above, the subtraction would wrap on an
    // empty text.
    text.resize(text.size() - 3);
    return text;
}

// "ReadOnly | Directory" gives 0x1 | 0x10 = 0x11. The two directions are not exact inverses: a
// file's 0 is written as "None", which reads back as 0x80.
int32_t AfParseAttributes(std::string_view text) {
    int32_t bits = 0;
    for (const std::string& piece : SplitStringByChar(text, '|', true)) {
        const std::string name = Trim(piece, " ");
        if (name == kAfDirectoryName) {
            bits |= AF_ATTR_DIRECTORY;
            continue;
        }
        for (const AfAttributeName& entry : kAfAttributeNames)
            if (name == entry.name) bits |= entry.bit;
    }
    return bits;
}

// ---- Copy

AfCopyFileResponse::AfCopyFileResponse(const HttpServerResponse& reply) : AfResponse(reply) {
    if (IsError()) return;
    etag = AfReplyETag(reply);
    const std::string& modified = reply.GetHeader("Last-Modified");
    // Last-Modified comes in the HTTP date form, unlike the ISO times of the x-ms-file headers, so
    // it needs its own format.
    lastModified = modified.empty() ? -1 : Timestamp::Parse(modified, kTimestampHttp).seconds;
    // The caller takes a reply without error for a completed copy.
    const std::string& status = reply.GetHeader("x-ms-copy-status");
    // The tag and time read above stay filled when the status fails the reply; a caller has to
    // check the error before using them.
    if (status != "success")
        AfFailReply(*this, status.empty() ? std::string("The copy reply has no copy status")
                                          : "The copy did not complete (status " + status + ")");
}

AfCopyFileRequest::AfCopyFileRequest(std::string path, std::string sourcePath)
    : AfRequest(std::move(path)), sourcePath_(std::move(sourcePath)) {}

HttpRequest AfCopyFileRequest::BuildHttpRequest(const AfCredentials& credentials) {
    // The source's URL depends on the credentials, which are known only at build time, so this
    // header cannot be set in the constructor.
    AzUrl source = BuildUrl(sourcePath_, credentials);
    SetHeader("x-ms-copy-source", std::move(source.url), std::move(source.logUrl));
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AfCopyFileRequest::OnResponse(HttpServerResponse& reply) {
    response = AfCopyFileResponse(reply);
    return true;
}

// ---- Create

AfCreateFileResponse::AfCreateFileResponse(const HttpServerResponse& reply) : AfResponse(reply) {
    if (IsError()) return;
    lastWriteTime = AfReplyIsoTime(reply, "x-ms-file-last-write-time");
    creationTime = AfReplyIsoTime(reply, "x-ms-file-creation-time");
}

AfCreateFileRequest::AfCreateFileRequest(std::string path, int kind, uint64_t size, int64_t lastWriteTime,
                                         int64_t creationTime)
    : AfRequest(std::move(path)) {
    AfAddDirectoryForm(*this, kind);
    // Only a file announces a length and a type; the size given for a directory is ignored.
    if (!AfIsDirectory(kind)) {
        SetSizeHeader("x-ms-content-length", size);
        SetHeader("x-ms-type", "file");
    }
    // Here -1 becomes "now", whereas the request that sets properties turns -1 into "preserve".
    SetTimeHeader("x-ms-file-last-write-time", lastWriteTime);
    SetTimeHeader("x-ms-file-creation-time", creationTime);
    SetHeader("x-ms-file-permission", "inherit");
    SetHeader("x-ms-file-attributes", "None");
}

HttpRequest AfCreateFileRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AfCreateFileRequest::OnResponse(HttpServerResponse& reply) {
    response = AfCreateFileResponse(reply);
    return true;
}

// ---- Share

AfCreateShareRequest::AfCreateShareRequest() : AfRequest(std::string()) { AddQueryParam("restype", "share"); }

HttpRequest AfCreateShareRequest::BuildHttpRequest(const AfCredentials& credentials) {
    AfReportNoShare(credentials, QS_ASSERT_SOURCE("cloud/af/requests/AfCreateShareRequest"), __LINE__);
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AfCreateShareRequest::OnResponse(HttpServerResponse& reply) {
    response = AfResponse(reply);
    return true;
}

AfDeleteShareRequest::AfDeleteShareRequest() : AfRequest(std::string()) { AddQueryParam("restype", "share"); }

HttpRequest AfDeleteShareRequest::BuildHttpRequest(const AfCredentials& credentials) {
    AfReportNoShare(credentials, QS_ASSERT_SOURCE("cloud/af/requests/AfDeleteShareRequest"), __LINE__);
    return MakeHttpRequest(HTTP_DELETE, credentials);
}

bool AfDeleteShareRequest::OnResponse(HttpServerResponse& reply) {
    response = AfResponse(reply);
    return true;
}

// ---- Delete

AfDeleteFileRequest::AfDeleteFileRequest(std::string path, int kind) : AfRequest(std::move(path)) {
    // Without the directory form the service would look for a file at this path.
    AfAddDirectoryForm(*this, kind);
}

HttpRequest AfDeleteFileRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_DELETE, credentials);
}

bool AfDeleteFileRequest::OnResponse(HttpServerResponse& reply) {
    response = AfResponse(reply);
    return true;
}

// ---- Properties

AfGetFilePropertiesResponse::AfGetFilePropertiesResponse(const HttpServerResponse& reply)
    : AfResponse(reply), contentLength(reply.contentLength) {
    // The content length is already taken at this point. A HEAD reply has no body, so for a file
    // that number is its size and not a count of bytes received.
    if (IsError()) return;
    fileId = AfReplyNumber(reply, "x-ms-file-id");
    parentId = AfReplyNumber(reply, "x-ms-file-parent-id");
    // AfFolderHandle takes these bits, clears the read-only one and writes the rest back, so a
    // name missing from the table would be lost on that way.
    attributes = AfParseAttributes(reply.GetHeader("x-ms-file-attributes"));
    lastWriteTime = AfReplyIsoTime(reply, "x-ms-file-last-write-time");
    creationTime = AfReplyIsoTime(reply, "x-ms-file-creation-time");
    etag = AfReplyETag(reply);
}

AfGetFilePropertiesRequest::AfGetFilePropertiesRequest(std::string path, int kind) : AfRequest(std::move(path)) {
    AfAddDirectoryForm(*this, kind);
}

HttpRequest AfGetFilePropertiesRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_HEAD, credentials);
}

bool AfGetFilePropertiesRequest::OnResponse(HttpServerResponse& reply) {
    response = AfGetFilePropertiesResponse(reply);
    return true;
}

// ---- Read

AfGetFileResponse::AfGetFileResponse(const HttpServerResponse& reply) : AfResponse(reply) {
    if (IsError()) return;
    lastWriteTime = AfReplyIsoTime(reply, "x-ms-file-last-write-time");
    creationTime = AfReplyIsoTime(reply, "x-ms-file-creation-time");
}

AfGetFileRequest::AfGetFileRequest(std::string path, uint64_t offset, uint64_t length) : AfRequest(std::move(path)) {
    // The range lives in the base's fields rather than in a header set here; the base puts it into
    // the request when it is built.
    rangeOffset_ = offset;
    rangeLength_ = length;
}

HttpRequest AfGetFileRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AfGetFileRequest::OnResponse(HttpServerResponse& reply) {
    response = AfGetFileResponse(reply);
    // The body is moved in after the assignment, which would otherwise overwrite it, and outside
    // the error check, so an error's body is kept too. The reply's own body is given up.
    response.data = std::move(reply.body);
    return true;
}

// ---- Write a range

AfPutRangeRequest::AfPutRangeRequest(std::string path, uint64_t offset, ByteVector data)
    : AfRequest(std::move(path)), data_(std::move(data)) {
    // The member is tested, not the parameter, whose bytes have been moved away by now. After the
    // report construction goes on.
    if (data_.empty()) ReportAssertFailure(QS_ASSERT_SOURCE("cloud/af/requests/AfPutRangeRequest"), __LINE__,
                                           kAssertCode);
    AddQueryParam("comp", "range");
    SetHeader("x-ms-write", "update");
    rangeOffset_ = offset;
    // The length comes from the stored bytes, so the range and the body cannot disagree.
    rangeLength_ = data_.size();
}

HttpRequest AfPutRangeRequest::BuildHttpRequest(const AfCredentials& credentials) {
    // The bytes are copied into the HTTP request and data_ stays whole, so a repeated attempt can
    // send them again.
    return MakeHttpRequest(HTTP_PUT, data_.data(), data_.size(), credentials);
}

bool AfPutRangeRequest::OnResponse(HttpServerResponse& reply) {
    response = AfResponse(reply);
    return true;
}

// ---- Properties written

AfSetFilePropertiesRequest::AfSetFilePropertiesRequest(std::string path, int kind, int64_t size,
                                                       int64_t lastWriteTime, int64_t creationTime,
                                                       int32_t attributes)
    : AfRequest(std::move(path)) {
    AddQueryParam("comp", "properties");
    const bool directory = AfIsDirectory(kind);
    AfAddDirectoryForm(*this, kind);
    // The -1 has to be caught before the cast, which would make it 18446744073709551615. A size of
    // 0 passes and is sent as a length.
    if (!directory && size != -1) SetSizeHeader("x-ms-content-length", static_cast<uint64_t>(size));
    // SetTimeHeader would write "now" for -1 and so change the time, which is why -1 is handled
    // before it is called.
    if (lastWriteTime == -1) SetHeader("x-ms-file-last-write-time", "preserve");
    else SetTimeHeader("x-ms-file-last-write-time", lastWriteTime);
    if (creationTime == -1) SetHeader("x-ms-file-creation-time", "preserve");
    else SetTimeHeader("x-ms-file-creation-time", creationTime);
    SetHeader("x-ms-file-permission", "preserve");
    // Only -1 keeps the present set. 0 is a real value and is written as "None" for a file or
    // "Directory" for a directory.
    SetHeader("x-ms-file-attributes", attributes == -1 ? std::string("preserve") : AfAttributesText(attributes, directory));
}

HttpRequest AfSetFilePropertiesRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_PUT, credentials);
}

bool AfSetFilePropertiesRequest::OnResponse(HttpServerResponse& reply) {
    response = AfResponse(reply);
    return true;
}

// ---- Valid ranges

AfListRangesResponse::AfListRangesResponse(const HttpServerResponse& reply) : AfResponse(reply) {
    if (IsError()) return;
    // The reply's body is XML with "Ranges" as its root; the S3 reply reader serves here as well.
    const S3ReplyDocument document(reply, "Ranges");
    if (document.Root() == nullptr) {
        document.Fail(*this, "Ranges");
        return;
    }
    for (const CloudXmlNode* range = CloudXmlChild(document.Root(), "Range"); range;
         range = CloudXmlNextSibling(range)) {
        std::string startText, endText;
        uint64_t start = 0, end = 0;
        // The order matters: each number is parsed only after both texts were found, and the ends
        // are compared only once both are numbers.
        if (!CloudXmlChildText(range, "Start", &startText) || !CloudXmlChildText(range, "End", &endText) ||
            ParseUInt64(startText.c_str(), &start) != kNumberParseOk ||
            ParseUInt64(endText.c_str(), &end) != kNumberParseOk || end < start) {
            // Ranges read so far are dropped, so that a partial list cannot pass for the file's
            // valid data.
            ranges.clear();
            document.Fail(*this, "the Start and End of a Range");
            return;
        }
        // End is the last byte and belongs to the range: Start 0 and End 511 give length 512,
        // equal ends give 1. The check above keeps the subtraction from wrapping.
        ranges.push_back(AfRange{start, end - start + 1});
    }
}

AfListRangesRequest::AfListRangesRequest(std::string path, uint64_t offset, uint64_t length)
    : AfRequest(std::move(path)) {
    AddQueryParam("comp", "rangelist");
    rangeOffset_ = offset;
    rangeLength_ = length;
}

HttpRequest AfListRangesRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AfListRangesRequest::OnResponse(HttpServerResponse& reply) {
    // A document that cannot be read also ends the exchange: the error is in the response, and
    // true only means that nothing more is to be sent.
    response = AfListRangesResponse(reply);
    return true;
}
