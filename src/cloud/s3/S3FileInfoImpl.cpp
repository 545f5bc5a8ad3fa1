/*
 * Fills in what is known of one S3 path, either by asking the store or from an entry a listing has
 * already fetched. A lookup sends a HEAD for the bucket or the object and, for a link, a GET for
 * its target. The listing constructor sends nothing and relies on the metadata and link target
 * read by S3DirectoryEnumImpl. Both ways set the same fields, so a change to one usually needs its
 * match in the other.
 */
#include "cloud/s3/S3FileInfoImpl.h"

#include <memory>

#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

S3FileInfoImpl::S3FileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : CloudFileInfoImpl(path, std::move(transport)) {
    Refresh(flags);
}

S3FileInfoImpl::S3FileInfoImpl(const std::string& rootPath, const S3DirectoryEntry& entry) {
    CloudPathT<std::string> cloud(rootPath, false);
    cloud.SetPath(entry.key);
    path_ = cloud.GetURL();
    name_ = path_;
    etag_ = entry.etag;
    mtime_ = entry.modificationTime;
    size_ = entry.size;
    folder_ = entry.etag.empty();
    // 1 means the folder's marker object exists, 2 that it does not. When the listing made no
    // HEAD, the state keeps its initial value.
    if (entry.folderMarker) markerState_ = *entry.folderMarker ? 1 : 2;
    bool link = entry.linkTooLong;
    // Without metadata a link cannot be recognised, so an entry from a plain listing appears as an
    // ordinary file.
    if (entry.metadata) {
        auto meta = std::make_shared<S3FSMetaImpl>(*entry.metadata);
        link = link || meta->IsSymlink();
        meta_ = FSMeta(std::move(meta));
    }
    // Folders are excluded because a marker object's metadata may also claim to be a link. A link
    // whose target is missing or empty is marked the same way as one that is too long.
    if (link && !folder_) {
        // The listing reads only the targets of links short enough; a
        // longer one is a broken link, never the file it looks like.
        if (entry.linkTarget && !entry.linkTarget->empty()) symlinkTarget_ = *entry.linkTarget;
        else SetLinkTooLong(true);
    }
}

S3FileInfoImpl::Outcome S3FileInfoImpl::LookUpObject(S3Connection& connection, const std::string& key) {
    // The bucket's root has no object to ask for, so the bucket itself is probed; its marker
    // counts as present.
    if (key.empty()) {
        auto head = std::make_shared<S3HeadBucketRequest>();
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
    auto head = std::make_shared<S3HeadObjectRequest>(key);
    connection.Request(head);
    const S3HeadObjectResponse& reply = head->response;
    if (reply.IsError()) {
        // A 404 is reported as missing without setting an error, which keeps it apart from a
        // lookup that failed.
        if (reply.error.http_status == 404) return Outcome::kMissing;
        SetError(reply.error);
        return Outcome::kFailed;
    }
    auto meta = std::make_shared<S3FSMetaImpl>(reply.metadata);
    const bool directory = reply.contentType == kCloudDirectoryContentType;
    // The target is read before the fields below are filled, so a failed GET does not leave a
    // half-described object. An object with the directory content type is never read as a link.
    if (meta->IsSymlink() && !directory && !ReadLinkTarget(connection, key, reply.size)) return Outcome::kFailed;
    name_ = path_;
    etag_ = reply.etag;
    size_ = reply.size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    folder_ = directory;
    markerState_ = directory ? 1 : 2;
    return Outcome::kFound;
}

// Returns false only when the GET fails. A link that is too long returns true, so the lookup still
// finds the object and the record carries the error.
bool S3FileInfoImpl::ReadLinkTarget(S3Connection& connection, const std::string& key, uint64_t size) {
    // A size equal to the limit is still read.
    if (size > kS3MaxLinkSize) {
        // The record exists but carries the error: neither file nor link.
        SetLinkTooLong(true);
        return true;
    }
    auto get = std::make_shared<S3GetObjectRequest>(key, 0, size);
    connection.Request(get);
    if (get->response.IsError()) {
        LogPrintMasked(LOG_FILES, "S3FILE_INFO[%s]: Unable to read link \"%s\" content: %O", path_.c_str(), key.c_str(),
                       &get->response.error);
        SetError(get->response.error);
        return false;
    }
    const ByteVector& body = get->response.data;
    // A body longer than asked for is no link this agent wrote.
    if (body.size() > kS3MaxLinkSize) {
        SetLinkTooLong(true);
        return true;
    }
    symlinkTarget_.assign(body.begin(), body.end());
    return true;
}
