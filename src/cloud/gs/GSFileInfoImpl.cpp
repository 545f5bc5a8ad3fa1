#include "cloud/gs/GSFileInfoImpl.h"

#include <memory>

#include "cloud/gs/requests/GSBucketRequests.h"
#include "core/errors/SyncErrors.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kGSDirectoryType[] = "application/directory";
constexpr char kGSLinkNotReadText[] = "Link target not read";

}  // namespace

GSFileInfoImpl::GSFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : CloudFileInfoImpl(path, std::move(transport)) {
    Refresh(flags);
}

GSFileInfoImpl::GSFileInfoImpl(const std::string& folderPath, const GSDirectoryEnumImpl::Entry& entry) {
    // Not looked up unless the listing looked up the marker.
    markerState_ = 0;
    CloudPathT<std::string> cloud(folderPath, false);
    cloud.SetPath(entry.name);
    path_ = cloud.GetURL();
    name_ = path_;
    etag_ = entry.etag;
    mtime_ = entry.modificationTime;
    size_ = entry.size;
    folder_ = entry.etag.empty();
    if (entry.listedFolder) markerState_ = entry.markerFound ? 1 : 2;
    bool link = entry.linkTooLong;
    if (entry.metadata) {
        auto meta = std::make_shared<GSFSMetaImpl>(*entry.metadata);
        link = link || meta->IsSymlink();
        meta_ = FSMeta(std::move(meta));
    }
    if (!link || folder_) return;
    if (entry.linkTarget) {
        // An empty target reads as a file, as it does when looked up.
        symlinkTarget_ = *entry.linkTarget;
    } else if (entry.linkTooLong || entry.size > kCloudMaxLinkSize) {
        // Never the file it looks like.
        SetLinkTooLong(false);
    } else {
        // A link whose target the listing did not read: never a file.
        SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kGSLinkNotReadText));
    }
}

GSFileInfoImpl::Outcome GSFileInfoImpl::LookUpObject(GSConnection& connection, const std::string& name) {
    if (name.empty()) {
        auto head = std::make_shared<GSHeadBucketRequest>();
        connection.Request(head);
        if (head->response.IsError()) {
            SetError(head->response.error);
            return Outcome::kFailed;
        }
        name_ = path_;
        folder_ = true;
        markerState_ = 1;
        return Outcome::kFound;
    }
    auto head = std::make_shared<GSHeadObjectRequest>(name);
    connection.Request(head);
    const GSHeadObjectResponse& reply = head->response;
    if (reply.IsError()) {
        if (reply.error.http_status == 404) return Outcome::kMissing;
        SetError(reply.error);
        return Outcome::kFailed;
    }
    auto meta = std::make_shared<GSFSMetaImpl>(reply.metadata);
    const bool directory = reply.contentType == kGSDirectoryType;
    if (meta->IsSymlink() && !directory && !ReadLinkTarget(connection, name, reply.size)) return Outcome::kFailed;
    name_ = path_;
    etag_ = reply.etag;
    size_ = reply.size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    folder_ = directory;
    markerState_ = directory ? 1 : 2;
    return Outcome::kFound;
}

bool GSFileInfoImpl::ReadLinkTarget(GSConnection& connection, const std::string& name, uint64_t size) {
    if (size > kCloudMaxLinkSize) {
        // Found, but with the error in place: neither file nor link.
        SetLinkTooLong(true);
        return true;
    }
    // An empty link reads as an empty target, a file: nothing to ask.
    if (size == 0) return true;
    auto get = std::make_shared<GSGetObjectRequest>(name, 0, size);
    connection.Request(get);
    const GSGetObjectResponse& reply = get->response;
    if (reply.IsError()) {
        LogPrintMasked(LOG_FILES, "GSFILE_INFO[%s]: Unable to read link \"%s\" content: %O", path_.c_str(),
                       name.c_str(), &reply.error);
        SetError(reply.error);
        return false;
    }
    // Rewritten since its lookup into something longer.
    if (reply.data.size() > kCloudMaxLinkSize) {
        SetLinkTooLong(true);
        return true;
    }
    symlinkTarget_.assign(reply.data.begin(), reply.data.end());
    return true;
}
