#include "cloud/od/ODDirectoryEnumImpl.h"

#include <utility>

#include "cloud/CloudKeyNames.h"
#include "util/print/LogPrint.h"

namespace {

// A child's name the folder can hold as one path component.
bool IsUsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

ODDirectoryEnumImpl::ODDirectoryEnumImpl(const std::string& path, std::optional<CloudTransport> transport)
    : CloudDirectoryEnum(path, 0, transport) {
    itemPath_ = CloudPathT<std::string>(path, false).GetPath();
    Next(true);
}

ODDirectoryEnumImpl::~ODDirectoryEnumImpl() = default;

bool ODDirectoryEnumImpl::FetchPage() {
    auto list = std::make_shared<ODListDriveItemsRequest>(itemPath_, _queryEntriesCount, next_);
    connection_->Request(list);
    next_.clear();
    ODListDriveItemsResponse& reply = list->response;
    if (reply.IsError()) {
        Fail(reply.error);
        return false;
    }
    for (ODDriveItemInfo& item : reply.items) {
        if (!IsUsableName(item.name)) {
            ++skippedNames_;
            LogPrintMasked(LOG_FILES, "OD_ENUM[%s]: child \"%s\" left out, not a usable name", itemPath_.c_str(),
                           CloudPrintableKey(item.name).c_str());
            continue;
        }
        entries_.push_back(std::move(item));
    }
    next_ = std::move(reply.nextSkipToken);
    return true;
}
