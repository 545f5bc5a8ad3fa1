/*
 * Fills the base class's queue of entries for one folder, a page at a time. The constructor
 * derives the folder's path and asks for the first page at once; FetchPage lists names, sends a
 * properties request for each usable one and collects the replies in listing order. The marker in
 * next_ carries the position from page to page, and an error goes to the base through Fail.
 */
#include "cloud/af/AfDirectoryEnumImpl.h"

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "cloud/CloudKeyNames.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "cloud/af/requests/AfListRequests.h"
#include "util/print/LogPrint.h"

namespace {

// One component: no "/" (a child's child is no entry of this folder), and
// what every cloud folder refuses.
CloudKeyFault AfCheckName(const std::string& name) {
    if (name.find('/') != std::string::npos) return CloudKeyFault::kNotChild;
    return CloudCheckKey(name, std::string_view(), 0, false);
}

}  // namespace

AfDirectoryEnumImpl::AfDirectoryEnumImpl(const std::string& path, std::optional<CloudTransport> transport)
    : CloudDirectoryEnum(path, 0, transport) {
    directory_ = prefix_;
    // FetchPage joins names with its own "/", so the closing one of the prefix goes; the root's
    // prefix is empty and has nothing to drop.
    if (!directory_.empty()) directory_.pop_back();
    // Reaches FetchPage through a virtual call, which works here but would not from the base's
    // constructor; directory_ must be set first.
    Next(true);
}

AfDirectoryEnumImpl::~AfDirectoryEnumImpl() = default;

bool AfDirectoryEnumImpl::FetchPage() {
    auto list = std::make_shared<AfListFilesRequest>(directory_, std::string(), _queryEntriesCount, next_);
    connection_->Request(list);
    next_.clear();
    AfListFilesResponse& reply = list->response;
    if (reply.IsError()) {
        Fail(reply.error);
        return false;
    }
    // Every lookup of the page in flight before the first is awaited.
    std::vector<std::pair<AfListEntry*, std::future<std::shared_ptr<AfGetFilePropertiesRequest>>>> lookups;
    lookups.reserve(reply.entries.size());
    for (AfListEntry& listed : reply.entries) {
        const CloudKeyFault fault = AfCheckName(listed.name);
        if (fault != CloudKeyFault::kNone) {
            ++skippedNames_;
            LogPrintMasked(LOG_FILES, "AF_ENUM[%s]: name \"%s\" left out, %s", directory_.c_str(),
                           CloudPrintableKey(listed.name).c_str(), CloudKeyFaultText(fault));
            continue;
        }
        std::string path = directory_.empty() ? listed.name : directory_ + "/" + listed.name;
        // The pointer leads into reply.entries, which list keeps alive and which is not resized
        // before the loop below is done.
        lookups.emplace_back(&listed, connection_->RequestAsync(
                                          std::make_shared<AfGetFilePropertiesRequest>(std::move(path), listed.kind)));
    }
    std::optional<ErrorInfo> failure;
    for (auto& [listed, pending] : lookups) {
        const std::shared_ptr<AfGetFilePropertiesRequest> head = pending.get();
        // After a failure the remaining replies are still awaited but dropped: if the third of 16
        // lookups fails, two entries are kept and no lookup outlives the call.
        if (failure) continue;
        const AfGetFilePropertiesResponse& properties = head->response;
        if (properties.IsError()) {
            failure = properties.error;
            continue;
        }
        Entry entry;
        entry.type = listed->kind == FT_DIRECTORY ? FT_DIRECTORY : FT_FILE;
        entry.size = properties.contentLength;
        entry.lastWriteTime = properties.lastWriteTime;
        entry.creationTime = properties.creationTime;
        if (entry.type == FT_FILE) entry.etag = properties.etag;
        entry.name = std::move(listed->name);
        entry.fileId = properties.fileId;
        entries_.push_back(std::move(entry));
    }
    if (failure) {
        Fail(*failure);
        return false;
    }
    // Reached only when the whole page succeeded; after an error next_ stays empty.
    next_ = std::move(reply.nextMarker);
    return true;
}
