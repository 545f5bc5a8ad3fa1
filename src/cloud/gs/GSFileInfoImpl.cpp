/*
 * Fills the file info either from a HEAD request or, without one, from a listing entry. Both ways
 * store the full URL as the name and settle folder_ and markerState_ together. A lookup reports a
 * 404 as missing, apart from other failures, which also record an error.
 */
#include "cloud/gs/GSFileInfoImpl.h"

#include <memory>

#include "cloud/gs/requests/GSBucketRequests.h"
#include "util/path/CloudPath.h"

GSFileInfoImpl::GSFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : CloudFileInfoImpl(path, std::move(transport)) {
    Refresh(flags);
}

GSFileInfoImpl::GSFileInfoImpl(const std::string& folderPath, const GSDirectoryEnumImpl::Entry& entry) {
    // Not looked up unless the listing looked up the marker.
    markerState_ = 0;
    // The folder path only supplies the bucket part of the URL: SetPath replaces the path, so
    // entry.name must be the whole object name.
    CloudPathT<std::string> cloud(folderPath, false);
    cloud.SetPath(entry.name);
    path_ = cloud.GetURL();
    name_ = path_;
    etag_ = entry.etag;
    mtime_ = entry.modificationTime;
    size_ = entry.size;
    // A listing entry without an ETag is a bare name prefix, not an object.
    folder_ = entry.etag.empty();
    if (entry.listedFolder) markerState_ = entry.markerFound ? 1 : 2;
    SetListedLink(entry.metadata, entry.linkTooLong, entry.linkTarget);
}

GSFileInfoImpl::Outcome GSFileInfoImpl::LookUpObject(GSConnection& connection, const std::string& name) {
    if (name.empty()) {
        // No object has an empty name, so the bucket itself is asked; here even a 404 is a
        // failure.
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
    const bool directory = reply.contentType == kCloudDirectoryContentType;
    // Runs before the assignments below, so a failed read leaves name, size and time unchanged,
    // and before meta is moved from.
    if (meta->IsSymlink() && !directory && !ReadLinkTarget<GSGetObjectRequest>(connection, name, reply.size)) return Outcome::kFailed;
    name_ = path_;
    etag_ = reply.etag;
    size_ = reply.size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    folder_ = directory;
    markerState_ = directory ? 1 : 2;
    return Outcome::kFound;
}
