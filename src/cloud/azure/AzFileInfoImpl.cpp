#include "cloud/azure/AzFileInfoImpl.h"

#include <memory>

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "core/errors/SyncErrors.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kLinkNotReadText[] = "Link target not read";

}  // namespace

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
    bool link = entry.linkTooLong;
    if (entry.metadata) {
        auto meta = std::make_shared<AzFSMetaImpl>(*entry.metadata);
        link = link || meta->IsSymlink();
        meta_ = FSMeta(std::move(meta));
    }
    if (!link || folder_) return;
    if (entry.linkTarget) {
        symlinkTarget_ = *entry.linkTarget;
    } else if (entry.linkTooLong || entry.size > kAzMaxLinkSize) {
        // Never the file it looks like.
        SetLinkTooLong(false);
    } else {
        // A listing that did not read the target: a link whose content
        // could not be read, never a file.
        SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kLinkNotReadText));
    }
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
    if (meta->IsSymlink() && !ReadLinkTarget(connection, name, size)) return Outcome::kFailed;
    name_ = path_;
    etag_ = reply.etag;
    size_ = size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    folder_ = false;
    markerState_ = 2;
    return Outcome::kFound;
}

bool AzFileInfoImpl::ReadLinkTarget(AzConnection& connection, const std::string& name, uint64_t size) {
    if (size > kAzMaxLinkSize) {
        // Found, but with the error in place: neither file nor link.
        SetLinkTooLong(true);
        return true;
    }
    // An empty link reads as an empty target, a file: nothing to ask.
    if (size == 0) return true;
    auto get = std::make_shared<AzGetBlobRequest>(name, 0, size);
    connection.Request(get);
    const AzGetBlobResponse& reply = get->response;
    if (reply.IsError()) {
        LogPrintMasked(LOG_FILES, "AZFILE_INFO[%s]: Unable to read link \"%s\" content: %O", path_.c_str(),
                       name.c_str(), &reply.error);
        SetError(reply.error);
        return false;
    }
    // Rewritten since its properties came into something longer.
    if (reply.data.size() > kAzMaxLinkSize) {
        SetLinkTooLong(true);
        return true;
    }
    symlinkTarget_.assign(reply.data.begin(), reply.data.end());
    return true;
}
