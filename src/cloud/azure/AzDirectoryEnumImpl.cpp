/*
 * Reads one page of blobs per FetchPage call, sending the marker held in next_, and turns what
 * survives the filters into entries. The bits in flags_ choose page size, delimiter and extra
 * data. A plain listing puts the entries straight into entries_; a full one passes the page to
 * AddFull, which adds folder markers and link targets first. A failure returns false with next_
 * empty, so the marker of a following page is stored only once the current page is complete.
 */
#include "cloud/azure/AzDirectoryEnumImpl.h"

#include <future>

#include "cloud/CloudKeyNames.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "errors/SyncErrors.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kDelimiter[] = "/";
// 1000 is the service's own page size: no "maxresults" is sent.
constexpr int32_t kPageItems = 1000;
constexpr int32_t kProbePageItems = 1;

// Resolves to the finished request itself, whose response member then holds the answer or the
// error.
template <class T>
using Pending = std::future<std::shared_ptr<T>>;

}  // namespace

// The order matters: a folder stays a folder whatever else is set. Outside full mode neither link
// field is filled in, so a link blob counts as a file there, as does a link whose target was read
// but is empty.
FileType AzDirectoryEntry::GetType() const {
    if (folder) return FT_DIRECTORY;
    if ((linkTarget && !linkTarget->empty()) || linkTooLong) return FT_SYMLINK;
    return FT_FILE;
}

AzDirectoryEnumImpl::AzDirectoryEnumImpl(const std::string& path, uint32_t flags,
                                         std::optional<CloudTransport> transport)
    : CloudDirectoryEnum(path, flags, transport) {
    // Started here and not in the base constructor, because a virtual call made while the base is
    // being built would not reach this class's FetchPage.
    Next(true);
}

AzDirectoryEnumImpl::~AzDirectoryEnumImpl() = default;

bool AzDirectoryEnumImpl::FetchPage() {
    const bool flat = (flags_ & kAzListFlat) != 0;
    const bool probe = (flags_ & kAzListProbe) != 0;
    int include = 0;
    if (flags_ & kAzListMetadata) include |= AZ_LIST_INCLUDE_METADATA;
    if (probe) include |= AZ_LIST_INCLUDE_UNCOMMITTED;
    auto list = std::make_shared<AzListBlobsRequest>(prefix_, probe ? kProbePageItems : kPageItems,
                                                     flat ? "" : kDelimiter, next_, include);
    connection_->Request(list);
    next_.clear();
    AzListBlobsResponse& reply = list->response;
    if (reply.IsError()) {
        Fail(reply.error);
        return false;
    }
    std::vector<Entry> page;
    page.reserve(reply.items.size());
    for (AzBlobItem& item : reply.items) {
        // Committed blobs carry a time; an uncommitted one only counts for
        // a probe.
        if (!item.prefix && item.lastModified == -1 && !probe) continue;
        // The folder's own marker blob.
        if (!item.prefix && !prefix_.empty() && item.name == prefix_) continue;
        // A virtual folder as listed, with its delimiter.
        const std::string asListed = item.prefix ? item.name + kDelimiter : item.name;
        // The check sees the name with its delimiter, so virtual folder "a/b" is tested as "a/b/".
        // This must come before the name is moved into the entry.
        const CloudKeyFault fault = CloudCheckKey(asListed, prefix_, item.size, flat);
        if (fault != CloudKeyFault::kNone) {
            ++skippedNames_;
            LogPrintMasked(LOG_FILES, "AZ_ENUM[%s]: blob \"%s\" left out, %s", prefix_.c_str(),
                           CloudPrintableKey(asListed).c_str(), CloudKeyFaultText(fault));
            continue;
        }
        Entry entry;
        entry.name = std::move(item.name);
        entry.etag = std::move(item.etag);
        entry.lastModified = item.lastModified;
        entry.size = item.size;
        entry.metadata = std::move(item.metadata);
        entry.folder = item.prefix;
        // A marker blob, met in a flat listing.
        if (!entry.name.empty() && entry.name.back() == '/') {
            // For example, blob "a/b/" becomes folder "a/b", the same form a virtual folder has.
            entry.name.pop_back();
            entry.folder = true;
        }
        page.push_back(std::move(entry));
    }
    if (flags_ & kAzListFull) {
        if (!AddFull(std::move(page))) return false;
    } else {
        for (Entry& entry : page) entries_.push_back(std::move(entry));
    }
    next_ = std::move(reply.nextMarker);
    return true;
}

bool AzDirectoryEnumImpl::AddFull(std::vector<Entry>&& page) {
    // Every marker lookup of the page in flight before the first is awaited.
    std::vector<Pending<AzGetBlobPropertiesRequest>> markers(page.size());
    // Only folders get a future; the other slots stay invalid, and calling get() on them is not
    // allowed. The second loop therefore tests the same folder flag.
    for (size_t i = 0; i < page.size(); ++i)
        if (page[i].folder)
            markers[i] =
                connection_->RequestAsync(std::make_shared<AzGetBlobPropertiesRequest>(page[i].name + kDelimiter));
    std::vector<Entry> kept;
    kept.reserve(page.size());
    std::vector<std::pair<size_t, Pending<AzGetBlobRequest>>> reads;
    std::optional<ErrorInfo> failure;
    for (size_t i = 0; i < page.size(); ++i) {
        Entry& entry = page[i];
        if (entry.folder) {
            const std::shared_ptr<AzGetBlobPropertiesRequest> head = markers[i].get();
            // Lookups already started are still awaited after a failure, but their answers are
            // ignored and the first error is kept.
            if (failure) continue;
            const AzGetBlobPropertiesResponse& answer = head->response;
            if (!answer.IsError()) {
                entry.metadata = std::make_shared<const AzMetadataPairs>(answer.metadata);
                entry.markerState = true;
            } else if (answer.error.http_status == 404) {
                // A missing marker is normal for a virtual folder; other errors fail the page.
                entry.markerState = false;
            } else {
                failure = answer.error;
                continue;
            }
        } else if (entry.metadata && AzFSMetaImpl(*entry.metadata).IsSymlink()) {
            // kept.size() is the index this entry is about to take, so its target can be matched
            // later: a link following two kept entries records 2.
            if (entry.size <= kAzMaxLinkSize)
                reads.emplace_back(kept.size(), connection_->RequestAsync(
                                                    std::make_shared<AzGetBlobRequest>(entry.name, 0, 0)));
            else
                entry.linkTooLong = true;
        }
        kept.push_back(std::move(entry));
    }
    return KeepDetailedPage(kept, reads, std::move(failure));
}
