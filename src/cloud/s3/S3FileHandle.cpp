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

// Through the agent the whole object is held in memory.
constexpr uint64_t kMaxCopyThroughAgent = 1ull << 31;

}  // namespace

S3FileHandle::S3FileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudFileHandle(path, std::move(transport)) {}

bool S3FileHandle::PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out) {
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    auto put = metadata ? std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data), *metadata)
                        : std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data));
    return Send(*connection, put, out);
}

bool S3FileHandle::PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) {
    return PutObject(std::move(data), S3RequestMetadataOf(meta), out);
}

uint32_t S3FileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!MayWrite(out)) return 0;
    const bool part = offset != 0 || (count >= kMinPartSize && desiredSize_ != 0);
    if (!part) {
        if (!uploadId_.empty() && !AbortUpload(nullptr, out)) return 0;
        if (!PutObject(ByteVector(buffer, count), std::nullopt, out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }

    // The layout every part keeps, so that Flush finds parts 1 .. n of
    // their exact sizes.
    if (uploadId_.empty()) return RefuseWrite("no pending upload", offset, count, out);
    if (partSize_ == 0) {
        if (count < kMinPartSize) return RefuseWrite("first part below the minimum", offset, count, out);
        partSize_ = count;
    }
    if (offset % partSize_ != 0) return RefuseWrite("offset not at a part boundary", offset, count, out);
    const uint64_t number = offset / partSize_ + 1;
    if (number > kMaxParts) return RefuseWrite("too many parts", offset, count, out);
    if (count != GetPartSize(number, partSize_, desiredSize_))
        return RefuseWrite(offset + count > desiredSize_ ? "beyond the desired size" : "not of the part size", offset,
                           count, out);
    return SendPart(
        lock, number, count, out,
        [&](const std::string& uploadId) {
            return std::make_shared<S3UploadPartRequest>(GetKey(), static_cast<int32_t>(number), uploadId,
                                                         ByteVector(buffer, count));
        },
        [](const S3UploadPartResponse& response) { return response.part; });
}

bool S3FileHandle::BeginUpload(uint64_t desiredSize, const UploadPartParams* params, bool continueUpload,
                               ErrorInfo* out) {
    Lock lock(this);
    const uint64_t partSize = params != nullptr ? params->partSize : 0;
    const char* partSizeFault =
        partSize == 0 || (partSize < kMinPartSize && desiredSize >= partSize) ? "part size" : nullptr;
    if (!TakeLayout(desiredSize, partSize, partSizeFault, continueUpload, out)) return false;
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    CloudStorage& registry = CloudStorage::Instance();
    uploadId_ = registry.GetUpload(path_);

    bool initiate = uploadId_.empty();
    if (initiate && continueUpload) return NoStoredUpload(out);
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
    const uint64_t expected = ExpectedParts();
    std::vector<S3Part> list = LeadingParts();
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
    const std::shared_ptr<S3Connection> reader = sameStorage ? connection : MakeConnection(source);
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
