/*
 * Writes, copies and deletes one blob, and uploads large ones as numbered blocks that a final
 * block list commits. BeginUpload must fix the layout and the upload id before WriteAt accepts
 * parts; Flush then commits once enough parts are there, while AbortUpload forgets the upload.
 * uploadId_, parts_, partSize_ and desiredSize_ carry the state between these calls under the
 * handle's lock, and the CloudStorage registry keeps the id so that a later handle can resume.
 * Each block id embeds the upload id, which is how a resumed upload recognises its own blocks.
 */
#include "cloud/azure/AzFileHandle.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "util/codec/Base64.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kSource = AzFileHandleTraits::kSource;

}  // namespace

AzFileHandle::AzFileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudFileHandle(path, std::move(transport)) {}

// Layout: bytes 0 to 3 hold the magic, byte 4 is zero, bytes 5 to 8 hold the part number and the
// upload id starts at byte 9. Numbers are little-endian, so part 258 is stored as 02 01 00 00.
// DecodeBlockId reads the same offsets, and blocks of interrupted uploads depend on them, so both
// methods must change together.
ByteVector AzFileHandle::MakeBlockId(uint32_t part, const ByteVector& uploadId) {
    ByteVector id;
    id.resize(kBlockIdSize);
    ByteOrder::StoreLE32(id.data(), kBlockIdMagic);
    id[4] = 0;
    ByteOrder::StoreLE32(id.data() + 5, part);
    std::memcpy(id.data() + 9, uploadId.data(), std::min(uploadId.size(), kUploadIdSize));
    return id;
}

// Returns 0 for a block that is not part of the current upload; that is unambiguous because
// WriteAt numbers parts from 1. uploadId_ must already hold kUploadIdSize bytes, since the
// comparison reads that many.
uint32_t AzFileHandle::DecodeBlockId(const ByteVector& id) const {
    if (id.size() != kBlockIdSize) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong size",
                       static_cast<const void*>(this), path_.c_str(), &id);
        return 0;
    }
    if (ByteOrder::LoadLE32(id.data()) != kBlockIdMagic || id[4] != 0) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong magic",
                       static_cast<const void*>(this), path_.c_str(), &id);
        return 0;
    }
    if (std::memcmp(id.data() + 9, uploadId_.data(), kUploadIdSize) != 0) {
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: can't decode block id %O, wrong upload_id, expected %O",
                       static_cast<const void*>(this), path_.c_str(), &id, &uploadId_);
        return 0;
    }
    return ByteOrder::LoadLE32(id.data() + 5);
}

// Calling this on a blob handle is a programming error and ends in the assertion.
uint64_t AzFileHandle::GetModificationTime(IOResult*) { AssertFailed(kSource, __LINE__, kAssertCode); }

bool AzFileHandle::PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) {
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto put = meta.HasImpl() ? std::make_shared<AzPutBlobRequest>(GetBlobName(), std::move(data), meta->GetMap())
                              : std::make_shared<AzPutBlobRequest>(GetBlobName(), std::move(data));
    return Send(*connection, put, out);
}

uint32_t AzFileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!MayWrite(out)) return 0;
    if (uploadId_.empty()) {
        // Without an upload only the whole blob is written: a piece of a
        // larger file would stand as the complete blob.
        if (offset != 0) return RefuseWrite("no pending upload", offset, count, out);
        // A desired size of 0 means none was announced, so a write of any length at offset 0 is
        // then taken as the whole blob.
        if (desiredSize_ != 0 && count != desiredSize_) return RefuseWrite("not the whole blob", offset, count, out);
        if (!PutWhole(ByteVector(buffer, count), FSMeta(), out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }

    // The layout every part keeps, so that Flush finds parts 1 .. n of
    // their exact sizes.
    if (offset >= desiredSize_) return RefuseWrite("at or past the desired size", offset, count, out);
    if (offset % partSize_ != 0) return RefuseWrite("offset not at a part boundary", offset, count, out);
    // Part numbers start at 1: with 8 MiB parts, offset 16 MiB is part 3. The boundary check above
    // makes the division exact.
    const uint64_t number = offset / partSize_ + 1;
    if (number > kMaxParts) return RefuseWrite("too many parts", offset, count, out);
    // Only the last part may be shorter: 20 MiB in 8 MiB parts gives 8, 8 and 4 MiB, so part 3
    // must be exactly 4 MiB.
    if (count != GetPartSize(number, partSize_, desiredSize_))
        return RefuseWrite("not of the part size", offset, count, out);
    return SendPart(
        lock, number, count, out,
        [&](const ByteVector& uploadId) {
            return std::make_shared<AzPutBlockRequest>(
                GetBlobName(), MakeBlockId(static_cast<uint32_t>(number), uploadId), ByteVector(buffer, count));
        },
        [](const AzPutBlockResponse& response) { return response.block; });
}

// Starts an upload without asking the service: the upload is just a random id, which the service
// first sees inside the block ids. Blocks left by an earlier upload carry another id and no longer
// decode. The layout must have been taken before this is called.
bool AzFileHandle::NewUpload(ErrorInfo* out) {
    ByteVector id;
    id.resize(kUploadIdSize);
    if (ReadRandomBytes(id.data(), kUploadIdSize) != kUploadIdSize) {
        SetError(ErrorInfo(EIO, "no random bytes for an upload id"), out);
        return false;
    }
    uploadId_ = std::move(id);
    parts_.clear();
    keptRanges_.clear();
    FileUpload();
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: initiated upload %B, desired_size = %Lu, part_size = %z",
                   static_cast<void*>(this), path_.c_str(), &uploadId_, static_cast<unsigned long long>(desiredSize_),
                   static_cast<size_t>(partSize_));
    return true;
}

bool AzFileHandle::BeginUpload(uint64_t desiredSize, const UploadPartParams* params, bool continueUpload,
                               ErrorInfo* out) {
    Lock lock(this);
    const uint64_t partSize = params != nullptr ? params->partSize : 0;
    // Missing params count as part size 0, which is passed on with a reason to refuse it; WriteAt
    // later divides by the part size.
    if (!TakeLayout(desiredSize, partSize, partSize == 0 ? "no part size" : nullptr, continueUpload, params, out))
        return false;
    CloudStorage& registry = CloudStorage::Instance();
    const std::string stored = registry.GetUpload(path_);
    // A damaged entry names no upload this handle can address.
    uploadId_ = Base64Decode(stored);
    if (uploadId_.size() != kUploadIdSize) uploadId_.clear();

    if (uploadId_.empty() && continueUpload) return NoStoredUpload(out);
    if (uploadId_.empty()) return NewUpload(out);

    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    auto list = std::make_shared<AzGetBlockListRequest>(GetBlobName(), AZ_BLOCK_LIST_ALL);
    connection->Request(list);
    // The registry knows an upload the service no longer has. A fresh start drops the stale entry
    // and begins again; a caller that insists on continuing gets the error below instead.
    if (list->response.IsError() && list->response.error.IsNoSuchFile() && !continueUpload) {
        LogPrintMasked(LOG_FILES,
                       "AZ_HANDLE[%p][%s]: expected existing multipart upload was not found on Az, remove it from "
                       "storage",
                       static_cast<void*>(this), path_.c_str());
        registry.RemoveUpload(stored);
        return NewUpload(out);
    }
    if (SetErrorFromResponse(list->response, out)) {
        // The registry entry stays, so a later BeginUpload can still find this upload after a
        // passing error.
        uploadId_.clear();
        return false;
    }
    for (const AzBlockRecord& block : list->response.uncommitted) {
        // Blocks of other uploads under the same blob name decode to 0 and are skipped, so parts_
        // gains only blocks carrying this upload id.
        const uint32_t number = DecodeBlockId(block.id);
        if (number != 0) parts_[number] = block;
    }

    bool consistent = true;
    if (!continueUpload && !parts_.empty()) {
        consistent = KeepRecordedParts();
    } else if (parts_.empty() == continueUpload) {
        // Reached only when continuing with no parts found. A fresh start with no parts makes the
        // comparison false and goes on to the size check, which has nothing to reject, so the
        // stored id is reused.
        LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: unexpected part count %z for contunue_upload = %d",
                       static_cast<void*>(this), path_.c_str(), parts_.size(), continueUpload ? 1 : 0);
        consistent = false;
    } else if (continueUpload && ContinuesAnotherVersion()) {
        consistent = false;
    } else {
        // A block past the end (of an upload of a larger file) is no part
        // of this one: GetPartSize gives it 0.
        for (const auto& [number, part] : parts_) {
            // Only parts that exist are checked; a missing one is no inconsistency, as it can
            // still be written. With 20 MiB in 8 MiB parts, part 3 must be 4 MiB, and a part 4
            // fails against an expected 0.
            const uint64_t expected = GetPartSize(number, partSize_, desiredSize_);
            if (part.size == expected) continue;
            LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: unexpected part size %Lu != %Lu (part %u)",
                           static_cast<void*>(this), path_.c_str(), static_cast<unsigned long long>(part.size),
                           static_cast<unsigned long long>(expected), static_cast<unsigned>(number));
            consistent = false;
            break;
        }
    }
    if (consistent) return TakenUp();
    // A caller asking to continue must not be given an empty new upload in place of the old one,
    // so it gets ENOENT, and the registry entry is left alone.
    if (continueUpload) {
        uploadId_.clear();
        parts_.clear();
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: aborting inconsistent upload %O", static_cast<void*>(this),
                   path_.c_str(), &uploadId_);
    // Its part records with it.
    registry.RemoveUpload(stored);
    return NewUpload(out);
}

// The service has no call that drops uncommitted blocks (the blob's next
// commit does, or a week): the upload ends here and in the uploads map,
// and the answer stays ENOENT, nothing aborted.
bool AzFileHandle::AbortUpload(void*, ErrorInfo* out) {
    Lock lock(this);
    CloudStorage& registry = CloudStorage::Instance();
    // The registry is addressed by the Base64 form of the id. A handle that never began an upload
    // looks it up by path, so an upload left by an earlier handle can be dropped too.
    const std::string stored = uploadId_.empty() ? registry.GetUpload(path_) : Base64Encode(uploadId_);
    if (!stored.empty()) registry.RemoveUpload(stored);
    uploadId_.clear();
    parts_.clear();
    keptRanges_.clear();
    SyncHandle::SetError(ENOENT, out);
    return false;
}

bool AzFileHandle::Flush(ErrorInfo* out) {
    Lock lock(this);
    // Too few parts is no error: with 20 MiB in 8 MiB parts, two parts cover 16 MiB and the call
    // returns true with nothing committed, while three cover 24 MiB and go on.
    if (uploadId_.empty() || partSize_ * parts_.size() < desiredSize_) return true;
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: completing upload %B, have all parts", static_cast<void*>(this),
                   path_.c_str(), &uploadId_);
    // Exactly parts 1 .. ceil(desired / part size), each of its size: a gap
    // or a part of another size is never committed, and no stale block
    // stands in for a missing part.
    const uint64_t expected = ExpectedParts();
    std::vector<AzBlockRecord> list = LeadingParts();
    // Both comparisons are needed. Parts 1, 2 and 4 match an expected count of 3, but the leading
    // run stops at 2, so the gap shows only in the list's length.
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
    // On failure the upload state is untouched, so Flush can be called again with the same parts.
    if (!Send(*connection, commit, out)) return false;
    parts_.clear();
    partSize_ = 0;
    desiredSize_ = 0;
    // Must come before uploadId_ is cleared, as the registry key is made from it.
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

// Takes no lock here, since Copy does; the empty record selects the request form without a
// metadata map.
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
    // The caller's UINT64_MAX reaches the request as -1, while a time such as 1700000000 passes
    // unchanged.
    const int64_t guard = guardTime == UINT64_MAX ? -1 : static_cast<int64_t>(guardTime);
    auto set = std::make_shared<AzSetBlobMetadataRequest>(GetBlobName(), meta->GetMap(), guard);
    if (!Send(*connection, set, out)) return result;
    result.success = true;
    result.time = WriteFSMetaResult::Time::kChanged;
    // Changing metadata also moves the blob's modification time, so the new one from the reply is
    // handed back to the caller.
    result.mtime = set->response.lastModified;
    return result;
}
