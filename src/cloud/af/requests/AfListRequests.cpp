#include "cloud/af/requests/AfListRequests.h"

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "fs/util/FileInfo.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"

namespace {

constexpr char kMarkerParam[] = "marker";

// The service's own page size (limit) is not sent, as -1.
void AfAddPageSize(AfRequest& request, int32_t pageSize, int32_t limit, const char* unit, int line) {
    if (pageSize != -1 && (pageSize < 1 || pageSize > limit)) AssertFailed(unit, line, kAssertCode);
    if (pageSize >= 1 && pageSize < limit) request.AddQueryParam("maxresults", std::to_string(pageSize));
}

// One page read (page: failed when the document was none): an error
// replaces everything gathered; else the items are appended and, when
// gathering every page, the next marker is added for the next send (false).
// pageMarker: the marker the page was asked with.
template <class Response, class Item>
bool AfTakePage(AfRequest& request, Response& response, Response& page, std::vector<Item>& items,
                std::vector<Item> Response::*gathered, std::string next, int32_t pageSize, std::string& pageMarker) {
    // A marker that does not move would list the same page for ever.
    if (!page.IsError() && !next.empty() && next == pageMarker) {
        page.error.code = SE_FS_CLOUD_ERROR;
        page.error.message = "The listing's next marker repeats the one it was asked with";
    }
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    response.error = page.error;
    response.providerError = page.providerError;
    for (Item& item : items) (response.*gathered).push_back(std::move(item));
    if (next.empty()) return true;
    response.nextMarker = next;
    if (pageSize != -1) return true;
    pageMarker = next;
    request.AddQueryParam(kMarkerParam, std::move(next));
    return false;
}

// Back to where the caller asked to start: the caller's own marker stays,
// and a request that never moved past it is sent as it was.
void AfRestartListing(AfRequest& request, const std::string& marker, std::string& pageMarker) {
    if (pageMarker == marker) return;
    request.RemoveQueryParam(kMarkerParam);
    if (!marker.empty()) request.AddQueryParam(kMarkerParam, marker);
    pageMarker = marker;
}

// The root "EnumerationResults" and its "NextMarker" (which must be there,
// possibly empty); null with the page failed otherwise.
const CloudXmlNode* AfListRoot(const S3ReplyDocument& document, CloudResponse& page, std::string* next) {
    const CloudXmlNode* root = document.Root();
    if (root == nullptr) {
        document.Fail(page, "EnumerationResults");
        return nullptr;
    }
    if (!CloudXmlChildText(root, "NextMarker", next)) {
        document.Fail(page, "NextMarker");
        return nullptr;
    }
    return root;
}

// One "File" or "Directory"; false when it lacks "Name" or its
// "Content-Length" is no number.
bool AfReadEntry(const CloudXmlNode* element, AfListEntry* entry) {
    entry->kind = CloudXmlLocalName(element) == "Directory" ? FT_DIRECTORY : FT_FILE;
    if (!CloudXmlChildText(element, "Name", &entry->name)) return false;
    std::string length;
    const CloudXmlNode* properties = CloudXmlChild(element, "Properties");
    if (properties == nullptr || !CloudXmlChildText(properties, "Content-Length", &length)) return true;
    return !length.empty() && ParseUInt64(length.c_str(), &entry->size) == kNumberParseOk;
}

}  // namespace

// ---- Files

AfListFilesRequest::AfListFilesRequest(std::string directory, std::string prefix, int32_t pageSize,
                                       std::string marker)
    : AfRequest(std::move(directory)), pageSize_(pageSize), marker_(std::move(marker)), pageMarker_(marker_) {
    // Listing replies are long: the HTTP log leaves them out.
    httpLog_ = false;
    AfAddPageSize(*this, pageSize, 5000, QS_ASSERT_SOURCE("cloud/af/requests/AfListFilesRequest"), __LINE__);
    if (!prefix.empty()) AddQueryParam("prefix", std::move(prefix));
    if (!marker_.empty()) AddQueryParam(kMarkerParam, marker_);
    AddQueryParam("restype", "directory");
    AddQueryParam("comp", "list");
}

HttpRequest AfListFilesRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AfListFilesRequest::OnResponse(HttpServerResponse& reply) {
    AfListFilesResponse page(reply);
    if (page.IsError()) {
        // The pages gathered before go with it.
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "EnumerationResults");
    std::string next;
    std::vector<AfListEntry> entries;
    if (const CloudXmlNode* root = AfListRoot(document, page, &next)) {
        if (const CloudXmlNode* list = CloudXmlChild(root, "Entries")) {
            for (const CloudXmlNode* child = list->first_node(); child; child = child->next_sibling()) {
                if (child->type() != rapidxml::node_element) continue;
                AfListEntry entry;
                if (!AfReadEntry(child, &entry)) {
                    document.Fail(page, "the Name or Content-Length of an entry");
                    break;
                }
                entries.push_back(std::move(entry));
            }
        }
    }
    return AfTakePage(*this, response, page, entries, &AfListFilesResponse::entries, std::move(next), pageSize_,
                      pageMarker_);
}

void AfListFilesRequest::Reset() {
    response = AfListFilesResponse();
    AfRestartListing(*this, marker_, pageMarker_);
}

// ---- Shares

AfListSharesRequest::AfListSharesRequest(std::string prefix, int32_t pageSize, std::string marker, int include)
    : AfRequest(std::string()), pageSize_(pageSize), marker_(std::move(marker)), pageMarker_(marker_) {
    AfAddPageSize(*this, pageSize, 1000, QS_ASSERT_SOURCE("cloud/af/requests/AfListSharesRequest"), __LINE__);
    if (!prefix.empty()) AddQueryParam("prefix", std::move(prefix));
    if (!marker_.empty()) AddQueryParam(kMarkerParam, marker_);
    if (include != 0) {
        std::string names;
        if (include & AF_LIST_SHARES_METADATA) names += ",metadata";
        if (include & AF_LIST_SHARES_SNAPSHOTS) names += ",snapshots";
        if (include & AF_LIST_SHARES_DELETED) names += ",deleted";
        if (!names.empty()) AddQueryParam("include", names.substr(1));
    }
    AddQueryParam("comp", "list");
}

HttpRequest AfListSharesRequest::BuildHttpRequest(const AfCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AfListSharesRequest::OnResponse(HttpServerResponse& reply) {
    AfListSharesResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "EnumerationResults");
    std::string next;
    std::vector<std::string> names;
    if (const CloudXmlNode* root = AfListRoot(document, page, &next)) {
        if (const CloudXmlNode* shares = CloudXmlChild(root, "Shares")) {
            for (const CloudXmlNode* share = CloudXmlChild(shares, "Share"); share;
                 share = CloudXmlNextSibling(share)) {
                std::string name;
                if (!CloudXmlChildText(share, "Name", &name)) {
                    document.Fail(page, "the Name of a Share");
                    break;
                }
                names.push_back(std::move(name));
            }
        }
    }
    return AfTakePage(*this, response, page, names, &AfListSharesResponse::names, std::move(next), pageSize_,
                      pageMarker_);
}

void AfListSharesRequest::Reset() {
    response = AfListSharesResponse();
    AfRestartListing(*this, marker_, pageMarker_);
}
