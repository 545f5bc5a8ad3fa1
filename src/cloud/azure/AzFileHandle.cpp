#include "cloud/azure/AzFileHandle.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/azure/AzFileHandle");

void StoreLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadLe32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

}  // namespace

AzFileHandle::AzFileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudHandle(path), transport_(std::move(transport)) {
    EnsureMutex();
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: create", static_cast<void*>(this), path_.c_str());
}

AzFileHandle::~AzFileHandle() {
    AzFileHandle::Close();
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: destroy", static_cast<void*>(this), path_.c_str());
}

ByteVector AzFileHandle::MakeBlockId(uint32_t part, const ByteVector& uploadId) {
    ByteVector id;
    id.resize(kBlockIdSize);
    StoreLe32(id.data(), kBlockIdMagic);
    id[4] = 0;
    StoreLe32(id.data() + 5, part);
    std::memcpy(id.data() + 9, uploadId.data(), std::min(uploadId.size(), kUploadIdSize));
    return id;
}

uint32_t AzFileHandle::DecodeBlockId(const ByteVector& id) const {
    if (id.size() != kBlockIdSize) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong size",
                       static_cast<const void*>(this), path_.c_str(), &id);
        return 0;
    }
    if (LoadLe32(id.data()) != kBlockIdMagic || id[4] != 0) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong magic",
                       static_cast<const void*>(this), path_.c_str(), &id);
        return 0;
    }
    if (std::memcmp(id.data() + 9, uploadId_.data(), kUploadIdSize) != 0) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong upload_id, expected %O",
                       static_cast<const void*>(this), path_.c_str(), &id, &uploadId_);
        return 0;
    }
    return LoadLe32(id.data() + 5);
}

std::shared_ptr<AzConnection> AzFileHandle::ConnectionForCall() {
    Lock lock(this);
    if (connection_) return connection_;
    return MakeAzConnection(cloudPath, transport_);
}

bool AzFileHandle::Open(OpenMode mode, bool, int, int, bool) {
    Lock lock(this);
    mode_ = static_cast<int32_t>(mode);
    connection_ = MakeAzConnection(cloudPath, transport_);
    return true;
}

bool AzFileHandle::IsOpen() {
    Lock lock(this);
    return connection_ != nullptr;
}

void AzFileHandle::Close() {
    Lock lock(this);
    SyncHandle::Close();
    if (!uploadId_.empty())
        LogPrintMasked(LOG_FILES,
                       "AZ_HANDLE[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
                       "desired_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(parts_.size()),
                       static_cast<size_t>(partSize_), static_cast<unsigned long long>(desiredSize_));
    parts_.clear();
    partSize_ = 0;
    desiredSize_ = 0;
    uploadId_.clear();
    connection_.reset();
}

bool AzFileHandle::Seek(uint64_t position) {
    Lock lock(this);
    position_ = position;
    return true;
}

bool AzFileHandle::Truncate(uint64_t size, ErrorInfo*) {
    Lock lock(this);
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: truncate to %Lu", static_cast<void*>(this), path_.c_str(),
                   static_cast<unsigned long long>(size));
    desiredSize_ = size;
    return true;
}

uint64_t AzFileHandle::GetModificationTime(IOResult*) { AssertFailed(kSource, __LINE__, kAssertCode); }

bool AzFileHandle::HasPendingUpload() {
    Lock lock(this);
    return !uploadId_.empty();
}

uint64_t AzFileHandle::GetSize(IOResult* out) {
    Lock lock(this);
    if (!uploadId_.empty()) {
        if (parts_.empty()) return 0;
        const auto& [number, part] = *parts_.rbegin();
        return (number - 1) * partSize_ + part.size;
    }
    const std::shared_ptr<AzConnection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    lock.Unlock();
    auto properties = std::make_shared<AzGetBlobPropertiesRequest>(GetBlobName());
    connection->Request(properties);
    Lock again(this);
    if (SetErrorFromResponse(properties->response, out)) return 0;
    return properties->response.size < 0 ? 0 : static_cast<uint64_t>(properties->response.size);
}

uint32_t AzFileHandle::Read(void* buffer, uint32_t count) {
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

uint32_t AzFileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    const std::shared_ptr<AzConnection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    // A length of 0 would ask for the whole blob.
    if (count == 0) return 0;
    lock.Unlock();
    auto get = std::make_shared<AzGetBlobRequest>(GetBlobName(), offset, count);
    connection->Request(get);
    Lock again(this);
    if (SetErrorFromResponse(get->response, out)) return 0;
    const ByteVector& data = get->response.data;
    if (data.size() > count) {
        // Not the range asked for: nothing of it can be trusted.
        SetError(ErrorInfo(EIO, "Azure replied with more bytes than the range asked for"), out);
        return 0;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    if (out != nullptr) out->count = static_cast<uint32_t>(data.size());
    return static_cast<uint32_t>(data.size());
}

uint32_t AzFileHandle::Write(const void* buffer, uint32_t count) {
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

uint32_t AzFileHandle::RefuseWrite(const char* reason, uint64_t offset, uint32_t count, IOResult* out) {
    LogPrintMasked(LOG_FILES,
                   "AZ_HANDLE[%p][%s]: write refused (%s): offset = %Lu, length = %u, part_size = %Lu, "
                   "desired_size = %Lu",
                   static_cast<void*>(this), path_.c_str(), reason, static_cast<unsigned long long>(offset), count,
                   static_cast<unsigned long long>(partSize_), static_cast<unsigned long long>(desiredSize_));
    SetError(ErrorInfo(EINVAL, std::string("Azure write refused: ") + reason), out);
    return 0;
}

bool AzFileHandle::PutBlob(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) {
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto put = meta.HasImpl() ? std::make_shared<AzPutBlobRequest>(GetBlobName(), std::move(data), meta->GetMap())
                              : std::make_shared<AzPutBlobRequest>(GetBlobName(), std::move(data));
    return Send(*connection, put, out);
}

uint32_t AzFileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!IsWriteMode()) {
        ReportAssertFailure(kSource, __LINE__, kAssertCode);
        SyncHandle::SetError(EACCES, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    if (uploadId_.empty()) {
        // Without an upload only the whole blob is written: a piece of a
        // larger file would stand as the complete blob.
        if (offset != 0) return RefuseWrite("no pending upload", offset, count, out);
        if (desiredSize_ != 0 && count != desiredSize_) return RefuseWrite("not the whole blob", offset, count, out);
        if (!PutBlob(ByteVector(buffer, count), FSMeta(), out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }

    // The layout every part keeps, so that Flush finds parts 1 .. n of
    // their exact sizes.
    if (offset >= desiredSize_) return RefuseWrite("at or past the desired size", offset, count, out);
    if (offset % partSize_ != 0) return RefuseWrite("offset not at a part boundary", offset, count, out);
    const uint64_t number = offset / partSize_ + 1;
    if (number > kMaxParts) return RefuseWrite("too many parts", offset, count, out);
    if (count != GetPartSize(number, partSize_, desiredSize_))
        return RefuseWrite("not of the part size", offset, count, out);
    const std::shared_ptr<AzConnection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    const ByteVector uploadId = uploadId_;
    lock.Unlock();

    auto request = std::make_shared<AzPutBlockRequest>(
        GetBlobName(), MakeBlockId(static_cast<uint32_t>(number), uploadId), ByteVector(buffer, count));
    connection->Request(request);
    Lock again(this);
    if (SetErrorFromResponse(request->response, out)) return 0;
    if (uploadId_ != uploadId) {
        // Committed or given up while the part was on its way.
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "the upload ended while its part was sent"), out);
        return 0;
    }
    parts_[number] = request->response.block;
    if (out != nullptr) out->count = count;
    return count;
}

uint32_t AzFileHandle::WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out) {
    if (out != nullptr) out->count = 0;
    if (!PutBlob(ByteVector(buffer, count), meta, out)) return 0;
    if (out != nullptr) out->count = count;
    return count;
}

bool AzFileHandle::NewUpload(ErrorInfo* out) {
    ByteVector id;
    id.resize(kUploadIdSize);
    if (ReadRandomBytes(id.data(), kUploadIdSize) != kUploadIdSize) {
        SetError(ErrorInfo(EIO, "no random bytes for an upload id"), out);
        return false;
    }
    uploadId_ = std::move(id);
    parts_.clear();
    CloudStorage::Instance().SetUpload(path_, Base64Encode(uploadId_));
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: initiated upload %B, desired_size = %Lu, part_size = %z",
                   static_cast<void*>(this), path_.c_str(), &uploadId_, static_cast<unsigned long long>(desiredSize_),
                   static_cast<size_t>(partSize_));
    return true;
}

bool AzFileHandle::BeginUpload(uint64_t desiredSize, const UploadPartParams* params, bool continueUpload,
                               ErrorInfo* out) {
    Lock lock(this);
    const uint64_t partSize = params != nullptr ? params->partSize : 0;
    // The caller's layout: refused, never a crash.
    const char* refused = nullptr;
    if (desiredSize_ != 0 && desiredSize_ != desiredSize) refused = "another desired size";
    else if (partSize_ != 0 && partSize_ != partSize) refused = "another part size";
    else if (partSize == 0) refused = "no part size";
    else if ((desiredSize + partSize - 1) / partSize > kMaxParts) refused = "too many parts";
    else if (!uploadId_.empty()) refused = "an upload is pending";
    if (refused != nullptr) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: upload refused (%s): desired_size = %Lu, part_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), refused, static_cast<unsigned long long>(desiredSize),
                       static_cast<unsigned long long>(partSize));
        SetError(ErrorInfo(EINVAL, std::string("Azure upload refused: ") + refused), out);
        return false;
    }
    LogPrintMasked(LOG_FILES,
                   "AZ_HANDLE[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, continue_upload = %d",
                   static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(desiredSize),
                   static_cast<size_t>(partSize), continueUpload ? 1 : 0);
    desiredSize_ = desiredSize;
    partSize_ = partSize;
    CloudStorage& registry = CloudStorage::Instance();
    const std::string stored = registry.GetUpload(path_);
    // A damaged entry names no upload this handle can address.
    uploadId_ = Base64Decode(stored);
    if (uploadId_.size() != kUploadIdSize) uploadId_.clear();

    if (uploadId_.empty() && continueUpload) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
                       static_cast<void*>(this), path_.c_str());
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    if (uploadId_.empty()) return NewUpload(out);

    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto list = std::make_shared<AzGetBlockListRequest>(GetBlobName(), AZ_BLOCK_LIST_ALL);
    connection->Request(list);
    if (list->response.IsError() && list->response.error.IsNoSuchFile() && !continueUpload) {
        LogPrintMasked(LOG_FILES,
                       "AZ_HANDLE[%p][%s]: expected existing multipart upload was not found on Az, remove it from "
                       "storage",
                       static_cast<void*>(this), path_.c_str());
        registry.RemoveUpload(stored);
        return NewUpload(out);
    }
    if (SetErrorFromResponse(list->response, out)) {
        uploadId_.clear();
        return false;
    }
    for (const AzBlockRecord& block : list->response.uncommitted) {
        const uint32_t number = DecodeBlockId(block.id);
        if (number != 0) parts_[number] = block;
    }

    bool consistent = true;
    if (parts_.empty() == continueUpload) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: unexpected part count %z for contunue_upload = %d",
                       static_cast<void*>(this), path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
        consistent = false;
    } else {
        // A block past the end (of an upload of a larger file) is no part
        // of this one: GetPartSize gives it 0.
        for (const auto& [number, part] : parts_) {
            const uint64_t expected = GetPartSize(number, partSize_, desiredSize_);
            if (part.size == expected) continue;
            LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: unexpected part size %Lu != %Lu (part %u)",
                           static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(part.size),
                           static_cast<unsigned long long>(expected), static_cast<unsigned>(number));
            consistent = false;
            break;
        }
    }
    if (consistent) return true;
    if (continueUpload) {
        uploadId_.clear();
        parts_.clear();
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: aborting inconsistent upload %O", static_cast<void*>(this),
                   path_.c_str(), &uploadId_);
    return NewUpload(out);
}

bool AzFileHandle::AbortUpload(void*, ErrorInfo* out) {
    SyncHandle::SetError(ENOENT, out);
    return false;
}

bool AzFileHandle::Flush(ErrorInfo* out) {
    Lock lock(this);
    if (uploadId_.empty() || partSize_ * parts_.size() < desiredSize_) return true;
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: completing upload %B, have all parts", static_cast<void*>(this),
                   path_.c_str(), &uploadId_);
    // Exactly parts 1 .. ceil(desired / part size), each of its size: a gap
    // or a part of another size is never committed, and no stale block
    // stands in for a missing part.
    const uint64_t expected = (desiredSize_ + partSize_ - 1) / partSize_;
    std::vector<AzBlockRecord> list;
    list.reserve(parts_.size());
    uint64_t k = 0;
    for (const auto& [number, part] : parts_) {
        ++k;
        if (number != k || part.size != GetPartSize(k, partSize_, desiredSize_)) break;
        list.push_back(part);
    }
    if (list.size() != parts_.size() || parts_.size() != expected) {
        LogPrintMasked(LOG_FILES,
                       "AZ_HANDLE[%p][%s]: incomplete upload %B: have_parts = %z, expected %Lu of part_size = %Lu",
                       static_cast<void*>(this), path_.c_str(), &uploadId_, parts_.size(),
                       static_cast<unsigned long long>(expected), static_cast<unsigned long long>(partSize_));
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "incomplete upload"), out);
        return false;
    }
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto commit = std::make_shared<AzPutBlockListRequest>(GetBlobName(), std::move(list));
    if (!Send(*connection, commit, out)) return false;
    parts_.clear();
    partSize_ = 0;
    desiredSize_ = 0;
    CloudStorage::Instance().RemoveUpload(Base64Encode(uploadId_));
    uploadId_.clear();
    return true;
}

bool AzFileHandle::Delete(bool, ErrorInfo* out) {
    Lock lock(this);
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    return Send(*connection, std::make_shared<AzDeleteBlobRequest>(GetBlobName()), out);
}

bool AzFileHandle::DeleteStreams() { AssertFailed(kSource, __LINE__, kAssertCode); }

bool AzFileHandle::Create(const CreateArg&, ErrorInfo* out) {
    Lock lock(this);
    if (connection_) AssertFailed(kSource, __LINE__, kAssertCode);
    return PutBlob(ByteVector(), FSMeta(), out);
}

bool AzFileHandle::CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out) {
    Lock lock(this);
    if (connection_) AssertFailed(kSource, __LINE__, kAssertCode);
    return PutBlob(ByteVector(), meta, out);
}

bool AzFileHandle::SetTimes(uint64_t, int64_t, ErrorInfo*) { AssertFailed(kSource, __LINE__, kAssertCode); }

bool AzFileHandle::CopyFrom(const std::string& sourcePath, FileType) { return Copy(sourcePath, FSMeta()); }

bool AzFileHandle::CopyFromWithMeta(const std::string& sourcePath, FileType, const FSMeta& meta) {
    return Copy(sourcePath, meta);
}

bool AzFileHandle::Copy(const std::string& sourcePath, const FSMeta& meta) {
    Lock lock(this);
    const CloudPathT<std::string> source(sourcePath, false);
    // The copy request names its source inside this container: a blob of
    // another account or container would be read as this container's blob
    // of the same name.
    if (!source.IsValid() || source.GetRoot() != cloudPath.GetRoot() || source.GetPath().empty()) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: copy refused: source %s is not in this container",
                       static_cast<void*>(this), path_.c_str(), sourcePath.c_str());
        SetError(ErrorInfo(EXDEV, "the copy source is not in this container"), nullptr);
        return false;
    }
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto copy = meta.HasImpl() ? std::make_shared<AzCopyBlobRequest>(GetBlobName(), source.GetPath(), meta->GetMap())
                               : std::make_shared<AzCopyBlobRequest>(GetBlobName(), source.GetPath());
    return Send(*connection, copy, nullptr);
}

WriteFSMetaResult AzFileHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    Lock lock(this);
    WriteFSMetaResult result;
    if (!meta.HasImpl()) {
        SetError(ErrorInfo(EINVAL, "no metadata record to write"), out);
        return result;
    }
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    const int64_t guard = guardTime == UINT64_MAX ? -1 : static_cast<int64_t>(guardTime);
    auto set = std::make_shared<AzSetBlobMetadataRequest>(GetBlobName(), meta->GetMap(), guard);
    if (!Send(*connection, set, out)) return result;
    result.success = true;
    result.time = WriteFSMetaResult::Time::kChanged;
    result.mtime = set->response.lastModified;
    return result;
}
