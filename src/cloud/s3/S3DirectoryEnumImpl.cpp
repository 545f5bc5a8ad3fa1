/*
 * Reads an S3 listing page by page and turns each reply into files, folders and links. The
 * constructor starts the first page. FetchPage sends one list request from the stored
 * continuation, filters and reshapes the keys, and either queues them directly or passes them to
 * AddDetailed. That method sends the HEADs, starts the GETs for small links and hands both to
 * KeepDetailedPage. The continuation is stored only after the whole page has been accepted, so a
 * page that fails leaves none behind.
 */
#include "cloud/s3/S3DirectoryEnumImpl.h"

#include <future>

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/CloudKeyNames.h"
#include "cloud/s3/requests/S3ListRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kS3Delimiter[] = "/";
constexpr int32_t kPageKeys = 1000;
constexpr int32_t kDetailedPageKeys = 16;
constexpr int32_t kFirstOnlyPageKeys = 1;

template <class T>
using Pending = std::future<std::shared_ptr<T>>;

}  // namespace

FileType S3DirectoryEntry::GetType() const {
    // Tested first, so an entry without an ETag stays a folder whatever its link fields say. A
    // link object whose target came back empty, and which is not too long, falls through to file.
    if (etag.empty()) return FT_DIRECTORY;
    if ((linkTarget && !linkTarget->empty()) || linkTooLong) return FT_SYMLINK;
    return FT_FILE;
}

S3DirectoryEnumImpl::S3DirectoryEnumImpl(const std::string& path, uint32_t flags,
                                         std::optional<CloudTransport> transport)
    : CloudDirectoryEnum(path, flags, transport) {
    // Started here and not in the base constructor: while the base is being built, a virtual call
    // would not reach this class's FetchPage.
    Next(true);
}

S3DirectoryEnumImpl::~S3DirectoryEnumImpl() = default;

bool S3DirectoryEnumImpl::FetchPage() {
    const bool recursive = (flags_ & kS3ListRecursive) != 0;
    // First-only wins over file details: 0x8 with 0x2 asks for 1 key, 0x2 alone for 16. Folder
    // details alone keep the full 1000, so such a page can put up to a thousand HEADs in flight.
    const int32_t pageKeys = (flags_ & kS3ListFirstOnly) != 0   ? kFirstOnlyPageKeys
                             : (flags_ & kS3ListFileDetails) != 0 ? kDetailedPageKeys
                                                                  : kPageKeys;
    // With "/" as delimiter, S3 folds deeper keys into common prefixes; an empty delimiter lists
    // every depth. continuationIsToken_ describes the value in next_, so the two must change
    // together.
    auto list = std::make_shared<S3ListObjectsRequest>(prefix_, pageKeys, recursive ? "" : kS3Delimiter, next_,
                                                       continuationIsToken_);
    connection_->Request(list);
    // Cleared before the reply is examined, so that neither an error nor a failed detail request
    // leaves the old continuation in place.
    next_.clear();
    S3ListObjectsResponse& reply = list->response;
    if (reply.IsError()) {
        Fail(reply.error);
        return false;
    }
    std::vector<S3DirectoryEntry> page;
    page.reserve(reply.entries.size());
    for (S3ObjectEntry& listed : reply.entries) {
        const bool commonPrefix = listed.etag.empty();
        // The folder's own marker object.
        if (!commonPrefix && listed.name == prefix_) continue;
        // A common prefix as listed, with its delimiter.
        const bool endsInSlash = !listed.name.empty() && listed.name.back() == '/';
        // The check sees a common prefix in its folder form: "docs/a" is tested as "docs/a/". This
        // must come before the name is moved into the entry below.
        const std::string asListed = commonPrefix && !endsInSlash ? listed.name + kS3Delimiter : listed.name;
        const CloudKeyFault fault = CloudCheckKey(asListed, prefix_, listed.size, recursive);
        if (fault != CloudKeyFault::kNone) {
            ++skippedKeys_;
            LogPrintMasked(LOG_FILES, "S3_ENUM[%s]: key \"%s\" left out, %s", prefix_.c_str(),
                           CloudPrintableKey(asListed).c_str(), CloudKeyFaultText(fault));
            continue;
        }
        S3DirectoryEntry entry;
        entry.key = std::move(listed.name);
        entry.etag = std::move(listed.etag);
        entry.modificationTime = listed.lastModified;
        entry.size = listed.size;
        // A subfolder's marker object, met in a recursive listing.
        if (endsInSlash) {
            // Covers common prefixes as well as markers. With prefix "docs/", a marker "docs/a/"
            // becomes key "docs/a" with no ETag and so counts as a folder; with its ETag kept it
            // would pass for a file.
            entry.key.pop_back();
            entry.etag.clear();
        }
        page.push_back(std::move(entry));
    }
    if ((flags_ & (kS3ListFileDetails | kS3ListFolderDetails)) != 0) {
        if (!AddDetailed(std::move(page))) return false;
    } else {
        for (S3DirectoryEntry& entry : page) entries_.push_back(std::move(entry));
    }
    next_ = std::move(reply.nextMarker);
    continuationIsToken_ = reply.nextIsToken;
    return true;
}

// Works in two passes over the page: the first sends the HEADs, the second collects them in
// listing order, so the order of entries does not depend on which answer arrives first.
bool S3DirectoryEnumImpl::AddDetailed(std::vector<S3DirectoryEntry>&& page) {
    const bool fileHeads = (flags_ & kS3ListFileDetails) != 0;
    // Every HEAD of the page in flight before the first is awaited.
    std::vector<Pending<S3HeadObjectRequest>> heads(page.size());
    for (size_t i = 0; i < page.size(); ++i) {
        // The key lost its trailing "/" in FetchPage, so the marker's name is rebuilt for the
        // HEAD. Files in a listing with folder details only get no request; their future stays
        // invalid and they are kept as listed.
        const bool folder = page[i].etag.empty();
        if (folder || fileHeads)
            heads[i] = connection_->RequestAsync(
                std::make_shared<S3HeadObjectRequest>(folder ? page[i].key + kS3Delimiter : page[i].key));
    }
    std::vector<S3DirectoryEntry> kept;
    kept.reserve(page.size());
    // Each GET is paired with the link's index in kept, not in page, since dropped entries shift
    // the positions: if page[0] was deleted, a link at page[1] is kept[0].
    std::vector<std::pair<size_t, Pending<S3GetObjectRequest>>> reads;
    const CloudResponse* failure = nullptr;
    std::shared_ptr<S3HeadObjectRequest> failedHead;
    for (size_t i = 0; i < page.size(); ++i) {
        S3DirectoryEntry& entry = page[i];
        const bool folder = entry.etag.empty();
        if (!heads[i].valid()) {
            kept.push_back(std::move(entry));
            continue;
        }
        std::shared_ptr<S3HeadObjectRequest> head = heads[i].get();
        // After the first failure the remaining HEADs are still awaited, but their answers are
        // ignored, so none is left running when the method ends.
        if (failure != nullptr) continue;
        const S3HeadObjectResponse& answer = head->response;
        if (answer.IsError()) {
            if (answer.error.http_status != 404) {
                // Holds the request alive, because failure points into its response.
                failedHead = std::move(head);
                failure = &failedHead->response;
                continue;
            }
            // A folder without its marker object; a file deleted since
            // the listing.
            if (folder) {
                entry.folderMarker = false;
                kept.push_back(std::move(entry));
            }
            continue;
        }
        entry.metadata = std::make_shared<std::vector<std::pair<std::string, std::string>>>(answer.metadata);
        if (folder) {
            entry.folderMarker = true;
        } else if (S3FSMetaImpl(answer.metadata).IsSymlink()) {
            // kept.size() is read before the push_back below, so it is the index this link is
            // about to take.
            if (entry.size <= kS3MaxLinkSize)
                reads.emplace_back(kept.size(),
                                   connection_->RequestAsync(std::make_shared<S3GetObjectRequest>(entry.key)));
            else
                entry.linkTooLong = true;
        }
        kept.push_back(std::move(entry));
    }
    // The reads go along even after a failure, as some GETs may already have been sent.
    return KeepDetailedPage(kept, reads,
                            failure != nullptr ? std::optional<ErrorInfo>(failure->error) : std::nullopt);
}
