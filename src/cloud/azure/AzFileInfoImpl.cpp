#include "cloud/azure/AzFileInfoImpl.h"

#include <memory>

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "util/path/CloudPath.h"

AzFileInfoImpl::AzFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : CloudFileInfoImpl(path, std::move(transport)) {
    Refresh(flags);
}

AzFileInfoImpl::AzFileInfoImpl(const std::string& folderPath, const AzDirectoryEnumImpl::Entry& entry) {
    // Not looked up unless the listing looked up the marker.
    markerState_ = 0;
    CloudPathT<std::string> cloud(folderPath, false);
    cloud.SetPath(entry.name);
    path_ = cloud.GetURL();
    name_ = path_;
    etag_ = entry.etag;
    mtime_ = entry.lastModified;
    size_ = entry.size;
    folder_ = entry.folder;
    if (entry.markerState) markerState_ = *entry.markerState ? 1 : 2;
    SetListedLink(entry.metadata, entry.linkTooLong, entry.linkTarget);
}

AzFileInfoImpl::Outcome AzFileInfoImpl::LookUpObject(AzConnection& connection, const std::string& name) {
    if (name.empty()) {
        auto head = std::make_shared<AzGetContainerPropertiesRequest>(std::string());
        connection.Request(head);
        const AzGetContainerPropertiesResponse& reply = head->response;
        if (reply.IsError()) {
            SetError(reply.error);
            return Outcome::kFailed;
        }
        name_ = path_;
        etag_ = reply.etag;
        mtime_ = reply.lastModified;
        folder_ = true;
        markerState_ = 1;
        return Outcome::kFound;
    }
    auto head = std::make_shared<AzGetBlobPropertiesRequest>(name);
    connection.Request(head);
    const AzGetBlobPropertiesResponse& reply = head->response;
    if (reply.IsError()) {
        if (reply.error.http_status == 404) return Outcome::kMissing;
        SetError(reply.error);
        return Outcome::kFailed;
    }
    auto meta = std::make_shared<AzFSMetaImpl>(reply.metadata);
    const uint64_t size = AzFileInfoTraits::SizeOf(reply);
    if (meta->IsSymlink() && !ReadLinkTarget<AzGetBlobRequest>(connection, name, size)) return Outcome::kFailed;
    name_ = path_;
    etag_ = reply.etag;
    size_ = size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    folder_ = false;
    markerState_ = 2;
    return Outcome::kFound;
}
