/*
 * Lists the blobs of a container or the containers of an account from the service's XML replies.
 * Each reply is parsed into a page of its own; AzTakePage then appends it to the response, or lets
 * an error replace what was gathered, and decides whether to send again. With maxResults -1 the
 * next markers are followed until none comes; otherwise one page is read and the caller gets the
 * marker. Gathered items and marker parameters stay in the request, so Reset has to come before a
 * repeated attempt.
 */
#include "cloud/azure/requests/AzListRequests.h"

#include "cloud/s3/requests/S3ReplyDocument.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

// -1 asks for all pages. 0 and values above 1000 do not fit, and the constructors assert on them.
bool AzListPageSizeFits(int32_t maxResults) { return maxResults == -1 || (maxResults >= 1 && maxResults <= 1000); }

// 1000 is the service's own page size: not sent, as -1.
void AzAddPageSize(AzRequest& request, int32_t maxResults) {
    if (maxResults >= 1 && maxResults <= 999) request.AddQueryParam("maxresults", std::to_string(maxResults));
}

// Bit n selects kNames[n], so the order of the names is bound to the flag values: 5, the bits 0
// and 2, gives "copy,deleted". Higher bits add nothing.
std::string AzBlobsIncludeValue(int include) {
    static constexpr const char* kNames[] = {"copy", "metadata", "deleted", "uncommittedblobs", "snapshots"};
    std::string value;
    for (int bit = 0; bit < 5; ++bit) {
        if ((include & (1 << bit)) == 0) continue;
        if (!value.empty()) value += ',';
        value += kNames[bit];
    }
    return value;
}

// The elements of a listing use the same time format as the Last-Modified header, so times from
// both can be compared.
int64_t AzListTime(const std::string& text) { return Timestamp::Parse(text, kTimestampHttp).seconds; }

// ETag and Last-Modified of a "Properties" element, when present.
void AzReadProperties(const CloudXmlNode* properties, std::string* etag, int64_t* lastModified) {
    std::string text;
    // The listing spells this element "Etag", unlike the "ETag" header. A missing element leaves
    // the output as the caller set it.
    if (CloudXmlChildText(properties, "Etag", &text)) *etag = Trim(text, "\"");
    if (CloudXmlChildText(properties, "Last-Modified", &text)) *lastModified = AzListTime(text);
}

// The pairs of a "Metadata" element: each child element's name and text.
std::shared_ptr<const AzMetadataPairs> AzReadMetadata(const CloudXmlNode* metadata) {
    // An empty "Metadata" element gives an empty list, not null. AzReadBlob leaves the item's
    // metadata untouched when there is no such element.
    auto pairs = std::make_shared<AzMetadataPairs>();
    // Other nodes, such as text between the elements, are no pairs and are skipped.
    for (const CloudXmlNode* child = metadata->first_node(); child; child = child->next_sibling())
        if (child->type() == rapidxml::node_element)
            pairs->emplace_back(std::string(CloudXmlLocalName(child)), CloudXmlText(child));
    return pairs;
}

// One "Blob"; false when it lacks "Name", "Properties" or "Content-Length".
bool AzReadBlob(const CloudXmlNode* blob, AzBlobItem* item) {
    const CloudXmlNode* properties = CloudXmlChild(blob, "Properties");
    std::string length;
    // A false return may leave the name already set, so the caller must drop the item.
    if (!CloudXmlChildText(blob, "Name", &item->name) || properties == nullptr ||
        !CloudXmlChildText(properties, "Content-Length", &length))
        return false;
    AzReadProperties(properties, &item->etag, &item->lastModified);
    ParseUInt64(length.c_str(), &item->size);
    if (const CloudXmlNode* metadata = CloudXmlChild(blob, "Metadata")) item->metadata = AzReadMetadata(metadata);
    return true;
}

// The listing document of a good reply; null (the response failed) when
// the reply is none.
const CloudXmlNode* AzListRoot(const S3ReplyDocument& document, CloudResponse& response) {
    // Fail marks the response as an error. The callers go on with a null root, skip the parsing
    // and leave it to AzTakePage to end the listing.
    if (document.Root() == nullptr) document.Fail(response, "EnumerationResults");
    return document.Root();
}

constexpr char kAzMarkerParam[] = "marker";

// One page read (page: its CloudResponse part, failed when the document
// was none): an error replaces everything gathered; else the items are
// appended and, when gathering every page, the next marker is added for the
// next send (false). pageMarker: the marker the page was asked with.
template <class Response, class Item>
bool AzTakePage(AzRequest& request, Response& response, Response& page, std::vector<Item>& items, std::string next,
                int32_t maxResults, std::string& pageMarker) {
    // A marker that does not move would list the same page for ever.
    if (!page.IsError() && !next.empty() && next == pageMarker) {
        // pageMarker starts as the caller's own marker, so a first page that returns that marker
        // is caught too.
        page.error.code = SE_FS_CLOUD_ERROR;
        page.error.message = "The listing's next marker repeats the one it was asked with";
    }
    if (page.IsError()) {
        // Items parsed from this page are dropped along with the earlier pages, and true ends the
        // exchange.
        response = std::move(page);
        return true;
    }
    // Merged field by field: assigning the whole page would lose the items of the pages before it.
    response.error = page.error;
    response.providerError = page.providerError;
    for (Item& item : items) response.items.push_back(std::move(item));
    if (next.empty()) return true;
    response.nextMarker = next;
    // With a page limit the caller gets this one page and can continue from nextMarker.
    if (maxResults != -1) return true;
    // Stored before next is moved into the parameter. An older marker pair may remain in the
    // query; the URL carries the one added last.
    pageMarker = next;
    request.AddQueryParam(kAzMarkerParam, std::move(next));
    return false;
}

}  // namespace

// ---- Blobs

AzListBlobsRequest::AzListBlobsRequest(std::string prefix, int32_t maxResults, std::string delimiter,
                                       std::string marker, int include)
    : AzRequest(std::string()),
      maxResults_(maxResults),
      delimiter_(std::move(delimiter)),
      marker_(std::move(marker)),
      pageMarker_(marker_) {
    if (!AzListPageSizeFits(maxResults))
        AssertFailed(QS_ASSERT_SOURCE("cloud/azure/requests/AzListBlobsRequest"), __LINE__, kAssertCode);
    // Listing replies are long: the HTTP log leaves them out.
    httpLog_ = false;
    AzAddPageSize(*this, maxResults);
    AddQueryParam("prefix", std::move(prefix));
    // The delimiter and marker arguments were moved into the members by the initializer list, so
    // from here on only the members hold them.
    if (!delimiter_.empty()) AddQueryParam("delimiter", delimiter_);
    if (!marker_.empty()) AddQueryParam(kAzMarkerParam, marker_);
    if (include != 0) AddQueryParam("include", AzBlobsIncludeValue(include));
    // Together with comp=list this lists the container's blobs. Without restype the service would
    // list the account's containers, as AzListContainersRequest does.
    AddQueryParam("restype", "container");
    AddQueryParam("comp", "list");
}

HttpRequest AzListBlobsRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AzListBlobsRequest::OnResponse(HttpServerResponse& reply) {
    AzListBlobsResponse page(reply);
    if (page.IsError()) {
        // The pages gathered before go with it.
        response = std::move(page);
        return true;
    }
    // The nodes used below belong to this document, so it has to outlive the loops.
    const S3ReplyDocument document(reply, "EnumerationResults");
    const CloudXmlNode* root = AzListRoot(document, page);
    std::vector<AzBlobItem> items;
    std::string next;
    if (root != nullptr) {
        // A missing element leaves next empty, which AzTakePage takes as the last page.
        CloudXmlChildText(root, "NextMarker", &next);
        if (const CloudXmlNode* blobs = CloudXmlChild(root, "Blobs")) {
            // Within a page all blobs are added before the folders, whatever their order in the
            // document.
            for (const CloudXmlNode* blob = CloudXmlChild(blobs, "Blob"); blob; blob = CloudXmlNextSibling(blob)) {
                AzBlobItem item;
                if (!AzReadBlob(blob, &item)) {
                    document.Fail(page, "the Name, Properties or Content-Length of a Blob");
                    break;
                }
                items.push_back(std::move(item));
            }
            // The error test skips the folders after a faulty blob, so the first failure's message
            // is kept.
            for (const CloudXmlNode* folder = CloudXmlChild(blobs, "BlobPrefix"); folder && !page.IsError();
                 folder = CloudXmlNextSibling(folder)) {
                AzBlobItem item;
                item.prefix = true;
                if (!CloudXmlChildText(folder, "Name", &item.name)) {
                    document.Fail(page, "the Name of a BlobPrefix");
                    break;
                }
                // A folder's name arrives with the delimiter at its end: with "/" the name
                // "photos/" is kept as "photos". Only one delimiter is cut off.
                if (!delimiter_.empty() && EndsWith(item.name, delimiter_))
                    item.name.resize(item.name.size() - delimiter_.size());
                items.push_back(std::move(item));
            }
        }
    }
    return AzTakePage(*this, response, page, items, std::move(next), maxResults_, pageMarker_);
}

void AzListBlobsRequest::Reset() {
    // Without a fresh response the repeated attempt would append the same items a second time.
    response = AzListBlobsResponse();
    // Back to where the caller asked to start: the caller's own marker stays.
    RemoveQueryParam(kAzMarkerParam);
    if (!marker_.empty()) AddQueryParam(kAzMarkerParam, marker_);
    // Needed for the repeat check in AzTakePage: after a first page that returned "A", pageMarker_
    // is "A", and the repeated first page, returning "A" again, would be refused.
    pageMarker_ = marker_;
}

// ---- Containers

AzListContainersRequest::AzListContainersRequest(std::string prefix, int32_t maxResults, std::string marker,
                                                 int include)
    : AzRequest(std::string()), maxResults_(maxResults), marker_(std::move(marker)), pageMarker_(marker_) {
    if (!AzListPageSizeFits(maxResults))
        AssertFailed(QS_ASSERT_SOURCE("cloud/azure/requests/AzListContainersRequest"), __LINE__, kAssertCode);
    AzAddPageSize(*this, maxResults);
    AddQueryParam("prefix", std::move(prefix));
    if (!marker_.empty()) AddQueryParam(kAzMarkerParam, marker_);
    if (include != 0)
        AddQueryParam("include", (include & AZ_LIST_CONTAINERS_INCLUDE_METADATA) != 0 ? "metadata" : "");
    // Sent without restype, so the service lists the account's containers.
    AddQueryParam("comp", "list");
}

HttpRequest AzListContainersRequest::BuildHttpRequest(const AzCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool AzListContainersRequest::OnResponse(HttpServerResponse& reply) {
    AzListContainersResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    const S3ReplyDocument document(reply, "EnumerationResults");
    const CloudXmlNode* root = AzListRoot(document, page);
    std::vector<AzContainerItem> items;
    std::string next;
    if (root != nullptr) {
        CloudXmlChildText(root, "NextMarker", &next);
        if (const CloudXmlNode* containers = CloudXmlChild(root, "Containers")) {
            for (const CloudXmlNode* container = CloudXmlChild(containers, "Container"); container;
                 container = CloudXmlNextSibling(container)) {
                AzContainerItem item;
                if (!CloudXmlChildText(container, "Name", &item.name)) {
                    document.Fail(page, "the Name of a Container");
                    break;
                }
                // Optional here, unlike for a blob: a container without "Properties" keeps the
                // item's default tag and time.
                if (const CloudXmlNode* properties = CloudXmlChild(container, "Properties"))
                    AzReadProperties(properties, &item.etag, &item.lastModified);
                items.push_back(std::move(item));
            }
        }
    }
    return AzTakePage(*this, response, page, items, std::move(next), maxResults_, pageMarker_);
}

void AzListContainersRequest::Reset() {
    response = AzListContainersResponse();
    // This also removes the caller's own marker, which is why it is added again below.
    RemoveQueryParam(kAzMarkerParam);
    if (!marker_.empty()) AddQueryParam(kAzMarkerParam, marker_);
    pageMarker_ = marker_;
}
