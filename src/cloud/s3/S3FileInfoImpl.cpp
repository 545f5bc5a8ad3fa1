#include "cloud/s3/S3FileInfoImpl.h"

#include <memory>

#include "cloud/CloudKeyNames.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "core/errors/SyncErrors.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kDirectoryType[] = "application/directory";
// Every key under the prefix, one key asked for.
constexpr uint32_t kAnyKeyUnder = kS3ListRecursive | kS3ListFirstOnly;

}  // namespace

S3FileInfoImpl::S3FileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : FileInfoImplBase(path), transport_(std::move(transport)) {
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
    isDirectory_ = entry.etag.empty();
    if (entry.folderMarker) folderObjectState_ = *entry.folderMarker ? 1 : 2;
    bool link = entry.linkTooLong;
    if (entry.metadata) {
        auto meta = std::make_shared<S3FSMetaImpl>(*entry.metadata);
        link = link || meta->IsSymlink();
        meta_ = FSMeta(std::move(meta));
    }
    if (link && !isDirectory_) {
        // The listing reads only the targets of links short enough; a
        // longer one is a broken link, never the file it looks like.
        if (entry.linkTarget && !entry.linkTarget->empty()) symlinkTarget_ = *entry.linkTarget;
        else SetLinkTooLong();
    }
}

const std::string& S3FileInfoImpl::GetAcl() const {
    static const std::string kNone;
    return kNone;
}

bool S3FileInfoImpl::IsFile() const { return HasNoError() && !isDirectory_ && symlinkTarget_.empty(); }

bool S3FileInfoImpl::IsDirectory() const { return HasNoError() && isDirectory_; }

bool S3FileInfoImpl::IsSymlink() const { return HasNoError() && !symlinkTarget_.empty(); }

void S3FileInfoImpl::Reset() {
    symlinkTarget_.clear();
    name_.clear();
    etag_.clear();
    size_ = 0;
    mtime_ = -1;
    isDirectory_ = false;
    folderObjectState_ = 2;
    meta_ = FSMeta();
    error_ = ErrorInfo();
}

void S3FileInfoImpl::SetError(const ErrorInfo& error) {
    error_.message = error.message;
    error_.code = error.code;
    error_.system_error = error.system_error;
    error_.http_status = error.http_status;
}

void S3FileInfoImpl::SetLinkTooLong() {
    SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kS3LinkTooLongText));
    LogPrintMasked(LOG_FILES, "S3FILE_INFO[%s]: %s", path_.c_str(), kS3LinkTooLongText);
}

bool S3FileInfoImpl::Refresh(uint32_t flags) {
    Reset();
    const CloudPathT<std::string> cloud(path_, false);
    const std::string key(cloud.GetPath());
    const CloudKeyFault fault = key.empty() ? CloudKeyFault::kNone : CloudCheckKey(key, std::string_view(), 0, true);
    if (fault != CloudKeyFault::kNone) {
        // Never asked for: no object the folder could hold is named so.
        LogPrintMasked(LOG_FILES, "S3FILE_INFO[%s]: not looked up, %s", CloudPrintableKey(path_).c_str(),
                       CloudKeyFaultText(fault));
        SetError(ErrorInfo(SE_FS_INVALID_FILENAME));
        return false;
    }
    const std::shared_ptr<S3Connection> connection = MakeS3Connection(cloud, transport_);
    Outcome outcome;
    if (flags & kFolderFirst) {
        outcome = LookUpFolder(*connection, key);
        if (outcome == Outcome::kPass) outcome = LookUpObject(*connection, key);
    } else {
        outcome = LookUpObject(*connection, key);
        if (outcome == Outcome::kPass) outcome = LookUpFolder(*connection, key);
    }
    if (outcome == Outcome::kPass) {
        SetError(CloudErrorFromStatus(404));
        return false;
    }
    return outcome == Outcome::kFound;
}

S3FileInfoImpl::Outcome S3FileInfoImpl::LookUpObject(S3Connection& connection, const std::string& key) {
    if (key.empty()) {
        auto head = std::make_shared<S3HeadBucketRequest>();
        connection.Request(head);
        if (head->response.IsError()) {
            SetError(head->response.error);
            return Outcome::kNotFound;
        }
        name_ = path_;
        isDirectory_ = true;
        folderObjectState_ = 1;
        return Outcome::kFound;
    }
    auto head = std::make_shared<S3HeadObjectRequest>(key);
    connection.Request(head);
    const S3HeadObjectResponse& reply = head->response;
    if (reply.IsError()) {
        if (reply.error.http_status == 404) return Outcome::kPass;
        SetError(reply.error);
        return Outcome::kNotFound;
    }
    auto meta = std::make_shared<S3FSMetaImpl>(reply.metadata);
    const bool directory = reply.contentType == kDirectoryType;
    if (meta->IsSymlink() && !directory && !ReadLinkTarget(connection, key, reply.size)) return Outcome::kNotFound;
    name_ = path_;
    etag_ = reply.etag;
    size_ = reply.size;
    mtime_ = reply.lastModified;
    meta_ = FSMeta(std::move(meta));
    isDirectory_ = directory;
    folderObjectState_ = directory ? 1 : 2;
    return Outcome::kFound;
}

bool S3FileInfoImpl::ReadLinkTarget(S3Connection& connection, const std::string& key, uint64_t size) {
    if (size > kS3MaxLinkSize) {
        // The record exists but carries the error: neither file nor link.
        SetLinkTooLong();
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
        SetLinkTooLong();
        return true;
    }
    symlinkTarget_.assign(body.begin(), body.end());
    return true;
}

S3FileInfoImpl::Outcome S3FileInfoImpl::LookUpFolder(S3Connection& connection, const std::string& key) {
    // The bucket has no marker: a HEAD of the empty key would read the
    // bucket's listing as a marker of that size.
    if (key.empty()) return LookUpObject(connection, key);
    auto head = std::make_shared<S3HeadObjectRequest>(key + "/");
    connection.Request(head);
    const S3HeadObjectResponse& reply = head->response;
    if (!reply.IsError()) {
        name_ = path_;
        size_ = reply.size;
        mtime_ = reply.lastModified;
        meta_ = FSMeta(std::make_shared<S3FSMetaImpl>(reply.metadata));
        isDirectory_ = true;
        folderObjectState_ = 1;
        return Outcome::kFound;
    }
    if (reply.error.http_status != 404) {
        SetError(reply.error);
        return Outcome::kNotFound;
    }
    const SyncDirectoryEnum listing = SyncDirectoryEnum::Create(std::make_shared<S3DirectoryEnumImpl>(path_, kAnyKeyUnder, transport_ ? *transport_ : CloudTransport::Agent()));
    if (!listing) return Outcome::kPass;
    if (listing.GetError().HasError()) {
        SetError(listing.GetError());
        return Outcome::kNotFound;
    }
    name_ = path_;
    size_ = 0;
    mtime_ = -1;
    isDirectory_ = true;
    folderObjectState_ = 2;
    return Outcome::kFound;
}
