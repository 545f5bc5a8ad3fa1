#include "cloud/s3/S3FileHandle.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3ObjectCopy.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/s3/S3FileHandle");
// Through the agent the whole object is held in memory.
constexpr uint64_t kMaxCopyThroughAgent = 1ull << 31;

}  // namespace

S3FileHandle::S3FileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudHandle(path), transport_(std::move(transport)) {
    EnsureMutex();
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: create", static_cast<void*>(this), path_.c_str());
}

S3FileHandle::~S3FileHandle() {
    S3FileHandle::Close();
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: destroy", static_cast<void*>(this), path_.c_str());
}

std::shared_ptr<S3Connection> S3FileHandle::ConnectionForCall() {
    Lock lock(this);
    if (connection_) return connection_;
    return MakeS3Connection(cloudPath, transport_);
}

bool S3FileHandle::Open(OpenMode mode, bool, int, int, bool) {
    Lock lock(this);
    mode_ = static_cast<int32_t>(mode);
    connection_ = MakeS3Connection(cloudPath, transport_);
    return true;
}

bool S3FileHandle::IsOpen() {
    Lock lock(this);
    return connection_ != nullptr;
}

void S3FileHandle::Close() {
    Lock lock(this);
    SyncHandle::Close();
    if (!uploadId_.empty())
        LogPrintMasked(LOG_FILES,
                       "S3_HANDLE[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
                       "desired_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(parts_.size()),
                       static_cast<size_t>(partSize_), static_cast<unsigned long long>(desiredSize_));
    parts_.clear();
    partSize_ = 0;
    desiredSize_ = 0;
    uploadId_.clear();
    connection_.reset();
}

bool S3FileHandle::Seek(uint64_t position) {
    Lock lock(this);
    position_ = position;
    return true;
}

bool S3FileHandle::Truncate(uint64_t size, ErrorInfo*) {
    Lock lock(this);
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: truncate to %Lu", static_cast<void*>(this), path_.c_str(),
                   static_cast<unsigned long long>(size));
    desiredSize_ = size;
    return true;
}

bool S3FileHandle::HasPendingUpload() {
    Lock lock(this);
    return !uploadId_.empty();
}

uint64_t S3FileHandle::GetSize(IOResult* out) {
    Lock lock(this);
    if (!uploadId_.empty()) {
        if (parts_.empty()) return 0;
        const auto& [number, part] = *parts_.rbegin();
        return (number - 1) * partSize_ + part.size;
    }
    const std::shared_ptr<S3Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    lock.Unlock();
    auto head = std::make_shared<S3HeadObjectRequest>(GetKey());
    connection->Request(head);
    Lock again(this);
    if (SetErrorFromResponse(head->response, out)) return 0;
    return head->response.size;
}

uint32_t S3FileHandle::Read(void* buffer, uint32_t count) {
    uint64_t position = 0;
    {
        Lock lock(this);
        position = position_;
    }
    const uint32_t n = ReadAt(buffer, count, position);
    Lock lock(this);
    position_ += n;
    return n;
}

uint32_t S3FileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    const std::shared_ptr<S3Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    // A length of 0 would ask for the whole object.
    if (count == 0) return 0;
    lock.Unlock();
    auto get = std::make_shared<S3GetObjectRequest>(GetKey(), offset, count);
    connection->Request(get);
    Lock again(this);
    if (SetErrorFromResponse(get->response, out)) return 0;
    const ByteVector& data = get->response.data;
    if (data.size() > count) {
        // Not the range asked for: nothing of it can be trusted.
        SetError(ErrorInfo(EIO, "S3 replied with more bytes than the range asked for"), out);
        return 0;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    if (out != nullptr) out->count = static_cast<uint32_t>(data.size());
    return static_cast<uint32_t>(data.size());
}

uint32_t S3FileHandle::Write(const void* buffer, uint32_t count) {
    uint64_t position = 0;
    {
        Lock lock(this);
        position = position_;
    }
    const uint32_t n = WriteAt(buffer, count, position);
    Lock lock(this);
    position_ += n;
    return n;
}

uint32_t S3FileHandle::RefusePart(const char* reason, uint64_t offset, uint32_t count, IOResult* out) {
    LogPrintMasked(LOG_FILES,
                   "S3_HANDLE[%p][%s]: part refused (%s): offset = %Lu, length = %u, part_size = %Lu, "
                   "desired_size = %Lu",
                   static_cast<void*>(this), path_.c_str(), reason, static_cast<unsigned long long>(offset), count,
                   static_cast<unsigned long long>(partSize_), static_cast<unsigned long long>(desiredSize_));
    SetError(ErrorInfo(EINVAL, std::string("S3 part refused: ") + reason), out);
    return 0;
}

bool S3FileHandle::PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out) {
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    auto put = metadata ? std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data), *metadata)
                        : std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data));
    return Send(*connection, put, out);
}

uint32_t S3FileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!IsWriteMode()) {
        ReportAssertFailure(kSource, __LINE__, kAssertCode);
        SyncHandle::SetError(EACCES, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    const bool part = offset != 0 || (count >= kMinPartSize && desiredSize_ != 0);
    if (!part) {
        if (!uploadId_.empty() && !AbortUpload(nullptr, out)) return 0;
        if (!PutObject(ByteVector(buffer, count), std::nullopt, out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }

    // The layout every part keeps, so that Flush finds parts 1 .. n of
    // their exact sizes.
    if (uploadId_.empty()) return RefusePart("no pending upload", offset, count, out);
    if (partSize_ == 0) {
        if (count < kMinPartSize) return RefusePart("first part below the minimum", offset, count, out);
        partSize_ = count;
    }
    if (offset % partSize_ != 0) return RefusePart("offset not at a part boundary", offset, count, out);
    const uint64_t number = offset / partSize_ + 1;
    if (number > kMaxParts) return RefusePart("too many parts", offset, count, out);
    if (count != GetPartSize(number, partSize_, desiredSize_))
        return RefusePart(offset + count > desiredSize_ ? "beyond the desired size" : "not of the part size", offset,
                          count, out);
    const std::shared_ptr<S3Connection> connection = connection_;
    const std::string uploadId = uploadId_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    lock.Unlock();

    auto request = std::make_shared<S3UploadPartRequest>(GetKey(), static_cast<int32_t>(number), uploadId,
                                                         ByteVector(buffer, count));
    connection->Request(request);
    Lock again(this);
    if (SetErrorFromResponse(request->response, out)) return 0;
    if (uploadId_ != uploadId) {
        // Aborted or completed while the part was on its way.
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "the upload ended while its part was sent"), out);
        return 0;
    }
    parts_[number] = request->response.part;
    if (out != nullptr) out->count = count;
    return count;
}

uint32_t S3FileHandle::WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out) {
    if (out != nullptr) out->count = 0;
    if (!PutObject(ByteVector(buffer, count), S3RequestMetadataOf(meta), out)) return 0;
    if (out != nullptr) out->count = count;
    return count;
}

bool S3FileHandle::BeginUpload(uint64_t desiredSize, const UploadPartParams* params, bool continueUpload,
                               ErrorInfo* out) {
    Lock lock(this);
    const uint64_t partSize = params != nullptr ? params->partSize : 0;
    // The caller's layout: refused, never a crash.
    const char* refused = nullptr;
    if (desiredSize_ != 0 && desiredSize_ != desiredSize) refused = "another desired size";
    else if (partSize_ != 0 && partSize_ != partSize) refused = "another part size";
    else if (partSize == 0 || (partSize < kMinPartSize && desiredSize >= partSize)) refused = "part size";
    else if ((desiredSize + partSize - 1) / partSize > kMaxParts) refused = "too many parts";
    else if (!uploadId_.empty()) refused = "an upload is pending";
    if (refused != nullptr) {
        LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: upload refused (%s): desired_size = %Lu, part_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), refused, static_cast<unsigned long long>(desiredSize),
                       static_cast<unsigned long long>(partSize));
        SetError(ErrorInfo(EINVAL, std::string("S3 upload refused: ") + refused), out);
        return false;
    }
    LogPrintMasked(LOG_FILES,
                   "S3_HANDLE[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, continue_upload = %d",
                   static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(desiredSize),
                   static_cast<size_t>(partSize), continueUpload ? 1 : 0);
    desiredSize_ = desiredSize;
    partSize_ = partSize;
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    CloudStorage& registry = CloudStorage::Instance();
    uploadId_ = registry.GetUpload(path_);

    bool initiate = uploadId_.empty();
    if (initiate && continueUpload) {
        LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
                       static_cast<void*>(this), path_.c_str());
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    if (!initiate) {
        auto list = std::make_shared<S3ListPartsRequest>(GetKey(), uploadId_);
        connection->Request(list);
        if (list->response.IsError() && list->response.error.IsNoSuchFile() && !continueUpload) {
            LogPrintMasked(LOG_FILES,
                           "S3_HANDLE[%p][%s]: expected existing multipart upload was not found on s3, remove it "
                           "from storage",
                           static_cast<void*>(this), path_.c_str());
            registry.RemoveUpload(uploadId_);
            uploadId_.clear();
            initiate = true;
        } else if (SetErrorFromResponse(list->response, out)) {
            return false;
        } else {
            for (const S3Part& part : list->response.parts) parts_[static_cast<uint64_t>(part.number)] = part;
        }
    }
    if (!initiate) {
        bool consistent = true;
        if ((parts_.empty() && continueUpload) || (!parts_.empty() && !continueUpload)) {
            LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: unexpected part count %z for continue_upload = %d",
                           static_cast<void*>(this), path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
            consistent = false;
        } else {
            for (const auto& [number, part] : parts_) {
                if (part.size == GetPartSize(number, partSize_, desiredSize_)) continue;
                LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: unexpected part size %Lu != %z (part %z)",
                               static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(part.size),
                               static_cast<size_t>(partSize_), static_cast<size_t>(number));
                consistent = false;
                break;
            }
        }
        if (consistent) return true;
        if (continueUpload) {
            SyncHandle::SetError(ENOENT, out);
            return false;
        }
        LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: aborting inconsistent upload %s", static_cast<void*>(this),
                       path_.c_str(), uploadId_.c_str());
        if (!AbortUpload(nullptr, out)) return false;
    }

    auto init = std::make_shared<S3InitMultipartUploadRequest>(GetKey());
    if (!Send(*connection, init, out)) return false;
    uploadId_ = init->response.uploadId;
    registry.SetUpload(path_, uploadId_);
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: initiated upload %s, desired_size = %Lu, part_size = %z",
                   static_cast<void*>(this), path_.c_str(), uploadId_.c_str(),
                   static_cast<unsigned long long>(desiredSize_), static_cast<size_t>(partSize_));
    return true;
}

bool S3FileHandle::AbortUpload(void*, ErrorInfo* out) {
    Lock lock(this);
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    std::string uploadId = uploadId_;
    lock.Unlock();
    CloudStorage& registry = CloudStorage::Instance();
    if (uploadId.empty()) uploadId = registry.GetUpload(path_);
    if (uploadId.empty()) {
        Lock again(this);
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    auto abort = std::make_shared<S3AbortMultipartUploadRequest>(GetKey(), uploadId);
    connection->Request(abort);
    Lock again(this);
    if (SetErrorFromResponse(abort->response, out)) return false;
    registry.RemoveUpload(uploadId);
    if (uploadId_ == uploadId) {
        uploadId_.clear();
        parts_.clear();
    }
    return true;
}

bool S3FileHandle::Flush(ErrorInfo* out) {
    Lock lock(this);
    if (uploadId_.empty() || partSize_ * parts_.size() < desiredSize_) return true;
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: completing upload %s, have all parts", static_cast<void*>(this),
                   path_.c_str(), uploadId_.c_str());
    // Exactly parts 1 .. ceil(desired / part size), each of its size: a gap,
    // a part past the end or a part of another size is never completed.
    const uint64_t expected = partSize_ == 0 ? 0 : (desiredSize_ + partSize_ - 1) / partSize_;
    std::vector<S3Part> list;
    list.reserve(parts_.size());
    uint64_t k = 0;
    for (const auto& [number, part] : parts_) {
        ++k;
        if (number != k || part.size != GetPartSize(k, partSize_, desiredSize_)) break;
        list.push_back(part);
    }
    if (expected == 0 || list.size() != parts_.size() || parts_.size() != expected) {
        LogPrintMasked(LOG_FILES,
                       "S3_HANDLE[%p][%s]: incomplete upload %s: have_parts = %z, expected %Lu of part_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), uploadId_.c_str(), parts_.size(),
                       static_cast<unsigned long long>(expected), static_cast<unsigned long long>(partSize_));
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "incomplete upload"), out);
        return false;
    }
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    auto complete = std::make_shared<S3CompleteMultipartUploadRequest>(GetKey(), uploadId_, std::move(list));
    if (!Send(*connection, complete, out)) return false;
    parts_.clear();
    CloudStorage::Instance().RemoveUpload(uploadId_);
    uploadId_.clear();
    return true;
}

bool S3FileHandle::Delete(bool, ErrorInfo* out) {
    Lock lock(this);
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    if (!uploadId_.empty() && !AbortUpload(nullptr, out)) return false;
    return Send(*connection, std::make_shared<S3DeleteObjectRequest>(GetKey()), out);
}

bool S3FileHandle::Create(const CreateArg&, ErrorInfo* out) {
    Lock lock(this);
    if (connection_) AssertFailed(kSource, __LINE__, kAssertCode);
    return PutObject(ByteVector(), std::nullopt, out);
}

bool S3FileHandle::CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out) {
    Lock lock(this);
    if (connection_) AssertFailed(kSource, __LINE__, kAssertCode);
    return PutObject(ByteVector(), S3RequestMetadataOf(meta), out);
}

bool S3FileHandle::SetTimes(uint64_t, int64_t, ErrorInfo*) { AssertFailed(kSource, __LINE__, kAssertCode); }

bool S3FileHandle::CopyFrom(const std::string& sourcePath, FileType sourceType) {
    return CopyTo(sourcePath, sourceType, FSMeta(), 0);
}

bool S3FileHandle::CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) {
    return CopyTo(sourcePath, sourceType, meta, 0);
}

bool S3FileHandle::CopyTo(const std::string& sourcePath, FileType, const FSMeta& meta, unsigned flags) {
    Lock lock(this);
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    const CloudPathT<std::string> source(sourcePath, false);
    const std::string& sourceKey = source.GetPath();
    // The copy requests name their source inside the connection's bucket:
    // an object of another storage is read through a connection of its own.
    const bool sameStorage = source.GetRoot() == cloudPath.GetRoot();
    const std::shared_ptr<S3Connection> reader = sameStorage ? connection : MakeS3Connection(source, transport_);
    if (!sameStorage) flags |= kCopyThroughAgent;

    auto head = std::make_shared<S3HeadObjectRequest>(sourceKey);
    if (!Send(*reader, head, nullptr)) return false;
    const uint64_t n = head->response.size;
    // Without a record of its own the copy keeps the source's metadata,
    // also where it is not one copy request (which keeps it by itself).
    const std::optional<S3Metadata> given = S3RequestMetadataOf(meta);
    const S3Metadata metadata =
        given ? *given : S3Metadata(head->response.metadata.begin(), head->response.metadata.end());

    if ((flags & kCopyThroughAgent) != 0) {
        if (n >= kMaxCopyThroughAgent) {
            SetError(ErrorInfo(EFBIG, "too large to copy through the agent"), nullptr);
            return false;
        }
        auto get = std::make_shared<S3GetObjectRequest>(sourceKey);
        if (!Send(*reader, get, nullptr)) return false;
        return PutObject(std::move(get->response.data), metadata, nullptr);
    }
    // An empty object has no part to copy: one copy request serves.
    if (n != 0 && ((flags & kCopyMultipart) != 0 || n > kS3SingleCopyLimit))
        return S3MultipartCopy(*connection, *this, GetKey(), sourceKey, n, S3PartSize(n), metadata, -1, nullptr);
    auto copy = given ? std::make_shared<S3CopyObjectRequest>(GetKey(), sourceKey, *given)
                      : std::make_shared<S3CopyObjectRequest>(GetKey(), sourceKey);
    return Send(*connection, copy, nullptr);
}

WriteFSMetaResult S3FileHandle::WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime, ErrorInfo* out) {
    Lock lock(this);
    const std::optional<S3Metadata> metadata = S3RequestMetadataOf(meta);
    if (!metadata) {
        SetError(ErrorInfo(EINVAL, "no metadata record to write"), out);
        return WriteFSMetaResult();
    }
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    const int64_t guard = static_cast<int64_t>(guardTime);
    if (size <= kS3SingleCopyLimit) return S3CopyOntoItself(*connection, *this, GetKey(), *metadata, guard, out);
    WriteFSMetaResult result;
    result.success = S3MultipartCopy(*connection, *this, GetKey(), GetKey(), size, S3MetaUpdatePartSize(size),
                                     metadata, guard, out);
    return result;
}
