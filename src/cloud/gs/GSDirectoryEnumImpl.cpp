/*
 * Reads a bucket listing page by page and turns each reply into directory entries. FetchPage asks
 * for one page, filters and normalises its names, and either appends the entries to entries_
 * itself or passes them to AddDetailed, which adds the answers of per-entry lookups. An empty ETag
 * marks a folder throughout, so it decides the entry's type, the name looked up and what a missing
 * object means. The continuation token in next_ links one fetch to the next.
 */
#include "cloud/gs/GSDirectoryEnumImpl.h"

#include <future>

#include "cloud/CloudKeyNames.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kGSDelimiter[] = "/";
constexpr int32_t kGSPageNames = 1000;
constexpr int32_t kGSDetailedPageNames = 16;
constexpr int32_t kGSFirstOnlyPageNames = 1;

template <class T>
using Pending = std::future<std::shared_ptr<T>>;

using GSMetadataList = std::vector<std::pair<std::string, std::string>>;

}  // namespace

FileType GSDirectoryEntry::GetType() const {
    // Objects are looked up only with kGSListMetadata; without it a link has neither a target nor
    // linkTooLong and comes out as FT_FILE.
    if (etag.empty()) return FT_DIRECTORY;
    if ((linkTarget && !linkTarget->empty()) || linkTooLong) return FT_SYMLINK;
    return FT_FILE;
}

GSDirectoryEnumImpl::GSDirectoryEnumImpl(const std::string& path, uint32_t flags,
                                         std::optional<CloudTransport> transport)
    : CloudDirectoryEnum(path, flags, transport) {
    // FetchPage is virtual, so the first fetch starts here, where the override is reachable, and
    // not in the base constructor.
    Next(true);
}

GSDirectoryEnumImpl::~GSDirectoryEnumImpl() = default;

bool GSDirectoryEnumImpl::FetchPage() {
    const bool recursive = (flags_ & kGSListRecursive) != 0;
    const int32_t pageNames = (flags_ & kGSListFirstOnly) != 0   ? kGSFirstOnlyPageNames
                              : (flags_ & kGSListMetadata) != 0 ? kGSDetailedPageNames
                                                                : kGSPageNames;
    auto list = std::make_shared<GSListObjectsRequest>(prefix_, pageNames, recursive ? "" : kGSDelimiter, next_);
    connection_->Request(list);
    // The request has already gone out with the token; clearing it now means a failed page leaves
    // no continuation behind.
    next_.clear();
    GSListObjectsResponse& reply = list->response;
    if (reply.IsError()) {
        Fail(reply.error);
        return false;
    }
    std::vector<Entry> page;
    page.reserve(reply.entries.size());
    for (GSObjectEntry& listed : reply.entries) {
        const bool commonPrefix = listed.etag.empty();
        // The folder's own marker object.
        if (!commonPrefix && !prefix_.empty() && listed.name == prefix_) continue;
        // A common prefix as listed, with its delimiter.
        const bool endsInSlash = !listed.name.empty() && listed.name.back() == '/';
        // A common prefix listed as "a/b" is checked as "a/b/", so the key check sees it in its
        // folder form.
        const std::string asListed = commonPrefix && !endsInSlash ? listed.name + kGSDelimiter : listed.name;
        const CloudKeyFault fault = CloudCheckKey(asListed, prefix_, listed.size, recursive);
        if (fault != CloudKeyFault::kNone) {
            ++skippedNames_;
            LogPrintMasked(LOG_FILES, "GS_ENUM[%s]: object \"%s\" left out, %s", prefix_.c_str(),
                           CloudPrintableKey(asListed).c_str(), CloudKeyFaultText(fault));
            continue;
        }
        Entry entry;
        entry.name = std::move(listed.name);
        entry.etag = std::move(listed.etag);
        entry.modificationTime = listed.lastModified;
        entry.size = listed.size;
        // A subfolder's marker object, met in a recursive listing.
        if (endsInSlash) {
            // Common prefixes pass through here as well: "a/b/" becomes "a/b", and AddDetailed
            // puts the slash back for the marker lookup.
            entry.name.pop_back();
            entry.etag.clear();
        }
        page.push_back(std::move(entry));
    }
    if ((flags_ & (kGSListMetadata | kGSListDetailed)) != 0) {
        if (!AddDetailed(std::move(page))) return false;
    } else {
        for (Entry& entry : page) entries_.push_back(std::move(entry));
    }
    next_ = std::move(reply.nextContinuationToken);
    return true;
}

bool GSDirectoryEnumImpl::AddDetailed(std::vector<Entry>&& page) {
    const bool objectHeads = (flags_ & kGSListMetadata) != 0;
    // Every lookup of the page in flight before the first is awaited.
    std::vector<Pending<GSHeadObjectRequest>> heads(page.size());
    // With kGSListDetailed alone, files get no lookup: their slot keeps an invalid future, which
    // the second loop takes as "keep as listed".
    for (size_t i = 0; i < page.size(); ++i) {
        const bool folder = page[i].etag.empty();
        if (folder || objectHeads)
            heads[i] = connection_->RequestAsync(
                std::make_shared<GSHeadObjectRequest>(folder ? page[i].name + kGSDelimiter : page[i].name));
    }
    std::vector<Entry> kept;
    kept.reserve(page.size());
    std::vector<std::pair<size_t, Pending<GSGetObjectRequest>>> reads;
    std::optional<ErrorInfo> failure;
    for (size_t i = 0; i < page.size(); ++i) {
        Entry& entry = page[i];
        const bool folder = entry.etag.empty();
        if (!heads[i].valid()) {
            kept.push_back(std::move(entry));
            continue;
        }
        // get() comes before the failure check so that the remaining lookups are still awaited
        // after an error, their answers dropped. The error kept is the first in page order, not in
        // time.
        const std::shared_ptr<GSHeadObjectRequest> head = heads[i].get();
        if (failure) continue;
        const GSHeadObjectResponse& answer = head->response;
        if (answer.IsError()) {
            // A 404 concerns this entry alone; any other error fails the whole page.
            if (answer.error.http_status != 404) {
                failure = answer.error;
                continue;
            }
            // A folder without its marker object; an object deleted since
            // the listing.
            if (folder) {
                entry.listedFolder = true;
                kept.push_back(std::move(entry));
            }
            continue;
        }
        entry.metadata = std::make_shared<const GSMetadataList>(answer.metadata);
        if (folder) {
            entry.listedFolder = true;
            entry.markerFound = true;
        } else if (GSFSMetaImpl(answer.metadata).IsSymlink()) {
            // kept.size() is the index the push_back below gives this entry: with two entries
            // kept, the read is filed under 2. The name has to be used before that move.
            if (entry.size <= kCloudMaxLinkSize)
                reads.emplace_back(kept.size(), connection_->RequestAsync(
                                                    std::make_shared<GSGetObjectRequest>(entry.name, 0, 0)));
            else
                entry.linkTooLong = true;
        }
        kept.push_back(std::move(entry));
    }
    return KeepDetailedPage(kept, reads, std::move(failure));
}
